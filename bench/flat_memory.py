#!/usr/bin/python3
"""Long runs stay flat: resident memory and open descriptors over a catalogue
of many small files and a loop of many full loads.

Prints, for each run, the resident set after the first thousand files (or
loads) and at the end, and the open descriptors before and after:

- quorbin-scan over N small files: its peak resident set against the peak of
  a scan of the first thousand alone;
- the Python catalogue's per-file work (quorbin.catalog rows) over the same
  files, in this process;
- M full loads (quorbin.read(...).data) of a real-size frame, in this process.

    PYTHONPATH=build/python /usr/bin/python3 bench/flat_memory.py [--build build] [--files 100000] [--loads 10000]
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def adsc(width, height, seed):
    header = ("{\nHEADER_BYTES=512;\nDIM=2;\nBYTE_ORDER=little_endian;\nTYPE=unsigned_short;\nSIZE1=%d;\n"
              "SIZE2=%d;\nPIXEL_SIZE=0.1;\nTIME=1.0;\nDISTANCE=150;\nOSC_RANGE=1.0;\nOSC_START=%d;\n"
              "TWOTHETA=0;\nWAVELENGTH=1.0;\nBEAM_CENTER_X=10;\nBEAM_CENTER_Y=10;\nDETECTOR_SN=1;\n}\n"
              % (width, height, seed)).encode().ljust(512, b" ")
    return header + struct.pack("<%dH" % (width * height), *[(seed + i) % 4000 for i in range(width * height)])


def scan_peak_kib(exe, paths):
    """Peak resident set of quorbin-scan over the files (output discarded)."""
    with open(os.devnull, "wb") as sink:
        proc = subprocess.Popen([exe, "-q", "--format", "jsonl", "-j", "2", *paths], stdout=sink, stderr=sink)
        _, _, usage = os.wait4(proc.pid, 0)
    return usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--loads", type=int, default=10000)
    args = parser.parse_args()
    import quorbin
    from quorbin import _catalog

    with tempfile.TemporaryDirectory(prefix="quorbin-flat-") as root:
        folder = os.path.join(root, "small")
        os.mkdir(folder)
        small = adsc(8, 8, 0)
        paths = []
        for i in range(args.files):
            path = os.path.join(folder, "f%06d.img" % i)
            with open(path, "wb") as f:
                f.write(small)
            paths.append(path)

        exe = os.path.join(args.build, "scan", "quorbin-scan")
        if os.access(exe, os.X_OK):
            first = os.path.join(root, "first")
            os.mkdir(first)
            for p in paths[:1000]:
                os.link(p, os.path.join(first, os.path.basename(p)))
            peak_first = scan_peak_kib(exe, [first])
            peak_all = scan_peak_kib(exe, [folder])
            print("quorbin-scan, %d files: peak RSS %.1f MB after 1000 files, %.1f MB for all (growth %.2f MB)"
                  % (args.files, peak_first / 1024, peak_all / 1024, (peak_all - peak_first) / 1024))

        width = len(quorbin._quorbin.field_info())
        fds = open_fds()
        after_first = 0
        for i, path in enumerate(paths):
            _catalog._row(path, True, True, False, width)
            if i == 999:
                after_first = rss_kib()
        end = rss_kib()
        print("catalogue rows, %d files: RSS %.1f MB after 1000, %.1f MB at the end (growth %.2f MB); "
              "open descriptors %d before, %d after" % (args.files, after_first / 1024, end / 1024,
                                                        (end - after_first) / 1024, fds, open_fds()))

        frame = os.path.join(root, "frame.img")
        with open(frame, "wb") as f:
            f.write(adsc(1024, 1024, 7))
        fds = open_fds()
        for i in range(args.loads):
            image = quorbin.read(frame)
            image.data.sum()
            del image
            if i == 999:
                after_first = rss_kib()
        end = rss_kib()
        print("full loads of a 1024 x 1024 frame, %d loads: RSS %.1f MB after 1000, %.1f MB at the end "
              "(growth %.2f MB); open descriptors %d before, %d after"
              % (args.loads, after_first / 1024, end / 1024, (end - after_first) / 1024, fds, open_fds()))


if __name__ == "__main__":
    sys.exit(main())
