// Per-format loads of a realistic frame from the page cache (header only and
// full), and the codec entry points on their own: the packed-pixel decoder and
// the Bruker frame reader and writer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FRM_LIB.h"
#include "Tarvex.h"
#include "bench_formats.h"
#include "bench_inputs.h"
#include "pck.h"

namespace qbench {

const std::vector<FormatCase>& formatCases()
{
    // Each case only names the writer of its input; the file is made the first time a benchmark
    // calls make, and it is reused from disk after that.
    static const std::vector<FormatCase> cases = {
        {"ADSC_4096", [] { return adscInput(4096); }},
        {"mar345_3450", [] { return mar345Input(3450); }},
        {"mar345_2300", [] { return mar345Input(2300); }},
        {"MARCCD_4096", [] { return marccdInput(4096); }},
        {"miniCBF_2463x2527", [] { return minicbfInput(); }},
        {"RAXIS_3000", [] { return raxisInput(3000); }},
        {"Bruker100_4096", [] { return brukerInput(4096); }},
        {"Oxford_TY1_2048", [] { return oxfordInput(2048); }},
    };
    return cases;
}

namespace {

// Mpixel/s and MB/s of the file, both as rates over the measured time.
void setRates(benchmark::State& state, const Input& in)
{
    // Counted as cells per iteration times iterations and marked as a rate, so the framework
    // divides by the elapsed time: a 4096 x 4096 frame is 16.78 Mpixel, and 10 loads in one second
    // show as 167.8 Mpix/s.
    const double cells = static_cast<double>(in.width) * in.height;
    state.counters["Mpix/s"] =
        benchmark::Counter(cells * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    // Bytes per second are taken from the file's size on disk, which includes its header.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.fileBytes);
}

// The header-only load reports its time alone, with no pixel or byte rate.
void headerLoad(benchmark::State& state, const FormatCase& c)
{
    // The input is made before the timed loop, so writing the file is never measured.
    const Input in = c.make();
    for (auto _ : state) {
        QX::Tarvex t;
        t.loadHeader(in.path.c_str());
        // Using the width keeps the compiler from dropping the load as unused.
        benchmark::DoNotOptimize(t.getWidth());
    }
}

void fullLoad(benchmark::State& state, const FormatCase& c)
{
    const Input in = c.make();
    {
        // One untimed load checks the size first, so a reader that gets the size wrong is reported
        // and skipped instead of timed.
        QX::Tarvex check;
        check.load(in.path.c_str());
        if (check.getWidth() != in.width || check.getHeight() != in.height) {
            state.SkipWithError("the reader gives another size than the file was written with");
            return;
        }
    }
    for (auto _ : state) {
        QX::Tarvex t;
        t.load(in.path.c_str());
        benchmark::DoNotOptimize(t.getImage());
    }
    setRates(state, in);
}

// Packed-pixel decoding alone, into a buffer allocated once.
template <typename Cell>
void packedDecode(benchmark::State& state, int side, int (*decode)(FILE*, Cell*, long))
{
    const Input in = mar345Input(side);
    const long cells = static_cast<long>(side) * side;
    std::vector<Cell> img(static_cast<size_t>(cells));
    for (auto _ : state) {
        // The file is opened again on each pass so the decoder always starts at its beginning; the
        // open and close are timed with it.
        FILE* f = fopen(in.path.c_str(), "rb");
        if (!f) {
            state.SkipWithError("cannot open the packed file");
            return;
        }
        const int status = decode(f, img.data(), cells);
        fclose(f);
        // Only a status of 1 counts as success here.
        if (status != 1) {
            state.SkipWithError("decoder status not 1");
            return;
        }
        benchmark::DoNotOptimize(img.data());
    }
    setRates(state, in);
}

void BM_get_pck32(benchmark::State& state)
{
    packedDecode<int32_t>(state, static_cast<int>(state.range(0)), get_pck32);
}

void BM_get_pck(benchmark::State& state)
{
    packedDecode<int16_t>(state, static_cast<int>(state.range(0)), get_pck);
}

void BM_ReadFrameFile(benchmark::State& state)
{
    const Input in = brukerInput(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        FRM_HEADER frm;
        // The pixels come back in an array the caller owns, freed with delete[] below.
        uint32_t* pixels = ReadFrameFile(in.path.c_str(), &frm);
        if (!pixels) {
            state.SkipWithError("ReadFrameFile failed");
            return;
        }
        benchmark::DoNotOptimize(pixels);
        delete[] pixels;
    }
    setRates(state, in);
}

// The writer narrows the caller's array in place and rewrites the header, so
// each pass starts again from a fresh copy (copied outside the timing).
void BM_SaveFrameFile_New(benchmark::State& state)
{
    const Input in = brukerInput(static_cast<int>(state.range(0)));
    FRM_HEADER original;
    // Read once outside the timing; source keeps the pristine pixels and work is the copy the
    // writer may change.
    uint32_t* read = ReadFrameFile(in.path.c_str(), &original);
    if (!read) {
        state.SkipWithError("ReadFrameFile failed");
        return;
    }
    const size_t cells = static_cast<size_t>(in.width) * in.height;
    std::vector<int32_t> source(cells), work(cells);
    // cells * 4 bytes: one 32-bit word per pixel.
    memcpy(source.data(), read, cells * 4);
    delete[] read;
    const std::string out = benchDir() + "/save-" + std::to_string(in.width) + ".sfrm";
    for (auto _ : state) {
        // Restoring the header and the pixels is kept out of the timing, so only the write is
        // measured.
        state.PauseTiming();
        FRM_HEADER frm = original;
        memcpy(work.data(), source.data(), cells * 4);
        state.ResumeTiming();
        // Any nonzero return is a failure.
        if (SaveFrameFile_New(out.c_str(), &frm, work.data()) != 0) {
            state.SkipWithError("SaveFrameFile_New failed");
            return;
        }
    }
    remove(out.c_str());
    // The rates use the input's size in bytes, not the size of the file just written.
    setRates(state, Input{out, in.width, in.height, in.fileBytes});
}

// Full loads of the real mini-CBF samples (2463 x 2527, with a digest), when
// the sample folder is there.
void sampleLoad(benchmark::State& state, const std::string& name)
{
    // The sample folder comes from QUORBIN_BENCH_SAMPLES, defined at build time.
    const std::string path = std::string(QUORBIN_BENCH_SAMPLES) + "/cbf/" + name;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        state.SkipWithError("sample absent");
        return;
    }
    // The size is taken once, by seeking to the end, for the byte rate.
    fseek(f, 0, SEEK_END);
    const long long bytes = ftell(f);
    fclose(f);
    for (auto _ : state) {
        QX::Tarvex t;
        t.load(path.c_str());
        benchmark::DoNotOptimize(t.getImage());
    }
    // The size is fixed at 2463 x 2527 here and is not read from the sample.
    setRates(state, Input{path, 2463, 2527, bytes});
}

// Registration runs during static initialization, before the benchmark main starts; each lambda
// keeps a reference into the static table, which lives for the whole program.
const bool registered = [] {
    for (const FormatCase& c : formatCases()) {
        // Header loads are reported in microseconds and full loads in milliseconds.
        benchmark::RegisterBenchmark(("BM_HeaderOnly/" + c.name).c_str(),
                                     [&c](benchmark::State& s) { headerLoad(s, c); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_FullLoad/" + c.name).c_str(), [&c](benchmark::State& s) { fullLoad(s, c); })
            ->Unit(benchmark::kMillisecond);
    }
    // Both samples are always registered; an absent one is skipped when its benchmark runs.
    for (const char* name : {"run2_1_00148.cbf", "thau_3_2_0001.cbf"})
        benchmark::RegisterBenchmark((std::string("BM_FullLoad/sample_") + name).c_str(),
                                     [name](benchmark::State& s) { sampleLoad(s, name); })
            ->Unit(benchmark::kMillisecond);
    return true;
}();

// Each Arg is a frame side, read back as state.range(0).
BENCHMARK(BM_get_pck32)->Arg(2300)->Arg(3450)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_pck)->Arg(2300)->Arg(3450)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFrameFile)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveFrameFile_New)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace qbench
