// Bruker frame module: reading a whole frame of format 86 or 100 into one
// array of 32-bit pixels, with the overflow and underflow tables, the
// baseline and the linear scaling already applied.
#include "FRM_LIB.h"
#include "Console.h"
#include "FileStamp.h"
#include "frm_lines.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using frm_lines::lineValue;
using frm_lines::setLine;

long long roundUp16(long long bytes)
{
    return frm_lines::roundUp(bytes, 16);
}

// One binary table of format 100, or the text table of format 86.
struct Table {
    long long count = 0;     // entries announced
    long long present = 0;   // entries the file holds, at most count
    int entryBytes = 0;
    std::vector<unsigned char> bytes;

    uint32_t entry(long long i) const
    {
        const unsigned char* p = bytes.data() + i * entryBytes;
        if (entryBytes == 1)
            return p[0];
        if (entryBytes == 2) {
            uint16_t v;
            memcpy(&v, p, 2);
            return v;
        }
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
};

struct TableMessages {
    const char* outOfMemory;
    const char* readError;
    const char* debug;
};

// Reads a table stored in storedBytes (format-100 tables are padded to 16
// bytes). A file that ends early is not an error: the table then holds the
// whole entries that were read, and *remaining (the bytes left in the file)
// bounds the buffer, so an announced count never drives the allocation.
bool readTable(int fd, Table& table, long long storedBytes, long long* remaining, const TableMessages& messages)
{
    long long bytes = storedBytes < *remaining ? storedBytes : *remaining;
    if (bytes > INT_MAX)
        bytes = INT_MAX;
    if (bytes < 0)
        bytes = 0;
    try {
        table.bytes.assign(static_cast<size_t>(bytes), 0);
    } catch (std::bad_alloc&) {
        QX::consolePrintf("%s", messages.outOfMemory);
        return false;
    }
    int got = 0;
    int err = frm_read_overflow(fd, static_cast<int>(bytes), table.bytes.data(), &got);
    if (err != 0) {
        QX::consolePrintf(messages.readError, err);
        return false;
    }
    *remaining -= got;
    table.present = got / table.entryBytes;
    if (table.present > table.count)
        table.present = table.count;
    if (dbglevel() >= 3)
        QX::consolePrintf("%s", messages.debug);
    return true;
}

const TableMessages kOverflow86 = {
    "\a\nFRM2FRM-F-out of memory->too many overflows\n",
    "\a\nFRM2FRM-F-in frm read overflow table: %d\n",
    "FRM2FRM-I-read overflow table block\n",
};
const TableMessages kUnderflow = {
    "\a\nFRM2FRM-F-out of memory->too many underflows\n",
    "\a\nFRM2FRM-F-in frm read underflow table: %d\n",
    "FRM2FRM-I-read underflow table block\n",
};
const TableMessages kOver1 = {
    "\a\nFRM2FRM-F-out of memory->too many over1flows\n",
    "\a\nFRM2FRM-F-in frm read over1flow table: %d\n",
    "FRM2FRM-I-read over1flow table block\n",
};
const TableMessages kOver2 = {
    "\a\nFRM2FRM-F-out of memory->too many over2flows\n",
    "\a\nFRM2FRM-F-in frm read over2flow table: %d\n",
    "FRM2FRM-I-read over2flow table block\n",
};

// Closes the frame file on every path out of ReadFrameFile.
struct FrameFile {
    int fd = -1;
    ~FrameFile()
    {
        if (fd >= 0)
            frm_close_file(fd);
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Pixel i of the narrow values as read from the file.
template <int Bytes>
uint32_t narrowAt(const unsigned char* narrow, long long i)
{
    if (Bytes == 1)
        return narrow[i];
    if (Bytes == 2) {
        uint16_t w;
        memcpy(&w, narrow + 2 * i, 2);
        return w;
    }
    uint32_t w;
    memcpy(&w, narrow + 4 * i, 4);
    return w;
}

// The narrow values sit at the end of the array (see ReadFrameFileInto):
// writing pixel i forwards never overwrites a narrow value not yet read.
template <int Bytes>
void widenForward(uint32_t* pixels, const unsigned char* narrow, long long n)
{
    for (long long i = 0; i < n; ++i)
        pixels[i] = narrowAt<Bytes>(narrow, i);
}

void widenForward(uint32_t* pixels, const unsigned char* narrow, long long n, int bytesPerPixel)
{
    if (bytesPerPixel == 1)
        widenForward<1>(pixels, narrow, n);
    else if (bytesPerPixel == 2)
        widenForward<2>(pixels, narrow, n);
}

void mergeOverflow86(uint32_t* pixels, long long n, const Table& table)
{
    for (long long k = 0; k < table.present; ++k) {
        const char* entry = reinterpret_cast<const char*>(table.bytes.data()) + 16 * k;
        std::string valueText(entry, 9), indexText(entry + 9, 7);
        long value = 0, index = 0;
        if (sscanf(valueText.c_str(), "%ld", &value) != 1 || sscanf(indexText.c_str(), "%ld", &index) != 1)
            continue;
        if (index >= 0 && index < n)
            pixels[index] = static_cast<uint32_t>(value);
    }
}

struct Tables100 {
    const Table& under;
    const Table& over2;
    const Table& over4;
    long long underCount;
    uint32_t baseline;
};

// Widens the narrow values and applies the format-100 tables in the order
// 2-byte, 4-byte, underflow, in one forward pass; a table that runs out
// leaves the remaining flagged pixels as stored.
template <int Bytes>
void mergeTables100(uint32_t* pixels, const unsigned char* narrow, long long n, const Tables100& t)
{
    long long i2 = 0, i4 = 0, iu = 0;
    for (long long i = 0; i < n; ++i) {
        uint32_t v = narrowAt<Bytes>(narrow, i);
        if (t.over2.count > 0 && v == 255 && i2 < t.over2.present)
            v = t.over2.entry(i2++);
        if (t.over4.count > 0 && v == 65535 && i4 < t.over4.present)
            v = t.over4.entry(i4++);
        if (t.underCount > 0 && v == 0) {
            if (iu < t.under.present)
                v = t.under.entry(iu++);
        } else if (t.underCount != -1) {
            v += t.baseline;
        }
        pixels[i] = v;
    }
}

void mergeTables100(uint32_t* pixels, const unsigned char* narrow, long long n, int bytesPerPixel,
                    const Tables100& tables)
{
    if (bytesPerPixel == 1)
        mergeTables100<1>(pixels, narrow, n, tables);
    else if (bytesPerPixel == 2)
        mergeTables100<2>(pixels, narrow, n, tables);
    else
        mergeTables100<4>(pixels, narrow, n, tables);
}

int32_t scaled(uint32_t pixel, float slope, float offset)
{
    float value = static_cast<float>(static_cast<int32_t>(pixel));
    value = value * slope + offset;
    double rounded = static_cast<double>(value) + 0.5;
    if (!(rounded > -2147483649.0))
        return rounded != rounded ? 0 : INT32_MIN;
    if (rounded >= 2147483648.0)
        return INT32_MAX;
    return static_cast<int32_t>(rounded);
}

}  // namespace

uint32_t* ReadFrameFileInto(const char* filename, FRM_HEADER* frm, FrameAllocator allocate, void* owner)
{
    const bool debug = dbglevel() >= 3;
    int nformat = 0, ier = 0;
    FrameFile file;
    file.fd = frm_open_file(filename, 0, &nformat, &ier);
    if (ier == -1) {
        QX::consolePrintf("\aFRM2FRM-F-unknown file format (must be Bruker format)\n");
        return nullptr;
    }
    if (ier != 0) {
        if (ier == 13)
            QX::consolePrintf("ERROR:Access or sharing violation\n");
        if (ier == 2)
            QX::consolePrintf("ERROR:File or path not found\n");
        QX::consolePrintf("\a\nFRM2FRM-F-in frm open: %d\n", ier);
        return nullptr;
    }
    if (nformat != 86 && nformat != 100) {
        QX::consolePrintf("\aFRM2FRM-F-unknown Bruker file format (not 86 or 100)\n");
        return nullptr;
    }
    if (debug)
        QX::consolePrintf("FRM2FRM-I-opened input frm open\n");

    struct stat st;
    if (fstat(file.fd, &st) != 0) {
        QX::consolePrintf("\a\nFRM2FRM-F-in frm read: %d\n", errno);
        return nullptr;
    }
    const long long fileBytes = st.st_size;

    int got = 0, headerBytes = 0;
    int err = frm_read_header_arranged(file.fd, frm, &got, &headerBytes);
    if (err != 0) {
        QX::consolePrintf("\a\nFRM2FRM-F-in frm read: %d\n", err);
        return nullptr;
    }
    if (got < headerBytes) {
        QX::consolePrintf("\a\nFRM2FRM-F-incomplete frm header block: %d\n", got);
        return nullptr;
    }
    if (debug)
        QX::consolePrintf("FRM2FRM-I-read frm header block\n");

    int bytesPerPixel = 0, rows = 0, cols = 0;
    sscanf(lineValue(frm, 39).c_str(), "%d", &bytesPerPixel);
    sscanf(lineValue(frm, 40).c_str(), "%d", &rows);
    sscanf(lineValue(frm, 41).c_str(), "%d", &cols);

    // Every size is checked against the file before it drives an allocation
    // or a read. An array that the 32-bit byte counts of the module cannot
    // describe is one that cannot be allocated.
    const long long n = static_cast<long long>(rows) * cols;
    if (rows <= 0 || cols <= 0 || n * 4 > INT_MAX) {
        QX::consolePrintf("Image dimensions: rows: %d cols: %d", rows, cols);
        QX::consolePrintf("\a\nFRM2FRM-F-out of memory->too many counts in image\n");
        return nullptr;
    }
    if (bytesPerPixel != 1 && bytesPerPixel != 2 && bytesPerPixel != 4) {
        QX::consolePrintf("\a\nFRM2FRM-F-bad number of bytes per pixel: %d\n", bytesPerPixel);
        return nullptr;
    }
    const long long dataBytes = n * bytesPerPixel;
    if (fileBytes - headerBytes < dataBytes) {
        QX::consolePrintf("\a\nFRM2FRM-F-image data block beyond end of file: %lld of %lld bytes\n",
               fileBytes - headerBytes, dataBytes);
        return nullptr;
    }

    // Table counts and entry sizes; the tables take what the file holds
    // behind the data block.
    long long tableSpace = fileBytes - headerBytes - dataBytes;
    Table over86, under, over2, over4;
    long long underCount = 0;
    if (nformat == 86) {
        int count = 0;
        sscanf(lineValue(frm, 20).c_str(), "%d", &count);
        over86.count = count > 0 ? count : 0;
        over86.entryBytes = 16;
    } else {
        int counts[3] = {0, 0, 0};
        sscanf(lineValue(frm, 20).c_str(), "%d %d %d", &counts[0], &counts[1], &counts[2]);
        underCount = counts[0];
        under.count = counts[0] > 0 ? counts[0] : 0;
        over2.count = counts[1] > 0 ? counts[1] : 0;
        over4.count = counts[2] > 0 ? counts[2] : 0;
        over2.entryBytes = 2;
        over4.entryBytes = 4;
        if (under.count > 0) {
            int first = 0, second = 0;
            sscanf(lineValue(frm, 39).c_str(), "%d %d", &first, &second);
            under.entryBytes = second == 0 ? 1 : second;
            if (under.entryBytes != 1 && under.entryBytes != 2 && under.entryBytes != 4) {
                QX::consolePrintf("\a\nFRM2FRM-F-bad underflow entry size: %d\n", under.entryBytes);
                return nullptr;
            }
        }
    }

    uint32_t* const pixels = allocate(owner, static_cast<size_t>(n));
    if (!pixels) {
        QX::consolePrintf("Image dimensions: rows: %d cols: %d", rows, cols);
        QX::consolePrintf("\a\nFRM2FRM-F-out of memory->too many counts in image\n");
        return nullptr;
    }
    // The narrow values are read into the end of the array, so that one
    // forward pass widens them and applies the tables.
    unsigned char* const narrow = reinterpret_cast<unsigned char*>(pixels) + static_cast<size_t>(4 - bytesPerPixel) * n;
    QX::beforePixelRead(filename);
    err = frm_read_data(file.fd, static_cast<int>(n), bytesPerPixel, narrow, &got);
    if (err != 0) {
        QX::consolePrintf("\a\nFRM2FRM-F-in frm read data: %d\n", err);
        return nullptr;
    }
    if (got < dataBytes) {
        // The file shrank after it was measured: what is missing reads as 0.
        QX::consolePrintf("\nFRM2FRM-W-possible incomplete read of image data block: %d\n", got);
        memset(narrow + got, 0, static_cast<size_t>(dataBytes - got));
    }
    if (debug)
        QX::consolePrintf("FRM2FRM-I-read image data block\n");

    if (nformat == 86) {
        if (over86.count > 0 && !readTable(file.fd, over86, over86.count * 16, &tableSpace, kOverflow86))
            return nullptr;
        if (over86.count == 0 && debug)
            QX::consolePrintf("%s", kOverflow86.debug);
    } else {
        // The tables follow each other, each padded to 16 bytes.
        if (under.count > 0 &&
            !readTable(file.fd, under, roundUp16(under.count * under.entryBytes), &tableSpace, kUnderflow))
            return nullptr;
        if (over2.count > 0 && !readTable(file.fd, over2, roundUp16(over2.count * 2), &tableSpace, kOver1))
            return nullptr;
        if (over4.count > 0 && !readTable(file.fd, over4, roundUp16(over4.count * 4), &tableSpace, kOver2))
            return nullptr;
    }

    if (bytesPerPixel != 4) {
        if (nformat == 86)
            setLine(frm, 39, "NPIXELB:%10d", 4);
        else
            setLine(frm, 39, "NPIXELB:%-35ld%-35ld ", 4L, 0L);
    }

    if (nformat == 86) {
        widenForward(pixels, narrow, n, bytesPerPixel);
        mergeOverflow86(pixels, n, over86);
    } else {
        long baselineWords[3] = {0, 0, 0};
        int version = 0;
        sscanf(lineValue(frm, 1).c_str(), "%d", &version);
        if (version > 8)
            sscanf(lineValue(frm, 79).c_str(), "%ld %ld %ld", &baselineWords[0], &baselineWords[1],
                   &baselineWords[2]);
        mergeTables100(pixels, narrow, n, bytesPerPixel,
                       Tables100{under, over2, over4, underCount, static_cast<uint32_t>(baselineWords[2])});
    }
    // Tables are released here rather than at return.
    over86.bytes = {};
    under.bytes = {};
    over2.bytes = {};
    over4.bytes = {};

    // Scaling needs both numbers; a LINEAR line without them leaves the pixels as they are.
    float slope = 1.0f, offset = 0.0f;
    if (sscanf(lineValue(frm, 58).c_str(), "%f %f", &slope, &offset) == 2 && !(slope == 1.0f && offset == 0.0f)) {
        for (long long i = 0; i < n; ++i)
            pixels[i] = static_cast<uint32_t>(scaled(pixels[i], slope, offset));
        if (nformat == 86)
            setLine(frm, 58, "LINEAR :%14.7f%14.7f", 1.0, 0.0);
        else
            setLine(frm, 58, "LINEAR :%-35lf %-35lf", 1.0, 0.0);
    }

    if (frm_close_file(file.release()) != 0)
        return nullptr;
    return pixels;
}

long long FrameFileBytes(const char* filename)
{
    int nformat = 0, ier = 0;
    FrameFile file;
    file.fd = frm_open_file(filename, 0, &nformat, &ier);
    if (ier != 0 || file.fd < 0 || (nformat != 86 && nformat != 100))
        return -1;
    auto frm = std::make_unique<FRM_HEADER>();
    int got = 0, headerBytes = 0;
    if (frm_read_header_arranged(file.fd, frm.get(), &got, &headerBytes) != 0 || got < headerBytes)
        return -1;
    int bytesPerPixel = 0, rows = 0, cols = 0;
    sscanf(lineValue(frm.get(), 39).c_str(), "%d", &bytesPerPixel);
    sscanf(lineValue(frm.get(), 40).c_str(), "%d", &rows);
    sscanf(lineValue(frm.get(), 41).c_str(), "%d", &cols);
    if (rows <= 0 || cols <= 0 || (bytesPerPixel != 1 && bytesPerPixel != 2 && bytesPerPixel != 4))
        return -1;
    long long bytes = headerBytes + static_cast<long long>(rows) * cols * bytesPerPixel;
    // Counts are bounded so that no header can overflow the sum.
    const long long kMaxEntries = 1LL << 40;
    if (nformat == 86) {
        long long count = 0;
        sscanf(lineValue(frm.get(), 20).c_str(), "%lld", &count);
        if (count > 0)
            bytes += std::min(count, kMaxEntries) * 16;
        return bytes;
    }
    long long counts[3] = {0, 0, 0};
    sscanf(lineValue(frm.get(), 20).c_str(), "%lld %lld %lld", &counts[0], &counts[1], &counts[2]);
    int underBytes = 1;
    if (counts[0] > 0) {
        int first = 0, second = 0;
        sscanf(lineValue(frm.get(), 39).c_str(), "%d %d", &first, &second);
        underBytes = second == 0 ? 1 : second;
        if (underBytes != 1 && underBytes != 2 && underBytes != 4)
            return -1;
    }
    const int entryBytes[3] = {underBytes, 2, 4};
    for (int t = 0; t < 3; ++t)
        if (counts[t] > 0)
            bytes += roundUp16(std::min(counts[t], kMaxEntries) * entryBytes[t]);
    return bytes;
}

uint32_t* ReadFrameFile(const char* filename, FRM_HEADER* frm)
{
    std::unique_ptr<uint32_t[]> pixels;
    const FrameAllocator allocate = [](void* owner, size_t count) -> uint32_t* {
        auto& array = *static_cast<std::unique_ptr<uint32_t[]>*>(owner);
        array.reset(new (std::nothrow) uint32_t[count]);
        return array.get();
    };
    if (!ReadFrameFileInto(filename, frm, allocate, &pixels))
        return nullptr;
    return pixels.release();
}
