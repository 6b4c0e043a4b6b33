// The bitshuffle/LZ4 chunk decoder against a plain encoder written here: bit
// planes by definition, LZ4 blocks from liblz4.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "SharedLibrary.h"
#include "bitshuffle_lz4.h"

namespace {

using Compress = int(const char*, char*, int, int);

// The library handle and the bound function are static, so liblz4 is opened once per program and
// later calls return the same pointer; the tests assert it is not null before they encode
// anything.
Compress* lz4Compress()
{
    static QX::SharedLibrary so({"liblz4.so.1", "liblz4.so"});
    static Compress* f = nullptr;
    // While the pointer is still null, each call tries the binding again.
    if (!f)
        so.bind(f, "LZ4_compress_default");
    return f;
}

// Bit b of byte k of element i goes to bit i of row 8k + b.
std::vector<uint8_t> toPlanes(const uint8_t* elements, size_t count, size_t elementBytes)
{
    // One row per bit of every element byte, 8 * elementBytes rows, each holding one bit per
    // element; count must be a multiple of 8. For 16 two-byte elements that is 16 rows of 2 bytes,
    // 32 bytes in all, the same as the input.
    std::vector<uint8_t> planes(count * elementBytes, 0);
    const size_t rowBytes = count / 8;
    for (size_t i = 0; i < count; ++i)
        for (size_t k = 0; k < elementBytes; ++k)
            for (int b = 0; b < 8; ++b)
                if (elements[i * elementBytes + k] >> b & 1)
                    planes[(8 * k + b) * rowBytes + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return planes;
}

uint32_t expectedCell(const uint8_t* element, size_t elementBytes, bool isSigned)
{
    // Builds the value from little-endian bytes, the order in which the planes number them.
    uint32_t v = 0;
    for (size_t k = 0; k < elementBytes; ++k)
        v |= static_cast<uint32_t>(element[k]) << (8 * k);
    // Sign extension for narrower signed elements: two bytes {0x00, 0x80} give 0x8000, then
    // 0xFFFF8000.
    if (isSigned && elementBytes < 4 && (element[elementBytes - 1] & 0x80))
        v |= ~0u << (8 * elementBytes);
    return v;
}

void putBE(std::vector<uint8_t>& out, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A chunk as the HDF5 bitshuffle filter writes it in LZ4 mode.
std::vector<uint8_t> encodeChunk(const std::vector<uint8_t>& elements, size_t elementBytes, size_t blockElements)
{
    // Layout: big-endian 8-byte total byte count, big-endian 4-byte block size in bytes, then per
    // block a 4-byte compressed length and its LZ4 data, then the leftover elements unshuffled.
    const size_t count = elements.size() / elementBytes;
    std::vector<uint8_t> chunk;
    putBE(chunk, elements.size(), 8);
    putBE(chunk, blockElements * elementBytes, 4);
    size_t done = 0;
    while (count - done >= 8) {
        // A short last block is rounded down to a multiple of 8 elements. With 1005 elements in
        // blocks of 64: 15 full blocks (960), then 40 of the 45 left, and the 5 after that are
        // copied raw.
        size_t n = count - done >= blockElements ? blockElements : (count - done) & ~size_t(7);
        std::vector<uint8_t> planes = toPlanes(elements.data() + done * elementBytes, n, elementBytes);
        // Half again plus 64 bytes is more than LZ4's worst-case growth for these sizes, so
        // compression never runs out of room.
        std::vector<char> packed(planes.size() + planes.size() / 2 + 64);
        const int bytes = lz4Compress()(reinterpret_cast<const char*>(planes.data()), packed.data(),
                                        static_cast<int>(planes.size()), static_cast<int>(packed.size()));
        putBE(chunk, static_cast<uint64_t>(bytes), 4);
        chunk.insert(chunk.end(), packed.begin(), packed.begin() + bytes);
        done += n;
    }
    chunk.insert(chunk.end(), elements.begin() + static_cast<long>(done * elementBytes), elements.end());
    return chunk;
}

// Mostly small counts with runs of zeros and "no data" values, as a frame has.
std::vector<uint8_t> frameBytes(size_t count, size_t elementBytes, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(count * elementBytes);
    for (size_t i = 0; i < count; ++i) {
        // One element in 8 is all 0xFF bytes, three in 8 random bytes, two in 8 a value 0 to 3 in
        // the low byte, and the rest zero; the seed makes every run give the same frame.
        const unsigned kind = rng() % 8;
        for (size_t k = 0; k < elementBytes; ++k) {
            uint8_t v = 0;
            if (kind == 0)
                v = 0xFF;
            else if (kind < 4)
                v = static_cast<uint8_t>(rng());
            else if (kind < 6 && k == 0)
                v = static_cast<uint8_t>(rng() % 4);
            bytes[i * elementBytes + k] = v;
        }
    }
    return bytes;
}

TEST(Bitshuffle, BlockPlanesBackToCells)
{
    // Counts cover runs of 128 elements, the groups left over, and both.
    for (size_t count : {8, 64, 128, 136, 2048, 2056})
        for (size_t elementBytes : {1, 2, 4})
            for (bool isSigned : {false, true}) {
                std::vector<uint8_t> elements = frameBytes(count, elementBytes, static_cast<unsigned>(count));
                // The planes go straight to the block unshuffler, without LZ4, so a mismatch here
                // points at the bit reordering alone.
                std::vector<uint8_t> planes = toPlanes(elements.data(), count, elementBytes);
                // A cell the decoder never writes keeps this filler and fails the comparison.
                std::vector<uint32_t> cells(count, 0xDEADBEEF);
                QH5::unshuffleBlock(planes.data(), count, elementBytes, isSigned, cells.data());
                for (size_t i = 0; i < count; ++i)
                    ASSERT_EQ(cells[i], expectedCell(&elements[i * elementBytes], elementBytes, isSigned))
                        << "count " << count << ", " << elementBytes << " bytes, signed " << isSigned
                        << ", element " << i;
            }
}

TEST(Bitshuffle, WholeChunksOnOneAndTwoThreads)
{
    ASSERT_NE(lz4Compress(), nullptr);
    struct Case {
        size_t count, elementBytes, blockElements;
    };
    // A short last block and a few unshuffled elements; a block larger than
    // the frame; enough blocks for the second thread.
    const Case cases[] = {{1005, 2, 64}, {13, 4, 2048}, {64 * 70 + 13, 4, 64}, {4096 + 3, 1, 256},
                          {2048 * 80, 2, 2048}};
    // The same chunk is decoded with one and with two threads; both must give identical cells.
    for (const Case& c : cases)
        for (int threads : {1, 2}) {
            std::vector<uint8_t> elements = frameBytes(c.count, c.elementBytes, 11);
            std::vector<uint8_t> chunk = encodeChunk(elements, c.elementBytes, c.blockElements);
            std::vector<uint32_t> cells(c.count, 0xDEADBEEF);
            ASSERT_EQ(QH5::decodeBitshuffleLz4(chunk.data(), chunk.size(), c.elementBytes, false, cells.data(),
                                               c.count, threads),
                      QH5::BITSHUFFLE_OK)
                << c.count;
            for (size_t i = 0; i < c.count; ++i)
                ASSERT_EQ(cells[i], expectedCell(&elements[i * c.elementBytes], c.elementBytes, false))
                    << c.count << " elements, element " << i;
        }
}

TEST(Bitshuffle, DamagedChunksAreRefused)
{
    ASSERT_NE(lz4Compress(), nullptr);
    const size_t count = 1005;
    // The good chunk holds 1005 two-byte elements in 64-element blocks: bytes 0-7 hold the total
    // 2010, bytes 8-11 the block size 128, and bytes 12-15 the first block's compressed length.
    const std::vector<uint8_t> good = encodeChunk(frameBytes(count, 2, 3), 2, 64);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        QH5::BitshuffleStatus status;
    };
    // Flipping bit 1 of byte 7 turns 2010 into 2008; byte 11 set to 12 gives 6-element blocks;
    // 0x7F in byte 12 makes the first block's length far exceed the chunk; dropping the last byte
    // shortens the five raw tail elements.
    const Case cases[] = {
        {"shorter than its header", [](std::vector<uint8_t>& c) { c.resize(11); }, QH5::BITSHUFFLE_BAD_HEADER},
        {"total size of another frame", [](std::vector<uint8_t>& c) { c[7] ^= 2; }, QH5::BITSHUFFLE_BAD_HEADER},
        {"block size zero", [](std::vector<uint8_t>& c) { memset(&c[8], 0, 4); }, QH5::BITSHUFFLE_BAD_HEADER},
        {"block not a multiple of 8 elements", [](std::vector<uint8_t>& c) { c[11] = 12; },
         QH5::BITSHUFFLE_BAD_HEADER},
        {"block length past the end", [](std::vector<uint8_t>& c) { c[12] = 0x7F; }, QH5::BITSHUFFLE_BAD_BLOCK},
        {"cut inside a block", [](std::vector<uint8_t>& c) { c.resize(100); }, QH5::BITSHUFFLE_BAD_BLOCK},
        {"unshuffled tail missing", [](std::vector<uint8_t>& c) { c.pop_back(); }, QH5::BITSHUFFLE_BAD_BLOCK},
        {"LZ4 data damaged", [](std::vector<uint8_t>& c) { memset(&c[16], 0xFF, 24); }, QH5::BITSHUFFLE_BAD_BLOCK},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> chunk = good;
        c.damage(chunk);
        std::vector<uint32_t> cells(count);
        EXPECT_EQ(QH5::decodeBitshuffleLz4(chunk.data(), chunk.size(), 2, false, cells.data(), count, 2), c.status)
            << c.what;
    }
}

}  // namespace
