// Header-line helpers shared by the frame module's sources.
#ifndef FRM_LINES_H
#define FRM_LINES_H

#include <string>

#include "FRM_LIB.h"

namespace frm_lines {

// The value text of a header line: everything after the 8-character key.
inline std::string lineValue(const FRM_HEADER* frm, int index)
{
    return std::string(frm->line[index] + 8, FRM_LINELEN - 8);
}

// Replaces the value of a header line with printf-style text.
void setLine(FRM_HEADER* frm, int index, const char* format, ...);

// bytes rounded up to a whole number of units (tables are padded to 16 bytes,
// format-86 overflow tables to 512).
inline long long roundUp(long long bytes, long long unit)
{
    return (bytes + unit - 1) / unit * unit;
}

}  // namespace frm_lines

#endif
