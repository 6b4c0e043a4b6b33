#!/usr/bin/python3
"""Speed of the Python package, side by side with its peers in one run:

1. quorbin.read(p).data against the C++ library's own full load of the same
   file (timed inside C++, same process) and against fabio.open(p).data;
   header-only reads against the C++ header load.
2. A header-only quorbin.catalog of many small files against one run of the
   quorbin command per file (a shell loop, as a user would write it).

Run from the repository: make bench-python, or
    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py --quorbin build/quorbin
Medians of wall time; CPU times beside them, since the machine may be shared.
"""

import argparse
import os
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import quorbin
from quorbin import _quorbin

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "samples"))

# One real file per format family (those present are measured).
FORMATS = [
    ("ADSC 2304²", "adsc/adsc.img"),
    ("mini-CBF 2463×2527", "cbf/run2_1_00148.cbf"),
    ("CBF 487×619", "cbf/phi_scan_001.cbf"),
    ("Bruker 100, 768×1024", "bruker/mo_LaB6_2_m8_m3_friedel_129f_MP96p95_03_0001.sfrm"),
    ("Bruker 86, 512²", "bruker/Cr8F8140k103.0026"),
    ("mar345 2300²", "mar345/example.mar2300"),
    ("MAR CCD 1024²", "marccd/somedata_0001.mccd"),
    ("Oxford TY1 512²", "oxford/b191_1_9_1.img"),
]


def timed(function):
    """Wall seconds of one call."""
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def interleaved(functions, repeats):
    """Median and best wall seconds of each function, the calls interleaved
    (one of each per round) so that load from other work hits all alike.
    Each is called twice in a row and the second call counts: the first pays
    for the memory the previous reader left to the allocator and the kernel."""
    samples = [[] for _ in functions]
    for _ in range(repeats):
        for times, function in zip(samples, functions):
            function()
            times.append(function())
    return [(statistics.median(t), min(t)) for t in samples]


