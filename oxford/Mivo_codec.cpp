// Oxford module, pixel data: plain 32-bit values and the TY1 byte-difference
// stream with its 16- and 32-bit overflow tables.
#include "Mivo.h"
#include "mivo_shared.h"
#include "Console.h"
#include "FileStamp.h"

#include <sys/stat.h>

#include <memory>
#include <new>
#include <vector>

using Mivo::FileCloser;
using Mivo::dataOffset;

namespace {

// Gets the size from fstat on the stream's descriptor rather than by seeking, so the stream
// position is left alone; returns -1 when fstat fails.
long long fileLength(FILE* file)
{
    struct stat st;
    if (fstat(fileno(file), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

// Pixel data bytes the headers announce, or -1 when a count is impossible
// (negative, or more overflow values than pixels).
long long announcedDataBytes(const iformats_header_tag* header, uint64_t n)
{
    // Type 1 stores each pixel as a plain 4-byte value, so 1000 pixels need 4000 bytes.
    if (header->itypeofcompression == 1)
        return static_cast<long long>(n) * 4;
    // Types other than 0 and 1 announce no pixel bytes, so for them only the header offset has to
    // fit in the file.
    if (header->itypeofcompression != 0)
        return 0;
    // Bounding each overflow count by n keeps the total below 7n. With n capped at 2^32, that
    // cannot overflow long long.
    if (header->loverflowint < 0 || header->loverflowlong < 0 ||
        static_cast<uint64_t>(header->loverflowint) > n || static_cast<uint64_t>(header->loverflowlong) > n)
        return -1;
    // Type 0 needs one code byte per pixel, then 2 bytes per 16-bit value and 4 per 32-bit value.
    // For example, 100 pixels with 3 and 1 overflow values need 100 + 6 + 4 = 110 bytes.
    return static_cast<long long>(n) + 2LL * header->loverflowint + 4LL * header->loverflowlong;
}

// Pixel counts above this are rejected before any arithmetic on them.
const uint64_t kMaxPixels = uint64_t(1) << 32;

// Picks the message by compression type: type 0 reports compressed data, every other type reports
// image data.
void printDataProblem(const iformats_header_tag* header, const char* filename)
{
    if (header->itypeofcompression == 0)
        QX::consolePrintf("PROBLEMS READING COMPRESSED DATA FROM %s (ireadimage-sapphire)\n", filename);
    else
        QX::consolePrintf("PROBLEMS READING THE IMAGE DATA FROM %s (ireadimage-sapphire)\n", filename);
}

// True when the file holds the pixel data that the headers announce.
bool dataFits(FILE* file, const iformats_header_tag* header, const image_tag* image)
{
    uint64_t n = ipixelcountmivo(image);
    if (n > kMaxPixels)
        return false;
    long long need = announcedDataBytes(header, n);
    // Counts the bytes from the data offset to the end of the file. This is negative when the file
    // ends before the offset.
    long long have = fileLength(file) - dataOffset(header);
    // A need of -1 marks impossible counts, so it fails even when the file is long.
    return need >= 0 && have >= need;
}

}  // namespace

// Widens both factors to 64 bits before multiplying so the product cannot wrap in 32 bits. A zero
// or negative image count yields 0 instead of a huge unsigned product.
uint64_t ipixelcountmivo(const image_tag* image)
{
    if (image->scurpar.inoofimages <= 0)
        return 0;
    return static_cast<uint64_t>(image->scurpar.dwnoofpoints) * static_cast<uint64_t>(image->scurpar.inoofimages);
}

// Only checks that the file is long enough for the pixel data announced by the already-read header
// and image records. It reads no pixels, and it reports a failure on the console with a return of
// 0.
int icheckimagedatamivo(const char* filename, const iformats_header_tag* header, const image_tag* image)
{
    FILE* file = fopen(filename, "rb");
    if (!file) {
        QX::consolePrintf("CAN'T OPEN FILE %s (ireadimage-sapphire)\n", filename);
        return 0;
    }
    FileCloser closer{file};
    if (!dataFits(file, header, image)) {
        printDataProblem(header, filename);
        return 0;
    }
    return 1;
}

// Reads the header itself and returns the data offset plus the announced data bytes, or -1 when
// the header can't be read, the record can't be allocated or the counts are impossible. For
// example, an offset of 5120 with 1000 plain pixels gives 9120.
long long iexpectedfilebytesmivo(const char* filename)
{
    iformats_header_tag header;
    std::unique_ptr<image_tag> image(new (std::nothrow) image_tag());
    if (!image || !ireadimageheadermivo(filename, &header, image.get()))
        return -1;
    const uint64_t n = ipixelcountmivo(image.get());
    if (n > kMaxPixels)
        return -1;
    const long long data = announcedDataBytes(&header, n);
    return data < 0 ? -1 : dataOffset(&header) + data;
}

// Reads the pixels straight into plpixel as raw 32-bit values in file byte order. The caller must
// have seeked to the data offset, and plpixel must hold the full pixel count. Zero pixels succeed
// without touching the buffer.
int ireadimageuncompressedsapphire(FILE* file, image_tag* image)
{
    const size_t n = static_cast<size_t>(ipixelcountmivo(image));
    if (n == 0)
        return 1;
    if (!image->plpixel)
        return 0;
    return fread(image->plpixel, sizeof(int32_t), n, file) == n ? 1 : 0;
}

// Reads three arrays back to back: n code bytes, then the 16-bit table, then the 32-bit table,
// into header buffers sized to exactly these counts. Negative counts read as empty tables.
int ireadimagecompressedsapphire(FILE* file, iformats_header_tag* header, image_tag* image)
{
    const size_t n = static_cast<size_t>(ipixelcountmivo(image));
    const size_t count16 = header->loverflowint > 0 ? static_cast<size_t>(header->loverflowint) : 0;
    const size_t count32 = header->loverflowlong > 0 ? static_cast<size_t>(header->loverflowlong) : 0;
    if (fread(header->pccompressdata, 1, n, file) != n)
        return 0;
    if (count16 && fread(header->picompressdata, sizeof(int16_t), count16, file) != count16)
        return 0;
    if (count32 && fread(header->plcompressdata, sizeof(int32_t), count32, file) != count32)
        return 0;
    return 1;
}

// Each code byte c is a difference of c - 127, except that 254 takes the next 16-bit value and 255
// the next 32-bit value. For example, codes 130, 125, 255 with 32-bit table {1000} give pixels 3,
// 1, 1001. All pixels are always written. Returns 0 when an escape found its table used up.
int pimagedecompressionsapphire(image_tag* image, iformats_header_tag* header)
{
    const size_t n = static_cast<size_t>(ipixelcountmivo(image));
    // With no pixels or no output or code buffer there is nothing to decode, and this counts as
    // success.
    if (n == 0 || !image->plpixel || !header->pccompressdata)
        return 1;
    const unsigned char* codes = header->pccompressdata;
    const int16_t* values16 = header->picompressdata;
    const int32_t* values32 = header->plcompressdata;
    // The ends are 0 when a table pointer is null, so a null table is never indexed.
    const size_t end16 = values16 && header->loverflowint > 0 ? static_cast<size_t>(header->loverflowint) : 0;
    const size_t end32 = values32 && header->loverflowlong > 0 ? static_cast<size_t>(header->loverflowlong) : 0;
    // These depend on the counts alone: after the first pixel, 254 or 255 is an escape whenever
    // its count is positive, even if the table is null.
    const bool have16 = header->loverflowint > 0;
    const bool have32 = header->loverflowlong > 0;
    size_t next16 = 0;
    size_t next32 = 0;
    int complete = 1;
    int32_t* out = image->plpixel;

    // Differences add with 32-bit wrap-around, done in unsigned arithmetic.
    auto decodeStep = [&](unsigned char code, bool use32, bool use16) -> uint32_t {
        if (code == 255 && use32) {
            if (next32 < end32)
                return static_cast<uint32_t>(values32[next32++]);
            // An escape whose table is used up marks the result incomplete and falls through, so
            // the byte then counts as a plain difference of 128 (for 255) or 127 (for 254).
            complete = 0;
        } else if (code == 254 && use16) {
            if (next16 < end16)
                return static_cast<uint32_t>(static_cast<int32_t>(values16[next16++]));
            complete = 0;
        }
        // Code 127 means no change, 0 means -127 and 200 means +73.
        return static_cast<uint32_t>(static_cast<int32_t>(code) - 127);
    };

    // The first pixel is a value, not a difference; its escapes apply whatever
    // the counts say, but only while a value is there.
    uint32_t previous = decodeStep(codes[0], end32 > 0, end16 > 0);
    out[0] = static_cast<int32_t>(previous);
    // Each later pixel is the previous pixel plus its decoded difference.
    for (size_t i = 1; i < n; ++i) {
        previous += decodeStep(codes[i], have32, have16);
        out[i] = static_cast<int32_t>(previous);
    }
    return complete;
}

// Works in a fixed order: open the file, reject unsupported compression types, check the lengths,
// call beforePixelRead, seek to the data, then read plain pixels or read and decode the TY1
// stream. The header and image must already hold the header contents, and image->plpixel must hold
// the full pixel count.
int ireadimage(const char* filename, iformats_header_tag* header, image_tag* image)
{
    FILE* file = fopen(filename, "rb");
    if (!file) {
        QX::consolePrintf("CAN'T OPEN FILE %s (ireadimage-sapphire)\n", filename);
        return 0;
    }
    FileCloser closer{file};

    if (header->itypeofcompression == 2) {
        QX::consolePrintf("Programming error: KORB not implemented yet %s (ireadimage-sapphire)\n", filename);
        return 0;
    }
    if (header->itypeofcompression != 0 && header->itypeofcompression != 1) {
        QX::consolePrintf("Programming error: iiscompression neither TRUE nor FALSE - contact OD (sapphire)\n");
        return 0;
    }
    // Every count comes from the file: check them against its length first.
    if (!dataFits(file, header, image)) {
        printDataProblem(header, filename);
        return 0;
    }
    QX::beforePixelRead(filename);
    // Reading always starts at the header's data offset, wherever the stream position was before.
    if (fseek(file, dataOffset(header), SEEK_SET) != 0) {
        printDataProblem(header, filename);
        return 0;
    }

    if (header->itypeofcompression == 1) {
        if (!ireadimageuncompressedsapphire(file, image)) {
            QX::consolePrintf("PROBLEMS READING THE IMAGE DATA FROM %s (ireadimage-sapphire)\n", filename);
            return 0;
        }
        return 1;
    }

    const size_t n = static_cast<size_t>(ipixelcountmivo(image));
    // These counts match the ones ireadimagecompressedsapphire computes, so each buffer is exactly
    // as large as its read.
    const size_t count16 = header->loverflowint > 0 ? static_cast<size_t>(header->loverflowint) : 0;
    const size_t count32 = header->loverflowlong > 0 ? static_cast<size_t>(header->loverflowlong) : 0;
    std::vector<unsigned char> codes;
    std::vector<int16_t> values16;
    std::vector<int32_t> values32;
    // The message is moved forward before each resize, so the catch names the buffer whose
    // allocation failed.
    const char* failed = "Decompress buffer (char) allocation problem (ireadimage-sapphire)\n";
    try {
        codes.resize(n);
        failed = "Decompress buffer (short) allocation problem (ireadimage-sapphire)\n";
        values16.resize(count16);
        failed = "Decompress buffer (long) allocation problem (ireadimage-sapphire)\n";
        values32.resize(count32);
    } catch (const std::bad_alloc&) {
        QX::consolePrintf("%s", failed);
        return 0;
    }
    // The header only borrows the vectors' storage for the read and the decoding.
    header->pccompressdata = codes.data();
    header->picompressdata = values16.data();
    header->plcompressdata = values32.data();
    int ok = ireadimagecompressedsapphire(file, header, image);
    // A stream that calls for more overflow values than it holds is corrupt.
    if (ok)
        ok = pimagedecompressionsapphire(image, header);
    // Clearing the pointers before the vectors are destroyed keeps the header from holding freed
    // buffers after this function returns.
    header->pccompressdata = nullptr;
    header->picompressdata = nullptr;
    header->plcompressdata = nullptr;
    if (!ok) {
        QX::consolePrintf("PROBLEMS READING COMPRESSED DATA FROM %s (ireadimage-sapphire)\n", filename);
        return 0;
    }
    return 1;
}
