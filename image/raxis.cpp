// R-AXIS native reader: header fields from the binary header block, pixels
// from the line records that follow it.
#include "FileStamp.h"
#include "RawWords.h"
#include "RigakuHeader.h"
#include "Tarvex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

namespace QX {

namespace {

const int kAxes = 5;
const int32_t kHeaderBytes = static_cast<int32_t>(sizeof(RigakuHeader));
const int64_t kLenientCells = int64_t(1) << 24;

// Text field up to its first zero byte, never past its end.
std::string fieldText(const char* text, size_t size)
{
    const void* zero = memchr(text, 0, size);
    return std::string(text, zero ? static_cast<const char*>(zero) - text : size);
}

// Words of text; any run of separator characters splits two words.
std::vector<std::string> splitWords(const std::string& text, const char* separators)
{
    std::vector<std::string> words;
    size_t pos = text.find_first_not_of(separators);
    while (pos != std::string::npos) {
        size_t end = text.find_first_of(separators, pos);
        words.push_back(text.substr(pos, end == std::string::npos ? end : end - pos));
        pos = text.find_first_not_of(separators, end);
    }
    return words;
}

// A scan axis index in range whose start or end angle is set selects the
// extended axis description; otherwise the conventional scan fields hold the
// oscillation.
bool extendedScanAxis(const RigakuHeader& h)
{
    const int i = h.scanAxisIndex;
    return i >= 0 && i < kAxes && !(h.axisStart[i] == 0.0f && h.axisEnd[i] == 0.0f);
}

std::string readError(const std::string& name)
{
    return "error reading RAXIS file: " + name;
}

}  // namespace

void Tarvex::loadRaxisHeader()
{
    std::ifstream in(filename, std::ios::in | std::ios::binary);
    if (!in.good())
        throw TarvexException("error opening RAXIS file: " + filename);
    RigakuHeader h;
    if (!ReadHeader(in, h))
        throw TarvexException(readError(filename));

    // Axis names are checked before any field is written.
    std::vector<std::string> axisNames;
    const bool extended = extendedScanAxis(h);
    if (extended) {
        axisNames = splitWords(fieldText(h.axisNames, sizeof(h.axisNames)), " ,");
        if (axisNames.size() <= static_cast<size_t>(h.scanAxisIndex))
            throw TarvexException(readError(filename));
    }

    // Beam position in pixels times pixel size gives mm.
    beamX = h.directBeamX * h.pixelSizeX;
    beamY = h.directBeamY * h.pixelSizeY;
    distance = h.cameraDistance;
    wavelength = h.xrayWavelength;
    width = h.pixelCountX;
    height = h.pixelCountY;
    pixelX = h.pixelSizeX;
    pixelY = h.pixelSizeY;

    if (extended) {
        oscStart = h.axisStart[h.scanAxisIndex];
        oscEnd = h.axisEnd[h.scanAxisIndex];
        oscAxis = axisNames[static_cast<size_t>(h.scanAxisIndex)];
    } else {
        oscStart = h.scanStart;
        oscEnd = h.scanEnd;
        oscAxis = "phi";
    }

    exposureTime = h.exposure;
    twoTheta = h.twoThetaAngle;
    // The date text starts with the date; a text without any word has no date.
    std::vector<std::string> dateWords = splitWords(fieldText(h.dateText, sizeof(h.dateText)), " ");
    date = dateWords.empty() ? "" : dateWords[0];
    serialNo = "N/A";  // the native header has no serial number
    format = "RIGAKU R-AXIS";
}

void Tarvex::loadRaxis()
{
    std::ifstream in(filename, std::ios::in | std::ios::binary);
    if (!in.good())
        throw TarvexException("error opening RAXIS file: " + filename);
    loadRaxisHeader();

    RigakuHeader h;
    if (!ReadHeader(in, h))
        throw TarvexException(readError(filename));
    if (width <= 0 || height <= 0)
        throw TarvexException("bad size");  // as allocateImage reports it

    // The pixel records must lie in the file and fit the image before any
    // buffer is sized; fewer records leave the remaining pixels zero. A frame
    // above 16 M pixels (larger than any such detector) must be held by the
    // file, so that a corrupt size cannot drive an allocation far beyond it.
    in.seekg(0, std::ios::end);
    const int64_t fileBytes = static_cast<int64_t>(in.tellg());
    const int64_t cells = static_cast<int64_t>(width) * height;
    const int64_t dataBytes = static_cast<int64_t>(h.recordLength) * h.lineCount;
    if (h.recordLength < kHeaderBytes || h.lineCount < 0 || dataBytes > 2 * cells ||
        fileBytes - h.recordLength < dataBytes ||
        (cells > kLenientCells && fileBytes - h.recordLength < 2 * cells))
        throw TarvexException(readError(filename));

    allocateImage();
    // The words of the records the file really has are widened straight into
    // the frame; they are stored big-endian.
    const size_t wordCount = static_cast<size_t>(dataBytes / 2);
    const int fd = open(filename.c_str(), O_RDONLY);
    beforePixelRead(filename.c_str());
    const bool widened = fd >= 0 && widenFileWords(fd, h.recordLength, wordCount, !machineBigEndian(), image);
    if (fd >= 0)
        close(fd);
    if (!widened)
        throw TarvexException(readError(filename));
    // Words are taken as stored: a word with the top bit set stays 32768-65535
    // (analysis counts such values in their own bin); UnPackPixelValue gives
    // the scaled value to a caller who wants it. Cells beyond the records are zero.
    std::fill(image + wordCount, image + cells, 0u);
}

}  // namespace QX
