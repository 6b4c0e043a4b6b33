// A region of a frame reduced to the screen: each output cell covers a block
// of factor x factor frame cells and holds their largest count, so that a
// single-pixel spot survives; a block shows "no data" only when most of its
// cells have none, so a thin gap stays visible without eating the spots
// beside it (the rule of the dataset previews).
#ifndef QUORBIN_VIEW_REGION_H
#define QUORBIN_VIEW_REGION_H

#include <cstdint>
#include <string>
#include <vector>

namespace view {

// Cells of a frame as the viewer reads them.
struct CellView {
    const uint32_t* cells = nullptr;
    int width = 0;
    int height = 0;
    bool signedCounts = false;  // negative cells are counts, none means "no data"
    uint32_t saturation = 0;    // cells at or above are saturated; 0 for none
};

struct RegionRequest {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // frame cells [x0, x1) x [y0, y1)
    int maxWidth = 0, maxHeight = 0;    // output cells at most
};

// Largest output the server sends, along each side.
constexpr int kMaxRegionSide = 4096;

struct BinnedRegion {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the region after clipping to the frame
    int width = 0, height = 0, factor = 1;
    // Row by row. Unsigned frames: the count, or 0xFFFFFFFF for no data (every
    // no-data marker is negative as a signed 32-bit number). Signed frames:
    // the count as a two's-complement 32-bit number.
    std::vector<uint32_t> cells;
    long long noDataCells = 0;      // frame cells of the region without data
    long long saturatedCells = 0;   // frame cells of the region at the ceiling
    bool hasCounts = false;         // some output cell holds a count
    int64_t minimum = 0, maximum = 0;  // of the output cells with counts
    // Of the output cells with counts below the ceiling, at percents 0.1, 1,
    // 50, 99, 99.5, 99.9 (estimated from at most 2^18 of them).
    std::vector<std::pair<double, int64_t>> percentiles;
};

// Clips the request to the frame; false with a reason when nothing is left or
// the requested output size is out of bounds.
bool binRegion(const CellView& frame, const RegionRequest& request, BinnedRegion& out, std::string& why);

// The response body: "QXRG", the length n (uint32, little-endian) of a JSON
// object describing the region, the object padded with spaces so that the
// cells start at a multiple of 4 bytes, then width x height cells of 4 bytes,
// little-endian. metaJson is the object, closed by the caller's keys.
std::string encodeRegion(const std::string& metaJson, const BinnedRegion& region);

}  // namespace view

#endif
