// The image record: initial state, accessors, pixel access and assignment.
#include <gtest/gtest.h>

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

}  // namespace
