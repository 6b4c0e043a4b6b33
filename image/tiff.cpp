// TIFF frames (Pilatus detectors, plain 8/16/32-bit grey TIFFs, multi-page
// files as a series) through Debian's libtiff, which is opened on the first
// TIFF read so that the command does not load it for other formats. The file
// is opened without memory-mapping: a file cut while it is read then gives a
// read error instead of a bus error.
#include "tiff.h"

#include <tiffio.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PilatusHeader.h"
#include "RecordWriter.h"
#include "SharedLibrary.h"
#include "Tarvex.h"
#include "WholeCounts.h"

namespace QX {

namespace {

#define QX_TIFF_FUNCTIONS(X)                                                                                 \
    X(TIFFOpenOptionsAlloc)                                                                                  \
    X(TIFFOpenOptionsFree)                                                                                   \
    X(TIFFOpenOptionsSetMaxSingleMemAlloc)                                                                   \
    X(TIFFOpenOptionsSetErrorHandlerExtR)                                                                    \
    X(TIFFOpenOptionsSetWarningHandlerExtR)                                                                  \
    X(TIFFOpenExt)                                                                                           \
    X(TIFFClose)                                                                                             \
    X(TIFFGetField)                                                                                          \
    X(TIFFGetFieldDefaulted)                                                                                 \
    X(TIFFNumberOfDirectories)                                                                               \
    X(TIFFSetDirectory)                                                                                      \
    X(TIFFIsTiled)                                                                                           \
    X(TIFFIsBigEndian)                                                                                       \
    X(TIFFNumberOfStrips)                                                                                    \
    X(TIFFNumberOfTiles)                                                                                     \
    X(TIFFComputeTile)                                                                                       \
    X(TIFFReadEncodedStrip)                                                                                  \
    X(TIFFReadEncodedTile)

QX_BIND_SHARED_FUNCTIONS(Api, api, QX_TIFF_FUNCTIONS, "libtiff.so.6", "libtiff.so.5", "libtiff.so")

// No single buffer libtiff allocates for a detector frame comes near this; a
// header asking for more is corrupt.
const tmsize_t kMaxLibraryAllocation = tmsize_t(1) << 30;

// The most cells a frame may have per byte of its compressed strips or tiles.
const unsigned long long kMaxCellsPerCompressedByte = 256;

// libtiff's first error for the file, kept for the message; its warnings
// (private tags of other sizes than announced, for one) do not concern a
// reader of the frame.
int keepFirstError(TIFF*, void* userData, const char*, const char* format, va_list args)
{
    std::string& error = *static_cast<std::string*>(userData);
    if (error.empty()) {
        char text[512];
        vsnprintf(text, sizeof(text), format, args);
        error = text;
    }
    return 1;  // handled: libtiff prints nothing
}

int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// How the samples of a page become cells.
enum class SampleKind { U8, S8, U16, S16, U32, S32, F16, F32, F64 };

size_t bytesOf(SampleKind kind)
{
    switch (kind) {
    case SampleKind::U8:
    case SampleKind::S8: return 1;
    case SampleKind::U16:
    case SampleKind::S16:
    case SampleKind::F16: return 2;
    case SampleKind::U32:
    case SampleKind::S32:
    case SampleKind::F32: return 4;
    case SampleKind::F64: return 8;
    }
    return 1;
}

bool isFloat(SampleKind kind) { return kind == SampleKind::F16 || kind == SampleKind::F32 || kind == SampleKind::F64; }

FloatKind floatKindOf(SampleKind kind)
{
    return kind == SampleKind::F16 ? FloatKind::Float16 : kind == SampleKind::F32 ? FloatKind::Float32
                                                                                   : FloatKind::Float64;
}

// count samples (in the machine's byte order, as libtiff hands them over)
// into cells; signed values keep their two's complement bits, so -1 and -2
// stay the record's no-data cells. False when a float sample is not a whole
// count.
bool toCells(const unsigned char* samples, size_t count, SampleKind kind, uint32_t* cells)
{
    switch (kind) {
    case SampleKind::U8:
        for (size_t i = 0; i < count; ++i)
            cells[i] = samples[i];
        return true;
    case SampleKind::S8:
        for (size_t i = 0; i < count; ++i)
            cells[i] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(samples[i])));
        return true;
    case SampleKind::U16:
        for (size_t i = 0; i < count; ++i) {
            uint16_t v;
            memcpy(&v, samples + 2 * i, 2);
            cells[i] = v;
        }
        return true;
    case SampleKind::S16:
        for (size_t i = 0; i < count; ++i) {
            int16_t v;
            memcpy(&v, samples + 2 * i, 2);
            cells[i] = static_cast<uint32_t>(static_cast<int32_t>(v));
        }
        return true;
    case SampleKind::U32:
    case SampleKind::S32:
        memmove(cells, samples, 4 * count);
        return true;
    case SampleKind::F16:
    case SampleKind::F32:
    case SampleKind::F64:
        return wholeCountsToCells(samples, count, floatKindOf(kind), machineBigEndian() != 0, cells);
    }
    return false;
}

