#!/bin/sh
# Dataset scan speed, side by side with the single-file command in one run.
#
#   bench/scan_bench.sh [BUILD_DIR] [SAMPLES_DIR]
#
# 1. Header-only scan of FILES small ADSC frames (default 10000) by
#    quorbin-scan, against `quorbin` run on each of LOOP_FILES of them
#    (default 1000) in a shell loop; the figure compared is the time per file.
# 2. Full scan with --gain of the real samples (the folder given COPIES times,
#    default 12): wall time against CPU time, to show the cores in use.
# Medians of RUNS runs (default 3). Environment: FILES, LOOP_FILES, COPIES,
# RUNS, WORK (scratch folder, default a new one under /tmp), NICE (e.g. -10:
# run the timed commands at that niceness, so that on a machine busy with
# other work the figures show what the cores can do; needs root when negative).
# With the kernel's session groups (autogroup) the CPU is shared between
# sessions, not threads: a negative NICE then also gives the benchmark a
# session of its own at that niceness, or more threads would gain nothing.
set -eu

BUILD=${1:-build}
SAMPLES=${2:-../shared/samples}
FILES=${FILES:-10000}
LOOP_FILES=${LOOP_FILES:-1000}
COPIES=${COPIES:-12}
RUNS=${RUNS:-3}
NICE=${NICE:-0}
if [ "$NICE" != 0 ] && [ -z "${SCAN_BENCH_SESSION:-}" ] && [ -w /proc/self/autogroup ]; then
    SCAN_BENCH_SESSION=1 exec setsid -w "$0" "$@"
fi
[ -n "${SCAN_BENCH_SESSION:-}" ] && echo "$NICE" > /proc/self/autogroup
SCAN=$BUILD/scan/quorbin-scan
ONE=$BUILD/quorbin
PY=/usr/bin/python3

[ -x "$SCAN" ] && [ -x "$ONE" ] || { echo "build $SCAN and $ONE first (cmake --build $BUILD)" >&2; exit 2; }
WORK=${WORK:-$(mktemp -d /tmp/quorbin-scan-bench.XXXXXX)}
trap 'rm -rf "$WORK"' EXIT
DATA=$WORK/frames
mkdir -p "$DATA"

# Small 64 x 64 ADSC frames with varying headers.
$PY - "$DATA" "$FILES" <<'PYEOF'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
pixels = bytes(range(256)) * 32
for i in range(count):
    header = ("{\nHEADER_BYTES=512;\nDIM=2;\nBYTE_ORDER=little_endian;\nTYPE=unsigned_short;\n"
              "SIZE1=64;\nSIZE2=64;\nPIXEL_SIZE=0.1;\nTIME=1.0;\nDISTANCE=150;\nOSC_RANGE=0.1;\n"
              "OSC_START=%.1f;\nWAVELENGTH=0.9795;\nBEAM_CENTER_X=3.2;\nBEAM_CENTER_Y=3.2;\n"
              "DETECTOR_SN=445;\nDATE=Tue Jun 13 21:04:27 2006;\n}\n" % (i * 0.1))
    with open(os.path.join(folder, "frame_%05d.img" % i), "wb") as f:
        f.write(header.encode().ljust(512, b" ") + pixels)
PYEOF

# Prints "wall user sys" seconds of a command run through sh.
timed() {
    /usr/bin/time -f "%e %U %S" -o "$WORK/t" nice -n "$NICE" sh -c "$1" >/dev/null 2>&1 || true
    cat "$WORK/t"
}
# Median line of RUNS runs by wall time.
median() {
    i=0
    : > "$WORK/runs"
    while [ $i -lt "$RUNS" ]; do timed "$1" >> "$WORK/runs"; i=$((i + 1)); done
    sort -n "$WORK/runs" | sed -n "$(( (RUNS + 1) / 2 ))p"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg); niceness $NICE; files in the page cache; medians of $RUNS runs"
cat "$DATA"/* > /dev/null

set -- $(median "$SCAN -q --format jsonl $DATA")
scan_wall=$1; scan_cpu=$(echo "$2 + $3" | bc -l)
set -- $(median "$SCAN -q -j 1 --format jsonl $DATA")
scan1_wall=$1
set -- $(median "ls $DATA/* | head -n $LOOP_FILES | while read f; do $ONE \"\$f\"; done")
loop_wall=$1; loop_cpu=$(echo "$2 + $3" | bc -l)

per_scan=$(echo "$scan_wall * 1000000 / $FILES" | bc -l)
per_scan1=$(echo "$scan1_wall * 1000000 / $FILES" | bc -l)
per_loop=$(echo "$loop_wall * 1000000 / $LOOP_FILES" | bc -l)
printf 'header-only scan, %d ADSC 64x64 files:\n' "$FILES"
printf '  quorbin-scan (all cores)   %7.2f s wall %7.2f s CPU  %8.1f us/file\n' "$scan_wall" "$scan_cpu" "$per_scan"
printf '  quorbin-scan -j 1          %7.2f s wall                %8.1f us/file\n' "$scan1_wall" "$per_scan1"
printf '  quorbin loop (%d files)  %7.2f s wall %7.2f s CPU  %8.1f us/file\n' "$LOOP_FILES" "$loop_wall" "$loop_cpu" "$per_loop"
printf '  speed-up per file: %.0fx (all cores), %.0fx (-j 1)\n' \
    "$(echo "$per_loop / $per_scan" | bc -l)" "$(echo "$per_loop / $per_scan1" | bc -l)"

if [ -d "$SAMPLES" ]; then
    args=""
    i=0
    while [ $i -lt "$COPIES" ]; do args="$args $SAMPLES"; i=$((i + 1)); done
    set -- $(median "$SCAN -q --gain --format jsonl $args")
    g_wall=$1; g_cpu=$(echo "$2 + $3" | bc -l)
    set -- $(median "$SCAN -q -j 1 --gain --format jsonl $args")
    g1_wall=$1; g1_cpu=$(echo "$2 + $3" | bc -l)
    printf 'full scan with --gain of the real samples (x%d):\n' "$COPIES"
    printf '  all cores: %.2f s wall, %.2f s CPU, CPU/wall %.2f\n' "$g_wall" "$g_cpu" "$(echo "$g_cpu / $g_wall" | bc -l)"
    printf '  -j 1:      %.2f s wall, %.2f s CPU, CPU/wall %.2f\n' "$g1_wall" "$g1_cpu" "$(echo "$g1_cpu / $g1_wall" | bc -l)"
    # On a machine shared with other work, one thread gets less than a core:
    # the gain of the CPU/wall ratio over -j 1 is what more threads bring.
    printf '  CPU/wall all cores over -j 1: %.2f\n' \
        "$(echo "($g_cpu / $g_wall) / ($g1_cpu / $g1_wall)" | bc -l)"
else
    echo "no sample folder at $SAMPLES: full scan skipped"
fi
