// The test-only family of dummy_family.cpp: what a test needs to write its
// files and to know what a reader of them must give.
#ifndef QUORBIN_TEST_DUMMY_FAMILY_H
#define QUORBIN_TEST_DUMMY_FAMILY_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qxdummy {

constexpr const char* kKeyword = "dummy";
constexpr const char* kMagic = "QXDUMMY 1\n";
constexpr size_t kHeaderBytes = 64;

struct Layout {
    int width = 4;
    int height = 3;
    int frames = 2;
    double wavelength = 1.5;
    double distance = 200;
    double oscStart = 10;
    double oscWidth = 0.5;
};

// The cell i of a frame: distinct in every frame, some above 32767.
inline uint16_t cellValue(int frame, size_t i) { return static_cast<uint16_t>(40000 * frame + 7 * i + 1); }

inline std::string fileBytes(const Layout& fixture)
{
    char header[kHeaderBytes + 1];
    snprintf(header, sizeof(header), "%s%d %d %d %g %g %g %g\n", kMagic, fixture.width, fixture.height, fixture.frames,
             fixture.wavelength, fixture.distance, fixture.oscStart, fixture.oscWidth);
    std::string bytes(header);
    bytes.resize(kHeaderBytes, ' ');
    const size_t cells = static_cast<size_t>(fixture.width) * static_cast<size_t>(fixture.height);
    for (int frame = 0; frame < fixture.frames; ++frame)
        for (size_t i = 0; i < cells; ++i) {
            const uint16_t v = cellValue(frame, i);
            bytes += static_cast<char>(v & 0xFF);
            bytes += static_cast<char>(v >> 8);
        }
    return bytes;
}

}  // namespace qxdummy

#endif
