// EDF files: blocks of a text header in braces ("Key = value ;" lines, padded
// to a multiple of 512 bytes) each followed by its binary frame. Several
// blocks make a series. Every block's header is read to count the frames and
// to check that each frame lies within the file; only the asked block's
// frame is read.
#include "edf.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FileIO.h"
#include "RawWords.h"
#include "RecordWriter.h"
#include "Tarvex.h"
#include "WholeCounts.h"

namespace QX {

namespace {

// Headers written by the laboratories hold a few kilobytes; an unclosed
// brace is not searched for further than this.
const size_t kMaxHeaderBytes = size_t(1) << 20;

// hc in keV Angstrom, for a wavelength given as a photon energy.
const double kKevAngstrom = 12.398419843320026;

using Keys = std::map<std::string, std::string>;

// Returns text[begin, end) without its leading and trailing whitespace; a range of blanks gives an
// empty string.
std::string trimmed(const std::string& text, size_t begin, size_t end)
{
    while (begin < end && isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// The "Key = value ;" lines of a header; other lines are passed over.
Keys parseKeys(const std::string& header)
{
    Keys keys;
    size_t start = 0;
    // Each pass takes one line, from start to its newline or the header's end, and keeps a key
    // only when an '=' and a later ';' both lie on that line.
    while (start < header.size()) {
        size_t end = header.find('\n', start);
        if (end == std::string::npos)
            end = header.size();
        // The first '=' after start may be on a later line, hence the eq < end test. rfind takes
        // the line's last ';', so a value may hold semicolons: "Title = a;b ;" gives Title and
        // "a;b". A repeated key keeps its first value, and an empty key is dropped.
        const size_t eq = header.find('=', start);
        const size_t semicolon = header.rfind(';', end);
        if (eq < end && semicolon != std::string::npos && semicolon > eq && semicolon >= start) {
            std::string key = trimmed(header, start, eq);
            if (!key.empty() && keys.find(key) == keys.end())
                keys[key] = trimmed(header, eq + 1, semicolon);
        }
        start = end + 1;
    }
    return keys;
}

// The value of a key as written, else of one that differs only in case.
const std::string* lookUp(const Keys& keys, const char* key)
{
    // An exact match wins; otherwise the first case-insensitive match in the map's byte order, so
    // of "dim_1" and "DIM_1" the upper-case key is taken.
    auto it = keys.find(key);
    if (it != keys.end())
        return &it->second;
    for (const auto& entry : keys)
        if (strcasecmp(entry.first.c_str(), key) == 0)
            return &entry.second;
    return nullptr;
}

// Only the exact spelling is looked up, unlike wholeNumber. strtod reads the leading number and
// ignores what follows ("0.1 mm" gives 0.1); no digits, inf or nan return false with value
// untouched.
bool number(const Keys& keys, const char* key, double& value)
{
    auto it = keys.find(key);
    if (it == keys.end())
        return false;
    const char* text = it->second.c_str();
    char* end = nullptr;
    const double v = strtod(text, &end);
    if (end == text || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

// Case-insensitive lookup, base 10, trailing text ignored ("2048 pixels" gives 2048, "1.5" gives
// 1); no digits or a value beyond long long (ERANGE) return false with value untouched.
bool wholeNumber(const Keys& keys, const char* key, long long& value)
{
    const std::string* text = lookUp(keys, key);
    if (!text)
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(text->c_str(), &end, 10);
    if (end == text->c_str() || errno != 0)
        return false;
    value = v;
    return true;
}

// How the stored elements become cells.
enum class Element { U8, S8, U16, S16, U32, S32, F32, F64 };

size_t bytesOf(Element e)
{
    switch (e) {
    case Element::U8:
    case Element::S8: return 1;
    case Element::U16:
    case Element::S16: return 2;
    case Element::U32:
    case Element::S32:
    case Element::F32: return 4;
    case Element::F64: return 8;
    }
    return 1;
}

const struct {
    const char* name;
    Element element;
} kDataTypes[] = {
    {"UnsignedByte", Element::U8},          {"UnsignedChar", Element::U8},
    {"SignedByte", Element::S8},            {"SignedChar", Element::S8},
    {"UnsignedShort", Element::U16},        {"UnsignedShortInteger", Element::U16},
    {"SignedShort", Element::S16},          {"SignedShortInteger", Element::S16},
    {"UnsignedInteger", Element::U32},      {"UnsignedLong", Element::U32},
    {"UnsignedLongInteger", Element::U32},  {"SignedInteger", Element::S32},
    {"SignedLong", Element::S32},           {"SignedLongInteger", Element::S32},
    {"FloatValue", Element::F32},           {"Float", Element::F32},
    {"FloatIEEE32", Element::F32},          {"DoubleValue", Element::F64},
    {"Double", Element::F64},               {"DoubleIEEE64", Element::F64},
};

// The layout of one block, from its keys.
struct Layout {
    int width = 0;
    int height = 0;
    Element element = Element::U16;
    bool bigEndian = false;
    long long dataBytes = 0;  // Size or EDF_BinarySize, else the frame's bytes
};

// One block of the file: where its frame starts and its layout.
struct Block {
    long long dataStart = 0;
    Layout layout;
};

class EdfFile {
public:
    // The size is taken once at open, and every bound check in walk, layoutOf and readHeader
    // compares against it. A failed open or fstat throws.
    EdfFile(const std::string& name) : name_(name), fd_(open(name.c_str(), O_RDONLY | O_CLOEXEC))
    {
        struct stat st;
        if (!fd_.valid() || fstat(fd_.get(), &st) != 0)
            throw TarvexException("error opening EDF file: " + name);
        size_ = st.st_size;
    }

    // Being noreturn lets readHeader end on a call to fail with no return statement.
    [[noreturn]] void fail(const std::string& why) const
    {
        throw TarvexException("error reading EDF file: " + name_ + " (" + why + ")");
    }

    int fd() const { return fd_.get(); }

    // Walks every block; keeps the keys of block `wanted`. Returns the number
    // of blocks.
    int walk(int wanted, Keys& wantedKeys, Block& wantedBlock)
    {
        long long at = 0;
        int count = 0;
        // Each pass reads one header and steps past its frame. The walk always advances: a header
        // spans at least its two braces, EDF_HeaderSize only moves the data start later, and
        // dataBytes is never negative.
        while (at < size_) {
            std::string header;
            long long dataStart = 0;
            // No '{' at the first block is an error; at a later one it ends the series. An
            // unclosed '{' throws from readHeader instead.
            if (!readHeader(at, header, dataStart)) {
                if (count == 0)
                    fail("no header block");
                break;  // bytes after the last block are not a block
            }
            const Keys keys = parseKeys(header);
            long long headerSize = 0;
            // A positive EDF_HeaderSize sets where the frame starts, skipping header padding. It
            // may not end before the closing line or past the file: for a block at 0 whose closing
            // line ends at 1000, 1024 is accepted and 900 fails.
            if (wholeNumber(keys, "EDF_HeaderSize", headerSize) && headerSize > 0) {
                if (headerSize < dataStart - at || headerSize > size_ - at)
                    fail("EDF_HeaderSize " + std::to_string(headerSize) + " does not fit its block");
                dataStart = at + headerSize;
            }
            const Layout layout = layoutOf(keys, count);
            // layoutOf checked dataBytes against the whole file; here it must fit after this
            // frame's start.
            if (layout.dataBytes > size_ - dataStart)
                fail("data block " + std::to_string(count) + " cut short");
            // A wanted index outside 0..count-1 never matches, leaving wantedKeys and wantedBlock
            // as given; read's range check after the walk catches that.
            if (count == wanted) {
                wantedKeys = keys;
                wantedBlock.dataStart = dataStart;
                wantedBlock.layout = layout;
            }
            // Checked before the increment so count cannot overflow.
            if (count == INT_MAX)
                fail("too many blocks");
            ++count;
            // A Size larger than the frame also skips the extra bytes before the next block.
            at = dataStart + layout.dataBytes;
        }
        return count;
    }

    Layout layoutOf(const Keys& keys, int block) const
    {
        const std::string where = "block " + std::to_string(block) + ": ";
        Layout layout;
        long long width = 0, height = 1, depth = 1;
        if (!wholeNumber(keys, "Dim_1", width))
            fail(where + "no Dim_1");
        wholeNumber(keys, "Dim_2", height);
        wholeNumber(keys, "Dim_3", depth);
        // Both dimensions at most INT_MAX keep width * height within long long for the 2^40 test.
        // Dim_2 and Dim_3 default to 1.
        if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX)
            throw TarvexException("bad size");
        // Far beyond any detector (the record refuses such frames the same
        // way), and it keeps the byte counts below from overflowing.
        if (width * height > (1LL << 40))
            throw TarvexException("error allocating image");
        if (depth != 1)
            fail(where + "Dim_3 " + std::to_string(depth) + ": only 2-dimensional frames are read");
        layout.width = static_cast<int>(width);
        layout.height = static_cast<int>(height);

        const std::string* type = lookUp(keys, "DataType");
        if (!type)
            fail(where + "no DataType");
        bool known = false;
        for (const auto& t : kDataTypes)
            if (strcasecmp(type->c_str(), t.name) == 0) {
                layout.element = t.element;
                known = true;
            }
        if (!known)
            fail(where + "DataType " + *type + " is not read");

        // No ByteOrder means little-endian; a value other than the two names fails.
        const std::string* order = lookUp(keys, "ByteOrder");
        if (order && strcasecmp(order->c_str(), "HighByteFirst") == 0)
            layout.bigEndian = true;
        else if (order && strcasecmp(order->c_str(), "LowByteFirst") != 0)
            fail(where + "ByteOrder " + *order + " is not read");

        // Both spellings of the compression key are checked, and either naming anything but None
        // or NoCompression refuses the block.
        for (const char* key : {"EDF_CompressionType", "Compression"}) {
            const std::string* compression = lookUp(keys, key);
            if (compression && strcasecmp(compression->c_str(), "None") != 0 &&
                strcasecmp(compression->c_str(), "NoCompression") != 0)
                fail(where + "compressed frames (" + *compression + ") are not read");
        }

        // Example: 2048 x 2048 UnsignedShort gives 8388608 bytes. EDF_BinarySize is preferred to
        // Size. A smaller stated count fails, a larger one is kept, and a negative or absent one
        // falls back to the frame's bytes.
        const long long frameBytes = width * height * static_cast<long long>(bytesOf(layout.element));
        long long stated = -1;
        if (!wholeNumber(keys, "EDF_BinarySize", stated))
            wholeNumber(keys, "Size", stated);
        if (stated >= 0 && stated < frameBytes)
            fail(where + "Size " + std::to_string(stated) + " smaller than its " + std::to_string(width) + " x " +
                 std::to_string(height) + " frame");
        layout.dataBytes = stated >= 0 ? stated : frameBytes;
        if (layout.dataBytes > size_)
            fail("data block " + std::to_string(block) + " cut short");
        return layout;
    }

private:
    // The header block starting at offset at: its text between the braces
    // and where the bytes after its closing line start. False when no block
    // starts there.
    bool readHeader(long long at, std::string& header, long long& dataStart) const
    {
        // Only a '{' exactly at offset at starts a block; leading whitespace does not.
        char first = 0;
        if (preadFully(fd_.get(), &first, 1, at) != 1 || first != '{')
            return false;
        // The search is bounded by the rest of the file and by kMaxHeaderBytes. text grows by
        // 4096-byte reads, and only each new read's bytes are searched, since earlier ones held no
        // brace.
        const size_t limit = static_cast<size_t>(std::min<long long>(size_ - at, kMaxHeaderBytes));
        std::string text;
        size_t searched = 0;
        while (text.size() < limit) {
            const size_t chunk = std::min<size_t>(4096, limit - text.size());
            const size_t before = text.size();
            text.resize(before + chunk);
            // The limit never passes the size found at open, so a short read fails.
            if (preadFully(fd_.get(), &text[before], chunk, at + static_cast<long long>(before)) != chunk)
                fail("header block unreadable");
            const size_t close = text.find('}', searched);
            if (close != std::string::npos) {
                // The header excludes both braces; "{}" gives no keys, and layoutOf then fails on
                // the missing Dim_1.
                header = text.substr(1, close - 1);
                size_t after = close + 1;
                // The closing line's end: "\n" or "\r\n".
                if (after < text.size() && text[after] == '\r')
                    ++after;
                if (after < text.size() && text[after] == '\n')
                    ++after;
                dataStart = at + static_cast<long long>(after);
                return true;
            }
            searched = text.size();
        }
        // Reached when no '}' appears within the limit.
        fail("header block not closed");
    }

    std::string name_;
    UniqueFd fd_;
    long long size_ = 0;
};

// Copies optional values onto the record; an absent or unparsable value calls no setter.
// Alternative keys are tried in order, the first usable one wins, and only exact spellings count.
void setHeaderValues(const Keys& keys, RecordWriter& out)
{
    double v;
    for (const char* key : {"count_time", "acq_expo_time", "ExposureTime"})
        if (number(keys, key, v)) {
            out.setExposureTime(static_cast<float>(v));
            break;
        }
    for (const char* key : {"date", "time", "Date"}) {
        auto it = keys.find(key);
        if (it != keys.end()) {
            out.setDate(it->second);
            break;
        }
    }
    double pixelX = 0, pixelY = 0;
    // Pixel sizes come as pairs: pixel_size_x/y in mm, else PSize_1/2 in metres (7.5e-05 becomes
    // 0.075 mm). The else branch resets both because a half-matched pair may already have written
    // pixelX.
    if (number(keys, "pixel_size_x", pixelX) && number(keys, "pixel_size_y", pixelY)) {
        // mm as written
    } else if (number(keys, "PSize_1", pixelX) && number(keys, "PSize_2", pixelY)) {
        pixelX *= 1000;  // m -> mm
        pixelY *= 1000;
    } else {
        pixelX = pixelY = 0;
    }
    if (pixelX != 0 || pixelY != 0)
        out.setPixelSize(static_cast<float>(pixelX), static_cast<float>(pixelY));
    if (number(keys, "d_sample_det", v))
        out.setDistance(static_cast<float>(v));
    else if (number(keys, "SampleDistance", v))
        out.setDistance(static_cast<float>(v * 1000));  // m -> mm
    // A half pair of pixel_zero keys falls through to Center_1/2, which must then both parse. With
    // no pixel size known the centre is set to 0, 0.
    double beamX, beamY;
    // In pixels: the record keeps mm.
    if ((number(keys, "pixel_zero_x", beamX) && number(keys, "pixel_zero_y", beamY)) ||
        (number(keys, "Center_1", beamX) && number(keys, "Center_2", beamY)))
        out.setBeamCentre(static_cast<float>(beamX * pixelX), static_cast<float>(beamY * pixelY));
    // WaveLength is in metres; failing that, a positive energy in keV gives hc/E, so 12.4 keV
    // becomes about 0.99987 Angstrom.
    if (number(keys, "WaveLength", v))
        out.setWavelength(static_cast<float>(v * 1e10));  // m -> Angstrom
    else if (number(keys, "energy", v) && v > 0)
        out.setWavelength(static_cast<float>(kKevAngstrom / v));
}

// Reads the frame's count elements into the cells: 32-bit elements land in
// place, narrower ones are read into the top of the cells and widened
// forwards (cell i never overwrites an element not yet widened), doubles go
// through a buffer of their own.
void readFrame(EdfFile& file, const Block& block, const Layout& layout, uint32_t* cells, const std::string& name)
{
    const size_t count = static_cast<size_t>(layout.width) * static_cast<size_t>(layout.height);
    const bool swap = layout.bigEndian != (machineBigEndian() != 0);
    const size_t elementBytes = bytesOf(layout.element);
    const std::string cut = "error reading EDF file: " + name + " (data block cut short)";
    if (layout.element == Element::U16) {
        if (!widenFileWords(file.fd(), block.dataStart, count, swap, cells))
            throw TarvexException(cut);
        return;
    }
    if (layout.element == Element::F64) {
        // Eight-byte elements do not fit 4-byte cells, so they get their own buffer; allocation
        // failure raises the image allocation message.
        std::vector<unsigned char> doubles;
        try {
            doubles.resize(count * 8);
        } catch (const std::bad_alloc&) {
            throw TarvexException("error allocating image");
        }
        if (preadFully(file.fd(), doubles.data(), doubles.size(), block.dataStart) != doubles.size())
            throw TarvexException(cut);
        // A double that is not a whole count raises TarvexRefusal rather than being rounded.
        if (!wholeCountsToCells(doubles.data(), count, FloatKind::Float64, layout.bigEndian, cells))
            throw TarvexRefusal(notWholeCountsMessage(FloatKind::Float64, name));
        return;
    }
    // Narrow elements go into the last elementBytes * count bytes of the cells. With U8 and 4
    // cells they take bytes 12..15; cell i writes bytes 4i..4i+3 only after element i is read,
    // ending before element i+1. For 4-byte elements stored is cells itself.
    unsigned char* stored = reinterpret_cast<unsigned char*>(cells) + (4 - elementBytes) * count;
    if (preadFully(file.fd(), stored, elementBytes * count, block.dataStart) != elementBytes * count)
        throw TarvexException(cut);
    switch (layout.element) {
    case Element::U8:
        for (size_t i = 0; i < count; ++i)
            cells[i] = stored[i];
        break;
    case Element::S8:
        for (size_t i = 0; i < count; ++i)
            cells[i] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(stored[i])));
        break;
    case Element::S16:
        for (size_t i = 0; i < count; ++i) {
            uint16_t w;
            memcpy(&w, stored + 2 * i, 2);
            cells[i] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(swap ? swap16(w) : w)));
        }
        break;
    // 32-bit elements already sit in their cells; only the byte order may change, and signed ones
    // keep their two's-complement bits.
    case Element::U32:
    case Element::S32:
        if (swap)
            for (size_t i = 0; i < count; ++i)
                cells[i] = swap32(cells[i]);
        break;
    case Element::F32:
        if (!wholeCountsToCells(stored, count, FloatKind::Float32, layout.bigEndian, cells))
            throw TarvexRefusal(notWholeCountsMessage(FloatKind::Float32, name));
        break;
    case Element::U16:
    case Element::F64:
        break;
    }
}

// The frame count is set before requireFrameInRange so that check sees it. The keys and block from
// walk are used only after it passes.
void read(Tarvex& record, bool withPixels)
{
    RecordWriter out(record);
    const std::string name = out.filename();
    EdfFile file(name);
    Keys keys;
    Block block;
    out.setFrameCount(file.walk(out.frameIndex(), keys, block));
    out.requireFrameInRange();
    const Layout& layout = block.layout;
    out.setFormat("EDF");
    out.setBigEndian(layout.bigEndian);
    out.setSize(layout.width, layout.height);
    out.checkFrameSize();
    setHeaderValues(keys, out);
    // allocatePixels supplies the cell array readFrame fills.
    if (withPixels)
        readFrame(file, block, layout, out.allocatePixels(), name);
}

}  // namespace

// Parses the probe's bytes up to the first '}', or all of them when the brace lies beyond the
// probe. At least two of the eight keys, spelled exactly, must appear, so a head holding Dim_1 and
// DataType lines passes.
bool identifyEdf(const Probe& probe)
{
    if (!probe.startsWith("{"))
        return false;
    const std::string head(probe.bytes.begin(), probe.bytes.end());
    const size_t close = head.find('}');
    const Keys keys = parseKeys(head.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    int found = 0;
    for (const char* key : {"HeaderID", "EDF_DataBlockID", "EDF_BinarySize", "EDF_HeaderSize", "DataType", "Dim_1",
                            "Dim_2", "ByteOrder"})
        if (keys.count(key))
            ++found;
    return found >= 2;
}

// Header only: the whole walk and every layout check still run, but no pixels are read.
void readEdfHeader(Tarvex& record) { read(record, false); }

void readEdf(Tarvex& record) { read(record, true); }

}  // namespace QX
