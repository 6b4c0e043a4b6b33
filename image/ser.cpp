// SER reader. A fixed header (byte order, series id and version, element and
// tag types, element counts, the offset of the offset table) is followed by
// dimension descriptions the frames do not need; the offset table gives, for
// every element, where its data (a 50-byte calibration header and the
// samples) and its tag sit. Version 0x0210 writes the offsets in 32 bits,
// 0x0220 in 64.
#include "ser.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <algorithm>
#include <cstring>

#include "FileIO.h"
#include "RecordWriter.h"
#include "Tarvex.h"
#include "electron.h"
#include "formats.h"

namespace QX {

namespace {

const uint16_t kByteOrder = 0x4949;
const uint16_t kSeriesId = 0x0197;
const uint16_t kVersion32 = 0x0210;
const uint16_t kVersion64 = 0x0220;
const uint32_t kSpectra = 0x4120;
const uint32_t kImages = 0x4122;
const uint32_t kTimeTag = 0x4152;
const uint32_t kTimeAndPositionTag = 0x4142;
const size_t kElementHeaderBytes = 50;

// Element data types and their samples; complex ones hold no counts.
struct DataType {
    int code;
    bool read;
    SampleType type;
    size_t bytes;
};

const DataType kDataTypes[] = {
    {1, true, SampleType::UInt8, 1},    {2, true, SampleType::UInt16, 2},  {3, true, SampleType::UInt32, 4},
    {4, true, SampleType::Int8, 1},     {5, true, SampleType::Int16, 2},   {6, true, SampleType::Int32, 4},
    {7, true, SampleType::Float32, 4},  {8, true, SampleType::Float64, 8}, {9, false, SampleType::Float32, 8},
    {10, false, SampleType::Float64, 16},
};

// SER files are little-endian whatever the machine.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }
double leDouble(const unsigned char* p)
{
    const uint64_t bits = le64(p);
    double d;
    memcpy(&d, &bits, 8);
    return d;
}

struct Header {
    bool wideOffsets = false;  // 64-bit offsets (version 0x0220)
    uint32_t elementType = 0;
    long long totalElements = 0;
    long long validElements = 0;
    long long offsetTable = 0;
    size_t bytes = 0;  // of the fixed header
};

// False when the bytes are no SER header (no exception: detection uses it).
bool parseHeader(const unsigned char* b, size_t have, Header& h)
{
    if (have < 26 || le16(b) != kByteOrder || le16(b + 2) != kSeriesId)
        return false;
    const uint16_t version = le16(b + 4);
    if (version != kVersion32 && version != kVersion64)
        return false;
    h.wideOffsets = version == kVersion64;
    h.bytes = h.wideOffsets ? 30 : 26;
    if (have < h.bytes)
        return false;
    h.elementType = le32(b + 6);
    const uint32_t tagType = le32(b + 10);
    h.totalElements = static_cast<int32_t>(le32(b + 14));
    h.validElements = static_cast<int32_t>(le32(b + 18));
    h.offsetTable = h.wideOffsets ? static_cast<long long>(le64(b + 22)) : static_cast<int32_t>(le32(b + 22));
    return (h.elementType == kSpectra || h.elementType == kImages) &&
           (tagType == kTimeTag || tagType == kTimeAndPositionTag) && h.totalElements >= 0 &&
           h.validElements >= 0 && h.validElements <= h.totalElements &&
           h.offsetTable >= static_cast<long long>(h.bytes);
}

// The calibration of one axis: the value at pixel `element` is `offset`,
// each pixel adds `delta`.
struct Calibration {
    double offset, delta;
    int32_t element;
};

// Diffraction elements are calibrated in reciprocal metres per pixel, images
// in metres; a pixel of a detector is between these (mm).
const double kMinDetectorPixelMm = 1e-3;
const double kMaxDetectorPixelMm = 2.0;

// The pixel size (mm) an axis's calibration gives: in diffraction, the
// reciprocal step times wavelength and camera length; a length in metres
// only when it is a detector's. 0 when neither applies.
double pixelMm(const Calibration& c, double wavelengthAngstrom, double distanceMm)
{
    double mm = 0;
    if (c.delta >= 1)
        mm = c.delta * wavelengthAngstrom * 1e-10 * distanceMm;
    else if (c.delta > 0)
        mm = c.delta * 1e3;
    return std::isfinite(mm) && mm >= kMinDetectorPixelMm && mm <= kMaxDetectorPixelMm ? mm : 0;
}

// The pixel where the calibrated coordinate is zero: the direct beam in
// diffraction; -1 when the calibration does not place it on the frame.
double zeroPixel(const Calibration& c, int pixels)
{
    if (c.delta == 0 || !std::isfinite(c.delta) || !std::isfinite(c.offset))
        return -1;
    const double p = c.element - c.offset / c.delta;
    return std::isfinite(p) && p >= 0 && p <= pixels ? p : -1;
}

int openFile(const std::string& file)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw TarvexException("error opening SER file: " + file);
    return fd;
}

struct Element {
    long long dataOffset = 0;  // of the samples
    const DataType* type = nullptr;
    int width = 0, height = 0;
    Calibration x{}, y{};
};

// Reads the header, the asked frame's element header and the .emi beside
// the file into the record.
Element readHeaderInto(int fd, RecordWriter& out)
{
    const std::string& file = out.filename();
    struct stat st;
    unsigned char b[30];
    if (fstat(fd, &st) != 0)
        throw TarvexException("error opening SER file: " + file);
    const size_t got = preadFully(fd, b, sizeof(b), 0);
    Header h;
    if (!parseHeader(b, got, h))
        throw TarvexException("not a SER header: " + file);
    if (h.elementType != kImages)
        throw TarvexException("SER series of spectra, not images: " + file);
    const long long fileSize = st.st_size;
    const long long word = h.wideOffsets ? 8 : 4;
    // Two offsets per element: its data, then its tag.
    if (h.offsetTable > fileSize || h.totalElements > (fileSize - h.offsetTable) / (2 * word))
        throw TarvexException("SER offset table runs past the end of the file: " + file);
    if (h.validElements == 0)
        throw TarvexException("SER series holds no elements: " + file);
    out.setFormat("SER");
    out.clearExperiment();
    out.setDate("");
    out.setFrameCount(static_cast<int>(h.validElements));
    out.requireFrameInRange();

    unsigned char entry[8];
    const long long at = h.offsetTable + word * out.frameIndex();
    if (preadFully(fd, entry, static_cast<size_t>(word), at) < static_cast<size_t>(word))
        throw TarvexException("SER file cut short: " + file);
    Element e;
    const long long offset = h.wideOffsets ? static_cast<long long>(le64(entry)) : static_cast<int32_t>(le32(entry));
    unsigned char eh[kElementHeaderBytes];
    if (offset < static_cast<long long>(h.bytes) || offset > fileSize - static_cast<long long>(kElementHeaderBytes) ||
        preadFully(fd, eh, kElementHeaderBytes, offset) < kElementHeaderBytes)
        throw TarvexException("SER element " + std::to_string(out.frameIndex()) + " lies outside the file: " + file);
    e.x = {leDouble(eh), leDouble(eh + 8), static_cast<int32_t>(le32(eh + 16))};
    e.y = {leDouble(eh + 20), leDouble(eh + 28), static_cast<int32_t>(le32(eh + 36))};
    const int code = static_cast<int16_t>(le16(eh + 40));
    e.width = static_cast<int32_t>(le32(eh + 42));
    e.height = static_cast<int32_t>(le32(eh + 46));
    for (const DataType& t : kDataTypes)
        if (t.code == code)
            e.type = &t;
    if (!e.type)
        throw TarvexException("SER data type " + std::to_string(code) + " unknown: " + file);
    if (!e.type->read)
        throw TarvexException("SER data type " + std::to_string(code) + " (complex) holds no counts: " + file);
    e.dataOffset = offset + static_cast<long long>(kElementHeaderBytes);
    long long bytes;
    if (e.width <= 0 || e.height <= 0)
        throw TarvexException("SER element of " + std::to_string(e.width) + " x " + std::to_string(e.height) +
                              " pixels: " + file);
    if (__builtin_mul_overflow(static_cast<long long>(e.width) * e.height, static_cast<long long>(e.type->bytes),
                               &bytes) ||
        bytes > fileSize - e.dataOffset)
        throw TarvexException("SER file cut short: element " + std::to_string(out.frameIndex()) + " of " +
                              std::to_string(e.width) + " x " + std::to_string(e.height) + " " +
                              sampleTypeName(e.type->type) + " does not fit in the file: " + file);
    out.setSize(e.width, e.height);

    EmiValues emi;
    readEmi(emiPathFor(file), emi);
    const double wavelength = electronWavelength(emi.acceleratingVolts);
    const double distance = emi.cameraLengthMetres * 1e3;
    if (wavelength > 0)
        out.setWavelength(static_cast<float>(wavelength));
    if (distance > 0)
        out.setDistance(static_cast<float>(distance));
    if (!emi.acquireDate.empty())
        out.setDate(emi.acquireDate);
    const double px = pixelMm(e.x, wavelength, distance), py = pixelMm(e.y, wavelength, distance);
    if (px > 0 && py > 0) {
        out.setPixelSize(static_cast<float>(px), static_cast<float>(py));
        const double bx = zeroPixel(e.x, e.width), by = zeroPixel(e.y, e.height);
        if (bx >= 0 && by >= 0)
            out.setBeamCentre(static_cast<float>(bx * px), static_cast<float>(by * py));
    }
    return e;
}

}  // namespace

