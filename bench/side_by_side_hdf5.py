#!/usr/bin/python3
"""Frame 0 of a bitshuffle/LZ4 4148 x 4362 uint32 series, loaded by quorbin
(bench/time_load.cpp, in process) and by the general Python readers of the
same file (h5py reading the dataset, fabio opening the master), side by side
in one run. Wall and CPU milliseconds: medians of --loads loads each, and
the fastest wall time, the steadier figure on a machine shared with other work.

    /usr/bin/python3 bench/side_by_side_hdf5.py [--build build-bench] [--loads 7]

Writes its input once into /tmp/quorbin-bench-hdf5: a master with an
external link to one data file of 2 frames, one chunk per frame, as detector
firmware writes them; the pixels are a Poisson background falling off from
the beam centre with module gaps of "no data" (all bits set)."""
import argparse
import os
import resource
import statistics
import subprocess
import time

import h5py
import hdf5plugin
import numpy as np

H, W = 4362, 4148


def write_input(folder):
    master = os.path.join(folder, "series_master.h5")
    if os.path.exists(master):
        return master
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:H, 0:W]
    mean = 0.3 + 2.0 * np.exp(-np.hypot(x - 2216.0, y - 2300.0) / 800.0)
    frame = rng.poisson(mean).astype(np.uint32)
    frame[:, 1030::1040] = 0xFFFFFFFF
    frame[514::551, :] = 0xFFFFFFFF
    try:
        compression = hdf5plugin.Bitshuffle(nelems=0, cname="lz4")
    except TypeError:
        compression = hdf5plugin.Bitshuffle(nelems=0, lz4=True)
    with h5py.File(os.path.join(folder, "series_data_000001.h5"), "w") as f:
        d = f.create_dataset("entry/data/data", shape=(2, H, W), dtype=np.uint32, chunks=(1, H, W),
                             **compression)
        d[0] = frame
        d[1] = frame[::-1]
        d.attrs["image_nr_low"] = 1
        d.attrs["image_nr_high"] = 2
    with h5py.File(master + ".tmp", "w") as f:
        f["entry/data/data_000001"] = h5py.ExternalLink("series_data_000001.h5", "/entry/data/data")
        f["entry/instrument/detector/x_pixel_size"] = 7.5e-5
        f["entry/instrument/detector/y_pixel_size"] = 7.5e-5
        f["entry/instrument/detector/detectorSpecific/nimages"] = 2
    os.rename(master + ".tmp", master)
    return master


def cpu_ms():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return (r.ru_utime + r.ru_stime) * 1e3


def summary(walls, cpus):
    return statistics.median(walls), statistics.median(cpus), min(walls)


def timed(load, loads):
    walls, cpus = [], []
    for _ in range(loads):
        c0, t0 = cpu_ms(), time.perf_counter()
        load()
        walls.append((time.perf_counter() - t0) * 1e3)
        cpus.append(cpu_ms() - c0)
    return summary(walls, cpus)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--loads", type=int, default=7)
    parser.add_argument("--folder", default="/tmp/quorbin-bench-hdf5")
    args = parser.parse_args()
    master = write_input(args.folder)
    data = os.path.join(args.folder, "series_data_000001.h5")

    # quorbin: one process, several loads; the first also opens libhdf5.
    out = subprocess.run([os.path.join(args.build, "bench", "quorbin_time_load"), master, str(args.loads + 1)],
                         check=True, capture_output=True, text=True).stdout.split("\n")
    rows = [tuple(map(float, line.split())) for line in out if line.strip()][1:]
    ours = summary([r[0] for r in rows], [r[1] for r in rows])

    dataset = h5py.File(data, "r")["entry/data/data"]
    reference = dataset[0]
    h5 = timed(lambda: dataset[0], args.loads)

    import fabio
    image = fabio.open(master)
    assert np.array_equal(image.data, reference), "fabio read other pixels"
    fab = timed(lambda: fabio.open(master).data, args.loads)

    print("frame 0 of a bitshuffle/LZ4 %d x %d uint32 series (%s), medians of %d loads"
          % (W, H, data, args.loads))
    print("%-22s %9s %9s %9s %15s %14s" % ("reader", "wall ms", "CPU ms", "best ms", "wall / quorbin",
                                             "best / quorbin"))
    for name, (wall, cpu, best) in (("quorbin (2 threads)", ours), ("h5py + hdf5plugin", h5),
                                    ("fabio + hdf5plugin", fab)):
        print("%-22s %9.1f %9.1f %9.1f %15.2f %14.2f" % (name, wall, cpu, best, wall / ours[0], best / ours[2]))


if __name__ == "__main__":
    main()
