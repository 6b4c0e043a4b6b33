// MRC reader. The 1024-byte header holds the sizes, the sample mode, the cell
// (Angstrom) and the byte order (machine stamp at 212); NSYMBT bytes of
// extended header follow, then the sections one after the other. Extended
// headers of type FEI1/FEI2 hold one block of microscope values per section.
#include "mrc.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "ByteOrder.h"
#include "FileIO.h"
#include "RecordWriter.h"
#include "Tarvex.h"
#include "electron.h"
#include "formats.h"

namespace QX {

namespace {

const size_t kHeaderBytes = 1024;

// A pixel size (mm) outside this range is not one of a detector: MRC writers
// usually put the specimen-level pixel size (a few Angstrom) in the cell.
const double kMinDetectorPixelMm = 1e-3;
const double kMaxDetectorPixelMm = 2.0;

struct Mode {
    int code;
    bool read;  // false: a defined mode that holds no counts (complex numbers)
    SampleType type;
    size_t bytes;
    const char* name;
};

const Mode kModes[] = {
    {0, true, SampleType::Int8, 1, "int8"},
    {1, true, SampleType::Int16, 2, "int16"},
    {2, true, SampleType::Float32, 4, "float32"},
    {3, false, SampleType::Int16, 4, "complex int16"},
    {4, false, SampleType::Float32, 8, "complex float32"},
    {6, true, SampleType::UInt16, 2, "uint16"},
    {12, true, SampleType::Float16, 2, "float16"},
};

const Mode* findMode(int code)
{
    for (const Mode& m : kModes)
        if (m.code == code)
            return &m;
    return nullptr;
}

struct Header {
    bool bigEndian = false;
    int nx = 0, ny = 0, nz = 0;
    const Mode* mode = nullptr;
    int mx = 0, my = 0;
    float cellX = 0, cellY = 0;  // Angstrom
    long long extendedBytes = 0;
    char extendedType[5] = {};
    long long frameBytes = 0;  // 0 when nx * ny * sample bytes overflows
};

int32_t int32At(const unsigned char* b, size_t offset, bool big)
{
    uint32_t v;
    memcpy(&v, b + offset, 4);
    if (big != (machineBigEndian() != 0))
        v = swap32(v);
    return static_cast<int32_t>(v);
}

float float32At(const unsigned char* b, size_t offset, bool big)
{
    const int32_t v = int32At(b, offset, big);
    float f;
    memcpy(&f, &v, 4);
    return f;
}

double float64At(const unsigned char* b, size_t offset, bool big)
{
    uint64_t v;
    memcpy(&v, b + offset, 8);
    if (big != (machineBigEndian() != 0))
        v = swap64(v);
    double d;
    memcpy(&d, &v, 8);
    return d;
}

// The stamp's first byte says the byte order (0x44 little, 0x11 big); some
// writers leave it zero, and then the order in which the mode is defined
// decides.
bool stampSaysBig(const unsigned char* b, bool& big)
{
    if (b[212] == 0x44 || b[212] == 0x11) {
        big = b[212] == 0x11;
        return true;
    }
    for (bool order : {false, true})
        if (findMode(int32At(b, 12, order))) {
            big = order;
            return true;
        }
    return false;
}

// Reads the fields of the first kHeaderBytes bytes; false when they are no
// MRC header (no exception: detection uses it).
bool parseHeader(const unsigned char* b, size_t have, long long fileSize, Header& h)
{
    if (have < kHeaderBytes || fileSize < static_cast<long long>(kHeaderBytes) || memcmp(b + 208, "MAP ", 4) != 0)
        return false;
    if (!stampSaysBig(b, h.bigEndian))
        return false;
    const bool big = h.bigEndian;
    h.nx = int32At(b, 0, big);
    h.ny = int32At(b, 4, big);
    h.nz = int32At(b, 8, big);
    h.mode = findMode(int32At(b, 12, big));
    h.mx = int32At(b, 28, big);
    h.my = int32At(b, 32, big);
    h.cellX = float32At(b, 40, big);
    h.cellY = float32At(b, 44, big);
    h.extendedBytes = int32At(b, 92, big);
    memcpy(h.extendedType, b + 104, 4);
    // The extended header's length is the reader's to check: a file that
    // says where its data lies but does not hold it is a broken MRC file.
    if (h.nx <= 0 || h.ny <= 0 || h.nz <= 0 || !h.mode || h.extendedBytes < 0)
        return false;
    long long cells;
    if (__builtin_mul_overflow(static_cast<long long>(h.nx), h.ny, &cells) ||
        __builtin_mul_overflow(cells, static_cast<long long>(h.mode->bytes), &h.frameBytes))
        h.frameBytes = 0;
    return true;
}

// The cell over the sample count, in mm, when that is a detector's pixel.
float detectorPixelMm(float cellAngstrom, int samples)
{
    if (samples <= 0 || !std::isfinite(cellAngstrom))
        return 0;
    const double mm = static_cast<double>(cellAngstrom) / samples * 1e-7;
    return mm >= kMinDetectorPixelMm && mm <= kMaxDetectorPixelMm ? static_cast<float>(mm) : 0;
}

// Microscope values of a section's FEI1/FEI2 block. A value the writer left
// unset is zero, and one beyond reason is taken as unset too.
void readFeiBlock(int fd, const Header& h, int frame, RecordWriter& out)
{
    if (strcmp(h.extendedType, "FEI1") != 0 && strcmp(h.extendedType, "FEI2") != 0)
        return;
    // Offsets of the values in a block (SI units: V, m, s).
    const size_t kHighTension = 84, kPixelX = 156, kPixelY = 164, kCameraLength = 301, kIntegrationTime = 419;
    const size_t kBlockMin = kIntegrationTime + 8;
    unsigned char size[4];
    if (h.extendedBytes < 4 || preadFully(fd, size, 4, kHeaderBytes) < 4)
        return;
    const long long blockBytes = int32At(size, 0, h.bigEndian);
    if (blockBytes < static_cast<long long>(kBlockMin) || blockBytes > h.extendedBytes)
        return;
    // Sections past the blocks written take the first block's values.
    long long offset = static_cast<long long>(frame) * blockBytes;
    if (offset > h.extendedBytes - blockBytes)
        offset = 0;
    unsigned char block[kBlockMin];
    if (preadFully(fd, block, kBlockMin, static_cast<long long>(kHeaderBytes) + offset) < kBlockMin)
        return;
    const double volts = float64At(block, kHighTension, h.bigEndian);
    if (volts >= 1e3 && volts <= 1e7)
        out.setWavelength(static_cast<float>(electronWavelength(volts)));
    const double pixelX = float64At(block, kPixelX, h.bigEndian) * 1e3;
    const double pixelY = float64At(block, kPixelY, h.bigEndian) * 1e3;
    if (pixelX >= kMinDetectorPixelMm && pixelX <= kMaxDetectorPixelMm && pixelY >= kMinDetectorPixelMm &&
        pixelY <= kMaxDetectorPixelMm)
        out.setPixelSize(static_cast<float>(pixelX), static_cast<float>(pixelY));
    const double cameraLength = float64At(block, kCameraLength, h.bigEndian);
    if (cameraLength > 0 && cameraLength <= 1e3)
        out.setDistance(static_cast<float>(cameraLength * 1e3));
    const double seconds = float64At(block, kIntegrationTime, h.bigEndian);
    if (seconds > 0 && seconds <= 1e6)
        out.setExposureTime(static_cast<float>(seconds));
}

int openFile(const std::string& file)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw TarvexException("error opening MRC file: " + file);
    return fd;
}

// Reads the header and the values of the asked frame; returns the offset of
// the first section.
long long readHeaderInto(int fd, RecordWriter& out, Header& h)
{
    const std::string& file = out.filename();
    struct stat st;
    unsigned char bytes[kHeaderBytes];
    if (fstat(fd, &st) != 0 || preadFully(fd, bytes, kHeaderBytes, 0) < kHeaderBytes)
        throw TarvexException("MRC header cut short: " + file);
    if (!parseHeader(bytes, kHeaderBytes, st.st_size, h))
        throw TarvexException("not an MRC header: " + file);
    if (!h.mode->read)
        throw TarvexException("MRC mode " + std::to_string(h.mode->code) + " (" + h.mode->name +
                              ") holds no counts: " + file);
    const long long dataOffset = static_cast<long long>(kHeaderBytes) + h.extendedBytes;
    if (dataOffset > st.st_size)
        throw TarvexException("MRC extended header of " + std::to_string(h.extendedBytes) +
                              " bytes runs past the end of the file: " + file);
    long long dataBytes;
    if (h.frameBytes == 0 || __builtin_mul_overflow(h.frameBytes, static_cast<long long>(h.nz), &dataBytes) ||
        dataBytes > st.st_size - dataOffset)
        throw TarvexException("MRC file cut short: " + std::to_string(h.nz) + " frames of " + std::to_string(h.nx) +
                              " x " + std::to_string(h.ny) + " " + h.mode->name + " do not fit in its " +
                              std::to_string(st.st_size) + " bytes: " + file);
    out.setFormat("MRC");
    out.clearExperiment();
    out.setSize(h.nx, h.ny);
    out.setBigEndian(h.bigEndian);
    out.setFrameCount(h.nz);
    out.requireFrameInRange();
    out.setPixelSize(detectorPixelMm(h.cellX, h.mx), detectorPixelMm(h.cellY, h.my));
    readFeiBlock(fd, h, out.frameIndex(), out);
    return dataOffset;
}

}  // namespace

