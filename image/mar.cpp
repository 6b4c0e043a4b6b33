// MAR reader: MAR CCD frames (binary frame header, raw 16-bit pixels) and the
// mar345 and mar300 image plates (text or binary header, packed pixels).
#include "FileStamp.h"
#include "Tarvex.h"
#include "mar.h"
#include "FileIO.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "mar300_header.h"
#include "mar345_header.h"
#include "pck.h"

namespace {

enum MarType { kMarUnreadable = -1, kNotMar = 0, kMar345 = 1, kMar300 = 2, kMarCCD = 9 };

const long kCCDLeadBytes = 1024;   // block in front of the frame header
const size_t kCCDHeaderBytes = 3072;
const int kCCDPixelOffset = 4096;  // lead block and frame header

// Frame header offsets (bytes from the start of the frame header).
const int kByteOrder = 28;
const int kFast = 80;
const int kSlow = 84;
const int kDistance = 640;
const int kBeamX = 644;  // thousandths of a pixel
const int kBeamY = 648;
const int kExposureMs = 656;
const int kAxisStart = 668;
const int kStartDistance = 696;
const int kAxisEnd = 700;
const int kEndDistance = 728;
const int kRotationAxis = 732;
const int kRotationRange = 736;
const int kPixelSizeX = 772;
const int kPixelSizeY = 776;
const int kWavelengthFm = 908;
const int kDateFields[] = {1344, 1376, 1408};
const size_t kDateBytes = 32;

const char* const kAxisNames[] = {"2 theta", "omega", "chi", "kappa", "phi", "delta", "gamma"};

// A packed stream holds at most 128 pixels per 6 bits of block header.
const long long kMaxPackedPixelsPerByte = 171;

using File = QX::StdioFile;

uint32_t reverse32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

bool pixelRange(uint32_t w) { return w >= 100 && w <= 5000; }

long long fileLength(const std::string& name)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0)
        return 0;
    return st.st_size;
}

// The MAR CCD frame header with its words in the machine's byte order.
class CCDHeader {
public:
    explicit CCDHeader(const unsigned char* bytes)
    {
        memcpy(bytes_, bytes, sizeof(bytes_));
        memcpy(asRead_, bytes, sizeof(asRead_));
    }

    uint32_t word(int offset) const
    {
        uint32_t v;
        memcpy(&v, bytes_ + offset, 4);
        return v;
    }
    int32_t signedWord(int offset) const { return static_cast<int32_t>(word(offset)); }
    // A header integer scaled into a single-precision field.
    float scaled(int offset, double factor) const { return static_cast<float>(signedWord(offset) * factor); }

    void reverseWords()
    {
        for (size_t i = 0; i + 4 <= sizeof(bytes_); i += 4) {
            uint32_t v;
            memcpy(&v, bytes_ + i, 4);
            v = reverse32(v);
            memcpy(bytes_ + i, &v, 4);
        }
    }

    // Text fields are taken as read: reversing the words would scramble them.
    std::string text(int offset, size_t max) const
    {
        const char* p = reinterpret_cast<const char*>(asRead_ + offset);
        return std::string(p, strnlen(p, max));
    }

private:
    unsigned char bytes_[kCCDHeaderBytes];
    unsigned char asRead_[kCCDHeaderBytes];
};

// mar345: pixels too strong for 16 bits follow the header as pairs of int32
// (address counted from 1 in row order, value) in the header's byte order, in
// 64-byte records; the packed image follows the last record.
const long kMar345HeaderBytes = 4096;
const long kOverflowRecordBytes = 64;
const long kPairsPerRecord = 8;

struct OverflowPixel {
    int32_t address;
    int32_t value;
};

