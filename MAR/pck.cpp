#include "pck.h"
#include "FileIO.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <cstring>
#include <vector>

const int bitdecode[8] = {0, 4, 5, 6, 7, 8, 16, 32};

const uint32_t setbits[33] = {
    0x00000000u, 0x00000001u, 0x00000003u, 0x00000007u, 0x0000000Fu, 0x0000001Fu, 0x0000003Fu,
    0x0000007Fu, 0x000000FFu, 0x000001FFu, 0x000003FFu, 0x000007FFu, 0x00000FFFu, 0x00001FFFu,
    0x00003FFFu, 0x00007FFFu, 0x0000FFFFu, 0x0001FFFFu, 0x0003FFFFu, 0x0007FFFFu, 0x000FFFFFu,
    0x001FFFFFu, 0x003FFFFFu, 0x007FFFFFu, 0x00FFFFFFu, 0x01FFFFFFu, 0x03FFFFFFu, 0x07FFFFFFu,
    0x0FFFFFFFu, 0x1FFFFFFFu, 0x3FFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu};

namespace {

const size_t kLineMax = 1023;
const int kMaxBlock = 128;  // pixels of a block with the largest size code
// Bytes a block can span (its 6-bit head and 128 differences of 32 bits),
// plus the 8 bytes of a 64-bit load at its last byte, with room to spare.
// Closer than this to the end of the stream the decoder reads from a
// zero-padded copy of the rest.
const size_t kTailBytes = 1024;
const size_t kPadBytes = 8;

// The stream from its position to its end, read into memory. A regular file
// is read with pread from that position (the stream's buffer is bypassed) in
// one piece of the length measured; a file cut meanwhile gives fewer bytes,
// never a signal as a mapping of it would.
class Bytes {
public:
    explicit Bytes(FILE* fp)
    {
        const long pos = ftell(fp);
        const int fd = fileno(fp);
        struct stat st;
        if (pos >= 0 && fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            if (st.st_size > pos) {
                const size_t length = static_cast<size_t>(st.st_size - pos);
                own_.reset(new (std::nothrow) unsigned char[length]);
                if (own_)
                    size_ = QX::preadFully(fd, own_.get(), length, pos);
                data_ = own_.get();
            }
            return;
        }
        unsigned char piece[65536];
        size_t got;
        while ((got = fread(piece, 1, sizeof(piece), fp)) > 0)
            copy_.insert(copy_.end(), piece, piece + got);
        data_ = copy_.data();
        size_ = copy_.size();
    }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;

    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    std::unique_ptr<unsigned char[]> own_;
    std::vector<unsigned char> copy_;
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

// The 64 bits from bit position bit on (at least 57 of them from the stream
// or its padding), least significant first.
inline uint64_t bitsAt(const unsigned char* data, uint64_t bit)
{
    uint64_t w;
    memcpy(&w, data + (bit >> 3), sizeof(w));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w >> (bit & 7);
}

// The low W bits (1 to 32) of bits, sign-extended.
template <int W>
inline int32_t signExtended(uint64_t bits)
{
    return static_cast<int32_t>(static_cast<uint32_t>(bits) << (32 - W)) >> (32 - W);
}

// The sign-extended difference of width W (1 to 32) at bit.
template <int W>
inline int32_t differenceAt(const unsigned char* data, uint64_t bit)
{
    return signExtended<W>(bitsAt(data, bit));
}

// The n differences of width W starting at bit.
template <int W>
void extractDifferences(const unsigned char* data, uint64_t bit, long n, int32_t* d)
{
    for (long i = 0; i < n; ++i, bit += W)
        d[i] = differenceAt<W>(data, bit);
}

template <>
void extractDifferences<0>(const unsigned char*, uint64_t, long n, int32_t* d)
{
    memset(d, 0, static_cast<size_t>(n) * sizeof(*d));
}

using Extractor = void (*)(const unsigned char*, uint64_t, long, int32_t*);
// By width code, as bitdecode.
const Extractor kExtract[8] = {extractDifferences<0>, extractDifferences<4>,  extractDifferences<5>,
                               extractDifferences<6>, extractDifferences<7>,  extractDifferences<8>,
                               extractDifferences<16>, extractDifferences<32>};

// Pixel arithmetic of the cell kinds. at() reads a neighbour as the predictor
// sees it, back() turns a new value into what at() will later read from its
// cell. In 16-bit arithmetic the neighbours are signed 16-bit values and the
// result is kept modulo 2^16; 32-bit arithmetic wraps around.
struct Cells16 {
    static constexpr bool kSixteen = true;
    int16_t* img;
    int32_t at(long i) const { return img[i]; }
    void put(long i, uint32_t v) const { img[i] = static_cast<int16_t>(static_cast<uint16_t>(v)); }
    static int32_t back(uint32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
    void zero(long from, long to) const { memset(img + from, 0, static_cast<size_t>(to - from) * sizeof(*img)); }
};

struct Cells32 {
    static constexpr bool kSixteen = false;
    int32_t* img;
    int32_t at(long i) const { return img[i]; }
    void put(long i, uint32_t v) const { img[i] = static_cast<int32_t>(v); }
    static int32_t back(uint32_t v) { return static_cast<int32_t>(v); }
    void zero(long from, long to) const { memset(img + from, 0, static_cast<size_t>(to - from) * sizeof(*img)); }
};

// 16-bit arithmetic in 32-bit frame cells that keep the low 16 bits unsigned.
struct Frame16 {
    static constexpr bool kSixteen = true;
    uint32_t* img;
    int32_t at(long i) const { return static_cast<int16_t>(static_cast<uint16_t>(img[i])); }
    void put(long i, uint32_t v) const { img[i] = v & 0xFFFFu; }
    static int32_t back(uint32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
    void zero(long from, long to) const { memset(img + from, 0, static_cast<size_t>(to - from) * sizeof(*img)); }
};

struct Frame32 {
    static constexpr bool kSixteen = false;
    uint32_t* img;
    int32_t at(long i) const { return static_cast<int32_t>(img[i]); }
    void put(long i, uint32_t v) const { img[i] = v; }
    static int32_t back(uint32_t v) { return static_cast<int32_t>(v); }
    void zero(long from, long to) const { memset(img + from, 0, static_cast<size_t>(to - from) * sizeof(*img)); }
};

// sum / 4, rounded toward zero. Sums are rarely negative: a branch the
// processor predicts keeps the rounding step off the chain of pixels.
inline int32_t quarter(int32_t sum)
{
    if (__builtin_expect(sum < 0, 0))
        return (sum + 3) >> 2;
    return sum >> 2;
}

// Pixels p ... p + n - 1 from their differences. prev is the value of pixel
// p - 1 as the predictor reads it; returns that of the last pixel set (kept
// out of memory: a reference could alias the cells for the compiler).
template <typename Cells>
int32_t predict(Cells c, long x, long p, long n, const int32_t* d, int32_t prev)
{
    long i = 0;
    // The first row and the pixel after it, and every pixel of one-pixel rows:
    // the neighbours depend on the position.
    for (; i < n && (p + i <= x || x == 1); ++i) {
        const long q = p + i;
        uint32_t v;
        if (q == 0) {
            v = static_cast<uint32_t>(d[i]);
        } else if (q <= x) {
            v = static_cast<uint32_t>(prev) + static_cast<uint32_t>(d[i]);
        } else {
            // With one-pixel rows the up-right neighbour is the cell being
            // decoded, which counts as zero.
            const uint32_t sum = static_cast<uint32_t>(prev) + static_cast<uint32_t>(c.at(q - 1)) +
                                 static_cast<uint32_t>(c.at(q - 2)) + 2u;
            v = static_cast<uint32_t>(static_cast<int32_t>(sum) / 4) + static_cast<uint32_t>(d[i]);
        }
        c.put(q, v);
        prev = Cells::back(v);
    }
    if (i == n)
        return prev;
    // Past the first row, with rows of two pixels or more: the three
    // neighbours above slide along with the pixel.
    long q = p + i;
    int32_t upLeft = c.at(q - x - 1), up = c.at(q - x);
    for (; i < n; ++i, ++q) {
        const int32_t upRight = c.at(q - x + 1);
        // prev last: it is the only term that waits for the pixel before.
        const uint32_t above = static_cast<uint32_t>(upRight) + static_cast<uint32_t>(up) +
                               static_cast<uint32_t>(upLeft) + 2u;
        const int32_t sum = static_cast<int32_t>(above + static_cast<uint32_t>(prev));
        const uint32_t v = static_cast<uint32_t>(quarter(sum)) + static_cast<uint32_t>(d[i]);
        c.put(q, v);
        prev = Cells::back(v);
        upLeft = up;
        up = upRight;
    }
    return prev;
}

// Pixels q ... q + n - 1 of a block of width W past the first row, with rows
// of two pixels or more: the differences are taken as the pixels go, so that
// taking them overlaps the chain of predictions from pixel to pixel.
template <int W, typename Cells>
__attribute__((always_inline)) inline int32_t predictBlock(Cells c, const unsigned char* data, uint64_t bit, long x,
                                                           long q, long n, int32_t prev)
{
    int32_t upLeft = c.at(q - x - 1), up = c.at(q - x);
    long i = 0;
    if constexpr (Cells::kSixteen && W <= 16) {
        // Two pixels a step. With sums that are not negative, rounding toward
        // zero is rounding down, and two nested roundings down by 4 are one by
        // 16: the second pixel then follows from the one before the pair in
        // one step, and the chain from pixel to pixel is half as long. The
        // first pixel is worked out beside it to check the conditions (sums
        // not negative, both values within 16 bits); when one fails, both
        // pixels are done one by one. With 16-bit neighbours and differences
        // of at most 16 bits nothing here leaves the int32 range. Rows of
        // two pixels are left out: there the second pixel's upper right
        // neighbour is the first.
        for (; x > 2 && i + 2 <= n; i += 2, q += 2) {
            int32_t d1 = 0, d2 = 0;
            if constexpr (W > 0) {
                // One load holds both: 2 W <= 32 of its 57 bits or more.
                const uint64_t bits = bitsAt(data, bit);
                d1 = signExtended<W>(bits);
                d2 = signExtended<W>(bits >> W);
                bit += 2 * W;
            }
            const int32_t upRight1 = c.at(q - x + 1), upRight2 = c.at(q - x + 2);
            const int32_t above1 = upRight1 + up + upLeft + 2;
            const int32_t above2 = upRight2 + upRight1 + up + 2;
            const int32_t sum1 = above1 + prev;
            const int32_t v1 = (sum1 >> 2) + d1;
            const int32_t v2 = ((4 * (above2 + d1) + above1 + prev) >> 4) + d2;
            const bool exact = sum1 >= 0 && above2 + v1 >= 0 && v1 == static_cast<int16_t>(v1) &&
                               v2 == static_cast<int16_t>(v2);
            if (__builtin_expect(exact, 1)) {
                c.put(q, static_cast<uint32_t>(v1));
                c.put(q + 1, static_cast<uint32_t>(v2));
                prev = v2;
            } else {
                const uint32_t w1 = static_cast<uint32_t>(quarter(sum1)) + static_cast<uint32_t>(d1);
                c.put(q, w1);
                const int32_t back1 = Cells::back(w1);
                const uint32_t w2 = static_cast<uint32_t>(quarter(above2 + back1)) + static_cast<uint32_t>(d2);
                c.put(q + 1, w2);
                prev = Cells::back(w2);
            }
            upLeft = upRight1;
            up = upRight2;
        }
    }
    for (; i < n; ++i, ++q) {
        int32_t d = 0;
        if constexpr (W > 0) {
            d = differenceAt<W>(data, bit);
            bit += W;
        }
        const int32_t upRight = c.at(q - x + 1);
        const uint32_t above = static_cast<uint32_t>(upRight) + static_cast<uint32_t>(up) +
                               static_cast<uint32_t>(upLeft) + 2u;
        const int32_t sum = static_cast<int32_t>(above + static_cast<uint32_t>(prev));
        const uint32_t v = static_cast<uint32_t>(quarter(sum)) + static_cast<uint32_t>(d);
        c.put(q, v);
        prev = Cells::back(v);
        upLeft = up;
        up = upRight;
    }
    return prev;
}

// Decodes up to total pixels (rows of x) from the size bytes at data; returns
// the number decoded. Every block is checked once against the end of the
// stream: a block cut short gives the differences it holds whole, then
// decoding ends. Loads of 64 bits stay within the bytes: the last kTailBytes
// are read from a copy followed by zeros.
template <typename Cells>
long decodeBits(const unsigned char* data, size_t size, long x, long total, Cells c)
{
    unsigned char tail[kTailBytes + kPadBytes];
    bool inTail = false;
    uint64_t totalBits = static_cast<uint64_t>(size) * 8;
    uint64_t bit = 0;
    int32_t d[kMaxBlock];
    int32_t prev = 0;
    long p = 0;
    while (p < total && totalBits - bit >= 6) {
        if (!inTail && size - (bit >> 3) < kTailBytes) {
            const size_t from = static_cast<size_t>(bit >> 3);
            memset(tail, 0, sizeof(tail));
            memcpy(tail, data + from, size - from);
            data = tail;
            size -= from;
            totalBits = static_cast<uint64_t>(size) * 8;
            bit &= 7;
            inTail = true;
        }
        const unsigned head = static_cast<unsigned>(bitsAt(data, bit)) & 63u;
        bit += 6;
        const unsigned code = head >> 3;
        const int width = bitdecode[code];
        long n = std::min<long>(1L << (head & 7u), total - p);
        bool ended = false;
        if (totalBits - bit < static_cast<uint64_t>(n) * static_cast<unsigned>(width)) {
            n = static_cast<long>((totalBits - bit) / static_cast<unsigned>(width));
            ended = true;
        }
        if (p > x && x > 1) {
            // One loop per width, inlined here: blocks are short, and a call
            // per block would cost about as much as the pixels.
            switch (code) {
            case 0: prev = predictBlock<0>(c, data, bit, x, p, n, prev); break;
            case 1: prev = predictBlock<4>(c, data, bit, x, p, n, prev); break;
            case 2: prev = predictBlock<5>(c, data, bit, x, p, n, prev); break;
            case 3: prev = predictBlock<6>(c, data, bit, x, p, n, prev); break;
            case 4: prev = predictBlock<7>(c, data, bit, x, p, n, prev); break;
            case 5: prev = predictBlock<8>(c, data, bit, x, p, n, prev); break;
            case 6: prev = predictBlock<16>(c, data, bit, x, p, n, prev); break;
            default: prev = predictBlock<32>(c, data, bit, x, p, n, prev); break;
            }
        } else {
            kExtract[code](data, bit, n, d);
            prev = predict(c, x, p, n, d, prev);
        }
        bit += static_cast<uint64_t>(n) * static_cast<unsigned>(width);
        p += n;
        if (ended)
            break;
    }
    return p;
}

// Decodes min(x * y, capacity) pixels from the size bytes at data; the cells
// of those not reached are zero.
template <typename Cells>
long decode(const unsigned char* data, size_t size, int x, int y, const Cells& c, long capacity)
{
    if (x <= 0 || y <= 0 || capacity <= 0)
        return 0;
    const long total = std::min(static_cast<long>(x) * y, capacity);
    const long p = decodeBits(data, size, x, total, c);
    c.zero(p, total);
    if (p < total)
        fprintf(stderr, "ERROR: packed image data end after %ld of %ld pixels!!!\n", p, total);
    return p;
}

enum LineFound { kNoLine, kLineWithoutImage, kImageLine };

// Looks for the identification line, taking lines as a line reader of
// kLineMax characters would: only lines closed by a newline count. On
// kImageLine, after is the offset of the first byte after the line.
LineFound findImageLine(const Bytes& in, size_t& after, int& x, int& y)
{
    const unsigned char* data = in.data();
    char line[kLineMax + 1];
    size_t pos = 0;
    while (pos < in.size()) {
        const size_t span = std::min(kLineMax, in.size() - pos);
        const void* newline = memchr(data + pos, '\n', span);
        const size_t start = pos;
        pos += newline ? static_cast<size_t>(static_cast<const unsigned char*>(newline) - (data + start)) + 1 : span;
        // Only a line holding the word can match.
        if (!newline || !memmem(data + start, pos - start, "KORB", 4))
            continue;
        memcpy(line, data + start, pos - start);
        line[pos - start] = '\0';
        x = 0;
        y = 0;
        if (sscanf(line, "\nKORB packed image, X: %04d, Y: %04d\n", &x, &y) < 2)
            continue;
        if (x > 0 && y > 0) {
            after = pos;
            return kImageLine;
        }
        if (x != 0 && y != 0)
            return kLineWithoutImage;
    }
    return kNoLine;
}

// The scan and decode behind the entry points. zeroWhenEmpty: every cell is
// zeroed when no image is decoded; otherwise the buffer is then left alone.
template <typename Cells>
int scanAndDecode(FILE* fp, long start, const Cells& c, long capacity, bool zeroWhenEmpty)
{
    if (!fp)
        return 0;
    int status = 1;
    bool decoded = false;
    if (start >= 0 && fseek(fp, start, SEEK_SET) == 0) {
        const Bytes in(fp);
        size_t after = 0;
        int x = 0, y = 0;
        if (findImageLine(in, after, x, y) == kImageLine) {
            if (static_cast<long>(x) * y > capacity) {
                fprintf(stderr, "ERROR: packed image of %d x %d pixels does not fit into %ld pixels!!!\n", x, y,
                        capacity);
                status = -1;
            } else {
                decode(in.data() + after, in.size() - after, x, y, c, capacity);
                // Cells beyond the announced image are zero too.
                const long total = static_cast<long>(x) * y;
                if (total < capacity)
                    c.zero(total, capacity);
                decoded = true;
            }
        }
    }
    if (!decoded && zeroWhenEmpty && capacity > 0)
        c.zero(0, capacity);
    return status;
}

}  // namespace

int get_pck(FILE* fp, int16_t* img, long capacity)
{
    return scanAndDecode(fp, 0L, Cells16{img}, capacity, false);
}

int get_pck32(FILE* fp, int32_t* img, long capacity)
{
    return scanAndDecode(fp, 0L, Cells32{img}, capacity, false);
}

int get_pck_frame(FILE* fp, long start, int sixteen, uint32_t* img, long capacity)
{
    if (sixteen)
        return scanAndDecode(fp, start, Frame16{img}, capacity, true);
    return scanAndDecode(fp, start, Frame32{img}, capacity, true);
}

void unpack_long(FILE* fp, int x, int y, int32_t* img, long capacity)
{
    if (!fp || !img)
        return;
    const Bytes in(fp);
    decode(in.data(), in.size(), x, y, Cells32{img}, capacity);
}
