#include "Region.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace view {

namespace {

constexpr uint32_t kNoDataCell = 0xFFFFFFFFu;
constexpr size_t kPercentileSample = 1u << 18;

// Counts of both kinds fit an int32: an unsigned frame's counts are below 2^31
// and its no-data markers are exactly the cells that are negative as int32.
// The loops below therefore compare int32s only, which the compiler turns into
// vector instructions; that is most of a frame request's time.
using Cell = int32_t;

// The ceiling as an int32 threshold, or false when no cell can reach it.
bool saturationThreshold(uint32_t ceiling, Cell& threshold)
{
    if (ceiling == 0 || ceiling > static_cast<uint32_t>(INT32_MAX))
        return false;
    threshold = static_cast<Cell>(ceiling);
    return true;
}

void computeStatistics(const CellView& frame, BinnedRegion& out)
{
    const size_t count = out.cells.size();
    const size_t stride = std::max<size_t>(1, count / kPercentileSample);
    const bool marksNoData = !frame.signedCounts;
    Cell threshold = 0;
    const bool saturates = saturationThreshold(frame.saturation, threshold);
    std::vector<Cell> values;
    values.reserve(std::min(count, kPercentileSample + 1));
    Cell lo = INT32_MAX, hi = INT32_MIN;
    bool any = false;
    const Cell* cells = reinterpret_cast<const Cell*>(out.cells.data());
    for (size_t i = 0; i < count; ++i) {
        const Cell v = cells[i];
        if (marksNoData && v < 0)
            continue;
        any = true;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    for (size_t i = 0; i < count; i += stride) {
        const Cell v = cells[i];
        if (!(marksNoData && v < 0) && !(saturates && v >= threshold))
            values.push_back(v);
    }
    out.hasCounts = any;
    out.minimum = any ? lo : 0;
    out.maximum = any ? hi : 0;
    out.percentiles.clear();
    if (values.empty())
        return;
    // Ascending percents: each selection only searches what lies above the last.
    auto from = values.begin();
    for (double p : {0.1, 1.0, 50.0, 99.0, 99.5, 99.9}) {
        const size_t k = std::min(values.size() - 1, static_cast<size_t>(p / 100 * (values.size() - 1) + 0.5));
        const auto at = values.begin() + static_cast<long>(k);
        if (at >= from) {
            std::nth_element(from, at, values.end());
            from = at;
        }
        out.percentiles.emplace_back(p, *at);
    }
}

// One band of `rows` frame rows folded into per-column maxima and no-data
// counts; returns the saturated cells of the band.
template <bool MarksNoData>
long long foldBand(const uint32_t* first, int frameWidth, int rows, int span, bool saturates, Cell threshold,
                   Cell* top, uint32_t* lack)
{
    std::fill(top, top + span, INT32_MIN);
    std::fill(lack, lack + span, 0u);
    long long saturated = 0;
    for (int r = 0; r < rows; ++r) {
        const Cell* row = reinterpret_cast<const Cell*>(first + static_cast<size_t>(r) * frameWidth);
        uint32_t atCeiling = 0;
        for (int x = 0; x < span; ++x) {
            const Cell v = row[x];
            top[x] = std::max(top[x], v);
            if (MarksNoData)
                lack[x] += static_cast<uint32_t>(v) >> 31;
            atCeiling += v >= threshold;
        }
        if (saturates)
            saturated += atCeiling;
    }
    return saturated;
}

}  // namespace

bool binRegion(const CellView& frame, const RegionRequest& request, BinnedRegion& out, std::string& why)
{
    if (!frame.cells || frame.width <= 0 || frame.height <= 0) {
        why = "no pixels";
        return false;
    }
    if (request.maxWidth < 1 || request.maxHeight < 1 || request.maxWidth > kMaxRegionSide ||
        request.maxHeight > kMaxRegionSide) {
        why = "w and h must be between 1 and " + std::to_string(kMaxRegionSide);
        return false;
    }
    out.x0 = std::clamp(request.x0, 0, frame.width);
    out.x1 = std::clamp(request.x1, 0, frame.width);
    out.y0 = std::clamp(request.y0, 0, frame.height);
    out.y1 = std::clamp(request.y1, 0, frame.height);
    if (out.x1 <= out.x0 || out.y1 <= out.y0) {
        why = "the region is empty or outside the frame";
        return false;
    }
    const int spanX = out.x1 - out.x0, spanY = out.y1 - out.y0;
    const int f = std::max({1, (spanX + request.maxWidth - 1) / request.maxWidth,
                            (spanY + request.maxHeight - 1) / request.maxHeight});
    out.factor = f;
    out.width = (spanX + f - 1) / f;
    out.height = (spanY + f - 1) / f;
    out.noDataCells = 0;
    out.saturatedCells = 0;
    out.cells.resize(static_cast<size_t>(out.width) * out.height);

    const bool marksNoData = !frame.signedCounts;
    Cell threshold = 0;
    const bool saturates = saturationThreshold(frame.saturation, threshold);
    // Output cell by output cell: the largest count of its block, or "no
    // data" when the block has no count or more cells without data than with.
    // A band of f rows is first folded column by column (contiguous, so
    // vectorised), then each block is the fold of f columns.
    std::vector<Cell> top(spanX);
    std::vector<uint32_t> lack(spanX);
    for (int by = 0; by < out.height; ++by) {
        const int y = out.y0 + by * f;
        const int rows = std::min(f, out.y1 - y);
        const uint32_t* first = frame.cells + static_cast<size_t>(y) * frame.width + out.x0;
        out.saturatedCells += marksNoData
            ? foldBand<true>(first, frame.width, rows, spanX, saturates, threshold, top.data(), lack.data())
            : foldBand<false>(first, frame.width, rows, spanX, saturates, threshold, top.data(), lack.data());
        uint32_t* dest = &out.cells[static_cast<size_t>(by) * out.width];
        if (f == 1) {
            // Full resolution: the cells as stored, no-data markers kept as they are.
            std::memcpy(dest, first, sizeof(uint32_t) * spanX);
            if (marksNoData)
                for (int x = 0; x < spanX; ++x)
                    out.noDataCells += lack[x];
            continue;
        }
        for (int bx = 0; bx < out.width; ++bx) {
            const int x0 = bx * f, x1 = std::min(spanX, x0 + f);
            Cell best = INT32_MIN;
            long long missing = 0;
            for (int x = x0; x < x1; ++x) {
                best = std::max(best, top[x]);
                missing += lack[x];
            }
            const long long have = static_cast<long long>(x1 - x0) * rows - missing;
            out.noDataCells += missing;
            dest[bx] = have == 0 || missing > have ? kNoDataCell : static_cast<uint32_t>(best);
        }
    }
    computeStatistics(frame, out);
    return true;
}

std::string encodeRegion(const std::string& metaJson, const BinnedRegion& region)
{
    std::string meta = metaJson;
    while ((8 + meta.size()) % 4 != 0)
        meta += ' ';
    std::string body;
    const size_t cellBytes = region.cells.size() * sizeof(uint32_t);
    body.reserve(8 + meta.size() + cellBytes);
    body += "QXRG";
    const auto n = static_cast<uint32_t>(meta.size());
    for (int i = 0; i < 4; ++i)
        body += static_cast<char>((n >> (8 * i)) & 0xFF);
    body += meta;
    const size_t start = body.size();
    body.resize(start + cellBytes);
    // The machine is little-endian, as the layout is (checked at build time below).
    std::memcpy(&body[start], region.cells.data(), cellBytes);
    return body;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the frame layout is written by a memory copy");

}  // namespace view
