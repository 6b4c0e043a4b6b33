// Load and gain timings on ADSC files in the page cache, against a bare read()
// of the same file followed by a widening loop (the floor for a full load).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Tarvex.h"

namespace {

std::string adscFile(int side)
{
    std::string path = "/tmp/quorbin-bench-" + std::to_string(side) + ".img";
    if (access(path.c_str(), R_OK) == 0)
        return path;
    char header[512];
    memset(header, ' ', sizeof(header));
    int n = snprintf(header, sizeof(header),
                     "{\nHEADER_BYTES=512;\nDIM=2;\nBYTE_ORDER=little_endian;\nTYPE=unsigned_short;\n"
                     "SIZE1=%d;\nSIZE2=%d;\nPIXEL_SIZE=0.1;\nTIME=1.0;\nDISTANCE=100.0;\nOSC_RANGE=1.0;\n"
                     "OSC_START=0.0;\nWAVELENGTH=1.0;\nBEAM_CENTER_X=100.0;\nBEAM_CENTER_Y=100.0;\n"
                     "DETECTOR_SN=1;\n}\n",
                     side, side);
    header[n] = ' ';
    std::vector<uint16_t> pixels(static_cast<size_t>(side) * side);
    std::mt19937 rng(1);
    std::poisson_distribution<int> photons(300);
    for (uint16_t& p : pixels)
        p = static_cast<uint16_t>(photons(rng));
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(header, 1, sizeof(header), f);
    fwrite(pixels.data(), 2, pixels.size(), f);
    fclose(f);
    return path;
}

void BM_FullLoad(benchmark::State& state)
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
void BM_BareReadAndWiden(benchmark::State& state)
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

void BM_HeaderOnly(benchmark::State& state)
{
    std::string path = adscFile(2048);
    for (auto _ : state) {
        QX::Tarvex t;
        t.loadHeader(path.c_str());
        benchmark::DoNotOptimize(t.getWidth());
    }
}

void BM_Gain(benchmark::State& state)
{
    std::string path = adscFile(2048);
    QX::Tarvex t;
    t.load(path.c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(t.gain());
}

}  // namespace

BENCHMARK(BM_FullLoad)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReadAndWiden)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gain)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
