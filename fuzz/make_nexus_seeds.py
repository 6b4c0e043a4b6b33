"""Writes small seeds for fuzz_nexus: the metadata of the real master files
cut down to the fields the reader looks at, plus files that hold their own
frames (bitshuffle/LZ4, LZ4, deflate, a virtual dataset) behind the link
name the fuzz target gives the data file; and the other layouts: a module
file's metadata with a small gzip int16 stack at the detector's data, an
NXdata default, an NXdetector group of its own name with lengths without
units, two candidate stacks. Usage: make_nexus_seeds.py SAMPLES OUTDIR
(module files are looked for in SAMPLES/../new-samples/hdf5/lambda)."""
import os
import sys

import h5py
import hdf5plugin
import numpy as np

samples, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
DATA = "fz_data_000001.h5"

KEEP = ("beam/incident_wavelength", "detector/detector_distance", "detector/distance", "beam_center_x",
        "beam_center_y", "x_pixel_size", "y_pixel_size", "count_time", "frame_time", "detector_number",
        "data_collection_date", "photon_energy", "x_pixels_in_detector", "y_pixels_in_detector", "nimages",
        "ntrigger", "start_time", "two_theta", "omega", "phi", "chi", "kappa", "beam_energy", "module_id",
        "serial_number")


def bslz4():
    try:
        return hdf5plugin.Bitshuffle(nelems=0, cname="lz4")
    except TypeError:
        return hdf5plugin.Bitshuffle(nelems=0, lz4=True)


def cut(source, target, data):
    with h5py.File(source, "r") as s, h5py.File(os.path.join(out, target), "w") as t:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset) and obj.size <= 500 and any(k in name for k in KEEP):
                d = t.create_dataset(name, data=obj[()])
                for key, value in obj.attrs.items():
                    if key == "units":
                        d.attrs[key] = value
            elif isinstance(obj, h5py.Group) and "NX_class" in obj.attrs:
                t.require_group(name).attrs["NX_class"] = obj.attrs["NX_class"]
        s.visititems(visit)
        for key in ("file_time",):
            if key in s.attrs:
                t.attrs[key] = s.attrs[key]
        data(t)


def nx_group(f, name, nx_class):
    g = f.require_group(name)
    g.attrs["NX_class"] = np.bytes_(nx_class)
    return g


def small_stack(dtype, frames=2):
    a = (np.arange(frames * 16 * 24) % 9 - 1).astype(dtype).reshape(frames, 16, 24)
    a[:, :, 11] = -1 if np.issubdtype(dtype, np.signedinteger) else np.iinfo(dtype).max
    return a


def frames(t, **kw):
    a = (np.arange(2 * 16 * 24) % 7).astype(np.uint16).reshape(2, 16, 24)
    a[:, :, 5] = 0xFFFF
    d = t.create_dataset("entry/data/frames", data=a, chunks=(1, 16, 24), **kw)
    d.attrs["image_nr_low"] = 1
    d.attrs["image_nr_high"] = 2


def linked(t, **kw):
    frames(t, **kw)
    t["entry/data/data_000001"] = h5py.ExternalLink(DATA, "/entry/data/frames")


def virtual(t):
    frames(t)
    layout = h5py.VirtualLayout(shape=(2, 16, 24), dtype=np.uint16)
    layout[:] = h5py.VirtualSource(DATA, "entry/data/frames", shape=(2, 16, 24))
    t.create_virtual_dataset("entry/data/data", layout)


cut(os.path.join(samples, "hdf5/dectris_eiger_master.h5"), "eiger_bslz4.h5", lambda t: linked(t, **bslz4()))
cut(os.path.join(samples, "hdf5/Therm_6_2.nxs"), "therm_virtual.h5", virtual)
cut(os.path.join(samples, "hdf5/xrc_209_master.h5"), "xrc_lz4.h5", lambda t: linked(t, **hdf5plugin.LZ4()))
with h5py.File(os.path.join(out, "inline_deflate.h5"), "w") as t:
    t.create_dataset("entry/data/data", data=np.arange(3 * 8 * 8, dtype=np.int32).reshape(3, 8, 8) - 5,
                     chunks=(1, 8, 8), compression="gzip")

lambda_dir = os.path.join(samples, "..", "new-samples", "hdf5", "lambda")
lambda_files = sorted(n for n in os.listdir(lambda_dir) if n.endswith(".nxs")) if os.path.isdir(lambda_dir) else []
if lambda_files:
    cut(os.path.join(lambda_dir, lambda_files[0]), "module_gzip_int16.h5",
        lambda t: t.create_dataset("entry/instrument/detector/data", data=small_stack(np.int16), chunks=(1, 16, 24),
                                   compression="gzip", compression_opts=2))
with h5py.File(os.path.join(out, "nxdata_default_int8.h5"), "w") as t:
    nx_group(t, "entry", "NXentry").attrs["default"] = "plot"
    nx_group(t, "entry/plot", "NXdata").attrs["signal"] = "counts"
    t.create_dataset("entry/plot/counts", data=small_stack(np.int8, 3), chunks=(1, 16, 24), compression="gzip")
    t["entry/instrument/detector/x_pixel_size"] = 75.0
    t["entry/instrument/detector/x_pixel_size"].attrs["units"] = "micrometer"
with h5py.File(os.path.join(out, "nxdetector_unitless.h5"), "w") as t:
    det = nx_group(t, "entry/instrument/camera", "NXdetector")
    det.create_dataset("frames", data=small_stack(np.int32), chunks=(1, 16, 24), compression="gzip")
    det.create_dataset("flat", data=np.ones((2, 16, 24), np.float32))
    det.create_dataset("pixel_mask", data=np.zeros((16, 24), np.uint32))
    det["x_pixel_size"] = 0.172
    det["y_pixel_size"] = 0.172
    det["detector_distance"] = 513.8
    det["beam_center_x"] = 12.0
with h5py.File(os.path.join(out, "nxdetector_image_2d.h5"), "w") as t:
    det = nx_group(t, "entry/instrument/detector", "NXdetector")
    det.create_dataset("image", data=small_stack(np.uint16, 1)[0])
    det["distance"] = 0.25
with h5py.File(os.path.join(out, "two_stacks.h5"), "w") as t:
    det = nx_group(t, "entry/instrument/detector", "NXdetector")
    det.create_dataset("frames_a", data=small_stack(np.uint16))
    det.create_dataset("frames_b", data=small_stack(np.int16))