// One open TIFF file, positioned on the page a load asked for.
class TiffFile {
public:
    explicit TiffFile(const std::string& name) : name_(name)
    {
        const Api& a = api();
        if (!a.error.empty())
            throw TarvexException("cannot read TIFF file " + name + " without libtiff (" + a.error + ")");
        TIFFOpenOptions* options = a.TIFFOpenOptionsAlloc();
        if (!options)
            throw TarvexException("error allocating image");
        a.TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxLibraryAllocation);
        a.TIFFOpenOptionsSetErrorHandlerExtR(options, keepFirstError, &error_);
        a.TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
        // "m": never mapped, so a file that shrinks underneath cannot raise
        // a signal.
        tif_ = a.TIFFOpenExt(name.c_str(), "rm", options);
        a.TIFFOpenOptionsFree(options);
        if (!tif_)
            fail("error reading TIFF file: ");
        struct stat st;
        fileSize_ = stat(name.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
    }
    ~TiffFile()
    {
        if (tif_)
            api().TIFFClose(tif_);
    }
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;

    TIFF* get() const { return tif_; }
    const std::string& name() const { return name_; }
    unsigned long long fileSize() const { return fileSize_; }

    [[noreturn]] void fail(const std::string& what) const
    {
        throw TarvexException(what + name_ + (error_.empty() ? "" : " (" + error_ + ")"));
    }

    template <typename T>
    T field(uint32_t tag, T fallback) const
    {
        T value = fallback;
        if (api().TIFFGetFieldDefaulted(tif_, tag, &value) != 1)
            return fallback;
        return value;
    }

    std::string text(uint32_t tag) const
    {
        char* value = nullptr;
        if (api().TIFFGetField(tif_, tag, &value) != 1 || !value)
            return "";
        return value;
    }

private:
    std::string name_;
    std::string error_;
    TIFF* tif_ = nullptr;
    unsigned long long fileSize_ = 0;
};

// What a page holds, checked before anything is allocated.
struct Page {
    uint32_t width = 0;
    uint32_t height = 0;
    SampleKind kind = SampleKind::U16;
    bool tiled = false;
};

// The serial number a model string carries ("PILATUS 100K-S, S/N 1-0299, ");
// empty when it has none.
std::string serialFromModel(const std::string& model)
{
    size_t at = model.find("S/N");
    if (at == std::string::npos)
        return "";
    at += 3;
    while (at < model.size() && (model[at] == ' ' || model[at] == ':'))
        ++at;
    size_t end = at;
    while (end < model.size() && model[end] != ',' && model[end] != ' ')
        ++end;
    return model.substr(at, end - at);
}

