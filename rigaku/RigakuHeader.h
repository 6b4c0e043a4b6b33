// R-AXIS native image files: the 1400-byte big-endian header block, its byte
// order, the pixel records and two small reports.
//
// A file is a sequence of records of recordLength bytes. The first record
// holds the header block (the rest of it is unused); each following record is
// one image line of 16-bit unsigned words. Functions report failure by their
// result; they never throw and print nothing on failure.
#ifndef RIGAKU_HEADER_H
#define RIGAKU_HEADER_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

// Header block, byte for byte in file order. Numeric fields are 32 bits wide;
// the reservedNNN fields (NNN = file offset) are swapped but not interpreted.
struct RigakuHeader {
    char instrumentName[52];   // to its first zero byte; "R-AXIS-CS" marks that instrument
    float reserved052[6];
    char reserved076[12];
    float reserved088;
    char reserved092[164];
    char dateText[36];         // first word is the collection date
    float xrayWavelength;      // Angstrom
    char reserved296[20];
    float reserved316;
    char reserved320[24];
    float cameraDistance;      // mm
    float reserved348[2];
    char reserved356[92];
    int32_t ipShape;           // 1 = cylindrical, else flat
    float reserved452;
    char reserved456[64];
    float scanOffset;          // degrees, conventional axis description
    float scanStart;           // degrees
    float scanEnd;             // degrees
    int32_t reserved532;
    float exposure;
    float directBeamX;         // pixels
    float directBeamY;         // pixels
    float fixedAxisAngle;      // unscanned rotation axis (Omega, or Phi on an R-AXIS-CS), degrees
    float chiAngle;            // degrees
    float twoThetaAngle;       // degrees
    float reserved560;
    char reserved564[204];
    int32_t pixelCountX;       // pixels per line
    int32_t pixelCountY;       // lines of the image
    float pixelSizeX;          // mm
    float pixelSizeY;          // mm
    int32_t recordLength;      // bytes per record, at least 1400
    int32_t lineCount;         // records after the header record
    int32_t startLine;         // number of the first line in the reports
    int32_t reserved796;
    float highValueRatio;      // scale of stored words with the top bit set
    float reserved804[2];
    char reserved812[20];
    int32_t reserved832[3];
    float reserved844[2];
    int32_t extendedAxes;      // nonzero: the axis section below describes the axes
    int32_t axisCount;         // at most 5
    float axisVectors[5][3];
    float axisStart[5];        // degrees
    float axisEnd[5];          // degrees
    float axisOffset[5];       // degrees
    int32_t scanAxisIndex;     // 0 to 4
    char axisNames[416];       // blank-separated names, to the first zero byte
};

static_assert(sizeof(RigakuHeader) == 1400, "the header block is 1400 bytes");
static_assert(offsetof(RigakuHeader, dateText) == 256, "header layout");
static_assert(offsetof(RigakuHeader, xrayWavelength) == 292, "header layout");
static_assert(offsetof(RigakuHeader, cameraDistance) == 344, "header layout");
static_assert(offsetof(RigakuHeader, ipShape) == 448, "header layout");
static_assert(offsetof(RigakuHeader, scanOffset) == 520, "header layout");
static_assert(offsetof(RigakuHeader, twoThetaAngle) == 556, "header layout");
static_assert(offsetof(RigakuHeader, pixelCountX) == 768, "header layout");
static_assert(offsetof(RigakuHeader, highValueRatio) == 800, "header layout");
static_assert(offsetof(RigakuHeader, extendedAxes) == 852, "header layout");
static_assert(offsetof(RigakuHeader, axisStart) == 920, "header layout");
static_assert(offsetof(RigakuHeader, scanAxisIndex) == 980, "header layout");
static_assert(offsetof(RigakuHeader, axisNames) == 984, "header layout");

// One instrument axis of the header report.
class axis {
public:
    double start = 0;
    double end = 0;
    double offset = 0;
    std::string name;
};

// name ": start = " start ", end = " end ", offset = " offset, no line end.
std::ostream& operator<<(std::ostream& out, const axis& a);

extern const char* const ERROR_OPENING_FILE;
extern const char* const ERROR_READING_HEADER;
extern const char* const ERROR_READING_IMAGE;

// Byte reversal of one value.
unsigned short Swap(unsigned short value);
int32_t Swap(int32_t value);
float Swap(float value);
// Reverses every numeric field in place; text is left alone.
void Swap(RigakuHeader& header);

// Reads the header block from the start of the file into host byte order and
// skips the rest of the first record. False when the file ends first.
bool ReadHeader(std::istream& in, RigakuHeader& header);

// From the start of the file: reads the header again, then recordLength x
// lineCount bytes of pixel words into buffer (capacity bufferWords words), in
// host byte order. False, with nothing read into the buffer, when the header
// cannot be read, recordLength is below 1400, the data would not fit the
// buffer or lineCount is negative; false too when the file ends early.
bool ReadImageBuffer(std::istream& in, unsigned short* buffer, size_t bufferWords);

// The value a stored word stands for: words below 32768 as they are; the
// others are the low 15 bits times highValueRatio, truncated toward zero
// (clamped to the 32-bit range; 0 when the product is not a number).
int32_t UnPackPixelValue(const RigakuHeader& header, unsigned short word);

// Header report on standard output.
void OutputHeaderInfo(const RigakuHeader& header);

// First, middle and last pixel of a buffer filled by ReadImageBuffer, on
// standard output; a pixel that lies outside the buffer is left out.
void OutputSamplePixelValues(const RigakuHeader& header, const unsigned short* buffer,
                             size_t bufferWords);

// Usage text of the stand-alone reader.
std::string ProgramUsage();

#endif
