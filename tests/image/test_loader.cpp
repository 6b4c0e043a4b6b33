// Load driver: raw 16-bit reading, allocation checks, fallbacks.
#include <gtest/gtest.h>

#include "testutil.h"

using QX::Tarvex;
using QX::TarvexException;
using QX::TarvexTestAccess;

namespace {

using qtest::thrownMessage;

// Reads a 2 x 1 raw image after headerBytes bytes of header.
std::vector<uint32_t> readRaw(const std::string& bytes, int headerBytes, int bigEndian)
{
    std::string path = qtest::writeFile("raw.bin", bytes);
    Tarvex t;
    TarvexTestAccess::setWidthHeight(t, 2, 1);
    TarvexTestAccess::setBigEndian(t, bigEndian);
    t.loadRawImage(path, headerBytes);
    return {t.getImage()[0], t.getImage()[1]};
}

TEST(RawImage, ByteOrdersHeaderAndSurplus)
{
    EXPECT_EQ(readRaw(std::string("\x01\x02\xff\xff", 4), 0, 1), (std::vector<uint32_t>{258, 65535}));
    EXPECT_EQ(readRaw(std::string("\x01\x02\x00\x80", 4), 0, 0), (std::vector<uint32_t>{513, 32768}));
    EXPECT_EQ(readRaw(std::string("HDR\x01\x02\x03\x04surplus", 14), 3, 0), (std::vector<uint32_t>{513, 1027}));
    // A header longer than the kept 4096 bytes is skipped, not misread as pixels.
    std::string longHeader(5000, 'h');
    EXPECT_EQ(readRaw(longHeader + std::string("\x05\x00\x06\x00", 4), 5000, 0),
              (std::vector<uint32_t>{5, 6}));
}

// Frames of a million cells and more are widened by two threads from a
// mapping of the file, and start on a huge-page boundary; the split between
// the threads must not show in the pixels, in either byte order.
TEST(RawImage, LargeFramesInBothByteOrders)
{
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        qtest::AdscFixture fixture;
        fixture.width = 1031;  // odd sizes: the halves do not fall on a row
        fixture.height = 1029;
        fixture.bigEndian = bigEndian;
        fixture.headerBytes = 4097;  // pixels off any page or word boundary
        const size_t cells = static_cast<size_t>(fixture.width) * fixture.height;
        for (size_t i = 0; i < cells; ++i)
            fixture.pixels.push_back(static_cast<uint16_t>(i * 40503u >> 3));
        const std::string path = qtest::writeFile("large.img", qtest::adscBytes(fixture));
        Tarvex t;
        t.load(path.c_str());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t.getImage()) % (2u << 20), 0u);
        const std::vector<uint32_t> got = qtest::cellsOf(t);
        ASSERT_EQ(got.size(), cells);
        size_t wrong = 0;
        for (size_t i = 0; i < cells; ++i)
            wrong += got[i] != fixture.pixels[i];
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(got[cells - 1], fixture.pixels[cells - 1]);
    }
}

TEST(RawImage, Failures)
{
    EXPECT_EQ(thrownMessage([] { readRaw("abc", 0, 0); }), "error reading raw image");
    EXPECT_EQ(thrownMessage([] { readRaw("abc", 10, 0); }), "error reading header");
    Tarvex t;
    TarvexTestAccess::setWidthHeight(t, 2, 1);
    EXPECT_EQ(thrownMessage([&] { t.loadRawImage(qtest::scratchDir() + "/none", 0); }),
              "error opening raw image");
}

TEST(Allocate, SizeChecks)
{
    Tarvex t;
    EXPECT_EQ(thrownMessage([&] { t.allocateImage(); }), "bad size");
    TarvexTestAccess::setWidthHeight(t, 5, -1);
    EXPECT_EQ(thrownMessage([&] { t.allocateImage(); }), "bad size");
    TarvexTestAccess::setWidthHeight(t, 65536, 65536);
    EXPECT_EQ(thrownMessage([&] { t.allocateImage(); }), "error allocating image");
    // A corrupt header may ask for an absurd frame: refused before any allocation.
    TarvexTestAccess::setWidthHeight(t, 20000, 20000);
    EXPECT_EQ(thrownMessage([&] { t.allocateImage(); }), "error allocating image");
    EXPECT_EQ(TarvexTestAccess::pixels(t), nullptr);
}

TEST(Driver, UnknownFilesEndInUnknownFormat)
{
    std::string path = qtest::writeFile("garbage.bin", std::string(64, 'x'));
    Tarvex t;
    EXPECT_EQ(thrownMessage([&] { t.loadHeader(path.c_str()); }), "unknown image format");
    EXPECT_EQ(thrownMessage([&] { t.load(path.c_str()); }), "unknown image format");
}

TEST(Driver, CompressedLoadAlwaysFailsAfterTheHeader)
{
    qtest::AdscFixture fixture;
    std::string base = qtest::scratchDir() + "/jp";
    qtest::writeFile("jp.hdr", qtest::adscBytes(fixture));
    Tarvex t;
    EXPECT_EQ(thrownMessage([&] { t.loadCompressed(base); }), "Jpeg2000 support not included");
    EXPECT_STREQ(t.getFormat(), "ADSC");
    EXPECT_EQ(t.getWidth(), 4);
}

TEST(Driver, ConstructorLoadsHeaderAndPixels)
{
    qtest::AdscFixture fixture;
    fixture.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 65535};
    std::string path = qtest::writeFile("ctor.img", qtest::adscBytes(fixture));
    Tarvex t(path.c_str());
    EXPECT_EQ(t.getPixelAt(3, 2), 65535);
    EXPECT_EQ(t.getPixelAt(1, 0), 2);
    EXPECT_STREQ(t.getFilename(), path.c_str());
}

}  // namespace
