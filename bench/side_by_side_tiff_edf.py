#!/usr/bin/python3
"""Full-load times of quorbin and Debian's python3-fabio on TIFF, EDF and a
gzip-compressed mini-CBF frame, in one run.

The TIFF (2463 x 2527 int32, a Pilatus 6M frame's size) and the EDF (2048²
int32) are written by fabio itself; the compressed frame is the mini-CBF input
of side_by_side.py through Python's gzip. Loads alternate between the two
readers (one quorbin load into a fresh record, then one
`fabio.open(path).data`) after an untimed load of each; the table gives the
medians and their ratio.

    /usr/bin/python3 bench/side_by_side_tiff_edf.py [--build build] [--repeats 7]
"""
import argparse
import gzip
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side import QuorbinLoader, load_average, machine, peer_loader  # noqa: E402

FOLDER = "/tmp/quorbin-bench"


def frame(width, height):
    """A counting detector's frame: counts with a few gaps (-1) and peaks."""
    import numpy
    rng = numpy.random.default_rng(7)
    data = rng.poisson(3.0, size=(height, width)).astype(numpy.int32)
    data[:, ::200] = -1
    data[::97, ::89] = 100000
    return data


def written(name, write):
    path = os.path.join(FOLDER, name)
    if not os.path.exists(path):
        os.makedirs(FOLDER, exist_ok=True)
        write(path + ".part")
        os.replace(path + ".part", path)
    return path


def inputs(exe):
    import fabio.edfimage
    import fabio.tifimage
    minicbf = dict(line.split("\t", 1) for line in subprocess.run(
        [exe, "inputs"], check=True, text=True, stdout=subprocess.PIPE).stdout.splitlines())["minicbf"]

    def gzipped(path):
        with open(minicbf, "rb") as f, gzip.open(path, "wb", compresslevel=6) as out:
            out.write(f.read())

    return [
        ("TIFF 2463 × 2527 int32 (written by fabio)",
         written("fabio_2463x2527.tif", lambda p: fabio.tifimage.TifImage(data=frame(2463, 2527)).write(p))),
        ("EDF 2048² int32 (written by fabio)",
         written("fabio_2048.edf", lambda p: fabio.edfimage.EdfImage(data=frame(2048, 2048)).write(p))),
        ("mini-CBF 2463 × 2527 in gzip (.cbf.gz)", written("minicbf.cbf.gz", gzipped)),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build directory configured with -DQUORBIN_BENCH=ON")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    exe = os.path.join(args.build, "bench", "quorbin_side_load")
    if not os.access(exe, os.X_OK):
        sys.exit("side_by_side_tiff_edf: %s not built (configure with -DQUORBIN_BENCH=ON)" % exe)
    peer = peer_loader()
    if peer is None:
        sys.exit("side_by_side_tiff_edf: python3-fabio is needed to write the inputs")
    quorbin = QuorbinLoader(exe)

    print("machine: %s; load average before: %s" % (machine(), load_average()))
    print("median of %d alternating full loads, page cache warm\n" % args.repeats)
    print("| frame | quorbin | python3-fabio | ratio (fabio / quorbin) |")
    print("|---|---:|---:|---:|")
    for label, path in inputs(exe):
        quorbin.load_ms(path)
        peer(path)
        ours, theirs = [], []
        for _ in range(args.repeats):
            ours.append(quorbin.load_ms(path))
            theirs.append(peer(path))
        q, f = statistics.median(ours), statistics.median(theirs)
        print("| %s | %.1f ms | %.1f ms | %.2f |" % (label, q, f, f / q))
        sys.stdout.flush()
    quorbin.close()
    print("\nload average after: %s" % load_average())


if __name__ == "__main__":
    main()