// Reads the overflow pairs the header announces and where the packed image
// starts; false when the file is too short for the records.
bool readOverflowRecords(FILE* f, long long fileBytes, std::vector<OverflowPixel>& pairs, long& packedStart)
{
    const MAR345_HEADER h = Getmar345HeaderQuietly(f);
    uint32_t countWord = 0;
    if (fseek(f, 8L, SEEK_SET) != 0 || fread(&countWord, 4, 1, f) != 1)
        return false;
    const bool swapped = h.byteorder != 1234;
    long long count = h.high;
    // A count taken from the binary word (no HIGH record overrode it) is in
    // the header's byte order.
    if (swapped && static_cast<uint32_t>(h.high) == countWord)
        count = static_cast<int32_t>(reverse32(countWord));
    if (count < 0)
        count = 0;
    const long long recordBytes = (count + kPairsPerRecord - 1) / kPairsPerRecord * kOverflowRecordBytes;
    if (fileBytes < kMar345HeaderBytes + recordBytes)
        return false;
    packedStart = static_cast<long>(kMar345HeaderBytes + recordBytes);
    pairs.resize(static_cast<size_t>(count));
    if (count == 0)
        return true;
    if (fseek(f, kMar345HeaderBytes, SEEK_SET) != 0 ||
        fread(pairs.data(), sizeof(OverflowPixel), pairs.size(), f) != pairs.size())
        return false;
    if (swapped)
        for (OverflowPixel& o : pairs) {
            o.address = static_cast<int32_t>(reverse32(static_cast<uint32_t>(o.address)));
            o.value = static_cast<int32_t>(reverse32(static_cast<uint32_t>(o.value)));
        }
    return true;
}

}  // namespace

// File type code: -1 unreadable, 0 not MAR, 1 mar345, 2 mar300 packed, 9 MAR CCD.
int is_mar(const std::string& path)
{
    File f(fopen(path.c_str(), "rb"));
    if (!f)
        return kMarUnreadable;

    char tag[7] = {0};
    if (fseek(f.get(), 1028L, SEEK_SET) != 0)
        return kNotMar;
    if (fread(tag, 1, 6, f.get()) <= 3)
        return kNotMar;
    if (strstr(tag, "MMX") || strstr(tag, "MARCCD"))
        return kMarCCD;

    uint32_t word;
    if (fseek(f.get(), 0L, SEEK_SET) != 0 || fread(&word, 4, 1, f.get()) != 1)
        return kNotMar;
    const bool packedName = path.find(".pck") != std::string::npos;
    for (int pass = 0; pass < 2; ++pass) {
        if (word == 1234)
            return kMar345;
        if (pixelRange(word))
            return packedName ? kMar300 : kNotMar;
        word = reverse32(word);
    }
    return kNotMar;
}

