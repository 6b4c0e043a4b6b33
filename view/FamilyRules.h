// What a detector family's cells and coordinates mean, for the viewer: each
// answer is one function so that it follows the library's table of formats.
#ifndef QUORBIN_VIEW_FAMILY_RULES_H
#define QUORBIN_VIEW_FAMILY_RULES_H

#include <cstdint>

namespace QX {
class Tarvex;
}

namespace view {

// True when the family stores signed counts (dark-subtracted frames), so a
// negative cell is a count; otherwise it marks a cell without data.
bool negativeCellsAreCounts(const QX::Tarvex& record);

// True when the family measures the beam's y from the far edge of the image.
bool beamYFromFarEdge(const QX::Tarvex& record);

// The counter's ceiling: cells at or above it are saturated; 0 for none.
// largest is the frame's largest count, for families that do not state one.
uint32_t saturationLevel(const QX::Tarvex& record, int64_t largest);

}  // namespace view

#endif
