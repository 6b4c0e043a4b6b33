// Bruker reader: header values taken by line index from the frame's 96-line
// header (its lines first put in the usual order by the frame module) and
// converted to mm, Angstrom, degrees and seconds; pixels through the frame
// module.
#include "FRM_LIB.h"
#include "Tarvex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace QX {

namespace {

// Header lines used here, by index.
enum BrukerLine {
    kVersion = 1,
    kCreated = 26,
    kExposure = 27,
    kScanStart = 33,
    kScanIncrement = 34,
    kAngles = 37,
    kRows = 40,
    kColumns = 41,
    kWordOrder = 42,
    kCenter = 54,
    kDistance = 55,
    kWavelength = 63,
    kAxis = 65,
    kDetectorType = 78,
};

// Pixel size in mm by detector type, for header version 7 (names compared exactly).
struct DetectorPixelSize {
    const char* name;
    float sizeMm;
};
const DetectorPixelSize kDetectorPixelSizes[] = {
    {"MULTIWIRE", 0.21052632f},
    {"CCD-PXL-2K", 0.17850767f},
    {"CCD-PXL-L6000", 0.17850767f},
    {"CCD-PXL-ARR", 0.3125f},
    {"CCD-PXL-L6500N", 0.3125f},
    {"CCD-PXL-l6500F", 0.3125f},
    {"CCD-PXL-KAF1500", 0.1953125f},
    {"CCD-PXL-KAF", 0.1220703125f},
    {"CCD-PXL-KAF2", 0.1220703125f},
    {"CCD-PXL-MSPD", 0.1220703125f},
    {"CCD-PXL", 0.1220703125f},
    {"CCD-LDI", 0.12000048f},
};

float detectorPixelSize(const char* name)
{
    for (const DetectorPixelSize& d : kDetectorPixelSizes)
        if (strcmp(d.name, name) == 0)
            return d.sizeMm;
    return 0.0f;
}

const char* axisName(int axis)
{
    static const char* const kNames[] = {"none", "2 theta", "omega", "phi", "chi"};
    return axis >= 0 && axis <= 4 ? kNames[axis] : "unknown";
}

// Value text of a line: its first 79 characters (up to a zero byte); when
// longer than 9 characters everything from column 8 on, else "empty field".
std::string valueText(const FRM_HEADER& frm, int line)
{
    const char* text = frm.line[line];
    size_t length = 0;
    while (length < FRM_LINELEN - 1 && text[length] != '\0')
        ++length;
    if (length > 9)
        return std::string(text + 8, length - 8);
    return "empty field";
}

int lineInt(const FRM_HEADER& frm, int line)
{
    int v = 0;
    sscanf(valueText(frm, line).c_str(), "%d", &v);
    return v;
}

}  // namespace

void Tarvex::loadBrukerHeader()
{
    int nformat = 0, ier = 0;
    int fd = frm_open_file(filename.c_str(), 0, &nformat, &ier);
    if (ier != 0 || (nformat != 86 && nformat != 100)) {
        if (fd >= 0)
            frm_close_file(fd);
        throw TarvexException("error opening Bruker file: " + filename);
    }
    auto frm = std::make_unique<FRM_HEADER>();
    int got = 0, headerBytes = 0;
    const int err = frm_read_header_arranged(fd, frm.get(), &got, &headerBytes);
    frm_close_file(fd);
    // A file that ends inside its header is not a readable frame: the lines
    // beyond the end would hold nothing that was read.
    if (err != 0 || got < headerBytes)
        throw TarvexException("error opening Bruker file: " + filename);

    // Conversions that find no number leave their field as it was.
    auto text = [&](int line) { return valueText(*frm, line); };
    int version = 0;
    sscanf(text(kVersion).c_str(), "%d", &version);
    sscanf(text(kCenter).c_str(), "%f %f", &beamX, &beamY);  // pixels for now
    float number = 0;
    if (sscanf(text(kDistance).c_str(), "%f", &number) == 1)
        distance = number * 10.0f;  // cm to mm
    sscanf(text(kWavelength).c_str(), "%f", &wavelength);
    // Rows are stored one after the other, so a row's length, the column
    // count, is the width.
    sscanf(text(kColumns).c_str(), "%d", &width);
    sscanf(text(kRows).c_str(), "%d", &height);

    char word[FRM_LINELEN];
    if (version >= 8) {
        float pixelsPerCm = 0;
        if (sscanf(text(kDetectorType).c_str(), "%79s %f", word, &pixelsPerCm) == 2 && pixelsPerCm > 0) {
            // The pixels per cm are those of the 512 x 512 mode: a frame of N
            // pixels a side (the longer side if not square) has pixels 512 / N
            // times that size.
            pixelX = 10.0f / pixelsPerCm;
            const int side = std::max(lineInt(*frm, kRows), lineInt(*frm, kColumns));
            if (side > 0)
                pixelX = pixelX * 512.0f / static_cast<float>(side);
            pixelY = pixelX;
        }
    } else if (version == 7) {
        if (sscanf(text(kDetectorType).c_str(), "%79s", word) == 1) {
            pixelX = detectorPixelSize(word);
            pixelY = pixelX;
        }
    }
    beamX *= pixelX;  // pixels to mm
    beamY *= pixelY;

    sscanf(text(kScanStart).c_str(), "%f", &oscStart);
    if (sscanf(text(kScanIncrement).c_str(), "%f", &number) == 1)
        oscEnd = oscStart + number;
    int axis = 0;
    if (sscanf(text(kAxis).c_str(), "%d", &axis) == 1)
        oscAxis = axisName(axis);
    sscanf(text(kExposure).c_str(), "%f", &exposureTime);
    char secondWord[FRM_LINELEN];
    if (sscanf(text(kCreated).c_str(), "%79s %79s", word, secondWord) == 2)
        date = std::string(word) + " " + secondWord;
    sscanf(text(kAngles).c_str(), "%f", &twoTheta);
    serialNo = "N/A";
    int wordOrder = 0;
    if (sscanf(text(kWordOrder).c_str(), "%d", &wordOrder) == 1)
        bigEndian = wordOrder != 0 ? 1 : 0;
    format = "BRUKER";
}

void Tarvex::loadBruker()
{
    loadBrukerHeader();
    // The frame module allocates the frame itself (after checking the file
    // holds it): only the size checks of allocateImage are needed here.
    checkFrameSize();
    // The frame module hands over an array from new uint32_t[]; it is owned
    // here until the record takes it.
    auto frm = std::make_unique<FRM_HEADER>();
    std::unique_ptr<uint32_t[]> pixels(ReadFrameFile(filename.c_str(), frm.get()));
    delete[] image;
    image = nullptr;
    // A frame that could not be read has printed its own message and leaves
    // the record without pixels; so does a file whose size changed since its
    // header was read, as the array would not match width x height.
    if (pixels && lineInt(*frm, kRows) == height && lineInt(*frm, kColumns) == width)
        image = pixels.release();
}

}  // namespace QX
