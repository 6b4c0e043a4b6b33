#include "FamilyRules.h"

#include "Tarvex.h"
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
    // Otherwise the previews' judgement from the largest value: 16-bit
    // converters stop at 65535, photon counters at 2^20 - 1.
    if (largest == 65535)
        return 65535;
    if (largest >= 1048575)
        return 1048575;
    return 0;
}

}  // namespace view
