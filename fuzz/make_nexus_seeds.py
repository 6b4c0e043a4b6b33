"""Writes small seeds for fuzz_nexus: the metadata of the real master files
cut down to the fields the reader looks at, plus files that hold their own
frames (bitshuffle/LZ4, LZ4, deflate, a virtual dataset) behind the link
name the fuzz target gives the data file. Usage: make_nexus_seeds.py SAMPLES OUTDIR"""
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
        "ntrigger", "start_time", "two_theta", "omega", "phi", "chi", "kappa")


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
        s.visititems(visit)
        data(t)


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
