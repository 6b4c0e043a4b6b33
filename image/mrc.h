// MRC stacks (the 2014 format) of electron cameras: each section along z is a
// frame of the series.
#ifndef QUORBIN_MRC_H
#define QUORBIN_MRC_H

namespace QX {

class Tarvex;
struct Probe;

// "MAP " at byte 208 and a header that makes sense: a byte order, positive
// sizes, a defined mode. Whether the file holds what the header describes is
// the reader's check, so that a cut file is told as such.
bool identifyMrc(const Probe& probe);
void readMrcHeader(Tarvex& record);
void readMrc(Tarvex& record);

}  // namespace QX

#endif
