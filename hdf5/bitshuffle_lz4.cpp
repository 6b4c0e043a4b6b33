#include "bitshuffle_lz4.h"

#include "SharedLibrary.h"

#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace QH5 {

namespace {

using Lz4Decompress = int(const char* source, char* dest, int compressedSize, int maxDecompressedSize);

// liblz4 is opened on first use, like the HDF5 library itself.
Lz4Decompress* lz4Decompress()
{
    static Lz4Decompress* const decompress = [] {
        static QX::SharedLibrary so({"liblz4.so.1", "liblz4.so"});
        Lz4Decompress* f = nullptr;
        so.bind(f, "LZ4_decompress_safe");
        return f;
    }();
    return decompress;
}

uint32_t readBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t readBE64(const uint8_t* p)
{
    return (uint64_t(readBE32(p)) << 32) | readBE32(p + 4);
}

uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// 8 x 8 bit matrix transpose: bit 8r + c moves to bit 8c + r.
uint64_t transposeBits(uint64_t x)
{
    uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x ^= t ^ (t << 28);
    return x;
}

// 8 x 8 byte matrix transpose across eight words: byte c of a[r] moves to
// byte r of a[c].
void transposeBytes(uint64_t a[8])
{
    for (int r = 0; r < 8; r += 2) {
        uint64_t t = ((a[r] >> 8) ^ a[r + 1]) & 0x00FF00FF00FF00FFULL;
        a[r + 1] ^= t;
        a[r] ^= t << 8;
    }
    for (int r = 0; r < 8; r += 4)
        for (int q = r; q < r + 2; ++q) {
            uint64_t t = ((a[q] >> 16) ^ a[q + 2]) & 0x0000FFFF0000FFFFULL;
            a[q + 2] ^= t;
            a[q] ^= t << 16;
        }
    for (int q = 0; q < 4; ++q) {
        uint64_t t = ((a[q] >> 32) ^ a[q + 4]) & 0x00000000FFFFFFFFULL;
        a[q + 4] ^= t;
        a[q] ^= t << 32;
    }
}

uint32_t widen(uint32_t raw, size_t elementBytes, bool isSigned)
{
    if (!isSigned || elementBytes == 4)
        return raw;
    const unsigned shift = 32 - 8 * static_cast<unsigned>(elementBytes);
    return static_cast<uint32_t>(static_cast<int32_t>(raw << shift) >> shift);
}

// Writes the eight elements of one group from their byte planes: byte k of
// element m is byte m of bytePlanes[k].
void writeGroup(const uint64_t* bytePlanes, size_t elementBytes, bool isSigned, uint32_t* out)
{
    for (unsigned m = 0; m < 8; ++m) {
        uint32_t v = 0;
        for (size_t k = 0; k < elementBytes; ++k)
            v |= static_cast<uint32_t>((bytePlanes[k] >> (8 * m)) & 0xFF) << (8 * k);
        out[m] = widen(v, elementBytes, isSigned);
    }
}

// One LZ4 block of a chunk: where its compressed bytes start, how many, and
// the first element it holds.
struct Block {
    size_t offset;
    size_t bytes;
    size_t firstElement;
    size_t elements;
};

// Portable path: groups g0 .. count / 8 - 1 of a block.
void unshuffleGroups(const uint8_t* planes, size_t count, size_t elementBytes, bool isSigned, uint32_t* cells,
                     size_t firstGroup)
{
    const size_t rowBytes = count / 8;
    uint64_t bytePlanes[8][4];  // [group within the run of 8][byte of the element]
    size_t g = firstGroup;
    // Runs of 8 groups (64 elements): eight 64-bit loads per bit-plane byte.
    for (; g + 8 <= rowBytes; g += 8) {
        bool allZero = true;
        for (size_t k = 0; k < elementBytes; ++k) {
            const uint8_t* rows = planes + 8 * k * rowBytes + g;
            uint64_t a[8];
            uint64_t any = 0;
            for (int b = 0; b < 8; ++b) {
                a[b] = load64(rows + b * rowBytes);
                any |= a[b];
            }
            if (any == 0) {
                for (int q = 0; q < 8; ++q)
                    bytePlanes[q][k] = 0;
                continue;
            }
            allZero = false;
            transposeBytes(a);
            for (int q = 0; q < 8; ++q)
                bytePlanes[q][k] = a[q] ? transposeBits(a[q]) : 0;
        }
        uint32_t* out = cells + 8 * g;
        if (allZero) {
            memset(out, 0, 64 * sizeof(uint32_t));
            continue;
        }
        for (int q = 0; q < 8; ++q)
            writeGroup(bytePlanes[q], elementBytes, isSigned, out + 8 * q);
    }
    // The groups left over, one at a time.
    for (; g < rowBytes; ++g) {
        uint64_t groupPlanes[4];
        for (size_t k = 0; k < elementBytes; ++k) {
            uint64_t x = 0;
            for (int b = 0; b < 8; ++b)
                x |= static_cast<uint64_t>(planes[(8 * k + b) * rowBytes + g]) << (8 * b);
            groupPlanes[k] = transposeBits(x);
        }
        writeGroup(groupPlanes, elementBytes, isSigned, cells + 8 * g);
    }
}

bool decodeBlocks(const uint8_t* chunk, const Block* blocks, size_t count, size_t elementBytes, bool isSigned,
                  uint32_t* cells, size_t scratchBytes)
{
    Lz4Decompress* decompress = lz4Decompress();
    std::vector<uint8_t> planes(scratchBytes);
    for (size_t i = 0; i < count; ++i) {
        const Block& b = blocks[i];
        const int expected = static_cast<int>(b.elements * elementBytes);
        const int got = decompress(reinterpret_cast<const char*>(chunk + b.offset),
                                   reinterpret_cast<char*>(planes.data()), static_cast<int>(b.bytes), expected);
        if (got != expected)
            return false;
        unshuffleBlock(planes.data(), b.elements, elementBytes, isSigned, cells + b.firstElement);
    }
    return true;
}



#ifdef __SSE2__
// Byte-transposes the 8 rows of one bit plane for 16 groups: out[i] holds
// the 8 row bytes of group 2i, then those of group 2i + 1.
inline void gatherPlane(const uint8_t* rows, size_t rowBytes, __m128i out[8])
{
    __m128i r[8];
    for (int b = 0; b < 8; ++b)
        r[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + b * rowBytes));
    __m128i a[8], c[8];
    for (int b = 0; b < 4; ++b) {
        a[2 * b] = _mm_unpacklo_epi8(r[2 * b], r[2 * b + 1]);
        a[2 * b + 1] = _mm_unpackhi_epi8(r[2 * b], r[2 * b + 1]);
    }
    // a[0], a[1]: rows 0-1 of groups 0-7, 8-15; a[2], a[3]: rows 2-3; ...
    for (int h = 0; h < 2; ++h) {
        c[4 * h] = _mm_unpacklo_epi16(a[h], a[2 + h]);      // rows 0-3
        c[4 * h + 1] = _mm_unpackhi_epi16(a[h], a[2 + h]);
        c[4 * h + 2] = _mm_unpacklo_epi16(a[4 + h], a[6 + h]);  // rows 4-7
        c[4 * h + 3] = _mm_unpackhi_epi16(a[4 + h], a[6 + h]);
    }
    // c[4h + q] rows 0-3 (q = 0, 1) or 4-7 (q = 2, 3) of groups 8h + 4(q % 2) .. + 3.
    for (int h = 0; h < 2; ++h)
        for (int q = 0; q < 2; ++q) {
            out[4 * h + 2 * q] = _mm_unpacklo_epi32(c[4 * h + q], c[4 * h + 2 + q]);
            out[4 * h + 2 * q + 1] = _mm_unpackhi_epi32(c[4 * h + q], c[4 * h + 2 + q]);
        }
}

