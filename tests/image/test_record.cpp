// The image record: initial state, accessors, pixel access and assignment.
#include <gtest/gtest.h>

#include <functional>

#include "../Bruker/frm_testutil.h"
#include "testutil.h"

using QX::Tarvex;
using QX::TarvexException;
using QX::TarvexTestAccess;

namespace {

using qtest::thrownMessage;

TEST(Record, DefaultState)
{
    Tarvex t;
    EXPECT_STREQ(t.getFormat(), "");
    EXPECT_STREQ(t.getDate(), "");
    EXPECT_STREQ(t.getOscAxis(), "");
    EXPECT_STREQ(t.getSerialNo(), "unknown");
    EXPECT_EQ(t.getWidth(), 0);
    EXPECT_EQ(t.getHeight(), 0);
    EXPECT_EQ(t.getWavelength(), 0.0f);
    EXPECT_EQ(t.getWarning(), 0);
    EXPECT_EQ(t.gainX(), 0);
    EXPECT_EQ(t.gainY(), 0);
    EXPECT_EQ(thrownMessage([&] { t.getImage(); }), "image is NULL");
    EXPECT_EQ(thrownMessage([&] { t.isOriginalImg(); }), "image is NULL");
    EXPECT_EQ(thrownMessage([&] { t[0]; }), "NULL image");
}

TEST(Record, ExceptionAnnouncesOnceAndCopiesSilently)
{
    testing::internal::CaptureStdout();
    TarvexException e("boom");
    TarvexException copy(e);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Exception: boom \n");
    EXPECT_EQ(copy.getMessage(), "boom");
    testing::internal::CaptureStdout();
    TarvexException empty;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(empty.getMessage(), "");
}

TEST(Record, PixelAccessBounds)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 5, 4);
    for (int i = 0; i < 20; ++i)
        t[i] = static_cast<uint32_t>(i * 10);
    EXPECT_EQ(t.getPixelAt(4, 3), 190);
    EXPECT_EQ(t.getPixelAt(2, 1), 70);
    EXPECT_EQ(thrownMessage([&] { t.getPixelAt(5, 0); }), "getPixelAt: Wrong coordinates");
    EXPECT_EQ(thrownMessage([&] { t.getPixelAt(-1, 0); }), "getPixelAt: Wrong coordinates");
    EXPECT_EQ(thrownMessage([&] { t.getPixelAt(0, 4); }), "getPixelAt: Wrong coordinates");
    EXPECT_EQ(thrownMessage([&] { t[20]; }), "out of range");
    EXPECT_EQ(thrownMessage([&] { t[-1]; }), "out of range");
    EXPECT_EQ(t.isOriginalImg(), 1);

    std::vector<uint32_t> replacement(20, 7);
    t.setImage(replacement.data());
    EXPECT_EQ(t.isOriginalImg(), 0);
    EXPECT_EQ(t.getPixelAt(4, 3), 7);
    // Its own pixels: the buffer is kept, and so are they.
    uint32_t* own = t.getImage();
    t.setImage(own);
    EXPECT_EQ(t.getImage(), own);
    EXPECT_EQ(t.getPixelAt(4, 3), 7);
}

TEST(Record, AssignmentCopiesGeometryAndPixelsOnly)
{
    Tarvex src;
    TarvexTestAccess::setSize(src, 3, 2);
    for (int i = 0; i < 6; ++i)
        src[i] = 100u + i;
    src.setBeamX(1.5f);
    src.setDistance(200.0f);
    src.setExposureTime(3.0f);
    src.setOscAxis("omega");
    src.setFormat("ADSC");

    Tarvex dst;
    dst.setExposureTime(9.0f);
    dst = src;
    EXPECT_EQ(dst.getWidth(), 3);
    EXPECT_EQ(dst.getHeight(), 2);
    EXPECT_EQ(dst.getBeamX(), 1.5f);
    EXPECT_EQ(dst.getDistance(), 200.0f);
    EXPECT_STREQ(dst.getOscAxis(), "omega");
    EXPECT_EQ(dst.getExposureTime(), 0.0f);  // reset, not copied
    EXPECT_STREQ(dst.getFormat(), "");
    EXPECT_STREQ(dst.getSerialNo(), "unknown");
    EXPECT_EQ(dst.getPixelAt(2, 1), 105);
    EXPECT_NE(dst.getImage(), src.getImage());

    // From a record without pixels: geometry copied, then "image is NULL".
    Tarvex empty;
    empty.setBeamY(4.0f);
    EXPECT_EQ(thrownMessage([&] { dst = empty; }), "image is NULL");
    EXPECT_EQ(dst.getBeamY(), 4.0f);
    EXPECT_EQ(TarvexTestAccess::pixels(dst), nullptr);

    dst = dst;  // self-assignment keeps the record intact
}

