// The whole quorbin process on each format (fork and exec of the built
// command, output to /dev/null), header only and with -gain, and the peak
// memory of a full load as counters:
//   proc_peak_MB  peak resident set of `quorbin -gain file` (load plus gain)
//   proc_base_MB  peak resident set of `quorbin file` (header only)
//   load_grow_MB  growth of the resident high-water mark over one full load
//   load_kept_MB  resident set growth still held after the load (the frame)
//   frame_MB      the 32-bit frame, file_MB the file
//   child_cpu_ms  user plus system time of one quorbin run
// MB are 10^6 bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_formats.h"

namespace qbench {

namespace {

// Runs the command with stdout and stderr on /dev/null; its exit status or -1.
// Adds the child's user and system time to *cpuSeconds when given.
int runSilently(const std::vector<std::string>& args, double* cpuSeconds = nullptr)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid)
        return -1;
    if (cpuSeconds)
        *cpuSeconds += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// First line of a command's standard output.
std::string firstLine(const std::vector<std::string>& args)
{
    std::string command;
    for (const std::string& a : args)
        command += "'" + a + "' ";
    command += "2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return "";
    char line[256] = {0};
    if (!fgets(line, sizeof line, p))
        line[0] = 0;
    pclose(p);
    return line;
}

// Peak resident set (kB) of the quorbin command with these arguments, measured
// by the small spawning helper; -1 when it fails or exits with another status.
long processPeakKb(const std::vector<std::string>& quorbinArgs, int expectedStatus)
{
    std::vector<std::string> args = {QUORBIN_SPAWN_EXE, QUORBIN_EXE};
    args.insert(args.end(), quorbinArgs.begin(), quorbinArgs.end());
    int status = -2;
    long kb = -1;
    if (sscanf(firstLine(args).c_str(), "%d %ld", &status, &kb) != 2 || status != expectedStatus)
        return -1;
    return kb;
}

void process(benchmark::State& state, const FormatCase& c, bool gain)
{
    const Input in = c.make();
    std::vector<std::string> args = {QUORBIN_EXE};
    if (gain)
        args.push_back("-gain");
    args.push_back(in.path);
    // The command exits 1 after a -gain run, 0 after a header dump.
    const int expected = gain ? 1 : 0;
    if (runSilently(args) != expected) {
        state.SkipWithError("quorbin did not exit with the expected status");
        return;
    }
    double childCpu = 0;
    for (auto _ : state) {
        if (runSilently(args, &childCpu) != expected) {
            state.SkipWithError("quorbin did not exit with the expected status");
            return;
        }
    }
    // The benchmark's own CPU column is the parent's; this is quorbin's.
    state.counters["child_cpu_ms"] = 1000.0 * childCpu / static_cast<double>(state.iterations());
    // The kernel's figures are in KiB.
    auto toMB = [](long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; };
    const long base = processPeakKb({in.path}, 0);
    if (!gain) {
        if (base >= 0)
            state.counters["proc_base_MB"] = toMB(base);
        return;
    }
    const long peak = processPeakKb({"-gain", in.path}, 1);
    long before = -1, after = -1, kept = -1;
    sscanf(firstLine({QUORBIN_PEAK_LOAD_EXE, in.path}).c_str(), "%ld %ld %ld", &before, &after, &kept);
    if (base < 0 || peak < 0 || before < 0) {
        state.SkipWithError("peak memory measurement failed");
        return;
    }
    state.counters["proc_base_MB"] = toMB(base);
    state.counters["proc_peak_MB"] = toMB(peak);
    state.counters["load_grow_MB"] = toMB(after - before);
    state.counters["load_kept_MB"] = toMB(kept - before);
    state.counters["frame_MB"] = 4.0 * in.width * in.height / 1e6;
    state.counters["file_MB"] = static_cast<double>(in.fileBytes) / 1e6;
}

// Start-up alone: no arguments, the usage text and exit status 255.
void startup(benchmark::State& state)
{
    const std::vector<std::string> args = {QUORBIN_EXE};
    double childCpu = 0;
    for (auto _ : state) {
        if (runSilently(args, &childCpu) != 255) {
            state.SkipWithError("quorbin did not exit with status 255");
            return;
        }
    }
    state.counters["child_cpu_ms"] = 1000.0 * childCpu / static_cast<double>(state.iterations());
}

const bool registered = [] {
    benchmark::RegisterBenchmark("BM_Process/startup_only", startup)->Unit(benchmark::kMillisecond)->UseRealTime();
    for (const FormatCase& c : formatCases()) {
        benchmark::RegisterBenchmark(("BM_Process/" + c.name + "/header").c_str(),
                                     [&c](benchmark::State& s) { process(s, c, false); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_Process/" + c.name + "/gain").c_str(),
                                     [&c](benchmark::State& s) { process(s, c, true); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace

}  // namespace qbench