inline uint32_t extendSigned(uint32_t v, unsigned bits)
{
    const unsigned shift = 32 - bits;
    return static_cast<uint32_t>(static_cast<int32_t>(v << shift) >> shift);
}

// Runs of 16 groups (128 elements) with SSE2: once the 8 row bytes of a group
// and bit plane byte are side by side, the most significant bits of each
// byte (movemask) are one byte of element 7 of the group; shifting left by
// one gives element 6, and so on.
template <size_t ElementBytes>
size_t unshuffleRuns(const uint8_t* planes, size_t count, bool isSigned, uint32_t* cells)
{
    const size_t rowBytes = count / 8;
    size_t g = 0;
    for (; g + 16 <= rowBytes; g += 16) {
        __m128i p[ElementBytes][8];
        __m128i any = _mm_setzero_si128();
        bool planeZero[ElementBytes];
        for (size_t k = 0; k < ElementBytes; ++k) {
            gatherPlane(planes + 8 * k * rowBytes + g, rowBytes, p[k]);
            __m128i orPlane = _mm_setzero_si128();
            for (int i = 0; i < 8; ++i)
                orPlane = _mm_or_si128(orPlane, p[k][i]);
            planeZero[k] = _mm_movemask_epi8(_mm_cmpeq_epi8(orPlane, _mm_setzero_si128())) == 0xFFFF;
            any = _mm_or_si128(any, orPlane);
        }
        uint32_t* out = cells + 8 * g;
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) {
            memset(out, 0, 128 * sizeof(uint32_t));
            continue;
        }
        if constexpr (ElementBytes == 1) {
            for (int i = 0; i < 8; ++i) {  // groups 2i, 2i + 1
                __m128i v = p[0][i];
                uint32_t* o = out + 16 * i;
                for (int m = 7; m >= 0; --m) {
                    const uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(v));
                    o[m] = isSigned ? extendSigned(bits & 0xFF, 8) : bits & 0xFF;
                    o[8 + m] = isSigned ? extendSigned(bits >> 8, 8) : bits >> 8;
                    v = _mm_slli_epi16(v, 1);
                }
            }
        } else {
            for (int i = 0; i < 8; ++i)
                for (int half = 0; half < 2; ++half) {  // group 2i + half
                    uint32_t* o = out + 8 * (2 * i + half);
                    __m128i low = half ? _mm_unpackhi_epi64(p[0][i], p[1][i]) : _mm_unpacklo_epi64(p[0][i], p[1][i]);
                    if constexpr (ElementBytes == 2) {
                        for (int m = 7; m >= 0; --m) {
                            const uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(low));
                            o[m] = isSigned ? extendSigned(bits, 16) : bits;
                            low = _mm_slli_epi16(low, 1);
                        }
                    } else if (planeZero[2] && planeZero[3]) {
                        for (int m = 7; m >= 0; --m) {
                            o[m] = static_cast<uint32_t>(_mm_movemask_epi8(low));
                            low = _mm_slli_epi16(low, 1);
                        }
                    } else {
                        __m128i high = half ? _mm_unpackhi_epi64(p[2][i], p[3][i])
                                            : _mm_unpacklo_epi64(p[2][i], p[3][i]);
                        for (int m = 7; m >= 0; --m) {
                            o[m] = static_cast<uint32_t>(_mm_movemask_epi8(low)) |
                                   (static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16);
                            low = _mm_slli_epi16(low, 1);
                            high = _mm_slli_epi16(high, 1);
                        }
                    }
                }
        }
    }
    return g;
}
#endif

}  // namespace

