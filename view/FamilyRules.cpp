#include "FamilyRules.h"

#include <climits>

#include "Tarvex.h"
#include "Thumbnail.h"
#include "formats.h"

namespace view {

bool negativeCellsAreCounts(const QX::Tarvex& record)
{
    const QX::Format* row = QX::formatOfRecord(record);
    return row && row->negativeCells == QX::NegativeCells::Counts;
}

bool beamYFromFarEdge(const QX::Tarvex& record)
{
    const QX::Format* row = QX::formatOfRecord(record);
    return row && row->beamYOrigin == QX::BeamYOrigin::FarEdge;
}

uint32_t saturationLevel(const QX::Tarvex& record, int64_t largest)
{
    const QX::Format* row = QX::formatOfRecord(record);
    if (row && row->saturation != 0)
        return row->saturation;
    // Otherwise the previews' judgement from the largest value, so that the
    // viewer and the previews mark the same cells as saturated.
    const int64_t ceiling = scan::saturationLevel(largest);
    return ceiling == INT64_MAX ? 0 : static_cast<uint32_t>(ceiling);
}

}  // namespace view
