// R-AXIS native header block, pixel records and reports.
#include "RigakuHeader.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

const char* const ERROR_OPENING_FILE = "ERROR Can not open file: ";
const char* const ERROR_READING_HEADER = "ERROR Can not read Rigaku-style header.";
const char* const ERROR_READING_IMAGE = "ERROR Can not read image data.";

namespace {

// The header block is exactly 1400 bytes, as the header's static_assert demands; it is both the
// size of the first read and the smallest recordLength accepted for pixel reading.
const std::streamsize kHeaderBytes = sizeof(RigakuHeader);
// Number of slots in the extended axis arrays; any count or index taken from the file is clamped
// against it before indexing.
const int kAxes = 5;

// The file is big-endian; only a little-endian host swaps.
bool hostLittleEndian()
{
    // Tests the host's byte order: the int 1 has 1 as its first byte in memory only on a
    // little-endian host.
    int one = 1;
    unsigned char first;
    memcpy(&first, &one, 1);
    return first == 1;
}

// Every numeric field of the header: byte offset and number of 32-bit words.
struct NumericField {
    size_t offset;
    size_t words;
};

// Number of 32-bit words in a field: for example, axisVectors (float[5][3], 60 bytes) gives 15.
// Text fields are not in the table, so swapping leaves them as read.
#define RIGAKU_FIELD(f) {offsetof(RigakuHeader, f), sizeof(RigakuHeader::f) / 4}
const NumericField kNumericFields[] = {
    RIGAKU_FIELD(reserved052),    RIGAKU_FIELD(reserved088),    RIGAKU_FIELD(xrayWavelength),
    RIGAKU_FIELD(reserved316),    RIGAKU_FIELD(cameraDistance), RIGAKU_FIELD(reserved348),
    RIGAKU_FIELD(ipShape),        RIGAKU_FIELD(reserved452),    RIGAKU_FIELD(scanOffset),
    RIGAKU_FIELD(scanStart),      RIGAKU_FIELD(scanEnd),        RIGAKU_FIELD(reserved532),
    RIGAKU_FIELD(exposure),       RIGAKU_FIELD(directBeamX),    RIGAKU_FIELD(directBeamY),
    RIGAKU_FIELD(fixedAxisAngle), RIGAKU_FIELD(chiAngle),       RIGAKU_FIELD(twoThetaAngle),
    RIGAKU_FIELD(reserved560),    RIGAKU_FIELD(pixelCountX),    RIGAKU_FIELD(pixelCountY),
    RIGAKU_FIELD(pixelSizeX),     RIGAKU_FIELD(pixelSizeY),     RIGAKU_FIELD(recordLength),
    RIGAKU_FIELD(lineCount),      RIGAKU_FIELD(startLine),      RIGAKU_FIELD(reserved796),
    RIGAKU_FIELD(highValueRatio), RIGAKU_FIELD(reserved804),    RIGAKU_FIELD(reserved832),
    RIGAKU_FIELD(reserved844),    RIGAKU_FIELD(extendedAxes),   RIGAKU_FIELD(axisCount),
    RIGAKU_FIELD(axisVectors),    RIGAKU_FIELD(axisStart),      RIGAKU_FIELD(axisEnd),
    RIGAKU_FIELD(axisOffset),     RIGAKU_FIELD(scanAxisIndex),
};
#undef RIGAKU_FIELD

// Reverses one 32-bit word in place: bytes 12 34 56 78 become 78 56 34 12.
void reverse4(unsigned char* p)
{
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
}

// Text field up to its first zero byte, never past its end.
std::string fieldText(const char* text, size_t size)
{
    // memchr is bounded by size, so a field with no zero byte yields all of its bytes and nothing
    // beyond them.
    const void* zero = memchr(text, 0, size);
    return std::string(text, zero ? static_cast<const char*>(zero) - text : size);
}

bool isRAxisCS(const RigakuHeader& h)
{
    // Matches the marker anywhere in the name, not only at its start.
    return fieldText(h.instrumentName, sizeof(h.instrumentName)).find("R-AXIS-CS") !=
           std::string::npos;
}

axis makeAxis(const char* name, double start, double end, double offset)
{
    axis a;
    a.name = name;
    a.start = start;
    a.end = end;
    a.offset = offset;
    return a;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const axis& a)
{
    return out << a.name << ": start = " << a.start << ", end = " << a.end
               << ", offset = " << a.offset;
}

unsigned short Swap(unsigned short value)
{
    // The shifts happen in int; the cast drops the bits moved above 16, so 0x1234 becomes 0x3412.
    return static_cast<unsigned short>((value >> 8) | (value << 8));
}

int32_t Swap(int32_t value)
{
    // Copying through a byte array reverses the bytes without reading the value through an
    // incompatible pointer type.
    unsigned char b[4];
    memcpy(b, &value, 4);
    reverse4(b);
    memcpy(&value, b, 4);
    return value;
}

float Swap(float value)
{
    unsigned char b[4];
    memcpy(b, &value, 4);
    reverse4(b);
    memcpy(&value, b, 4);
    return value;
}

void Swap(RigakuHeader& header)
{
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&header);
    // Each table entry swaps only its own words, so the order of the table does not matter.
    for (const NumericField& f : kNumericFields)
        for (size_t i = 0; i < f.words; ++i)
            reverse4(bytes + f.offset + 4 * i);
}

