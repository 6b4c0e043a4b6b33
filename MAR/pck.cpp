#include "pck.h"

#include <cstring>

const int bitdecode[8] = {0, 4, 5, 6, 7, 8, 16, 32};

const uint32_t setbits[33] = {
    0x00000000u, 0x00000001u, 0x00000003u, 0x00000007u, 0x0000000Fu, 0x0000001Fu, 0x0000003Fu,
    0x0000007Fu, 0x000000FFu, 0x000001FFu, 0x000003FFu, 0x000007FFu, 0x00000FFFu, 0x00001FFFu,
    0x00003FFFu, 0x00007FFFu, 0x0000FFFFu, 0x0001FFFFu, 0x0003FFFFu, 0x0007FFFFu, 0x000FFFFFu,
    0x001FFFFFu, 0x003FFFFFu, 0x007FFFFFu, 0x00FFFFFFu, 0x01FFFFFFu, 0x03FFFFFFu, 0x07FFFFFFu,
    0x0FFFFFFFu, 0x1FFFFFFFu, 0x3FFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu};

namespace {

const int kLineMax = 1023;

// Bits of the stream, least significant bit of each byte first.
class BitReader {
public:
    explicit BitReader(FILE* fp) : fp_(fp) {}

    // Takes the next n bits (n <= 32); false when the stream ends first.
    bool take(int n, uint32_t& value)
    {
        while (count_ < n) {
            const int c = getc(fp_);
            if (c == EOF)
                return false;
            window_ |= static_cast<uint64_t>(c) << count_;
            count_ += 8;
        }
        value = static_cast<uint32_t>(window_) & setbits[n];
        window_ >>= n;
        count_ -= n;
        return true;
    }

private:
    FILE* fp_;
    uint64_t window_ = 0;
    int count_ = 0;
};

// Pixel arithmetic of the two cell widths. In 16-bit cells the neighbours are
// read back as signed 16-bit values and the result is kept modulo 2^16; 32-bit
// cells wrap around.
inline int32_t cellValue(const int16_t* img, long i) { return img[i]; }
inline int32_t cellValue(const int32_t* img, long i) { return img[i]; }
inline void storeCell(int16_t* img, long i, uint32_t v) { img[i] = static_cast<int16_t>(static_cast<uint16_t>(v)); }
inline void storeCell(int32_t* img, long i, uint32_t v) { img[i] = static_cast<int32_t>(v); }

// Decodes up to min(x * y, capacity) pixels; returns the number decoded.
template <typename Cell>
long decode(FILE* fp, int x, int y, Cell* img, long capacity)
{
    if (x <= 0 || y <= 0 || capacity <= 0)
        return 0;
    long total = static_cast<long>(x) * y;
    if (total > capacity)
        total = capacity;
    // Cells not reached must be defined; with x = 1 the predictor also reads
    // the cell about to be written.
    memset(img, 0, static_cast<size_t>(total) * sizeof(Cell));

    BitReader bits(fp);
    long p = 0;
    while (p < total) {
        uint32_t e, c;
        if (!bits.take(3, e) || !bits.take(3, c))
            break;
        const int width = bitdecode[c];
        const long count = 1L << e;
        bool ended = false;
        for (long i = 0; i < count && p < total; ++i, ++p) {
            uint32_t d = 0;
            if (width > 0) {
                if (!bits.take(width, d)) {
                    ended = true;
                    break;
                }
                if (width < 32 && (d & (1u << (width - 1))))
                    d |= ~setbits[width];
            }
            uint32_t v;
            if (p == 0) {
                v = d;
            } else if (p <= x) {
                v = static_cast<uint32_t>(cellValue(img, p - 1)) + d;
            } else {
                const uint32_t sum = static_cast<uint32_t>(cellValue(img, p - 1)) +
                                     static_cast<uint32_t>(cellValue(img, p - x + 1)) +
                                     static_cast<uint32_t>(cellValue(img, p - x)) +
                                     static_cast<uint32_t>(cellValue(img, p - x - 1)) + 2u;
                v = static_cast<uint32_t>(static_cast<int32_t>(sum) / 4) + d;
            }
            storeCell(img, p, v);
        }
        if (ended)
            break;
    }
    if (p < total)
        fprintf(stderr, "ERROR: packed image data end after %ld of %ld pixels!!!\n", p, total);
    return p;
}

// Reads one line of at most kLineMax characters; returns false at the end of
// the stream with nothing read. ended tells whether a newline closed it.
bool readLine(FILE* fp, char* line, bool& ended)
{
    int n = 0;
    ended = false;
    int c = EOF;
    while (n < kLineMax && (c = getc(fp)) != EOF) {
        line[n++] = static_cast<char>(c);
        if (c == '\n') {
            ended = true;
            break;
        }
    }
    line[n] = '\0';
    return n > 0;
}

template <typename Cell>
int scanAndDecode(FILE* fp, Cell* img, long capacity)
{
    if (!fp)
        return 0;
    if (fseek(fp, 0L, SEEK_SET) != 0)
        return 1;
    char line[kLineMax + 1];
    bool ended;
    while (readLine(fp, line, ended)) {
        if (!ended)
            continue;
        int x = 0, y = 0;
        if (sscanf(line, "\nKORB packed image, X: %04d, Y: %04d\n", &x, &y) < 2)
            continue;
        if (x > 0 && y > 0) {
            if (static_cast<long>(x) * y > capacity) {
                fprintf(stderr, "ERROR: packed image of %d x %d pixels does not fit into %ld pixels!!!\n",
                        x, y, capacity);
                return -1;
            }
            // Cells beyond the announced image are zero too.
            memset(img, 0, static_cast<size_t>(capacity) * sizeof(Cell));
            decode(fp, x, y, img, capacity);
        }
        if (x != 0 && y != 0)
            return 1;
    }
    return 1;
}

}  // namespace

int get_pck(FILE* fp, int16_t* img, long capacity)
{
    return scanAndDecode(fp, img, capacity);
}

int get_pck32(FILE* fp, int32_t* img, long capacity)
{
    return scanAndDecode(fp, img, capacity);
}

void unpack_long(FILE* fp, int x, int y, int32_t* img, long capacity)
{
    if (fp && img)
        decode(fp, x, y, img, capacity);
}
