/*
 * Turns a frame of 32-bit cells into a reduced RGB preview, draws beam-stop outlines on it and
 * writes it as an 8-bit RGB PNG. renderThumbnail first finds the largest valid value to judge the
 * saturation ceiling. It then tallies each block's maximum and its valid and missing cells, and
 * maps the block maxima to grey on a logarithmic scale. parseMaskOptions gives coordinates in
 * frame cells, and drawOutline divides them by the image's factor, so it must get the image
 * renderThumbnail returned.
 */
#include "Thumbnail.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace scan {

const Rgb kNoDataColour{40, 90, 255};
const Rgb kSaturatedColour{255, 40, 40};
const Rgb kOutlineColour{0, 230, 0};

int64_t saturationLevel(int64_t top)
{
    // Only exactly 65535 counts as the 16-bit ceiling; a top from 65536 to 1048574 gives no
    // ceiling at all.
    if (top == 65535)
        return 65535;
    if (top >= 1048575)
        return 1048575;
    return INT64_MAX;
}

namespace {

struct Block {
    int64_t top = INT64_MIN;
    int valid = 0;
    int missing = 0;
    bool saturated = false;
};

// Value of the q-th quantile (0..1) of values, which it reorders.
double quantile(std::vector<int64_t>& values, double q)
{
    if (values.empty())
        return 0;
    // Nearest rank: q * (n - 1) rounded, so q 0.998 of 1000 values gives k = round(997.002) = 997.
    const size_t k = std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1) + 0.5));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
    return values[k];
}

void plot(RgbImage& image, int x, int y)
{
    if (x >= 0 && y >= 0 && x < image.width && y < image.height)
        image.at(x, y) = kOutlineColour;
}

void line(RgbImage& image, double x0, double y0, double x1, double y1)
{
    // As many steps as the longer axis spans, and at least one (two points), so that neighbouring
    // points touch and the line has no gaps.
    const int steps = std::max(1, static_cast<int>(std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)))));
    for (int i = 0; i <= steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        plot(image, static_cast<int>(std::floor(x0 + t * (x1 - x0))), static_cast<int>(std::floor(y0 + t * (y1 - y0))));
    }
}

}  // namespace

RgbImage renderThumbnail(const uint32_t* cells, int width, int height, int maxSide, bool signedCounts)
{
    // With signedCounts the bits are read as int32, so 4294967295 becomes -1; otherwise they are
    // read unsigned.
    auto value = [signedCounts](uint32_t v) -> int64_t {
        return signedCounts ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v);
    };
    // Only unsigned frames have a no-data marker: any cell with its top bit set.
    auto noData = [signedCounts](uint32_t v) { return !signedCounts && static_cast<int32_t>(v) < 0; };
    RgbImage out;
    if (width <= 0 || height <= 0 || !cells)
        return out;
    const int longSide = std::max(width, height);
    // The factor rounds up. A 1475 x 1679 frame with maxSide 512 gives factor 4 and a 369 x 420
    // preview, and the blocks at the right and bottom edges cover fewer cells.
    out.factor = std::max(1, (longSide + maxSide - 1) / maxSide);
    const int f = out.factor;
    out.width = (width + f - 1) / f;
    out.height = (height + f - 1) / f;
    out.pixels.assign(static_cast<size_t>(out.width) * out.height, Rgb{0, 0, 0});

    int64_t top = INT64_MIN;
    const size_t count = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < count; ++i)
        if (!noData(cells[i]))
            top = std::max(top, value(cells[i]));
    // With no valid cell, top stays INT64_MIN, the ceiling is INT64_MAX and no block saturates.
    const int64_t ceiling = saturationLevel(top);

    std::vector<Block> blocks(out.pixels.size());
    for (int y = 0; y < height; ++y) {
        const uint32_t* row = cells + static_cast<size_t>(y) * width;
        Block* blockRow = blocks.data() + static_cast<size_t>(y / f) * out.width;
        for (int x = 0; x < width; ++x) {
            Block& b = blockRow[x / f];
            if (noData(row[x])) {
                ++b.missing;
            } else {
                const int64_t v = value(row[x]);
                ++b.valid;
                b.top = std::max(b.top, v);
                // One cell at the ceiling marks the whole block, and saturation is coloured before
                // no data.
                if (v >= ceiling)
                    b.saturated = true;
            }
        }
    }

    // A block shows "no data" when most of its cells have none: a thin gap
    // then stays visible without eating the spots beside it.
    auto isNoData = [](const Block& b) { return b.valid == 0 || b.missing > b.valid; };
    // Saturated and no-data blocks are left out, so ceiling values do not set the top of the grey
    // scale.
    std::vector<int64_t> levels;
    levels.reserve(blocks.size());
    for (const Block& b : blocks)
        if (!isNoData(b) && !b.saturated)
            levels.push_back(b.top);
    // Robust ends of the stretch: a few hot pixels or a dark border do not
    // decide the grey scale.
    const double low = quantile(levels, 0.01);
    // low + 1 keeps span above zero for a flat frame. With no levels at all, low is 0 and high is
    // 1.
    const double high = std::max(low + 1, quantile(levels, 0.998));
    const double span = std::log1p(high - low);

    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        if (b.saturated) {
            out.pixels[i] = kSaturatedColour;
        } else if (isNoData(b)) {
            out.pixels[i] = kNoDataColour;
        } else {
            // Tops below low clamp to black and those above high to white. With low 10 and high
            // 1009, a top of 109 gives log1p(99) / log1p(999) ≈ 0.667, which is grey 170.
            const double t = std::log1p(std::max(0.0, static_cast<double>(b.top) - low)) / span;
            const auto grey = static_cast<uint8_t>(std::lround(255.0 * std::min(1.0, t)));
            out.pixels[i] = Rgb{grey, grey, grey};
        }
    }
    return out;
}

