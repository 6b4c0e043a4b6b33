// Preview images: a frame reduced to at most a given side, grey with a
// logarithmic stretch, cells without data and saturated cells in colours of
// their own, optionally the beam-stop outline on top; written as PNG.
#ifndef QUORBIN_SCAN_THUMBNAIL_H
#define QUORBIN_SCAN_THUMBNAIL_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace scan {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb& o) const { return !(*this == o); }
};

// Cells a detector marks as having no data (gaps, dead or masked pixels,
// stored as small negative numbers, e.g. 4294967295).
extern const Rgb kNoDataColour;
// Cells at the counter's ceiling.
extern const Rgb kSaturatedColour;
extern const Rgb kOutlineColour;

// The ceiling of the counter that wrote a frame, judged from its largest
// value: 16-bit converters stop at 65535, photon counters at 2^20 - 1.
// Frames that reach neither have no saturated cells (INT64_MAX).
int64_t saturationLevel(int64_t top);

struct RgbImage {
    int width = 0;
    int height = 0;
    int factor = 1;            // frame cells per preview pixel, along each side
    std::vector<Rgb> pixels;   // row by row
    Rgb& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
    const Rgb& at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Each preview pixel covers factor x factor cells and shows their largest
// value, so that single-pixel spots survive the reduction. signedCounts: the
// cells are signed numbers (dark-subtracted frames), none of them means "no data".
RgbImage renderThumbnail(const uint32_t* cells, int width, int height, int maxSide = 512,
                         bool signedCounts = false);

// The beam-stop shadow as the masking analysis describes it: discs
// (centre x, y and radius in cells) and quadrilaterals (four corners).
struct BeamStopOutline {
    std::vector<std::array<float, 3>> discs;
    std::vector<std::array<int, 8>> quads;
    bool empty() const { return discs.empty() && quads.empty(); }
};

// Reads the "-circlemask x y r" and "-polymask x1 y1 ... x4 y4" options.
BeamStopOutline parseMaskOptions(const std::string& text);

void drawOutline(RgbImage& image, const BeamStopOutline& outline);

// Returns false with a reason when the file cannot be written.
bool writePng(const std::string& path, const RgbImage& image, std::string& error);

}  // namespace scan

#endif
