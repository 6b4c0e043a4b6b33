#!/usr/bin/python3
"""A 10-frame 516 x 1554 int16 series compressed with gzip, one chunk per
frame (a detector module file's layout), read frame by frame by quorbin
(bench/time_series.cpp: load(name, i) into one record, in process) and by
h5py (`dataset[i]` on the open file), side by side in one run. Wall and CPU
milliseconds per frame: medians of --rounds rounds over the 10 frames, and
the fastest round, the steadier figure on a machine shared with other work.
The cells themselves are compared with h5py's by the test suite.

    /usr/bin/python3 bench/side_by_side_gzip_series.py [--build build-bench] [--rounds 7] [--input FILE]

Writes its input once into /tmp/quorbin-bench-gzip-series: counts that are
mostly 0 with photon hits, a few bright spots, and -1 (no data) in the
module's gaps, compressed with gzip level 2 as the module files are.
--input reads another file with its frames at the same place instead (a
real module file)."""
import argparse
import os
import resource
import statistics
import subprocess
import time

import h5py
import numpy as np

FRAMES, H, W = 10, 516, 1554
DATA = "entry/instrument/detector/data"


def write_input(folder):
    path = os.path.join(folder, "module_series.nxs")
    if os.path.exists(path):
        return path
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(3)
    with h5py.File(path + ".tmp", "w") as f:
        d = f.create_dataset(DATA, shape=(FRAMES, H, W), dtype=np.int16, chunks=(1, H, W),
                             compression="gzip", compression_opts=2)
        for k in range(FRAMES):
            frame = rng.poisson(0.05 + 0.02 * k, size=(H, W)).astype(np.int16)
            spots = rng.integers(0, H * W, size=400)
            frame.flat[spots] = rng.integers(50, 4096, size=400)
            frame[:, 256::258] = -1
            frame[255:261, :] = -1
            d[k] = frame
        f["entry/instrument/detector/x_pixel_size"] = 55.0
        f["entry/instrument/detector/x_pixel_size"].attrs["units"] = "micrometer"
    os.rename(path + ".tmp", path)
    return path


def cpu_ms():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return (r.ru_utime + r.ru_stime) * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--folder", default="/tmp/quorbin-bench-gzip-series")
    parser.add_argument("--input")
    args = parser.parse_args()
    path = args.input or write_input(args.folder)

    # The command reads the input as the series it is.
    dataset = h5py.File(path, "r")[DATA]
    frames, height, width = dataset.shape
    dump = subprocess.run([os.path.join(args.build, "quorbin"), path], check=True, capture_output=True, text=True)
    assert "Image Size : (%d px, %d px)" % (width, height) in dump.stdout, dump.stdout

    # quorbin: one process; the first round also opens libhdf5 and is left out.
    out = subprocess.run([os.path.join(args.build, "bench", "quorbin_time_series"), path, str(args.rounds + 1)],
                         check=True, capture_output=True, text=True).stdout.split("\n")
    rows = [tuple(map(float, line.split())) for line in out if line.strip()][1:]
    ours = (statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows), min(r[0] for r in rows))

    walls, cpus = [], []
    for _ in range(args.rounds):
        c0, t0 = cpu_ms(), time.perf_counter()
        for k in range(frames):
            dataset[k]
        walls.append((time.perf_counter() - t0) * 1e3 / frames)
        cpus.append((cpu_ms() - c0) / frames)
    h5 = (statistics.median(walls), statistics.median(cpus), min(walls))

    print("%d frames of %d x %d %s, %s, chunks %s (%s), per frame, medians of %d rounds"
          % (frames, width, height, dataset.dtype, dataset.compression, dataset.chunks, path, args.rounds))
    print("%-26s %9s %9s %9s %15s %14s" % ("reader", "wall ms", "CPU ms", "best ms", "wall / quorbin",
                                             "best / quorbin"))
    for name, (wall, cpu, best) in (("quorbin load(name, i)", ours), ("h5py dataset[i]", h5)):
        print("%-26s %9.2f %9.2f %9.2f %15.2f %14.2f" % (name, wall, cpu, best, wall / ours[0], best / ours[2]))


if __name__ == "__main__":
    main()
