// Prints, for each file named, what the C++ library loads from it (frame 0,
// or the frame of a preceding "--frame N"):
// "<width> <height> <sum> <weighted sum>" of the pixel cells (both modulo 2^64,
// the weighted one with weights 1, 2, 3, ... in row order), or "error <message>".
// The Python tests compare the package's arrays against these figures.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Console.h"
#include "Tarvex.h"

int main(int argc, char** argv)
{
    QX::setConsoleMode(QX::ConsoleMode::Silent);
    int frame = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--frame") == 0 && i + 1 < argc) {
            frame = atoi(argv[++i]);
            continue;
        }
        QX::Tarvex t;
        t.setFrameIndex(frame);
        try {
            t.load(argv[i]);
        } catch (QX::TarvexException& e) {
            printf("error %s\n", e.getMessage().c_str());
            continue;
        }
        const uint32_t* p = t.getImage();
        const uint64_t cells = static_cast<uint64_t>(t.getWidth()) * t.getHeight();
        uint64_t sum = 0, weighted = 0;
        for (uint64_t k = 0; k < cells; ++k) {
            sum += p[k];
            weighted += (k + 1) * p[k];
        }
        printf("%d %d %llu %llu\n", t.getWidth(), t.getHeight(), static_cast<unsigned long long>(sum),
               static_cast<unsigned long long>(weighted));
    }
    return 0;
}
