#!/usr/bin/python3
"""Full-load times of quorbin and of the general Python image library
(Debian's python3-fabio) on the same files, in one run.

For each format the two readers load the file in turn (one quorbin load into a
fresh record, then one `fabio.open(path).data`), after one untimed load each so
the page cache is warm; the table shows the medians and their ratio. Without
python3-fabio only quorbin's column is filled.

    /usr/bin/python3 bench/side_by_side.py [--build build] [--repeats 7] [--only adsc,raxis]

With --baseline OTHER_BUILD (a build of another revision, also configured with
-DQUORBIN_BENCH=ON) the two revisions of quorbin load each file in turn
instead, and the table compares their CPU times (all threads) and wall times.
"""
import argparse
import os
import platform
import statistics
import struct
import subprocess
import sys
import time


def peer_copy(path, patch):
    """A copy of path for the peer, patched once; path itself is never changed."""
    copy = os.path.join(os.path.dirname(path), "peer-" + os.path.basename(path))
    if not os.path.exists(copy):
        with open(path, "rb") as f:
            data = bytearray(f.read())
        patch(data)
        with open(copy + ".part", "wb") as f:
            f.write(data)
        os.replace(copy + ".part", copy)
    return copy


def packed_copy(path):
    """The peer finds the packed-image identification line by its own word, and
    takes the frame size from the binary header word after the byte-order word
    (quorbin reads it from the text records)."""
    def patch(data):
        at = data.index(b"\nKORB packed image")
        data[at + 1:at + 5] = b"CCP4"
        side = int(data[at:at + 64].split(b"X:")[1].split(b",")[0])
        data[4:8] = struct.pack("<i", side)
    return peer_copy(path, patch)


def tiff_directory_copy(path):
    """The peer reads a MAR CCD frame through its TIFF directory (quorbin reads
    the frame header at byte 1024): one strip of 16-bit pixels at byte 4096."""
    def patch(data):
        width, height = struct.unpack_from("<ii", data, 1024 + 80)
        entries = [(256, 4, width), (257, 4, height), (258, 3, 16), (259, 3, 1), (262, 3, 1),
                   (273, 4, 4096), (277, 3, 1), (278, 4, height), (279, 4, 2 * width * height)]
        directory = struct.pack("<H", len(entries))
        for tag, kind, value in entries:
            directory += struct.pack("<HHII", tag, kind, 1, value)
        directory += struct.pack("<I", 0)
        data[0:8] = b"II*\0" + struct.pack("<I", 8)
        data[8:8 + len(directory)] = directory
    return peer_copy(path, patch)


# One row per format: the key of `quorbin_side_load inputs`, the label, and how
# the peer's copy of the file is made (None: the same file).
FORMATS = [
    ("adsc", "ADSC 4096²", None),
    ("marccd", "MAR CCD 4096²", tiff_directory_copy),
    ("raxis", "R-AXIS 3000²", None),
    ("mar345", "mar345 3450²", packed_copy),
    ("minicbf", "mini-CBF 2463 × 2527", None),
    ("bruker", "Bruker format 100 2048²", None),
    ("oxford", "Oxford TY1 2048²", None),
]


class QuorbinLoader:
    """A `quorbin_side_load serve` process: one full load per path sent."""

    def __init__(self, exe):
        self.proc = subprocess.Popen([exe, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)

    def load_ms(self, path):
        return self.load_ms_cpu(path)[0]

    def load_ms_cpu(self, path):
        """Wall and CPU milliseconds of one full load."""
        self.proc.stdin.write(path + "\n")
        self.proc.stdin.flush()
        wall, cpu = (float(v) for v in self.proc.stdout.readline().split()[:2])
        if wall < 0:
            raise RuntimeError("quorbin could not load " + path)
        return wall, cpu

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def peer_loader():
    try:
        import fabio  # noqa: F401
    except ImportError:
        return None

    def load_ms(path):
        start = time.perf_counter()
        data = fabio.open(path).data
        ms = (time.perf_counter() - start) * 1000.0
        if data is None:
            raise RuntimeError("fabio could not load " + path)
        return ms

    return load_ms


def machine():
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores" % (model, os.cpu_count() or 0)


def load_average():
    try:
        return "%.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build directory configured with -DQUORBIN_BENCH=ON")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--only", default="", help="comma-separated format keys")
    parser.add_argument("--baseline", default="", help="build directory of the revision to compare with")
    args = parser.parse_args()

    exe = os.path.join(args.build, "bench", "quorbin_side_load")
    if not os.access(exe, os.X_OK):
        sys.exit("side_by_side: %s not built (configure with -DQUORBIN_BENCH=ON)" % exe)
    wanted = set(filter(None, args.only.split(",")))
    inputs = dict(line.split("\t", 1) for line in
                  subprocess.run([exe, "inputs"], check=True, text=True, stdout=subprocess.PIPE).stdout.splitlines())

    if args.baseline:
        return compare_revisions(exe, os.path.join(args.baseline, "bench", "quorbin_side_load"), inputs, wanted,
                                 args.repeats)
    peer = peer_loader()
    if peer is None:
        print("python3-fabio is not installed: quorbin's column only.\n", file=sys.stderr)
    quorbin = QuorbinLoader(exe)

    print("machine: %s; load average before: %s" % (machine(), load_average()))
    print("median of %d alternating full loads, page cache warm\n" % args.repeats)
    print("| frame | quorbin | python3-fabio | ratio (fabio / quorbin) |")
    print("|---|---:|---:|---:|")
    for key, label, peer_copy in FORMATS:
        if wanted and key not in wanted:
            continue
        path = inputs[key]
        peer_path = peer_copy(path) if peer and peer_copy else path
        quorbin.load_ms(path)
        if peer:
            peer(peer_path)
        ours, theirs = [], []
        for _ in range(args.repeats):
            ours.append(quorbin.load_ms(path))
            if peer:
                theirs.append(peer(peer_path))
        q = statistics.median(ours)
        if peer:
            f = statistics.median(theirs)
            print("| %s | %.1f ms | %.1f ms | %.2f |" % (label, q, f, f / q))
        else:
            print("| %s | %.1f ms | – | – |" % (label, q))
        sys.stdout.flush()
    quorbin.close()
    print("\nload average after: %s" % load_average())


def compare_revisions(exe, baseline_exe, inputs, wanted, repeats):
    """Loads of each file by the two revisions in turn; medians of both."""
    after, before = QuorbinLoader(exe), QuorbinLoader(baseline_exe)
    print("machine: %s; load average before: %s" % (machine(), load_average()))
    print("median of %d alternating full loads (baseline, this build), page cache warm\n" % repeats)
    print("| frame | CPU ms: baseline → this | wall ms: baseline → this |")
    print("|---|---:|---:|")
    for key, label, _ in FORMATS:
        if wanted and key not in wanted:
            continue
        path = inputs[key]
        before.load_ms_cpu(path)
        after.load_ms_cpu(path)
        times = {"before": [], "after": []}
        for _ in range(repeats):
            times["before"].append(before.load_ms_cpu(path))
            times["after"].append(after.load_ms_cpu(path))
        med = {k: (statistics.median(w for w, _ in v), statistics.median(c for _, c in v)) for k, v in times.items()}
        print("| %s | %.1f → %.1f | %.1f → %.1f |" % (label, med["before"][1], med["after"][1], med["before"][0],
                                                     med["after"][0]))
        sys.stdout.flush()
    after.close()
    before.close()
    print("\nload average after: %s" % load_average())


if __name__ == "__main__":
    main()
