// The EDF family's row of the table of formats: its content test and its
// readers (edf.cpp).
#ifndef QUORBIN_EDF_H
#define QUORBIN_EDF_H

#include "formats.h"

namespace QX {

// A brace whose first block holds EDF keys (HeaderID, EDF_DataBlockID,
// DataType, Dim_1, ...) as "Key = value ;" lines; keyword headers of the
// ADSC family do not.
bool identifyEdf(const Probe& probe);
void readEdfHeader(Tarvex& record);
void readEdf(Tarvex& record);

}  // namespace QX

#endif