bool ReadHeader(std::istream& in, RigakuHeader& header)
{
    in.read(reinterpret_cast<char*>(&header), kHeaderBytes);
    // A short read leaves the header half filled; returning before the swap keeps garbage from
    // being interpreted.
    if (!in)
        return false;
    // The swap must come before recordLength is compared below, or its file-order bytes would be
    // read as a length.
    if (hostLittleEndian())
        Swap(header);
    // ignore() stops at the end of the file without failing the stream, so
    // the count tells whether the whole first record was there.
    if (header.recordLength > kHeaderBytes) {
        // For example, recordLength 4000 skips 2600 bytes, leaving the stream at the first image
        // line.
        std::streamsize rest = header.recordLength - kHeaderBytes;
        in.ignore(rest);
        if (in.gcount() != rest)
            return false;
    }
    // With recordLength of 1400 or less, nothing is skipped and the stream stays at byte 1400.
    return !in.fail();
}

bool ReadImageBuffer(std::istream& in, unsigned short* buffer, size_t bufferWords)
{
    RigakuHeader header;
    // ReadHeader reads from the current position, so the stream must stand at the start of the
    // file. The checks keep the product below nonnegative.
    if (!ReadHeader(in, header) || header.recordLength < kHeaderBytes || header.lineCount < 0)
        return false;
    // The product is computed in 64 bits so that two int32 factors cannot overflow: 4000 bytes ×
    // 3000 lines gives 6,000,000 words.
    const int64_t words = static_cast<int64_t>(header.recordLength) * header.lineCount / 2;
    if (static_cast<uint64_t>(words) > bufferWords)
        return false;
    // All lines are read in one call; a file ending early fails the stream.
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(2 * words));
    if (!in)
        return false;
    if (hostLittleEndian())
        for (int64_t i = 0; i < words; ++i)
            buffer[i] = Swap(buffer[i]);
    return true;
}