namespace QX {

void Tarvex::loadMARHeader()
{
    const int type = is_mar(filename);
    File f(fopen(filename.c_str(), "rb"));
    if (!f)
        throw TarvexException("Error opening file :" + filename);

    if (type == kMar345) {
        const MAR345_HEADER h = Getmar345Header(f.get());
        // A size of 0 or below gives no rows: the pixel load then fails on the size.
        width = h.size;
        height = h.size > 0 ? h.pixels / h.size : 0;
        distance = h.dist;
        wavelength = h.wave;
        exposureTime = h.time;
        if (h.phiosc != 0) {
            oscStart = h.phibeg;
            oscEnd = h.phiend;
            oscAxis = "phi";
        } else {
            oscStart = h.omebeg;
            oscEnd = h.omeend;
            oscAxis = "omega";
        }
        pixelX = static_cast<float>(h.pixel_length * 0.001);  // micrometres to mm
        pixelY = static_cast<float>(h.pixel_height * 0.001);
        beamX = h.xcen * pixelX;
        beamY = h.ycen * pixelY;
        serialNo = std::to_string(h.scanner);
        date = std::string(h.date, strnlen(h.date, sizeof(h.date)));
    } else if (type == kMar300) {
        const MAR300_HEADER h = Getmar300Header(f.get());
        width = h.pixels_x;
        height = h.pixels_y;
        beamX = static_cast<float>(h.centre_x * 0.001);
        beamY = static_cast<float>(h.centre_y * 0.001);
        distance = static_cast<float>(h.distance * 0.001);
        wavelength = h.lambda;
        exposureTime = static_cast<float>(h.exptime_sec);
        oscStart = h.phi_start;
        oscEnd = h.phi_end;
        oscAxis = "phi";
        pixelX = static_cast<float>(h.p_x * 0.001);
        pixelY = static_cast<float>(h.p_y * 0.001);
        date = "N/A";
        serialNo = "N/A";
    } else if (type == kMarCCD) {
        unsigned char raw[kCCDHeaderBytes];
        if (fseek(f.get(), kCCDLeadBytes, SEEK_SET) != 0 || fread(raw, 1, sizeof(raw), f.get()) != sizeof(raw))
            throw TarvexException("Error reading Mar CCD image header");
        CCDHeader hd(raw);

        const bool inRange = hd.word(kByteOrder) >= 1234 && hd.word(kByteOrder) <= 4321;
        if (!inRange) {
            hd.reverseWords();
            if (hd.word(kByteOrder) < 1234 || hd.word(kByteOrder) > 4321)
                throw TarvexException("Error byte swapping CCD header");
        }
        // The pixels share the header's byte order.
        bigEndian = inRange ? machineBigEndian() : !machineBigEndian();

        width = hd.signedWord(kFast);
        height = hd.signedWord(kSlow);
        distance = hd.scaled(kDistance, 0.001);
        if (distance == 0.0f)
            distance = hd.scaled(kStartDistance, 0.001);
        if (distance == 0.0f)
            distance = hd.scaled(kEndDistance, 0.001);
        exposureTime = hd.scaled(kExposureMs, 0.001);

        const uint32_t axis = hd.word(kRotationAxis);
        if (axis > 6)
            throw TarvexException("MARCCD rotation axis out of range");
        oscStart = hd.scaled(kAxisStart + 4 * static_cast<int>(axis), 0.001);
        oscEnd = hd.scaled(kAxisEnd + 4 * static_cast<int>(axis), 0.001);
        oscAxis = kAxisNames[axis];
        if (oscEnd == oscStart || oscEnd == 0.0f)
            oscEnd = static_cast<float>(oscStart + hd.signedWord(kRotationRange) * 0.001);

        pixelX = hd.scaled(kPixelSizeX, 0.000001);  // nanometres to mm
        pixelY = hd.scaled(kPixelSizeY, 0.000001);
        // The beam centre is stored in thousandths of a pixel.
        beamX = static_cast<float>(hd.signedWord(kBeamX) * 0.001 * pixelX);
        beamY = static_cast<float>(hd.signedWord(kBeamY) * 0.001 * pixelY);
        wavelength = hd.scaled(kWavelengthFm, 0.00001);  // femtometres to Angstrom

        date.clear();
        for (int offset : kDateFields) {
            if (hd.text(offset, 1).empty())
                continue;
            date = hd.text(offset, kDateBytes);
            break;
        }
        serialNo = "N/A";
    } else if (type == kNotMar) {
        throw TarvexException(filename + ", not a proper MAR image");
    } else {
        throw TarvexException("Unrecognised image type");
    }
}

void Tarvex::loadMAR()
{
    loadMARHeader();
    const int type = is_mar(filename);

    if (type == kMarCCD) {
        checkRawImageFile(filename, kCCDPixelOffset);
        allocateImage();
        loadRawImage(filename, kCCDPixelOffset);
        return;
    }

    File f(fopen(filename.c_str(), "rb"));
    if (!f)
        throw TarvexException("Error opening file :" + filename);
    std::vector<OverflowPixel> overflow;
    long packedStart = 0;
    if (width > 0 && height > 0) {
        const long long length = fileLength(filename);
        // The packed stream cannot describe more pixels than its bytes allow.
        if (static_cast<long long>(width) * height > length * kMaxPackedPixelsPerByte)
            throw TarvexException("image size larger than the file can hold");
        if (type == kMar345 && !readOverflowRecords(f.get(), length, overflow, packedStart))
            throw TarvexException("error reading mar345 overflow records");
    }
    allocateImage();
    const long cells = static_cast<long>(width) * height;
    // Square plates hold 16-bit values, with the strongest pixels in the
    // overflow records; other shapes are packed with 32-bit arithmetic.
    beforePixelRead(filename.c_str());
    const int status = get_pck_frame(f.get(), packedStart, width == height, image, cells);
    if (status < 0)
        throw TarvexException("packed image larger than header size");
    for (const OverflowPixel& o : overflow)
        if (o.address >= 1 && o.address <= cells)
            image[o.address - 1] = static_cast<uint32_t>(o.value);
}

}  // namespace QX
