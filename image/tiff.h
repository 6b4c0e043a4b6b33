// The TIFF family's row of the table of formats: its content test and its
// readers (tiff.cpp).
#ifndef QUORBIN_TIFF_H
#define QUORBIN_TIFF_H

#include "formats.h"

namespace QX {

// A TIFF or BigTIFF byte-order mark, either order.
bool identifyTiff(const Probe& probe);
void readTiffHeader(Tarvex& record);
void readTiff(Tarvex& record);

}  // namespace QX

#endif
