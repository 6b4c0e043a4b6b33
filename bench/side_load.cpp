// Helper of side_by_side.py. "inputs" writes the benchmark frames (once, see
// bench_inputs.h) and prints one "key<TAB>path" line per format; "serve"
// reads image paths from standard input and answers each with the wall-clock
// milliseconds of one full load into a fresh record, so the caller can
// alternate these loads with another reader's in one run; the line goes on
// with the CPU milliseconds of all threads and the minor page faults.
// "sum PATH..." prints a checksum of each file's pixels, to show that a change
// made for speed leaves them as they were.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "Console.h"
#include "Tarvex.h"
#include "bench_inputs.h"

namespace {

int printInputs()
{
    const struct {
        const char* key;
        qbench::Input (*make)();
    } formats[] = {
        {"adsc", [] { return qbench::adscInput(4096); }},
        {"marccd", [] { return qbench::marccdInput(4096); }},
        {"raxis", [] { return qbench::raxisInput(3000); }},
        {"mar345", [] { return qbench::mar345Input(3450); }},
        {"minicbf", [] { return qbench::minicbfInput(); }},
        {"bruker", [] { return qbench::brukerInput(2048); }},
        {"oxford", [] { return qbench::oxfordInput(2048); }},
    };
    for (const auto& f : formats)
        printf("%s\t%s\n", f.key, f.make().path.c_str());
    return 0;
}

double cpuMs(const rusage& u)
{
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

int serve()
{
    std::string path;
    while (std::getline(std::cin, path)) {
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        double ms = -1;
        try {
            auto record = std::make_unique<QX::Tarvex>();
            record->load(path.c_str());
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        } catch (QX::TarvexException& e) {
            fprintf(stderr, "side_load: %s: %s\n", path.c_str(), e.getMessage().c_str());
        }
        getrusage(RUSAGE_SELF, &after);
        printf("%.3f %.3f %ld\n", ms, cpuMs(after) - cpuMs(before), after.ru_minflt - before.ru_minflt);
        fflush(stdout);
    }
    return 0;
}

int printSums(int count, char** paths)
{
    for (int i = 0; i < count; ++i) {
        QX::Tarvex record;
        try {
            record.load(paths[i]);
        } catch (QX::TarvexException& e) {
            printf("failed (%s) %s\n", e.getMessage().c_str(), paths[i]);
            continue;
        }
        uint64_t hash = 14695981039346656037ull;  // FNV-1a over the cells
        const uint32_t* cells = record.getImage();
        const size_t n = static_cast<size_t>(record.getWidth()) * record.getHeight();
        for (size_t c = 0; c < n; ++c)
            hash = (hash ^ cells[c]) * 1099511628211ull;
        printf("%016llx %dx%d %s\n", static_cast<unsigned long long>(hash), record.getWidth(), record.getHeight(),
               paths[i]);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QX::setConsoleMode(QX::ConsoleMode::Silent);
    if (argc == 2 && strcmp(argv[1], "inputs") == 0)
        return printInputs();
    if (argc == 2 && strcmp(argv[1], "serve") == 0)
        return serve();
    if (argc >= 2 && strcmp(argv[1], "sum") == 0)
        return printSums(argc - 2, argv + 2);
    fprintf(stderr, "usage: %s inputs | serve | sum image...\n", argv[0]);
    return 2;
}
