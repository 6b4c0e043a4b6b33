"""Writes the HDF5 / NeXus files of the reader tests into a folder: master
files with their data files, files laid out by other writers (NXdata
defaults, module files, areaDetector-style files with lengths in no unit),
the reference pixels read back with h5py (one raw little-endian uint32 file
per frame, NAME.fK.u32), and broken files. Given a folder of module files
(*.nxs), h5py's reading of each frame of theirs too (lambda_STEM.fK.u32).
Usage: write_nexus_cases.py OUTDIR [REAL_DATA_DIR [MODULE_DIR]]"""
import os
import sys

import h5py
import hdf5plugin
import numpy as np

out = sys.argv[1]
real = sys.argv[2] if len(sys.argv) > 2 else None
modules = sys.argv[3] if len(sys.argv) > 3 else None
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(7)


def path(name):
    return os.path.join(out, name)


def bslz4():
    try:
        return hdf5plugin.Bitshuffle(nelems=0, cname="lz4")
    except TypeError:
        return hdf5plugin.Bitshuffle(nelems=0, lz4=True)


def reference(name, frames):
    """Frames as the reader must return them: 32-bit cells, signed values
    sign-extended (so -1 keeps all bits set)."""
    for k, frame in enumerate(frames):
        a = np.asarray(frame)
        cells = (a.astype(np.int64) & 0xFFFFFFFF).astype("<u4") if a.dtype.kind == "i" else a.astype("<u4")
        cells.tofile(path("%s.f%d.u32" % (name, k)))