Page describePage(const TiffFile& file)
{
    const std::string& name = file.name();
    Page page;
    page.width = file.field<uint32_t>(TIFFTAG_IMAGEWIDTH, 0);
    page.height = file.field<uint32_t>(TIFFTAG_IMAGELENGTH, 0);
    const uint16_t samples = file.field<uint16_t>(TIFFTAG_SAMPLESPERPIXEL, 1);
    const uint16_t bits = file.field<uint16_t>(TIFFTAG_BITSPERSAMPLE, 1);
    const uint16_t format = file.field<uint16_t>(TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    const uint16_t photometric = file.field<uint16_t>(TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    if (samples != 1)
        throw TarvexRefusal("TIFF colour image (" + std::to_string(samples) +
                            " samples per pixel) is not a detector frame: " + name);
    if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE)
        throw TarvexRefusal("TIFF colour image (photometric interpretation " + std::to_string(photometric) +
                            ") is not a detector frame: " + name);
    struct Kind {
        uint16_t format;
        uint16_t bits;
        SampleKind kind;
    };
    static const Kind kKinds[] = {
        {SAMPLEFORMAT_UINT, 8, SampleKind::U8},    {SAMPLEFORMAT_INT, 8, SampleKind::S8},
        {SAMPLEFORMAT_UINT, 16, SampleKind::U16},  {SAMPLEFORMAT_INT, 16, SampleKind::S16},
        {SAMPLEFORMAT_UINT, 32, SampleKind::U32},  {SAMPLEFORMAT_INT, 32, SampleKind::S32},
        {SAMPLEFORMAT_IEEEFP, 16, SampleKind::F16}, {SAMPLEFORMAT_IEEEFP, 32, SampleKind::F32},
        {SAMPLEFORMAT_IEEEFP, 64, SampleKind::F64},
    };
    const Kind* found = nullptr;
    for (const Kind& k : kKinds)
        if (k.format == format && k.bits == bits)
            found = &k;
    if (!found)
        throw TarvexRefusal("TIFF image of " + std::to_string(bits) + "-bit " +
                            (format == SAMPLEFORMAT_IEEEFP ? "float" : format == SAMPLEFORMAT_INT ? "signed" : "unsigned") +
                            " samples is not read: " + name);
    page.kind = found->kind;
    page.tiled = api().TIFFIsTiled(file.get()) != 0;
    return page;
}

// Every strip or tile of the page lies within the file: a cut file fails
// here, in the header-only summary too, not halfway through the pixels.
void requireDataInFile(const TiffFile& file, const Page& page)
{
    const Api& a = api();
    const uint32_t pieces = page.tiled ? a.TIFFNumberOfTiles(file.get()) : a.TIFFNumberOfStrips(file.get());
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    const uint32_t offsetTag = page.tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
    const uint32_t countTag = page.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
    if (pieces == 0 || a.TIFFGetField(file.get(), offsetTag, &offsets) != 1 ||
        a.TIFFGetField(file.get(), countTag, &counts) != 1 || !offsets || !counts)
        file.fail("error reading TIFF file: ");
    unsigned long long stored = 0;
    for (uint32_t i = 0; i < pieces; ++i) {
        if (offsets[i] > file.fileSize() || counts[i] > file.fileSize() - offsets[i])
            throw TarvexException("TIFF file cut short: " + file.name());
        stored += counts[i];
    }
    // The frame must be backed by the stored data before it is allocated:
    // byte for byte without compression; with it, at least one stored byte
    // per kMaxCellsPerCompressedByte cells (real frames, noise included,
    // compress far less; a tiny file claiming a huge frame is damaged).
    const unsigned long long cells = static_cast<unsigned long long>(page.width) * page.height;
    const uint16_t compression = file.field<uint16_t>(TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    const bool backed = compression == COMPRESSION_NONE ? stored >= cells * bytesOf(page.kind)
                                                        : stored * kMaxCellsPerCompressedByte >= cells;
    if (!backed)
        throw TarvexException("TIFF data too small for its " + std::to_string(page.width) + " x " +
                              std::to_string(page.height) + " frame: " + file.name());
}

void readHeaderOf(TiffFile& file, RecordWriter& out, Page& page)
{
    const Api& a = api();
    const int pages = a.TIFFNumberOfDirectories(file.get());
    out.setFrameCount(std::max(pages, 1));
    out.requireFrameInRange();
    if (out.frameIndex() != 0 && a.TIFFSetDirectory(file.get(), static_cast<tdir_t>(out.frameIndex())) != 1)
        file.fail("error reading TIFF file: ");

    out.setFormat("TIFF");
    out.setBigEndian(a.TIFFIsBigEndian(file.get()) != 0);
    page = describePage(file);
    if (page.width == 0 || page.height == 0 || page.width > INT_MAX || page.height > INT_MAX)
        throw TarvexException("bad size");
    out.setSize(static_cast<int>(page.width), static_cast<int>(page.height));
    out.checkFrameSize();
    requireDataInFile(file, page);

    out.setDate(file.text(TIFFTAG_DATETIME));
    const std::string serial = serialFromModel(file.text(TIFFTAG_MODEL));
    if (!serial.empty())
        out.setSerialNo(serial);

    const std::string description = file.text(TIFFTAG_IMAGEDESCRIPTION);
    if (isPilatusHeaderText(description)) {
        PilatusHeader h;
        readPilatusHeaderText(description, h);
        out.setPixelSize(h.pixelX, h.pixelY);
        out.setExposureTime(h.exposureTime);
        out.setWavelength(h.wavelength);
        out.setDistance(h.distance);
        out.setBeamCentre(h.beamX, h.beamY);
        out.setTwoTheta(h.twoTheta);
        out.setOscillation(h.oscStart, h.oscEnd, h.oscAxis);
        if (!h.date.empty())
            out.setDate(h.date);
    }
}

void refuseFractions(const Page& page, const std::string& name)
{
    throw TarvexRefusal(notWholeCountsMessage(floatKindOf(page.kind), name));
}

void readStrips(TiffFile& file, const Page& page, uint32_t* cells)
{
    const Api& a = api();
    const size_t width = page.width;
    const size_t sampleBytes = bytesOf(page.kind);
    const size_t rowBytes = width * sampleBytes;
    uint32_t rowsPerStrip = file.field<uint32_t>(TIFFTAG_ROWSPERSTRIP, page.height);
    rowsPerStrip = std::max<uint32_t>(1, std::min(rowsPerStrip, page.height));
    const uint32_t strips = (page.height + rowsPerStrip - 1) / rowsPerStrip;
    if (strips > a.TIFFNumberOfStrips(file.get()))
        file.fail("error reading TIFF image: ");
    // 32-bit integers are decoded straight into the frame; other samples go
    // through one strip's worth of scratch.
    const bool direct = sampleBytes == 4 && !isFloat(page.kind);
    std::vector<unsigned char> scratch(direct ? 0 : rowsPerStrip * rowBytes);
    for (uint32_t s = 0; s < strips; ++s) {
        const size_t firstRow = static_cast<size_t>(s) * rowsPerStrip;
        const size_t rows = std::min<size_t>(rowsPerStrip, page.height - firstRow);
        const tmsize_t bytes = static_cast<tmsize_t>(rows * rowBytes);
        uint32_t* target = cells + firstRow * width;
        void* buffer = direct ? static_cast<void*>(target) : scratch.data();
        if (a.TIFFReadEncodedStrip(file.get(), s, buffer, bytes) != bytes)
            file.fail("error reading TIFF image: ");
        if (!direct && !toCells(scratch.data(), rows * width, page.kind, target))
            refuseFractions(page, file.name());
    }
}

void readTiles(TiffFile& file, const Page& page, uint32_t* cells)
{
    const Api& a = api();
    const uint32_t tileWidth = file.field<uint32_t>(TIFFTAG_TILEWIDTH, 0);
    const uint32_t tileHeight = file.field<uint32_t>(TIFFTAG_TILELENGTH, 0);
    const size_t sampleBytes = bytesOf(page.kind);
    // libtiff limits a tile to its largest allocation; the check keeps the
    // product below from overflowing.
    if (tileWidth == 0 || tileHeight == 0 ||
        static_cast<unsigned long long>(tileWidth) * tileHeight * sampleBytes > static_cast<unsigned long long>(kMaxLibraryAllocation))
        file.fail("error reading TIFF image: ");
    const tmsize_t tileBytes = static_cast<tmsize_t>(tileWidth) * tileHeight * sampleBytes;
    std::vector<unsigned char> tile(static_cast<size_t>(tileBytes));
    for (uint32_t y = 0; y < page.height; y += tileHeight) {
        for (uint32_t x = 0; x < page.width; x += tileWidth) {
            const uint32_t index = a.TIFFComputeTile(file.get(), x, y, 0, 0);
            if (a.TIFFReadEncodedTile(file.get(), index, tile.data(), tileBytes) != tileBytes)
                file.fail("error reading TIFF image: ");
            const size_t rows = std::min<size_t>(tileHeight, page.height - y);
            const size_t columns = std::min<size_t>(tileWidth, page.width - x);
            for (size_t r = 0; r < rows; ++r)
                if (!toCells(tile.data() + r * tileWidth * sampleBytes, columns, page.kind,
                             cells + (y + r) * static_cast<size_t>(page.width) + x))
                    refuseFractions(page, file.name());
        }
    }
}

}  // namespace

bool identifyTiff(const Probe& probe)
{
    // Classic TIFF and BigTIFF, in both byte orders.
    return probe.has(0, "II*\0", 4) || probe.has(0, "II+\0", 4) || probe.has(0, "MM\0*", 4) ||
           probe.has(0, "MM\0+", 4);
}

void readTiffHeader(Tarvex& record)
{
    RecordWriter out(record);
    TiffFile file(out.filename());
    Page page;
    readHeaderOf(file, out, page);
}

void readTiff(Tarvex& record)
{
    RecordWriter out(record);
    TiffFile file(out.filename());
    Page page;
    readHeaderOf(file, out, page);
    uint32_t* cells = out.allocatePixels();
    if (page.tiled)
        readTiles(file, page, cells);
    else
        readStrips(file, page, cells);
}

}  // namespace QX
