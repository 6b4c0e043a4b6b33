#include "Region.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace view {

namespace {

constexpr uint32_t kNoDataCell = 0xFFFFFFFFu;
constexpr size_t kPercentileSample = 1u << 18;

void computeStatistics(const CellView& frame, BinnedRegion& out)
{
    std::vector<int64_t> values;
    const size_t count = out.cells.size();
    const size_t stride = std::max<size_t>(1, count / kPercentileSample);
    values.reserve(std::min(count, kPercentileSample + 1));
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t c = out.cells[i];
        const bool signedCell = static_cast<int32_t>(c) < 0;
        if (!frame.signedCounts && signedCell)
            continue;
        const int64_t v = frame.signedCounts ? static_cast<int32_t>(c) : static_cast<int64_t>(c);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        if (i % stride == 0 && !(frame.saturation != 0 && v >= frame.saturation))
            values.push_back(v);
    }
    out.hasCounts = lo != INT64_MAX;
    out.minimum = out.hasCounts ? lo : 0;
    out.maximum = out.hasCounts ? hi : 0;
    out.percentiles.clear();
    if (values.empty())
        return;
    for (double p : {0.1, 1.0, 50.0, 99.0, 99.5, 99.9}) {
        const size_t k = std::min(values.size() - 1, static_cast<size_t>(p / 100 * (values.size() - 1) + 0.5));
        std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
        out.percentiles.emplace_back(p, values[k]);
    }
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
    const size_t outCount = static_cast<size_t>(out.width) * out.height;

    const bool signedCounts = frame.signedCounts;
    const uint32_t ceiling = frame.saturation;
    if (f == 1) {
        // Full resolution: the cells as stored, no-data markers kept as they are.
        out.cells.resize(outCount);
        for (int y = 0; y < out.height; ++y) {
            const uint32_t* row = frame.cells + static_cast<size_t>(out.y0 + y) * frame.width + out.x0;
            std::memcpy(&out.cells[static_cast<size_t>(y) * out.width], row, sizeof(uint32_t) * out.width);
            for (int x = 0; x < out.width; ++x) {
                if (signedCounts) {
                    if (ceiling != 0 && static_cast<int32_t>(row[x]) >= static_cast<int64_t>(ceiling))
                        ++out.saturatedCells;
                } else if (static_cast<int32_t>(row[x]) < 0) {
                    ++out.noDataCells;
                } else if (ceiling != 0 && row[x] >= ceiling) {
                    ++out.saturatedCells;
                }
            }
        }
        computeStatistics(frame, out);
        return true;
    }

    // Per output cell: largest count (as int64 to hold both kinds), and how
    // many of its frame cells have data and how many have none.
    std::vector<int64_t> top(outCount, INT64_MIN);
    std::vector<int32_t> valid(outCount, 0), missing(outCount, 0);
    for (int y = out.y0; y < out.y1; ++y) {
        const uint32_t* row = frame.cells + static_cast<size_t>(y) * frame.width;
        const size_t base = static_cast<size_t>((y - out.y0) / f) * out.width;
        for (int bx = 0; bx < out.width; ++bx) {
            const size_t o = base + bx;
            const int xEnd = std::min(out.x1, out.x0 + (bx + 1) * f);
            int64_t best = top[o];
            int32_t have = 0, lack = 0;
            for (int x = out.x0 + bx * f; x < xEnd; ++x) {
                const uint32_t c = row[x];
                int64_t v;
                if (signedCounts) {
                    v = static_cast<int32_t>(c);
                } else if (static_cast<int32_t>(c) < 0) {
                    ++lack;
                    continue;
                } else {
                    v = c;
                }
                ++have;
                best = std::max(best, v);
                if (ceiling != 0 && v >= static_cast<int64_t>(ceiling))
                    ++out.saturatedCells;
            }
            top[o] = best;
            valid[o] += have;
            missing[o] += lack;
            out.noDataCells += lack;
        }
    }
    out.cells.resize(outCount);
    for (size_t i = 0; i < outCount; ++i) {
        if (valid[i] == 0 || missing[i] > valid[i])
            out.cells[i] = kNoDataCell;
        else
            out.cells[i] = static_cast<uint32_t>(top[i]);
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
