#include "FamilyRules.h"

#include <cstring>

#include "Tarvex.h"

namespace view {

bool negativeCellsAreCounts(const QX::Tarvex& record)
{
    return std::strcmp(record.getFormat(), "OXFORD-DIFFRACTION") == 0;
}

bool beamYFromFarEdge(const QX::Tarvex& record)
{
    return std::strcmp(record.getFormat(), "ADSC") == 0;
}

uint32_t saturationLevel(const QX::Tarvex&, int64_t largest)
{
    // The previews' judgement from the largest value: 16-bit converters stop
    // at 65535, photon counters at 2^20 - 1.
    if (largest == 65535)
        return 65535;
    if (largest >= 1048575)
        return 1048575;
    return 0;
}

}  // namespace view