def bench_reads(repeats):
    try:
        import fabio
    except ImportError:
        fabio = None
    print("## Full and header-only reads: median (best) of %d interleaved rounds, files in the page cache\n"
          % repeats)
    print("| format | C++ load | quorbin.read().data | Python overhead | fabio.open().data | fabio / quorbin "
          "| C++ header | read_header |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, relative in FORMATS:
        path = os.path.join(SAMPLES, relative)
        if not os.path.exists(path):
            continue
        encoded = os.fsencode(path)
        quorbin.read(path).data  # warm the cache and the lazily opened libraries
        fabio_ok = fabio is not None
        fabio_failure = "not installed"
        if fabio_ok:
            try:
                fabio.open(path).data
            except Exception as error:  # fabio's own failure, reported as such
                fabio_ok, fabio_failure = False, "fails (%s)" % type(error).__name__
        functions = [lambda: _quorbin._load_seconds(encoded, False, 1)[0],
                     lambda: timed(lambda: quorbin.read(path).data)]
        if fabio_ok:
            functions.append(lambda: timed(lambda: fabio.open(path).data))
        results = interleaved(functions, repeats)
        (cpp, cpp_best), (py, py_best) = results[:2]
        if fabio_ok:
            fab, fab_best = results[2]
            fab_text, ratio = "%.2f (%.2f) ms" % (fab * 1e3, fab_best * 1e3), "%.1f×" % (fab / py)
        else:
            fab_text, ratio = fabio_failure, "–"
        header = interleaved([lambda: _quorbin._load_seconds(encoded, True, 1)[0],
                              lambda: timed(lambda: quorbin.read_header(path))], repeats * 20)
        (cpp_h, cpp_h_best), (py_h, py_h_best) = header
        print("| %s | %.2f (%.2f) ms | %.2f (%.2f) ms | %+.0f µs | %s | %s | %.1f (%.1f) µs | %.1f (%.1f) µs |" % (
            name, cpp * 1e3, cpp_best * 1e3, py * 1e3, py_best * 1e3, (py_best - cpp_best) * 1e6, fab_text,
            ratio, cpp_h * 1e6, cpp_h_best * 1e6, py_h * 1e6, py_h_best * 1e6))
    print("\nPython overhead: best quorbin.read().data minus best C++ load.\n")


def bench_threads(repeats):
    """Full reads of the real samples by 1 and by 2 threads: with the GIL
    released while reading, 2 threads should take about half the time."""
    files = [os.path.join(SAMPLES, r) for _, r in FORMATS if os.path.exists(os.path.join(SAMPLES, r))]
    if not files:
        return
    from concurrent.futures import ThreadPoolExecutor

    work = files * 2

    def run(workers):
        with ThreadPoolExecutor(max_workers=workers) as pool:
            list(pool.map(lambda p: quorbin.read(p).data.shape, work))

    one, two = interleaved([lambda: timed(lambda: run(1)), lambda: timed(lambda: run(2))], repeats)
    print("## Full reads of %d sample files in a thread pool (median of %d)\n" % (len(work), repeats))
    print("| threads | wall |\n|---|---:|\n| 1 | %.0f ms |\n| 2 | %.0f ms (%.2f× faster) |\n"
          % (one[0] * 1e3, two[0] * 1e3, one[0] / two[0]))


def adsc_file(index, side=32):
    header = ("{\nHEADER_BYTES=512;\nDIM=2;\nBYTE_ORDER=little_endian;\nTYPE=unsigned_short;\n"
              "SIZE1=%d;\nSIZE2=%d;\nPIXEL_SIZE=0.1;\nTIME=1.0;\nDISTANCE=120;\nOSC_RANGE=0.5;\n"
              "OSC_START=%g;\nWAVELENGTH=1.0;\nBEAM_CENTER_X=1.6;\nBEAM_CENTER_Y=1.6;\n"
              "DETECTOR_SN=901;\n}\n" % (side, side, index * 0.5)).encode().ljust(512, b" ")
    return header + struct.pack("<%dH" % (side * side), *([100 + index % 1000] * (side * side)))


def bench_catalog(command, count, workers):
    folder = tempfile.mkdtemp(prefix="quorbin-python-bench-")
    try:
        paths = []
        for i in range(count):
            path = os.path.join(folder, "frame_%05d.img" % i)
            with open(path, "wb") as f:
                f.write(adsc_file(i))
            paths.append(path)
        quorbin.catalog(paths[:100])  # warm

        print("## Header-only catalogue of %d small ADSC files (32×32, %d bytes each)\n"
              % (count, len(adsc_file(0))))
        print("| run | wall | CPU | per file (wall) |")
        print("|---|---:|---:|---:|")
        results = {}
        for label, options in (("quorbin.catalog(folder)", {}),
                               ("quorbin.catalog(folder, workers=1)", {"workers": 1})):
            if workers and not options:
                options = {"workers": workers}
            w, c = time.perf_counter(), time.process_time()
            table = quorbin.catalog(folder, **options)
            c, w = time.process_time() - c, time.perf_counter() - w
            assert len(table) == count and table["error"].isna().all()
            results[label] = w
            print("| %s | %.2f s | %.2f s | %.0f µs |" % (label, w, c, w / count * 1e6))

        if command:
            listing = os.path.join(folder, "list")
            with open(listing, "w") as f:
                f.write("\n".join(paths) + "\n")
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            w = time.perf_counter()
            subprocess.run(["sh", "-c", 'while read -r f; do "$0" "$f"; done < "$1" > /dev/null',
                            command, listing], check=True)
            w = time.perf_counter() - w
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            c = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
            print("| %d runs of `quorbin <file>` (shell loop) | %.2f s | %.2f s | %.0f µs |"
                  % (count, w, c, w / count * 1e6))
            best = min(results.values())
            print("\nCatalogue vs command runs: %.0f× faster (wall, best catalogue); "
                  "%.0f× with one worker." % (w / best, w / results["quorbin.catalog(folder, workers=1)"]))
        print()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quorbin", help="the quorbin command, for the catalogue comparison")
    parser.add_argument("--files", type=int, default=10000, help="files in the catalogue (default 10000)")
    parser.add_argument("--repeats", type=int, default=15, help="full reads per format (default 15)")
    parser.add_argument("--workers", type=int, default=None, help="catalogue threads (default: one per CPU)")
    args = parser.parse_args()
    print("quorbin Python benchmark: Python %s, %d CPUs, %s\n" % (
        sys.version.split()[0], os.cpu_count(), time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())))
    if os.path.isdir(SAMPLES):
        bench_reads(args.repeats)
        bench_threads(max(3, args.repeats // 3))
    else:
        print("(sample folder %s absent: read figures skipped)\n" % SAMPLES)
    bench_catalog(args.quorbin, args.files, args.workers)


if __name__ == "__main__":
    main()