void unshuffleBlock(const uint8_t* planes, size_t count, size_t elementBytes, bool isSigned, uint32_t* cells)
{
    size_t done = 0;
#ifdef __SSE2__
    if (elementBytes == 1)
        done = unshuffleRuns<1>(planes, count, isSigned, cells);
    else if (elementBytes == 2)
        done = unshuffleRuns<2>(planes, count, isSigned, cells);
    else if (elementBytes == 4)
        done = unshuffleRuns<4>(planes, count, isSigned, cells);
#endif
    unshuffleGroups(planes, count, elementBytes, isSigned, cells, done);
}

BitshuffleStatus decodeBitshuffleLz4(const uint8_t* chunk, size_t chunkBytes, size_t elementBytes, bool isSigned,
                                     uint32_t* cells, size_t cellCount, int threads)
{
    if (elementBytes != 1 && elementBytes != 2 && elementBytes != 4)
        return BITSHUFFLE_BAD_HEADER;
    if (chunkBytes < 12)
        return BITSHUFFLE_BAD_HEADER;
    const uint64_t totalBytes = readBE64(chunk);
    const uint64_t blockBytes = readBE32(chunk + 8);
    if (cellCount > SIZE_MAX / elementBytes || totalBytes != cellCount * elementBytes)
        return BITSHUFFLE_BAD_HEADER;
    if (blockBytes == 0 || blockBytes % elementBytes != 0 || (blockBytes / elementBytes) % 8 != 0)
        return BITSHUFFLE_BAD_HEADER;
    if (!lz4Decompress())
        return BITSHUFFLE_NO_LZ4;

    // Whole blocks, then one block of the remaining whole groups of eight.
    const size_t blockElements = static_cast<size_t>(blockBytes / elementBytes);
    const size_t wholeBlocks = cellCount / blockElements;
    const size_t lastElements = (cellCount % blockElements) & ~size_t(7);
    // Each block takes at least its 4-byte length: a header claiming more
    // blocks than that is refused before the block table is sized.
    if (wholeBlocks > chunkBytes / 4)
        return BITSHUFFLE_BAD_BLOCK;
    std::vector<Block> blocks;
    blocks.reserve(wholeBlocks + 1);
    size_t position = 12;
    size_t element = 0;
    for (size_t i = 0; i < wholeBlocks + (lastElements ? 1 : 0); ++i) {
        const size_t elements = i < wholeBlocks ? blockElements : lastElements;
        if (chunkBytes - position < 4)
            return BITSHUFFLE_BAD_BLOCK;
        const size_t bytes = readBE32(chunk + position);
        position += 4;
        if (bytes > chunkBytes - position || bytes > INT_MAX || elements * elementBytes > INT_MAX)
            return BITSHUFFLE_BAD_BLOCK;
        blocks.push_back(Block{position, bytes, element, elements});
        position += bytes;
        element += elements;
    }
    // The elements after the last whole group of eight follow unshuffled.
    const size_t tail = cellCount - element;
    if (tail >= 8 || chunkBytes - position < tail * elementBytes)
        return BITSHUFFLE_BAD_BLOCK;
    for (size_t i = 0; i < tail; ++i) {
        uint32_t v = 0;
        for (size_t k = 0; k < elementBytes; ++k)
            v |= static_cast<uint32_t>(chunk[position + i * elementBytes + k]) << (8 * k);
        cells[element + i] = widen(v, elementBytes, isSigned);
    }

    const size_t scratch = (wholeBlocks ? blockElements : lastElements) * elementBytes;
    const size_t split = threads > 1 && blocks.size() >= 64 ? blocks.size() / 2 : blocks.size();
    bool secondOk = true;
    std::thread second;
    if (split < blocks.size()) {
        try {
            second = std::thread([&] {
                secondOk = decodeBlocks(chunk, blocks.data() + split, blocks.size() - split, elementBytes, isSigned,
                                        cells, scratch);
            });
        } catch (...) {
            secondOk = decodeBlocks(chunk, blocks.data() + split, blocks.size() - split, elementBytes, isSigned, cells,
                                    scratch);
        }
    }
    const bool firstOk = decodeBlocks(chunk, blocks.data(), split, elementBytes, isSigned, cells, scratch);
    if (second.joinable())
        second.join();
    return firstOk && secondOk ? BITSHUFFLE_OK : BITSHUFFLE_BAD_BLOCK;
}

}  // namespace QH5