int32_t UnPackPixelValue(const RigakuHeader& header, unsigned short word)
{
    // A word with the top bit clear is the value itself.
    if (word < 32768)
        return word;
    // For example, word 32769 with ratio 8.0 has low bits 1, which gives 8.
    const float value = static_cast<float>(word & 32767) * header.highValueRatio;
    // Truncation of a float outside the int32 range is undefined: clamp.
    if (std::isnan(value))
        return 0;
    // 2147483648.0f is exactly 2^31 and representable as a float; any product at or above it does
    // not fit an int32.
    if (value >= 2147483648.0f)
        return INT32_MAX;
    if (value <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

void OutputHeaderInfo(const RigakuHeader& h)
{
    std::ostream& out = std::cout;
    out << "Header information: " << std::endl;
    out << "   Wavelength: " << h.xrayWavelength << std::endl;
    out << "   Exposure time: " << h.exposure << std::endl;
    out << "   Direct beam position: (" << h.directBeamX << "," << h.directBeamY << ")" << std::endl;
    out << "   Pixel information" << std::endl;
    out << "      size: (" << h.pixelSizeX << "," << h.pixelSizeY << ")" << std::endl;
    out << "      number: (" << h.pixelCountX << "," << h.pixelCountY << ")" << std::endl;
    out << "   Line information" << std::endl;
    out << "      total: " << h.lineCount << std::endl;
    out << "      starting: " << h.startLine << std::endl;
    out << "   IP shape: " << (h.ipShape == 1 ? "cylindrical" : "flat") << std::endl;

    // Every slot starts with an empty name; the report stops at the first empty one.
    axis axes[kAxes];
    std::string scanName;
    if (h.extendedAxes) {
        std::istringstream names(fieldText(h.axisNames, sizeof(h.axisNames)));
        std::vector<std::string> words;
        for (std::string w; names >> w;)
            words.push_back(w);
        // axisCount and scanAxisIndex come from the file: stay within the five axes.
        for (int i = 0; i < h.axisCount && i < kAxes; ++i) {
            // Slots with no matching name keep an empty name, which ends the report at that axis.
            if (static_cast<size_t>(i) < words.size())
                axes[i].name = words[i];
            axes[i].start = h.axisStart[i];
            axes[i].end = h.axisEnd[i];
            axes[i].offset = h.axisOffset[i];
        }
        // An index outside 0 to 4 leaves the scan axis name empty.
        if (h.scanAxisIndex >= 0 && h.scanAxisIndex < kAxes)
            scanName = axes[h.scanAxisIndex].name;
    } else {
        // Conventional layout: Omega and Phi both start at fixedAxisAngle, and then the scanned
        // one (Omega on an R-AXIS-CS, Phi otherwise) is replaced with the scan range.
        axes[0] = makeAxis("Omega", h.fixedAxisAngle, h.fixedAxisAngle, 0);
        axes[1] = makeAxis("Chi", h.chiAngle, h.chiAngle, 0);
        axes[2] = makeAxis("Phi", h.fixedAxisAngle, h.fixedAxisAngle, 0);
        if (isRAxisCS(h)) {
            axes[0] = makeAxis("Omega", h.scanStart, h.scanEnd, h.scanOffset);
            scanName = "Omega";
        } else {
            axes[2] = makeAxis("Phi", h.scanStart, h.scanEnd, h.scanOffset);
            scanName = "Phi";
        }
    }

    out << "   Instrument axes (using " << (h.extendedAxes ? "extended" : "conventional")
        << " section of header):" << std::endl;
    out << "      Scan axis: " << scanName << std::endl;
    for (const axis& a : axes) {
        if (a.name.empty())
            break;
        out << "      " << a << std::endl;
    }
    // 2Theta and distance are printed as fixed axes, with start equal to end.
    out << "      " << makeAxis("2Theta", h.twoThetaAngle, h.twoThetaAngle, 0) << std::endl;
    out << "      " << makeAxis("Distance", h.cameraDistance, h.cameraDistance, 0) << std::endl;
}

void OutputSamplePixelValues(const RigakuHeader& h, const unsigned short* buffer,
                             size_t bufferWords)
{
    // Held as int64 so that products such as lines × x cannot overflow int32.
    const int64_t x = h.pixelCountX;
    const int64_t lines = h.lineCount;
    const int64_t start = h.startLine;
    auto valueLine = [&](const char* label, int64_t px, int64_t py, int64_t word) {
        // An index outside the buffer skips the pixel. With lineCount 0, both the middle index and
        // the last index are negative, so only the first pixel prints.
        if (word < 0 || static_cast<uint64_t>(word) >= bufferWords)
            return;
        std::cout << label << px << "," << py << ") in image = "
                  << UnPackPixelValue(h, buffer[word]) << std::endl;
    };
    std::cout << std::endl << "Sample pixel information: " << std::endl;
    valueLine("   First pixel (", 0, start, 0);
    // The word index uses pixelCountX as the words per line. For 3000 × 3000 it is 1499 × 3000 +
    // 1500 − 1 = 4,498,499, printed as (1500, 1500 + startLine).
    valueLine("   Middle pixel (", x / 2, lines / 2 + start, (lines / 2 - 1) * x + x / 2 - 1);
    // For 3000 × 3000 the last word is 8,999,999, labelled (3000, 3000 + startLine).
    valueLine("   Last pixel (", x, lines + start, lines * x - 1);
}

std::string ProgramUsage()
{
    return "ReadRAXISImage.exe image_filename\n\n"
           "image_filename : Filename of image to be read.\n";
}
