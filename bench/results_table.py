#!/usr/bin/env python3
"""Turns the JSON of a benchmark run into the Markdown tables of RESULTS.md.

    build-bench/bench/quorbin_bench --benchmark_repetitions=3 \
        --benchmark_report_aggregates_only=true \
        --benchmark_out=results.json --benchmark_out_format=json
    bench/results_table.py results.json

Every figure is the median of the repetitions.
"""
import json
import sys

FORMATS = [
    ("ADSC_4096", "ADSC 4096 x 4096, 16-bit raw"),
    ("mar345_3450", "mar345 3450 x 3450, packed"),
    ("mar345_2300", "mar345 2300 x 2300, packed"),
    ("MARCCD_4096", "MAR CCD 4096 x 4096, 16-bit raw"),
    ("miniCBF_2463x2527", "mini-CBF 2463 x 2527, byte-offset"),
    ("RAXIS_3000", "R-AXIS 3000 x 3000, native"),
    ("Bruker100_4096", "Bruker 4096 x 4096, format 100 + tables"),
    ("Oxford_TY1_2048", "Oxford 2048 x 2048, TY1"),
]

SCALE_TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            # Loads that count the CPU of every thread carry this suffix.
            runs[b["run_name"].replace("/process_time", "")] = b
    return data["context"], runs


def ms(b, key):
    return b[key] * SCALE_TO_MS[b["time_unit"]]


def main():
    context, runs = load(sys.argv[1])
    get = runs.get
    print("Machine load average at the start: %s" % ", ".join("%.2f" % x for x in context.get("load_avg", [])))
    print()
    print("### Time per format (median of 3; wall / CPU)")
    print()
    print("| Format | file MB | header only, µs | full load, ms | Mpixel/s | file MB/s "
          "| `quorbin file`, ms | `quorbin -gain file`, ms |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for key, label in FORMATS:
        h = get("BM_HeaderOnly/" + key)
        f = get("BM_FullLoad/" + key)
        ph = get("BM_Process/%s/header/real_time" % key)
        pg = get("BM_Process/%s/gain/real_time" % key)
        if not (h and f and ph and pg):
            print("| %s | missing |" % label)
            continue
        wall, cpu = ms(f, "real_time"), ms(f, "cpu_time")
        mpix_cpu = f["Mpix/s"]
        mbs_cpu = f["bytes_per_second"] / 1e6
        print("| %s | %.1f | %.0f / %.0f | %.1f / %.1f | %.0f / %.0f | %.0f / %.0f | %.1f / %.1f | %.0f / %.0f |" % (
            label, pg["file_MB"], ms(h, "real_time") * 1e3, ms(h, "cpu_time") * 1e3, wall, cpu,
            mpix_cpu * cpu / wall, mpix_cpu, mbs_cpu * cpu / wall, mbs_cpu,
            ms(ph, "real_time"), ph["child_cpu_ms"], ms(pg, "real_time"), pg["child_cpu_ms"]))
    s = get("BM_Process/startup_only/real_time")
    if s:
        print()
        print("Start-up alone (`quorbin` without arguments): %.1f ms wall, %.1f ms CPU." % (
            ms(s, "real_time"), s["child_cpu_ms"]))
    print()
    print("### Peak memory of a full load (MB = 10^6 bytes)")
    print()
    print("| Format | 32-bit frame | file | frame + file | load: peak growth | load: kept | extra over frame "
          "| `quorbin -gain` peak RSS | `quorbin` (header) peak RSS |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for key, label in FORMATS:
        pg = get("BM_Process/%s/gain/real_time" % key)
        ph = get("BM_Process/%s/header/real_time" % key)
        if not (pg and ph):
            continue
        print("| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %+.1f | %.1f | %.1f |" % (
            label, pg["frame_MB"], pg["file_MB"], pg["frame_MB"] + pg["file_MB"], pg["load_grow_MB"],
            pg["load_kept_MB"], pg["load_grow_MB"] - pg["frame_MB"], pg["proc_peak_MB"], ph["proc_base_MB"]))
    print()
    print("### Codecs and the ADSC floor (median of 3; wall / CPU)")
    print()
    print("| Benchmark | ms | Mpixel/s | MB/s |")
    print("|---|---:|---:|---:|")
    rows = [
        ("BM_get_pck32/2300", "get_pck32, mar345 2300 x 2300"),
        ("BM_get_pck32/3450", "get_pck32, mar345 3450 x 3450"),
        ("BM_get_pck/2300", "get_pck (16-bit cells), 2300 x 2300"),
        ("BM_get_pck/3450", "get_pck (16-bit cells), 3450 x 3450"),
        ("BM_ReadFrameFile/1024", "ReadFrameFile, 1024 x 1024 format 100 + tables"),
        ("BM_ReadFrameFile/4096", "ReadFrameFile, 4096 x 4096 format 100 + tables"),
        ("BM_SaveFrameFile_New/1024", "SaveFrameFile_New, 1024 x 1024"),
        ("BM_SaveFrameFile_New/4096", "SaveFrameFile_New, 4096 x 4096"),
        ("BM_ADSC_FullLoad/2048", "ADSC full load 2048 x 2048"),
        ("BM_ADSC_BareReadAndWiden/2048", "bare read() + widening loop, 2048 x 2048"),
        ("BM_ADSC_FullLoad/4096", "ADSC full load 4096 x 4096"),
        ("BM_ADSC_BareReadAndWiden/4096", "bare read() + widening loop, 4096 x 4096"),
        ("BM_ADSC_HeaderOnly", "ADSC header only 2048 x 2048"),
        ("BM_ADSC_Gain", "gain() on the ADSC 2048 x 2048 frame"),
    ]
    for key, label in rows:
        b = get(key)
        if not b:
            continue
        wall, cpu = ms(b, "real_time"), ms(b, "cpu_time")
        mpix = ("%.0f / %.0f" % (b["Mpix/s"] * cpu / wall, b["Mpix/s"])) if "Mpix/s" in b else ""
        mbs = ("%.0f / %.0f" % (b["bytes_per_second"] / 1e6 * cpu / wall, b["bytes_per_second"] / 1e6)) \
            if "bytes_per_second" in b else ""
        t = "%.3f / %.3f" % (wall, cpu) if wall < 1 else "%.1f / %.1f" % (wall, cpu)
        print("| %s | %s | %s | %s |" % (label, t, mpix, mbs))


if __name__ == "__main__":
    main()