bool identifySer(const Probe& probe)
{
    Header h;
    return parseHeader(probe.bytes.data(), probe.bytes.size(), h);
}

long long serFileBytes(const Tarvex&, int fd)
{
    unsigned char b[30];
    Header h;
    if (!parseHeader(b, preadFully(fd, b, sizeof(b), 0), h) || h.elementType != kImages || h.validElements == 0)
        return -1;
    // The data of the last element written, from its offset and its own
    // header; elements are written in order.
    // Offsets are not checked against the file here, so absurd ones must not
    // overflow the sums below; no file is near this size.
    const long long kMaxOffset = 1LL << 60;
    if (h.offsetTable > kMaxOffset)
        return -1;
    const long long word = h.wideOffsets ? 8 : 4;
    unsigned char entry[8];
    if (preadFully(fd, entry, static_cast<size_t>(word), h.offsetTable + word * (h.validElements - 1)) <
        static_cast<size_t>(word))
        return h.offsetTable + word * 2 * h.totalElements;
    const long long offset = h.wideOffsets ? static_cast<long long>(le64(entry)) : static_cast<int32_t>(le32(entry));
    if (offset > kMaxOffset)
        return -1;
    unsigned char eh[kElementHeaderBytes];
    if (offset < static_cast<long long>(h.bytes) || preadFully(fd, eh, kElementHeaderBytes, offset) < kElementHeaderBytes)
        return offset + static_cast<long long>(kElementHeaderBytes);
    const int code = static_cast<int16_t>(le16(eh + 40));
    const long long width = static_cast<int32_t>(le32(eh + 42)), height = static_cast<int32_t>(le32(eh + 46));
    for (const DataType& t : kDataTypes)
        if (t.code == code && width > 0 && height > 0 && width * height < (1LL << 40))
            return std::max(offset + static_cast<long long>(kElementHeaderBytes) +
                                width * height * static_cast<long long>(t.bytes),
                            h.offsetTable + word * 2 * h.totalElements);
    return -1;
}

void readSerHeader(Tarvex& record)
{
    RecordWriter out(record);
    UniqueFd fd(openFile(out.filename()));
    readHeaderInto(fd.get(), out);
}

void readSer(Tarvex& record)
{
    RecordWriter out(record);
    UniqueFd fd(openFile(out.filename()));
    const Element e = readHeaderInto(fd.get(), out);
    out.checkFrameSize();
    uint32_t* cells = out.allocatePixels();
    readSamples(fd.get(), e.dataOffset, static_cast<size_t>(e.width) * e.height, e.type->type, false, cells, "SER",
                out.filename());
}

}  // namespace QX
