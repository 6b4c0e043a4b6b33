#!/bin/sh
# Runs fuzz targets for a while each, two at a time, and fails on any finding.
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# Each target starts from its committed seeds (fuzz/corpus/<target>), the seeds
# generated from the sample images (BUILD_DIR/seeds/<target>), the recorded
# findings (tests/fuzz_regressions/<target>) and what earlier runs found
# (BUILD_DIR/corpus/<target>, where new inputs go). A crash, a sanitizer
# report, a leak, an input slower than FUZZ_TIMEOUT seconds, or one allocation
# above the targets' limit for the input's size (fuzz_common.h) or above
# FUZZ_MALLOC_MB is a finding; the input is left in BUILD_DIR/findings/.
set -u
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=${*:-"fuzz_load fuzz_mar345 fuzz_mar300 fuzz_bruker fuzz_oxford fuzz_raxis fuzz_adsc fuzz_minicbf fuzz_cbf_section fuzz_nexus fuzz_mrc fuzz_ser fuzz_tiff fuzz_edf fuzz_compressed"}
jobs=${FUZZ_JOBS:-2}
# Two seconds under the sanitizers, which slow the readers two to three times,
# for the one second a plain build may take on a file under 1 MiB.
timeout=${FUZZ_TIMEOUT:-2}
malloc_mb=${FUZZ_MALLOC_MB:-1024}
mkdir -p "$build/findings" "$build/logs"

export LSAN_OPTIONS="suppressions=$here/../tests/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
    t=$1
    mkdir -p "$build/corpus/$t" "$build/seeds/$t"
    # Inputs that once failed are replayed first with the rest of the corpus.
    regressions=""
    [ -d "$here/../tests/fuzz_regressions/$t" ] && regressions="$here/../tests/fuzz_regressions/$t"
    # The HDF5 library (not instrumented) sizes some of its own allocations
    # from the file and treats a refused one as an error: for its target an
    # allocation above 1 GiB is refused, as a system without that memory
    # would. The library also has faults of its own on damaged metadata;
    # its target keeps going past a crash (fork mode) and every input that
    # failed is replayed below: one that fails inside the library is set
    # aside, one that fails in our code is a finding.
    options=$ASAN_OPTIONS
    extra=""
    if [ "$t" = fuzz_nexus ]; then
        options="detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=1024"
        extra="-fork=1 -ignore_crashes=1 -ignore_ooms=1"
    fi
    # Inputs stay below 1 MiB, the size for which one second is the limit.
    ASAN_OPTIONS=$options "$build/fuzz/$t" -max_total_time="$seconds" -timeout="$timeout" -max_len=1048575 \
        -rss_limit_mb=2048 -malloc_limit_mb="$malloc_mb" -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$t-" $extra \
        "$build/corpus/$t" "$here/corpus/$t" "$build/seeds/$t" $regressions >"$build/logs/$t.log" 2>&1
    status=$?
    if [ "$t" = fuzz_nexus ]; then
        status=0
        mkdir -p "$build/findings/hdf5-library"
        for input in "$build/findings/$t"-*; do
            [ -e "$input" ] || continue
            # The library also loops for ever on some damaged metadata: a
            # replay still running after ten times the limit is stopped with
            # the stack of where it was.
            ASAN_OPTIONS=$options "$build/fuzz/$t" -timeout=$((timeout * 10)) "$input" >"$build/logs/$t.replay" 2>&1
            # The first stack frame outside the sanitizer runtime, libc, the
            # fuzzer's own timeout handling and the targets' allocation check
            # (the allocation's caller decides whose it is).
            frame=$(grep -a -E '^ +#[0-9]+ 0x' "$build/logs/$t.replay" |
                grep -v -E 'interceptor|sanitizer|asan_|sysdeps|libc\.so|fuzzer::|checkAllocation|__asan::|in (malloc|calloc|realloc|free|operator new)' |
                head -1)
            case $frame in
            *libhdf5*) mv "$input" "$build/findings/hdf5-library/" ;;
            *) status=1 ;;
            esac
        done
        set_aside=$(ls "$build/findings/hdf5-library" | wc -l)
        [ "$set_aside" -gt 0 ] && echo "$t: $set_aside input(s) failing inside the HDF5 library set aside in $build/findings/hdf5-library"
    fi
    if [ $status -eq 0 ]; then
        # Fork mode reports its count on its progress lines instead.
        runs=$(grep -ao 'stat::number_of_executed_units: [0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$')
        [ -n "$runs" ] || runs=$(grep -ao '^#[0-9]*:' "$build/logs/$t.log" | tail -1 | tr -d '#:')
        echo "$t: clean for ${seconds} s ($runs runs)"
    else
        echo "$t: FINDING (exit $status), see $build/logs/$t.log:"
        grep -a -m 3 -E '==[0-9]+==|runtime error|Test unit written' "$build/logs/$t.log" | sed 's/^/    /'
    fi
    return $status
}

failed=0
pids=""
for t in $targets; do
    run_one "$t" &
    pids="$pids $!"
    set -- $pids
    if [ $# -ge "$jobs" ]; then
        wait "$1" || failed=1
        shift
        pids="$*"
    fi
done
for p in $pids; do
    wait "$p" || failed=1
done
[ $failed -eq 0 ] && echo "fuzz: all targets clean" || echo "fuzz: findings, see $build/findings"
exit $failed
