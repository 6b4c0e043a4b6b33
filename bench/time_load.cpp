// Times full loads of one image in this process: prints the wall and CPU
// milliseconds of each of N loads (default 5) on one line each, so that a
// script can compare them with another reader run in its own process.
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Tarvex.h"
#include "cpu_ms.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s image [loads [frame]]\n", argv[0]);
        return 2;
    }
    const int loads = argc > 2 ? atoi(argv[2]) : 5;
    const int frame = argc > 3 ? atoi(argv[3]) : 0;
    for (int i = 0; i < loads; ++i) {
        auto record = std::make_unique<QX::Tarvex>();
        record->setFrameIndex(frame);
        const double cpu0 = cpuMs();
        const auto t0 = std::chrono::steady_clock::now();
        record->load(argv[1]);
        const auto t1 = std::chrono::steady_clock::now();
        const double cpu1 = cpuMs();
        printf("%.3f %.3f\n", std::chrono::duration<double, std::milli>(t1 - t0).count(), cpu1 - cpu0);
    }
    return 0;
}