def frames_of(dtype, count, h, w, gap):
    info = np.iinfo(dtype)
    frames = rng.integers(0, min(info.max, 70000), size=(count, h, w), endpoint=False).astype(dtype)
    frames[:, :, w // 3] = gap  # a module gap: the "no data" value
    frames[:, 5, :7] = info.max
    frames[:, 6, :7] = 0
    return frames


def nx_group(f, name, nx_class):
    g = f.require_group(name)
    g.attrs["NX_class"] = np.bytes_(nx_class)
    return g


def text(group, name, value, variable=False):
    if variable:
        group.create_dataset(name, data=value, dtype=h5py.string_dtype())
    else:
        group.create_dataset(name, data=np.bytes_(value))


def number(group, name, value, units=None, dtype=np.float32):
    d = group.create_dataset(name, data=np.asarray(value, dtype=dtype))
    if units is not None:
        d.attrs["units"] = np.bytes_(units)
    return d


# A series in two data files behind external links, bitshuffle/LZ4 uint16,
# with the metadata a detector firmware writes.
h, w = 300, 257
series = frames_of(np.uint16, 4, h, w, 0xFFFF)
for n, part in ((1, series[:2]), (2, series[2:])):
    with h5py.File(path("series_data_%06d.h5" % n), "w") as f:
        d = f.create_dataset("entry/data/data", data=part, chunks=(1, h, w), **bslz4())
        d.attrs["image_nr_low"] = np.uint64(2 * n - 1)
        d.attrs["image_nr_high"] = np.uint64(2 * n)
with h5py.File(path("series.h5"), "w") as f:
    for n in (1, 2):
        f["entry/data/data_%06d" % n] = h5py.ExternalLink("series_data_%06d.h5" % n, "/entry/data/data")
    beam = f.create_group("entry/instrument/beam")
    number(beam, "incident_wavelength", 0.9801122, "angstrom")
    det = f.create_group("entry/instrument/detector")
    number(det, "detector_distance", 0.134255, "m")
    number(det, "beam_center_x", 160.5, "pixel")
    number(det, "beam_center_y", 150.25, "pixel")
    number(det, "x_pixel_size", 7.5e-05, "m")
    number(det, "y_pixel_size", 7.5e-05, "m")
    number(det, "count_time", 0.00499, "s")
    number(det, "frame_time", 0.005, "s")
    text(det, "detector_number", "E-18-0102")
    number(det, "goniometer/two_theta", [12.5], "degree")
    specific = det.create_group("detectorSpecific")
    text(specific, "data_collection_date", "2016-12-16T07:06:17.852051")
    number(specific, "x_pixels_in_detector", w, dtype=np.uint32)
    number(specific, "y_pixels_in_detector", h, dtype=np.uint32)
    number(specific, "nimages", 2, dtype=np.uint32)
    number(specific, "ntrigger", 2, dtype=np.uint32)
    gonio = f.create_group("entry/sample/goniometer")
    for axis in ("chi", "kappa", "phi"):
        number(gonio, axis, [0.0], "degree")
        number(gonio, axis + "_increment", 0.0, "degree")
    number(gonio, "omega", [10.0], "degree")
    number(gonio, "omega_increment", 0.5, "degree")
reference("series", series)

# A virtual dataset over two data files (LZ4, uint32), float64 metadata in
# other units, variable-length strings, fallbacks for absent fields.
h, w = 64, 96
vframes = frames_of(np.uint32, 5, h, w, 0xFFFFFFFF)
vframes[0, 0, 0] = 0xFFFFFFFE
layout = h5py.VirtualLayout(shape=(5, h, w), dtype=np.uint32)
for n, (lo, hi) in ((1, (0, 3)), (2, (3, 5))):
    with h5py.File(path("vds_%06d.h5" % n), "w") as f:
        f.create_dataset("data", data=vframes[lo:hi], chunks=(1, h, w), **hdf5plugin.LZ4())
    layout[lo:hi] = h5py.VirtualSource("vds_%06d.h5" % n, "data", shape=(hi - lo, h, w))
with h5py.File(path("vds.h5"), "w") as f:
    f.create_virtual_dataset("entry/data/data", layout)
    text(f["entry"], "start_time", "2024-07-24T10:09:13Z", variable=True)
    number(f, "entry/instrument/monochromator/wavelength", 0.0976, "nm", np.float64)
    det = f.create_group("entry/instrument/detector")
    number(det, "distance", [391.25], "mm", np.float64)
    number(det, "beam_center_x", 48.0, "pixels", np.float64)
    number(det, "beam_center_y", 32.0, "pixels", np.float64)
    number(det, "x_pixel_size", 0.172, "mm", np.float64)
    number(det, "y_pixel_size", 0.172, "mm", np.float64)
    number(det, "frame_time", 100.0, "ms", np.float64)
    text(det, "detectorSpecific/detector_number", "PX-7", variable=True)
    number(f, "entry/sample/transformations/phi", [3.0], "deg", np.float64)
    number(f, "entry/sample/sample_omega/omega", 174.0 + 0.25 * np.arange(5), "deg", np.float64)
reference("vds", vframes)

# Frames in the master itself: signed 32-bit, deflate; the wavelength only
# as a photon energy; the size only from the data; no goniometer.
h, w = 40, 24
iframes = rng.integers(-5, 2 ** 31 - 1, size=(3, h, w)).astype(np.int32)
iframes[:, 0, :4] = -1
with h5py.File(path("inline.h5"), "w") as f:
    f.create_dataset("entry/data/data", data=iframes, chunks=(1, h, w), compression="gzip")
    number(f, "entry/instrument/detector/detectorSpecific/photon_energy", 12398.4198, "eV")
reference("inline", iframes)

# One 8-bit frame as a 2-D contiguous dataset, in a file with a user block.
single = rng.integers(0, 256, size=(10, 16)).astype(np.uint8)
with h5py.File(path("userblock.h5"), "w", userblock_size=512) as f:
    f.create_dataset("entry/data/data", data=single)
reference("userblock", [single])

# Two frames per chunk: read through the library's filter pipeline (the
# bitshuffle plugin) rather than chunk by chunk.
h, w = 20, 36
pair = frames_of(np.uint16, 2, h, w, 0xFFFF)
with h5py.File(path("pairchunk.h5"), "w") as f:
    f.create_dataset("entry/data/data", data=pair, chunks=(2, h, w), **bslz4())
reference("pairchunk", pair)

# Other writers' layouts. The image named by /entry@default -> NXdata@signal
# (int8, -1 as the gap) wins over a 2-D decoy at the module files' place.
h, w = 12, 20
i8 = rng.integers(-128, 128, size=(3, h, w)).astype(np.int8)
i8[:, :, 7] = -1
with h5py.File(path("nxdefault.h5"), "w") as f:
    entry = nx_group(f, "entry", "NXentry")
    entry.attrs["default"] = "plot"
    plot = nx_group(f, "entry/plot", "NXdata")
    plot.attrs["signal"] = "counts"
    plot.create_dataset("counts", data=i8, chunks=(1, h, w), compression="gzip")
    det = nx_group(f, "entry/instrument/detector", "NXdetector")
    det.create_dataset("data", data=np.full((h, w), 9, np.uint16))
    number(det, "x_pixel_size", 75.0, "micrometer", np.float64)
    number(det, "y_pixel_size", 75.0, "um", np.float64)
    number(det, "detector_distance", 0.2, "m")
    number(det, "count_time", 250.0, "millisecond", np.float64)
    text(det, "serial_number", "NX-11")
    number(f, "entry/instrument/beam/incident_energy", 12.3984198, "keV", np.float64)
    f.attrs["file_time"] = "2021-03-04T05:06:07"
reference("nxdefault", i8)

# A 2-D int32 image at the module files' place, written the areaDetector way:
# lengths in mm without units, the beam centre in pixels without units.
h, w = 30, 18
i32 = rng.integers(-2 ** 31, 2 ** 31 - 1, size=(h, w), dtype=np.int64).astype(np.int32)
i32[3, :] = -1
i32[4, :2] = (2 ** 31 - 1, -2 ** 31)
with h5py.File(path("unitless_mm.h5"), "w") as f:
    det = nx_group(f, "entry/instrument/detector", "NXdetector")
    det.create_dataset("data", data=i32)
    number(det, "x_pixel_size", 0.172)
    number(det, "y_pixel_size", 0.172)
    number(det, "distance", 513.8)
    number(det, "beam_center_x", 10.0)
    number(det, "beam_center_y", 20.0)
reference("unitless_mm", [i32])

# The one integer stack of an NXdetector group of its own name, beside a
# float stack, a 2-D image of another size and a mask; lengths in metres
# without units; a gzip int16 series.
h, w = 14, 22
i16 = rng.integers(-1, 4096, size=(4, h, w)).astype(np.int16)
with h5py.File(path("unitless_m.h5"), "w") as f:
    nx_group(f, "entry", "NXentry")
    nx_group(f, "entry/instrument", "NXinstrument")
    nx_group(f, "entry/instrument/beam", "NXbeam")
    det = nx_group(f, "entry/instrument/camera", "NXdetector")
    det.create_dataset("frames", data=i16, chunks=(1, h, w), compression="gzip", compression_opts=2)
    det.create_dataset("flat", data=np.ones((4, h, w), np.float32))
    det.create_dataset("preview", data=np.zeros((3, 5), np.uint8))
    det.create_dataset("pixel_mask", data=np.zeros((1, h, w), np.uint32))
    number(det, "x_pixel_size", 0.000172)
    number(det, "y_pixel_size", 0.000172)
    number(det, "detector_distance", 0.5138)
    number(det, "beam_center_x", 0.00172, "m")
    number(det, "beam_center_y", 1.72, "mm")
reference("unitless_m", i16)

# Without a pixel size the distance decides by itself; uint8 and uint32
# 2-D images in the detector group under names of their own.
for name, dist, image in (("distance_mm", 250.0, np.arange(6 * 9, dtype=np.uint8).reshape(6, 9)),
                          ("distance_m", 0.25, np.arange(6 * 9, dtype=np.uint32).reshape(6, 9) * 99991)):
    with h5py.File(path(name + ".h5"), "w") as f:
        det = nx_group(f, "entry/instrument/detector", "NXdetector")
        det.create_dataset("image", data=image)
        number(det, "detector_distance", dist)
    reference(name, [image])

# Two stacks in the detector group: nothing tells which is the image.
with h5py.File(path("two_stacks.h5"), "w") as f:
    det = nx_group(f, "entry/instrument/detector", "NXdetector")
    det.create_dataset("frames_a", data=np.zeros((2, 4, 4), np.uint16))
    det.create_dataset("frames_b", data=np.zeros((2, 4, 4), np.int32))

# Broken and incomplete files.
with h5py.File(path("missing.h5"), "w") as f:
    f["entry/data/data_000001"] = h5py.ExternalLink("missing_data_000001.h5", "/entry/data/data")
    number(f, "entry/instrument/beam/incident_wavelength", 1.5, "angstrom")
with h5py.File(path("nodata.h5"), "w") as f:
    number(f, "entry/instrument/beam/incident_wavelength", 1.5, "angstrom")
with h5py.File(path("floatdata.h5"), "w") as f:
    f.create_dataset("entry/data/data", data=np.zeros((1, 4, 8), np.float32))
with h5py.File(path("badchunk.h5"), "w") as f:
    d = f.create_dataset("entry/data/data", shape=(1, 16, 16), dtype=np.uint16, chunks=(1, 16, 16), **bslz4())
    # A valid header (512 bytes, blocks of 512) then a block length past the end.
    d.id.write_direct_chunk((0, 0, 0), bytes.fromhex("0000000000000200" "00000200" "00ffffff") + b"\0" * 8)
with h5py.File(path("huge.h5"), "w") as f:
    # A frame far beyond any detector; no chunk is ever written.
    f.create_dataset("entry/data/data", shape=(1, 70000, 70000), dtype=np.uint32, chunks=(1, 1024, 1024))
with open(path("series.h5"), "rb") as f:
    head = f.read(1500)
with open(path("truncated.h5"), "wb") as f:
    f.write(head)

# Masters over the real detector-written data files.
if real and os.path.isdir(real):
    for stem in sorted({n.rsplit("_data_", 1)[0] for n in os.listdir(real) if "_data_0000" in n}):
        name = "real_" + stem
        frames = []
        with h5py.File(path(name + ".h5"), "w") as f:
            for n in (1, 2):
                source = os.path.join(real, "%s_data_%06d.h5" % (stem, n))
                f["entry/data/data_%06d" % n] = h5py.ExternalLink(source, "/entry/data/data")
                with h5py.File(source, "r") as s:
                    frames.extend(s["entry/data/data"][k] for k in range(s["entry/data/data"].shape[0]))
        reference(name, frames)

# h5py's reading of module files, frame by frame.
if modules and os.path.isdir(modules):
    for name in sorted(n for n in os.listdir(modules) if n.endswith(".nxs")):
        with h5py.File(os.path.join(modules, name), "r") as s:
            d = s["entry/instrument/detector/data"]
            reference("lambda_" + name[:-4], [d[k] for k in range(d.shape[0])])