// Pixel value of cell i of the test frame numbered frame.
uint16_t framePixel(int frame, size_t i) { return static_cast<uint16_t>(frame * 1000 + i * 7); }

std::string adscFrame(int frame, int width, int height)
{
    qtest::AdscFixture fixture;
    fixture.width = width;
    fixture.height = height;
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i)
        fixture.pixels.push_back(framePixel(frame, i));
    return qtest::writeFile("frame" + std::to_string(frame) + ".img", qtest::adscBytes(fixture));
}

// The frame module decodes into a buffer the record hands it.
std::string brukerFrame(int frame, int width, int height)
{
    FRM_HEADER frm = frmtest::makeHeader(100, 18, height, width, 4);
    std::vector<int32_t> pixels;
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i)
        pixels.push_back(framePixel(frame, i));
    const std::string path = qtest::scratchDir() + "/frame" + std::to_string(frame) + ".sfrm";
    EXPECT_EQ(SaveFrameFile_New(path.c_str(), &frm, pixels.data()), 0);
    return path;
}

void expectFrame(Tarvex& t, int frame, int width, int height)
{
    ASSERT_EQ(t.getWidth(), width);
    ASSERT_EQ(t.getHeight(), height);
    const std::vector<uint32_t> cells = qtest::cellsOf(t);
    for (size_t i = 0; i < cells.size(); ++i)
        ASSERT_EQ(cells[i], framePixel(frame, i)) << "frame " << frame << ", cell " << i;
}

// A record that loads frames of one size keeps its pixel buffer (no new
// allocation, no fresh pages); a frame of another size gets a buffer of its
// own size.
TEST(Record, LoadsOfTheSameSizeReuseThePixelBuffer)
{
    struct Case {
        const char* format;
        std::function<std::string(int, int, int)> write;
    };
    const Case cases[] = {{"ADSC", adscFrame}, {"BRUKER", brukerFrame}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Tarvex t;
        t.load(c.write(1, 6, 5).c_str());
        expectFrame(t, 1, 6, 5);
        uint32_t* buffer = t.getImage();
        t.load(c.write(2, 6, 5).c_str());
        EXPECT_EQ(t.getImage(), buffer);
        expectFrame(t, 2, 6, 5);
        // Transposed: as many cells, so the same buffer serves.
        t.load(c.write(3, 5, 6).c_str());
        EXPECT_EQ(t.getImage(), buffer);
        expectFrame(t, 3, 5, 6);
        t.load(c.write(4, 7, 5).c_str());
        EXPECT_EQ(TarvexTestAccess::allocatedCells(t), 35u);
        expectFrame(t, 4, 7, 5);
        t.load(c.write(5, 3, 2).c_str());
        EXPECT_EQ(TarvexTestAccess::allocatedCells(t), 6u);
        expectFrame(t, 5, 3, 2);
    }

    // A loop over files with a fresh record per file: the large frame a
    // record released serves the next record of that size.
    uint32_t* released = nullptr;
    {
        Tarvex first;
        first.load(adscFrame(8, 1024, 1024).c_str());
        released = first.getImage();
    }
    Tarvex next;
    next.load(adscFrame(9, 1024, 1024).c_str());
    EXPECT_EQ(next.getImage(), released);
    expectFrame(next, 9, 1024, 1024);

    // Assignment copies into the buffer of a record of the same size.
    Tarvex src, dst;
    src.load(adscFrame(6, 4, 3).c_str());
    dst.load(adscFrame(7, 4, 3).c_str());
    uint32_t* buffer = dst.getImage();
    dst = src;
    EXPECT_EQ(dst.getImage(), buffer);
    expectFrame(dst, 6, 4, 3);
}

}  // namespace