bool identifyMrc(const Probe& probe)
{
    Header h;
    return parseHeader(probe.bytes.data(), probe.bytes.size(), probe.fileSize, h);
}

long long mrcFileBytes(const Tarvex&, int fd)
{
    struct stat st;
    unsigned char bytes[kHeaderBytes];
    Header h;
    long long dataBytes;
    if (fstat(fd, &st) != 0 || preadFully(fd, bytes, kHeaderBytes, 0) < kHeaderBytes ||
        !parseHeader(bytes, kHeaderBytes, st.st_size, h) || h.frameBytes == 0 ||
        __builtin_mul_overflow(h.frameBytes, static_cast<long long>(h.nz), &dataBytes))
        return -1;
    return static_cast<long long>(kHeaderBytes) + h.extendedBytes + dataBytes;
}

void readMrcHeader(Tarvex& record)
{
    RecordWriter out(record);
    UniqueFd fd(openFile(out.filename()));
    Header h;
    readHeaderInto(fd.get(), out, h);
}

void readMrc(Tarvex& record)
{
    RecordWriter out(record);
    UniqueFd fd(openFile(out.filename()));
    Header h;
    const long long dataOffset = readHeaderInto(fd.get(), out, h);
    out.checkFrameSize();
    uint32_t* cells = out.allocatePixels();
    readSamples(fd.get(), dataOffset + h.frameBytes * out.frameIndex(), static_cast<size_t>(h.nx) * h.ny,
                h.mode->type, h.bigEndian, cells, "MRC", out.filename());
}

}  // namespace QX