BeamStopOutline parseMaskOptions(const std::string& text)
{
    BeamStopOutline outline;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        // Unknown words are skipped. An option with too few numbers is dropped, and the failed
        // stream ends the parse there.
        if (word == "-circlemask") {
            std::array<float, 3> d{};
            if (in >> d[0] >> d[1] >> d[2])
                outline.discs.push_back(d);
        } else if (word == "-polymask") {
            std::array<int, 8> q{};
            bool ok = true;
            for (int& v : q)
                ok = ok && static_cast<bool>(in >> v);
            if (ok)
                outline.quads.push_back(q);
        }
    }
    return outline;
}

void drawOutline(RgbImage& image, const BeamStopOutline& outline)
{
    const double f = image.factor;
    for (const auto& d : outline.discs) {
        const double cx = d[0] / f, cy = d[1] / f, r = d[2] / f;
        // At least 16 points, or 8 per preview pixel of radius, which is more than the circle's
        // circumference in pixels, so the circle stays closed.
        const int steps = std::max(16, static_cast<int>(std::ceil(8 * r)));
        for (int i = 0; i < steps; ++i) {
            const double a = 2 * M_PI * i / steps;
            plot(image, static_cast<int>(std::floor(cx + r * std::cos(a))),
                 static_cast<int>(std::floor(cy + r * std::sin(a))));
        }
    }
    for (const auto& q : outline.quads)
        for (int k = 0; k < 4; ++k) {
            // The corners are (q[0], q[1]) to (q[6], q[7]); n wraps to 0, so the last edge closes
            // the shape.
            const int n = (k + 1) % 4;
            line(image, q[2 * k] / f, q[2 * k + 1] / f, q[2 * n] / f, q[2 * n + 1] / f);
        }
}

bool writePng(const std::string& path, const RgbImage& image, std::string& error)
{
    if (image.width <= 0 || image.height <= 0) {
        error = "empty image";
        return false;
    }
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) {
        error = strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        fclose(file);
        error = "out of memory";
        return false;
    }
    // libpng reports failures by long jump; nothing with a destructor may live
    // between here and the end of the writing.
    if (setjmp(png_jmpbuf(png))) {
        // setjmp returns again, nonzero, when libpng jumps back after a failure.
        png_destroy_write_struct(&png, &info);
        fclose(file);
        error = "PNG encoding failed";
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    static_assert(sizeof(Rgb) == 3, "rows are written as packed RGB triples");
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(&image.pixels[static_cast<size_t>(y) * image.width]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // fclose flushes buffered data and may fail doing so, so its result decides success.
    if (fclose(file) != 0) {
        error = strerror(errno);
        return false;
    }
    return true;
}

}  // namespace scan
