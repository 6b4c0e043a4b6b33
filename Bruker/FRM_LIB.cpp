// Bruker frame module: low-level file access, header line utilities, the
// frame writers and the header conversion, update and binning functions.
#include "FRM_LIB.h"
#include "Console.h"
#include "frm_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace frm_lines {

// Formats into a 512-byte buffer, so longer text is cut there. frm_modify_header then keeps at
// most 80 characters, up to the first CR or LF, and pads the line with blanks. The index is not
// checked against the 96 lines.
void setLine(FRM_HEADER* frm, int index, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    frm_modify_header(frm->line[index], text);
}

}  // namespace frm_lines

namespace {

using frm_lines::lineValue;
using frm_lines::roundUp;
using frm_lines::setLine;

// Atomic: readers on several threads may look it up at the same time.
std::atomic<long> g_dbglevel{-1};  // -1: not read from the environment yet

// Reads up to count bytes, retrying short reads. Returns 0 or the error number.
int readAll(int fd, void* buffer, long long count, long long* done)
{
    // Stops early only at end of file. Then it returns 0 with *done below count, so callers must
    // compare *done with what they asked for to detect a short file.
    unsigned char* p = static_cast<unsigned char*>(buffer);
    *done = 0;
    while (*done < count) {
        ssize_t n = read(fd, p + *done, static_cast<size_t>(count - *done));
        if (n < 0) {
            // A read interrupted by a signal is retried, not reported.
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        *done += n;
    }
    return 0;
}

// The write counterpart of readAll. Every byte is written unless an error stops it, and *done
// tells how far it got.
int writeAll(int fd, const void* buffer, long long count, long long* done)
{
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    *done = 0;
    while (*done < count) {
        ssize_t n = write(fd, p + *done, static_cast<size_t>(count - *done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A write that moves no bytes would loop forever, so it is reported as EIO.
        if (n == 0)
            return EIO;
        *done += n;
    }
    return 0;
}

// The 72-character value of a header line, from column 8.
int leadingInt(const FRM_HEADER* frm, int index, int fallback)
{
    // The fallback covers a value with no leading number. A blank NROWS value, for example, yields
    // 0, which frameSize then rejects.
    int v = fallback;
    if (sscanf(lineValue(frm, index).c_str(), "%d", &v) != 1)
        return fallback;
    return v;
}

// Rows and columns from lines 40 and 41; false (after a message) when they
// cannot describe a frame this module can hold.
bool frameSize(const FRM_HEADER* frm, int* rows, int* cols)
{
    *rows = leadingInt(frm, 40, 0);
    *cols = leadingInt(frm, 41, 0);
    // The data block is later written with an int byte count, so 4 bytes per pixel must stay under
    // INT_MAX with 4096 bytes to spare. A 1024 x 1024 frame needs 4 MiB and passes. A 30000 x
    // 30000 frame needs 3.6e9 bytes and is refused.
    if (*rows <= 0 || *cols <= 0 || 4LL * *rows * *cols > INT_MAX - 4096) {
        QX::consolePrintf("\a\nFRM2FRM-F-bad image dimensions: rows: %d cols: %d\n", *rows, *cols);
        return false;
    }
    return true;
}

// One block written after the header, in the order the blocks are given.
struct OutputBlock {
    // Not owned: points into the caller's pixel array or into a table vector that must outlive the
    // writeFrame call.
    const void* bytes;
    long long size;
    const char* failMessage;   // printf format with the error number
    const char* debugMessage;
};

void reportWriteError(int err, const char* message)
{
    // Error 28 gets an extra plain message before the numbered one, as its own text shows.
    if (err == 28)
        QX::consolePrintf("ERROR:Not enough space on device\n");
    QX::consolePrintf(message, err);
}

// Replaces the file by header and blocks. On failure the partial file is
// removed unless debugging. Returns 0 or 1.
int writeFrame(const char* filename, const FRM_HEADER* frm, const OutputBlock* blocks, int nblocks)
{
    // The old file is removed first, because frm_open_file creates without truncating. A longer
    // old file would otherwise keep its trailing bytes after the new frame.
    unlink(filename);
    int nformat = 0, ier = 0;
    // Any nonzero itype opens the file for reading and writing, creating it when needed.
    int fd = frm_open_file(filename, 1, &nformat, &ier);
    if (ier != 0) {
        if (ier == 13)
            QX::consolePrintf("ERROR:Access or sharing violation\n");
        if (ier == 2)
            QX::consolePrintf("ERROR:File or path not found\n");
        QX::consolePrintf("\a\nFRM2FRM-F-out frm open: %d\n", ier);
        // The open may fail after a descriptor was obtained, so that descriptor is closed before
        // returning.
        if (fd >= 0)
            frm_close_file(fd);
        return 1;
    }
    const bool debug = dbglevel() >= 3;
    if (debug)
        QX::consolePrintf("FRM2FRM-I-opened output frm open\n");

    bool ok = true;
    int nbytes = 0;
    int err = frm_write_header(fd, frm, &nbytes);
    if (err != 0) {
        reportWriteError(err, "\a\nFRM2FRM-F-out frm write: %d\n");
        ok = false;
    } else if (debug) {
        QX::consolePrintf("FRM2FRM-I-wrote frm header block\n");
    }
    // Stops at the first failed block; later blocks are not attempted once ok is false.
    for (int i = 0; ok && i < nblocks; ++i) {
        err = frm_write_overflow(fd, static_cast<int>(blocks[i].size), blocks[i].bytes, &nbytes);
        if (err != 0) {
            reportWriteError(err, blocks[i].failMessage);
            ok = false;
        } else if (debug) {
            QX::consolePrintf("%s", blocks[i].debugMessage);
        }
    }
    // After a write error, the close result is ignored, since the failure is already reported.
    if (!ok) {
        frm_close_file(fd);
    } else {
        err = frm_close_file(fd);
        if (err != 0) {
            QX::consolePrintf("\a\nFRM2FRM-F-out frm close: %d\n", err);
            ok = false;
        } else if (debug) {
            QX::consolePrintf("FRM2FRM-I-closed output frm file\n");
        }
    }
    // The partial file is removed only at debug level 0. Any other level, negative values
    // included, keeps it for inspection.
    if (!ok) {
        if (dbglevel() == 0)
            unlink(filename);
        return 1;
    }
    return 0;
}

// Keeps the low 1, 2 or 4 bytes of value in host byte order; any width other than 1 or 2 is taken
// as 4. memcpy avoids unaligned stores into the byte buffer.
void storeNarrow(unsigned char* out, long long index, int width, long long value)
{
    if (width == 1) {
        out[index] = static_cast<unsigned char>(value);
    } else if (width == 2) {
        uint16_t v = static_cast<uint16_t>(value);
        memcpy(out + 2 * index, &v, 2);
    } else {
        uint32_t v = static_cast<uint32_t>(value);
        memcpy(out + 4 * index, &v, 4);
    }
}

// Zero-filled table, or an empty vector and false after the message.
bool allocateTable(std::vector<unsigned char>& table, long long bytes, const char* failMessage)
{
    // The zero fill matters: the padding after the last entry is written to the file as zero
    // bytes.
    try {
        table.assign(static_cast<size_t>(bytes), 0);
    } catch (std::bad_alloc&) {
        QX::consolePrintf("%s", failMessage);
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Low-level access.

int frm_open_file(const char* frmfilename, int itype, int* nformat, int* ier)
{
    *ier = 0;
    *nformat = 0;
    // Write mode skips the signature check and leaves *nformat at 0.
    if (itype != 0) {
        int fd = open(frmfilename, O_RDWR | O_CREAT, 0600);
        if (fd < 0)
            *ier = errno;
        return fd;
    }

    int fd = open(frmfilename, O_RDONLY);
    if (fd < 0) {
        *ier = errno;
        return -1;
    }
    if (dbglevel() > 3)
        QX::consolePrintf("\nCheck for BRUKER frame file format\n");
    char start[FRM_HEADERBYTES];
    long long got = 0;
    // Files shorter than a full header are accepted here; got says how much is there to check.
    int err = readAll(fd, start, sizeof start, &got);
    // Other writers put the lines in their own order.
    bool version = false;
    for (long long line = 1; !version && line * FRM_LINELEN + 8 <= got; ++line)
        version = memcmp(start + line * FRM_LINELEN, "VERSION:", 8) == 0;
    if (err != 0 || got < 88 || memcmp(start, "FORMAT :", 8) != 0 || !version) {
        *ier = -1;
        close(fd);
        return -1;
    }
    std::string value(start + 8, 72);
    int format = 0;
    if (sscanf(value.c_str(), "%d", &format) == 1)
        *nformat = format;
    // Rewinds so the caller reads the header from byte 0. A failed seek sets *ier but still
    // returns the descriptor.
    if (lseek(fd, 0, SEEK_SET) != 0)
        *ier = errno;
    return fd;
}

int frm_close_file(int fhFRM)
{
    // Returns 0 or the system error number, like the other low-level calls.
    return close(fhFRM) == 0 ? 0 : errno;
}

int frm_read_header(int fhFRM, FRM_HEADER* frm, int* nbytes)
{
    long long got = 0;
    int err = readAll(fhFRM, frm->line, FRM_HEADERBYTES, &got);
    *nbytes = static_cast<int>(got);
    return err;
}

// The byte count is formed in long long so that ncounts times nbytespercount cannot overflow int
// before the read.
int frm_read_data(int fhFRM, int ncounts, int nbytespercount, void* counts, int* nbytes)
{
    long long got = 0;
    int err = readAll(fhFRM, counts, static_cast<long long>(ncounts) * nbytespercount, &got);
    *nbytes = static_cast<int>(got);
    return err;
}

int frm_read_overflow(int fhFRM, int nsize, void* table, int* nbytes)
{
    long long got = 0;
    int err = readAll(fhFRM, table, nsize, &got);
    *nbytes = static_cast<int>(got);
    return err;
}

int frm_write_header(int fhFRM, const FRM_HEADER* frm, int* nbytes)
{
    long long done = 0;
    int err = writeAll(fhFRM, frm->line, FRM_HEADERBYTES, &done);
    *nbytes = static_cast<int>(done);
    return err;
}

int frm_write_data(int fhFRM, int ncounts, int nbytespercount, const void* counts, int* nbytes)
{
    long long done = 0;
    int err = writeAll(fhFRM, counts, static_cast<long long>(ncounts) * nbytespercount, &done);
    *nbytes = static_cast<int>(done);
    return err;
}

int frm_write_overflow(int fhFRM, int nsize, const void* table, int* nbytes)
{
    long long done = 0;
    int err = writeAll(fhFRM, table, nsize, &done);
    *nbytes = static_cast<int>(done);
    return err;
}

// For "NROWS  :       512\n", the text is cut at the LF, its 18 characters are copied and the
// other 62 columns become blanks. An empty string leaves a wholly blank line.
int frm_modify_header(char* hdrline, const char* newline)
{
    size_t length = strcspn(newline, "\r\n");
    memset(hdrline, ' ', FRM_LINELEN);
    if (length > 0)
        memcpy(hdrline, newline, static_cast<size_t>(min(FRM_LINELEN, static_cast<int>(length))));
    return 0;
}

long dbglevel()
{
    // -1 marks "not yet read". Two threads may both read the environment on first use, but they
    // store the same value.
    if (g_dbglevel == -1) {
        const char* text = getenv("VOVO$DBGLEVEL");
        if (!text)
            text = getenv("VOVO_DBGLEVEL");
        // Text with no leading number gives level 0 through strtol.
        g_dbglevel = text ? strtol(text, nullptr, 10) : 0;
    }
    return g_dbglevel;
}

char* strupr(const char* src)
{
    size_t length = strlen(src);
    char* copy = new char[length + 1];
    // The loop runs through index length, so the terminating zero is copied too.
    for (size_t i = 0; i <= length; ++i)
        copy[i] = static_cast<char>(toupper(static_cast<unsigned char>(src[i])));
    return copy;
}

int min(int a, int b)
{
    return a < b ? a : b;
}

// ---------------------------------------------------------------------------
// Writers.

int SaveFrameFile(const char* filename, FRM_HEADER* frm, int32_t* data)
{
    // Checks the size before summing, so a bad header never drives a loop over a huge count.
    int rows = 0, cols = 0;
    if (!frameSize(frm, &rows, &cols))
        return 1;
    const long long n = static_cast<long long>(rows) * cols;
    long long total = 0;
    for (long long i = 0; i < n; ++i)
        total += data[i];

    const int format = leadingInt(frm, 0, 0);
    // The second number of NCOUNTS is kept as it was.
    long long first = 0, second = 0;
    sscanf(lineValue(frm, 19).c_str(), "%lld %lld", &first, &second);
    // Format 100 writes two left-justified 35-character fields separated by a blank. Format 86
    // writes two right-justified 12-character fields.
    if (format == 100)
        setLine(frm, 19, "NCOUNTS:%-35lld %-35lld ", total, second);
    else
        setLine(frm, 19, "NCOUNTS:%12lld%12lld", total, second);

    if (format == 100)
        return SaveFrameFile_New(filename, frm, data);
    if (format == 86)
        return SaveFrameFile_Old(filename, frm, data);
    return 1;
}

int SaveFrameFile_New(const char* filename, FRM_HEADER* frm, int32_t* data)
{
    int rows = 0, cols = 0;
    // The size check is repeated because this writer can also be called directly.
    if (!frameSize(frm, &rows, &cols))
        return 1;
    const long long n = static_cast<long long>(rows) * cols;

    setLine(frm, 0, "FORMAT :%-72ld", 100L);
    long line79[3] = {0, 0, 0};
    sscanf(lineValue(frm, 79).c_str(), "%ld %ld %ld", &line79[0], &line79[1], &line79[2]);
    long long baseline = line79[2];
    // Readers add the baseline only from header version 9 on; a negative one
    // cannot be undone either. Without it schemes 3 and 4 never win.
    if (leadingInt(frm, 1, 0) <= 8 || baseline < 0)
        baseline = 0;
    // The width of an underflow table entry grows with the baseline. A baseline of 64 needs 1
    // byte, 1000 needs 2, and no baseline means no underflow table.
    const int underWidth = baseline > 65353 ? 4 : baseline > 255 ? 2 : baseline > 0 ? 1 : 0;

    // One pass gathers the counts for all five schemes, so choosing among them needs no further
    // look at the pixels.
    long long atOrBelow = 0, above254 = 0, above65534 = 0, diff254 = 0, diff65534 = 0, negative = 0;
    for (long long i = 0; i < n; ++i) {
        const long long p = data[i];
        if (p < 0)
            ++negative;
        if (baseline > 0 && p <= baseline)
            ++atOrBelow;
        if (p > 254)
            ++above254;
        if (p > 65534)
            ++above65534;
        if (p - baseline > 254)
            ++diff254;
        if (p - baseline > 65534)
            ++diff65534;
    }

    // Per scheme: bytes per stored pixel, then the entries of the underflow, 2-byte and 4-byte
    // tables. A count of -1 or 0 means that table is not used.
    struct Scheme { int bytesPerPixel; long long under, over2, over4; };
    // Scheme 0 stores 4 bytes per pixel. Scheme 1 stores 1 byte with both overflow tables. Scheme
    // 2 stores 2 bytes with only the 4-byte table. Schemes 3 and 4 repeat 1 and 2 after
    // subtracting the baseline, and list pixels at or below it as underflows.
    const Scheme schemes[5] = {
        {4, -1, 0, 0},
        {1, -1, above254, above65534},
        {2, -1, 0, above65534},
        {1, atOrBelow, diff254, diff65534},
        {2, atOrBelow, 0, diff65534},
    };
    // Sums the data block and each table, with the tables padded to 16 bytes. For 1024 x 1024
    // pixels with 1000 above 254 and 8 above 65534: scheme 1 gives 1048576 + 2000 + 32. Scheme 2
    // gives 2097152 + 32. Scheme 0 gives 4194304.
    auto fileSize = [&](const Scheme& s) {
        long long size = s.bytesPerPixel * n;
        if (s.under > 0)
            size += roundUp(s.under * underWidth, 16);
        size += roundUp(2 * s.over2, 16) + roundUp(4 * s.over4, 16);
        return size;
    };
    int chosen = 0;
    // Readers zero-extend narrow values: a negative pixel survives only in 4
    // bytes, in the data or as a 4-byte underflow entry.
    auto keepsNegatives = [&](int k) { return k == 0 || (k >= 3 && underWidth == 4); };
    // Only a strictly smaller size replaces the choice, so on a tie the lower-numbered scheme is
    // kept.
    for (int k = 1; k < 5; ++k)
        if ((negative == 0 || keepsNegatives(k)) && fileSize(schemes[k]) < fileSize(schemes[chosen]))
            chosen = k;
    const Scheme& s = schemes[chosen];
    const int width = s.bytesPerPixel;

    // The header records the chosen table counts and the two widths before any table is filled.
    setLine(frm, 20, "NOVERFL:%-23lld %-23lld %-23lld ", s.under, s.over2, s.over4);
    setLine(frm, 39, "NPIXELB:%-35ld %-35ld ", static_cast<long>(width), static_cast<long>(underWidth));

    // An allocation failure returns 1 with the header lines already rewritten and no file written.
    std::vector<unsigned char> under, over2, over4;
    if (s.under > 0 &&
        !allocateTable(under, roundUp(s.under * underWidth, 16), "\a\nFRM2FRM-F-out of memory->too many underflows\n"))
        return 1;
    if (s.over2 > 0 &&
        !allocateTable(over2, roundUp(2 * s.over2, 16), "\a\nFRM2FRM-F-out of memory->too many 2-byte overflows\n"))
        return 1;
    if (s.over4 > 0 &&
        !allocateTable(over4, roundUp(4 * s.over4, 16), "\a\nFRM2FRM-F-out of memory->too many 4-byte overflows\n"))
        return 1;

    // Narrow values go to the front of the caller's array: pixel i is read
    // before anything is written at or beyond its own bytes.
    unsigned char* out = reinterpret_cast<unsigned char*>(data);
    long long nUnder = 0, n2 = 0, n4 = 0;
    for (long long i = 0; i < n; ++i) {
        long long p = data[i];
        // For schemes 3 and 4 with baseline 64, a pixel of 70 is stored as 6. A pixel of 50 goes
        // to the underflow table as 50 and is stored as 0.
        if (chosen >= 3) {
            if (p > baseline) {
                p -= baseline;
            } else {
                // The index guard keeps writes inside the table even if the counts from the first
                // pass did not match.
                if (nUnder < s.under)
                    storeNarrow(under.data(), nUnder, underWidth, p);
                ++nUnder;
                p = 0;
            }
        }
        // The 4-byte test comes first. In scheme 1 a pixel of 70000 enters the 4-byte table and
        // becomes 65535. Then, being above 254, it also enters the 2-byte table and is stored as
        // 255.
        if (s.over4 > 0 && p > 65534) {
            if (n4 < s.over4)
                storeNarrow(over4.data(), n4, 4, p);
            ++n4;
            p = 65535;
        }
        if (s.over2 > 0 && p > 254) {
            if (n2 < s.over2)
                storeNarrow(over2.data(), n2, 2, p);
            ++n2;
            p = 255;
        }
        // This write lands at width times i, never past the 4 bytes of pixel i already read.
        storeNarrow(out, i, width, p);
    }
    // A count that differs from the header's NOVERFL only produces a message; the file is still
    // written.
    if (n2 != s.over2)
        QX::consolePrintf("2-byte-overflow table issue\n)");
    if (n4 != s.over4)
        QX::consolePrintf("4-byte-overflow table issue\n)");

    // Blocks follow the header in this order: data, then underflow, then 2-byte and 4-byte tables.
    // Empty tables are left out.
    std::vector<OutputBlock> blocks;
    blocks.push_back({out, n * width, "\a\nFRM2FRM-F-out frm write data: %d\n", "FRM2FRM-I-wrote image data block\n"});
    if (!under.empty())
        blocks.push_back({under.data(), static_cast<long long>(under.size()),
                          "\a\nFRM2FRM-F-out frm write underflow table: %d\n",
                          "FRM2FRM-I-wrote underflow table block\n"});
    if (!over2.empty())
        blocks.push_back({over2.data(), static_cast<long long>(over2.size()),
                          "\a\nFRM2FRM-F-out frm write 2-byte overflow table: %d\n",
                          "FRM2FRM-I-wrote 2-byte overflow table block\n"});
    if (!over4.empty())
        blocks.push_back({over4.data(), static_cast<long long>(over4.size()),
                          "\a\nFRM2FRM-F-out frm write 4-byte overflow table: %d\n",
                          "FRM2FRM-I-wrote 4-byte overflow table block\n"});
    return writeFrame(filename, frm, blocks.data(), static_cast<int>(blocks.size()));
}

int SaveFrameFile_Old(const char* filename, FRM_HEADER* frm, int32_t* data)
{
    int rows = 0, cols = 0;
    if (!frameSize(frm, &rows, &cols))
        return 1;
    const long long n = static_cast<long long>(rows) * cols;

    // The header is marked format 86 before the pixels are examined.
    setLine(frm, 0, "FORMAT :%10d", 86);
    // An overflow entry is "%9d%7d": a value or pixel index wider than its
    // field cannot be stored, and then the table scheme is not usable.
    long long above255 = 0, above65535 = 0;
    bool fits255 = true, fits65535 = true;
    long long maxValue = LLONG_MIN, minValue = LLONG_MAX;
    for (long long i = 0; i < n; ++i) {
        const long long p = data[i];
        if (p > maxValue)
            maxValue = p;
        if (p < minValue)
            minValue = p;
        // A value over nine digits or an index over seven digits cannot fill its "%9d%7d" field.
        const bool wide = p > 999999999 || i > 9999999;
        if (p > 255) {
            ++above255;
            if (wide)
                fits255 = false;
        }
        if (p > 65535) {
            ++above65535;
            if (wide)
                fits65535 = false;
        }
    }
    // Narrow data are read back zero-extended: a negative pixel needs 4 bytes.
    if (minValue < 0)
        fits255 = fits65535 = false;
    // Setting the variable to any value lowers the overflow limit to 512 entries.
    const long long limit = getenv("VOVO$512MAXOVF") ? 512 : 4096;

    int width = 4;
    long long threshold = 0, count = 0;
    // One byte per pixel is tried first, then two. Four bytes remain when too many pixels overflow
    // or an entry would not fit.
    if (above255 < limit && fits255) {
        width = 1;
        threshold = 255;
        count = above255;
    } else if (above65535 < limit && fits65535) {
        width = 2;
        threshold = 65535;
        count = above65535;
    }

    unsigned char* out = reinterpret_cast<unsigned char*>(data);
    std::vector<unsigned char> table;
    if (width < 4) {
        // Each entry takes 16 bytes and the table is padded to 512-byte blocks. At least one block
        // is written even when no pixel overflows.
        long long tableBytes = roundUp(count * 16, 512);
        if (tableBytes < 512)
            tableBytes = 512;
        if (!allocateTable(table, tableBytes, "\a\nFRM2FRM-F-out of memory->too many overflows\n"))
            return 1;
        long long entry = 0;
        for (long long i = 0; i < n; ++i) {
            long long p = data[i];
            if (p > threshold) {
                char text[32];
                // For pixel 5 of value 300, this writes "      300      5". Only its 16 characters
                // are copied, without the terminating zero.
                snprintf(text, sizeof text, "%9d%7d", static_cast<int>(p), static_cast<int>(i));
                memcpy(table.data() + 16 * entry, text, 16);
                ++entry;
                // The stored value becomes the marker 255 or 65535, which flags the pixel as one
                // listed in the table.
                p = threshold;
            }
            storeNarrow(out, i, width, p);
        }
        setLine(frm, 20, "NOVERFL:%10d", static_cast<int>(count));
        setLine(frm, 39, "NPIXELB:%10d", width);
    } else {
        setLine(frm, 20, "NOVERFL:%10d", 0);
        setLine(frm, 39, "NPIXELB:%10d", 4);
        long line79[3] = {0, 0, 0};
        if (leadingInt(frm, 1, 0) > 8)
            sscanf(lineValue(frm, 79).c_str(), "%ld %ld %ld", &line79[0], &line79[1], &line79[2]);
        // With a positive baseline, no negatives and a maximum from 65536 to 524287, the data are
        // scaled down into 2 bytes instead.
        if (line79[2] > 0 && maxValue >= 65536 && maxValue <= 524287 && minValue >= 0) {
            // For a maximum of 200000: 200000 / 65536 = 3.05, log2 gives 1.61, adding 0.9999 gives
            // 2.61, so the shift is 2, and 200000 >> 2 = 50000 fits.
            int shift = static_cast<int>(log(maxValue / 65536.0) / log(2.0) + 0.9999);
            // The estimate can fall one short near powers of two; the largest
            // value must fit 16 bits after the shift.
            while ((maxValue >> shift) > 65535)
                ++shift;
            // Each 4-byte pixel is read before its 2-byte result is stored at half its offset, so
            // the in-place pass is sound. The low bits dropped by the shift are lost.
            for (long long i = 0; i < n; ++i)
                storeNarrow(out, i, 2, static_cast<long long>(data[i]) >> shift);
            // The LINEAR line records the scale 2^shift so that readers can multiply the values
            // back.
            setLine(frm, 58, "LINEAR :%14.7f%14.7f", pow(2.0, shift), 0.0);
            setLine(frm, 39, "NPIXELB:%10d", 2);
            width = 2;
        }
    }

    std::vector<OutputBlock> blocks;
    blocks.push_back({out, n * width, "\a\nFRM2FRM-F-out frm write data: %d\n", "FRM2FRM-I-wrote image data block\n"});
    if (!table.empty())
        blocks.push_back({table.data(), static_cast<long long>(table.size()),
                          "\a\nFRM2FRM-F-out frm write overflow table: %d\n",
                          "FRM2FRM-I-wrote overflow table block\n"});
    return writeFrame(filename, frm, blocks.data(), static_cast<int>(blocks.size()));
}

// ---------------------------------------------------------------------------
// Header conversion between the fixed-column style (86) and the free style (100).

namespace {

// Field widths of the free style by the number of values; the fields are
// separated by one blank and make 71 characters.
const int kFreeWidths[7][6] = {
    {0},
    {71},
    {35, 35},
    {23, 23, 23},
    {17, 17, 17, 17},
    {13, 13, 13, 13, 15},
    {11, 11, 11, 11, 11, 11},
};

// Writes text into the 72-character value, padded with blanks.
void setValue(char* line72, const std::string& text, bool lastBlank)
{
    // The whole value is blanked first, so earlier text never shows through. Text longer than 72
    // characters is cut.
    memset(line72, ' ', 72);
    memcpy(line72, text.data(), text.size() < 72 ? text.size() : 72);
    // The free style keeps column 71 blank: two fields make 35 + 1 + 35 = 71 characters.
    if (lastBlank)
        line72[71] = ' ';
}

std::string formatted(const char* format, ...)
{
    // Formatted text is cut at 127 characters; each field here is far shorter.
    char text[128];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Indexes of header lines that hold integers, then reals. In the "WithColon" lists, a line is
// converted only when column 7 holds the colon, so lines without a key are skipped.
const int kLongLines[] = {1, 2, 9, 10, 19, 20, 21, 22, 23, 24, 30, 31, 35, 36, 38, 39, 40, 41, 42, 43, 52};
const int kRealLines[] = {27, 28, 29, 32, 33, 34, 37, 45, 46, 48, 49, 50, 51, 53, 54, 55, 58, 59, 60, 63};
const int kRealLinesWithColon[] = {64, 66, 67, 68, 70, 76, 77, 80, 87, 88, 89, 90, 91, 92, 93};
const int kLongLinesWithColon[] = {65, 72, 74, 75, 79};

// Lines 61 and 62 name correction files; an empty or linear one is written as LINEAR.
void convertCorrectionLine(char* line, const char* replacement)
{
    // The value is cut at its first zero byte, if any, before testing.
    std::string value(line + 8, 72);
    value = value.substr(0, value.find('\0'));
    char* upper = strupr(value.c_str());
    // The line counts as linear when it contains "\LINEAR" in any case, or is empty, or has at
    // least 16 characters whose first 16 are blank. An all-blank value has no non-blank position,
    // so it also qualifies.
    const bool linear = strstr(upper, "\\LINEAR") != nullptr || value.empty() ||
                        (value.size() >= 16 && value.find_first_not_of(' ') >= 16);
    // strupr allocates with new[], so the copy is released here.
    delete[] upper;
    if (linear)
        frm_modify_header(line, replacement);
}

}  // namespace

int frm_convert_header_longs(char* line72, int num, int bFreeFormat)
{
    std::string value(line72, 72);
    long v[6] = {0, 0, 0, 0, 0, 0};
    // sscanf returns EOF on a blank value. That negative count survives the min calls and leads to
    // the early return.
    int count = sscanf(value.c_str(), "%ld %ld %ld %ld %ld %ld", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    count = min(count, min(num, 6));
    if (count <= 0)
        return 0;
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (bFreeFormat) {
            if (i > 0)
                text += ' ';
            // Free style: left-justified fields whose widths come from kFreeWidths. Two values 512
            // and 512 give "512" padded to 35, a blank, then "512" padded to 35.
            text += formatted("%-*ld", kFreeWidths[count][i], v[i]);
        } else {
            // Fixed style: a single value takes 10 columns; several take 12 columns each.
            text += formatted(count == 1 ? "%10ld" : "%12ld", v[i]);
        }
    }
    setValue(line72, text, bFreeFormat != 0);
    return count;
}

int frm_convert_header_reals(char* line72, int num, int bFreeFormat)
{
    std::string value(line72, 72);
    double v[5] = {0, 0, 0, 0, 0};
    int count = sscanf(value.c_str(), "%lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4]);
    count = min(count, min(num, 5));
    if (count <= 0)
        return 0;
    std::string text;
    // A fifth value above 99999.9 would widen past 14 columns. In that case it is written as %13f
    // after a blank, making 70 characters.
    if (!bFreeFormat && count == 5 && v[4] > 99999.9) {
        text = formatted("%14.7f%14.7f%14.7f%14.7f %13f", v[0], v[1], v[2], v[3], v[4]);
    } else {
        for (int i = 0; i < count; ++i) {
            if (bFreeFormat) {
                if (i > 0)
                    text += ' ';
                text += formatted("%-*lf", kFreeWidths[count][i], v[i]);
            } else {
                text += formatted("%14.7f", v[i]);
            }
        }
    }
    setValue(line72, text, bFreeFormat != 0);
    return count;
}

int frm_convert_header(FRM_HEADER* frm, int bFreeFormat)
{
    if (bFreeFormat)
        setLine(frm, 0, "FORMAT :%-72ld", 100L);
    else
        setLine(frm, 0, "FORMAT :%10d", 86);
    for (int line : kLongLines)
        frm_convert_header_longs(frm->line[line] + 8, 6, bFreeFormat);
    for (int line : kRealLines)
        frm_convert_header_reals(frm->line[line] + 8, 5, bFreeFormat);
    for (int line : kRealLinesWithColon)
        if (frm->line[line][7] == ':')
            frm_convert_header_reals(frm->line[line] + 8, 5, bFreeFormat);
    for (int line : kLongLinesWithColon)
        if (frm->line[line][7] == ':')
            frm_convert_header_longs(frm->line[line] + 8, 6, bFreeFormat);
    // Only linear or empty correction lines are rewritten. A line naming a correction file is left
    // as it is.
    convertCorrectionLine(frm->line[61], "CORRECT:LINEAR");
    convertCorrectionLine(frm->line[62], "WARPFIL:LINEAR");
    return 0;
}

int frm_update_header(FRM_HEADER* frm, int newversion)
{
    int version = 0;
    if (sscanf(lineValue(frm, 1).c_str(), "%d", &version) != 1)
        return 0;
    if (version < newversion && version <= 10 && newversion >= 11)
        setLine(frm, 93, "FILTER2:%-35lf %-35lf", -1.0, -1.0);
    return 0;
}

// ---------------------------------------------------------------------------
// 2 x 2 binning.

namespace {

// Number in a fixed-width column of a header line; false if there is none.
bool columnNumber(const FRM_HEADER* frm, int line, int column, int width, double* value)
{
    std::string text(frm->line[line] + column, static_cast<size_t>(width));
    return sscanf(text.c_str(), "%lf", value) == 1;
}

// Reads a 12-column integer field. A blank field gives 0.
int columnInt(const FRM_HEADER* frm, int line, int column)
{
    std::string text(frm->line[line] + column, 12);
    int v = 0;
    sscanf(text.c_str(), "%d", &v);
    return v;
}

// Both coordinates must parse; otherwise the line is left as it was.
void halveCoordinates(FRM_HEADER* frm, int line, const char* format)
{
    double x = 0, y = 0;
    if (!columnNumber(frm, line, 8, 14, &x) || !columnNumber(frm, line, 22, 14, &y))
        return;
    // Maps pixel-centre coordinates to the binned grid. 511.5 becomes 255.5, and 0 becomes -0.25.
    setLine(frm, line, format, (x + 0.5) * 0.5 - 0.5, (y + 0.5) * 0.5 - 0.5);
}

}  // namespace

int frm_shrink(FRM_HEADER* frm, int32_t* frmdata)
{
    const int rows = leadingInt(frm, 40, 0);
    const int cols = leadingInt(frm, 41, 0);
    // Refuses frames of exactly 512 columns or with fewer than 2 rows or columns; the header and
    // data then stay unchanged.
    if (cols == 512 || rows < 2 || cols < 2)
        return 1;
    // Integer halving drops an odd last row or column: 1025 x 1025 becomes 512 x 512.
    const int newRows = rows / 2, newCols = cols / 2;
    // Output cell r * newCols + c never lies beyond the first input cell of its block.
    for (int r = 0; r < newRows; ++r) {
        for (int c = 0; c < newCols; ++c) {
            // Index of the upper-left pixel of the 2 x 2 block feeding output cell (r, c).
            const long long top = static_cast<long long>(2 * r) * cols + 2 * c;
            const long long bottom = top + cols;
            long long sum = static_cast<long long>(frmdata[top]) + frmdata[top + 1] + frmdata[bottom] +
                            frmdata[bottom + 1];
            // The sum of four 32-bit values is formed in long long and clamped, so it cannot wrap.
            if (sum > INT32_MAX)
                sum = INT32_MAX;
            if (sum < INT32_MIN)
                sum = INT32_MIN;
            frmdata[static_cast<long long>(r) * newCols + c] = static_cast<int32_t>(sum);
        }
    }
    // The header is updated only after all the pixels are binned.
    setLine(frm, 40, "NROWS  :%10d", newRows);
    setLine(frm, 41, "NCOLS  :%10d", newCols);
    halveCoordinates(frm, 54, "CENTER :%14.7f%14.7f");
    halveCoordinates(frm, 64, "MAXXY  :%14.7f%14.7f");
    // The bitmask no longer matches the binned frame, so it is set to $NULL.
    setLine(frm, 73, "BITMASK:$NULL");
    int oct[6];
    for (int i = 0; i < 6; ++i)
        oct[i] = columnInt(frm, 74, 8 + 12 * i) / 2;
    setLine(frm, 74, "OCTMASK:%12d%12d%12d%12d%12d%12d", oct[0], oct[1], oct[2], oct[3], oct[4], oct[5]);
    setLine(frm, 75, "OCTMASK:%12d%12d", columnInt(frm, 75, 8) / 2, columnInt(frm, 75, 20) / 2);
    return 0;
}
