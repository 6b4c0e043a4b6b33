// Benchmark input files: one realistic frame per format, written once into
// /tmp/quorbin-bench-v3 and reused by later runs.
#ifndef QUORBIN_BENCH_INPUTS_H
#define QUORBIN_BENCH_INPUTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace qbench {

// Poisson background plus Gaussian spots (about one per 4000 pixels) whose
// peak heights spread log-uniformly up to maxValue; never above maxValue.
// The backgrounds used are well above 100 counts so that the gain estimate finds
// its flat, well-exposed areas, as on a real exposure.
std::vector<int32_t> syntheticFrame(int width, int height, double background, int32_t maxValue,
                                    uint32_t seed);

struct Input {
    std::string path;
    int width;
    int height;
    long long fileBytes;
};

// Each builder returns the file, writing it first when it is not there yet.
Input adscInput(int side);            // 16-bit raw, 512-byte header
Input marccdInput(int side);          // 16-bit raw after a 4096-byte header
Input mar345Input(int side);          // packed pixels, text header
Input minicbfInput();                 // 2463 x 2527, byte-offset compressed
Input raxisInput(int side);           // native header, big-endian words
Input brukerInput(int side);          // format 100 with overflow tables
Input oxfordInput(int side);          // TY1 compressed

long long fileSize(const std::string& path);
std::string benchDir();

}  // namespace qbench

#endif
