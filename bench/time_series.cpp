// Times reading a series frame by frame, as a program stepping through it
// does: frames 0 .. N-1 in turn into one record, R rounds. Prints the wall
// and CPU milliseconds per frame of each round on one line each, so that a
// script can compare them with another reader run in its own process.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Tarvex.h"
#include "cpu_ms.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s series [rounds]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    QX::Tarvex record;
    try {
        record.loadHeader(argv[1], 0);
        const int frames = record.frameCount();
        for (int round = 0; round < rounds; ++round) {
            const double cpu0 = cpuMs();
            const auto t0 = std::chrono::steady_clock::now();
            for (int frame = 0; frame < frames; ++frame)
                record.load(argv[1], frame);
            const auto t1 = std::chrono::steady_clock::now();
            const double cpu1 = cpuMs();
            printf("%.4f %.4f\n", std::chrono::duration<double, std::milli>(t1 - t0).count() / frames,
                   (cpu1 - cpu0) / frames);
        }
    } catch (QX::TarvexException& e) {
        fprintf(stderr, "%s\n", e.getMessage().c_str());
        return 1;
    }
    return 0;
}
