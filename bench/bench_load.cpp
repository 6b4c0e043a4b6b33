// Load and gain timings on ADSC files in the page cache, against a bare read()
// of the same file followed by a widening loop (the floor for a full load).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Tarvex.h"
#include "bench_inputs.h"

namespace {

std::string adscFile(int side) { return qbench::adscInput(side).path; }

void BM_ADSC_FullLoad(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    std::string path = adscFile(side);
    for (auto _ : state) {
        QX::Tarvex t;
        t.load(path.c_str());
        benchmark::DoNotOptimize(t.getImage());
    }
    state.SetBytesProcessed(state.iterations() * 2LL * side * side);
}

// The floor: one read() of the whole file and a 16-to-32-bit widening loop.
void BM_ADSC_BareReadAndWiden(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    std::string path = adscFile(side);
    const size_t cells = static_cast<size_t>(side) * side;
    for (auto _ : state) {
        std::vector<unsigned char> bytes(512 + 2 * cells);
        int fd = open(path.c_str(), O_RDONLY);
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t r = read(fd, bytes.data() + got, bytes.size() - got);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        close(fd);
        uint32_t* out = new uint32_t[cells];
        for (size_t i = 0; i < cells; ++i) {
            uint16_t v;
            memcpy(&v, bytes.data() + 512 + 2 * i, 2);
            out[i] = v;
        }
        benchmark::DoNotOptimize(out);
        delete[] out;
    }
    state.SetBytesProcessed(state.iterations() * 2LL * side * side);
}

void BM_ADSC_HeaderOnly(benchmark::State& state)
{
    std::string path = adscFile(2048);
    for (auto _ : state) {
        QX::Tarvex t;
        t.loadHeader(path.c_str());
        benchmark::DoNotOptimize(t.getWidth());
    }
}

void BM_ADSC_Gain(benchmark::State& state)
{
    std::string path = adscFile(2048);
    QX::Tarvex t;
    t.load(path.c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(t.gain());
}

}  // namespace

// Both threads of the widening count in the CPU time.
BENCHMARK(BM_ADSC_FullLoad)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ADSC_BareReadAndWiden)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ADSC_HeaderOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ADSC_Gain)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
