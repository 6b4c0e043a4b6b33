// The "# Key value" lines a Pilatus detector writes into its headers: the
// comment lines of a mini-CBF file and the ImageDescription of its TIFF
// frames. One parser reads both (beside the mini-CBF reader, in cbf.cpp), so
// that a value means the same whichever file carries it.
#ifndef QUORBIN_PILATUS_HEADER_H
#define QUORBIN_PILATUS_HEADER_H

#include <string>

namespace QX {

// The values the lines give, in the record's units (mm, Angstrom, degrees,
// seconds); a line that is absent leaves its value as it was.
struct PilatusHeader {
    float beamX = 0, beamY = 0;  // mm
    float distance = 0;
    float wavelength = 0;
    float twoTheta = 0;
    float oscStart = 0, oscEnd = 0;
    float pixelX = 0, pixelY = 0;
    float exposureTime = 0;
    std::string date;
    std::string oscAxis;
};

// True when the text holds at least one "# Key value" line of a key the
// parser knows.
bool isPilatusHeaderText(const std::string& text);

// Reads the lines of the text as the mini-CBF reader reads its comment lines
// (the same items, item count, date line and beam-centre units); throws the
// mini-CBF reader's message for a beam centre in another unit.
void readPilatusHeaderText(const std::string& text, PilatusHeader& values);

}  // namespace QX

#endif
