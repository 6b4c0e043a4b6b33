// Histogram, outer-ring test, radial and azimuthal profiles, and the Bragg
// conversions, on small images built in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "testutil.h"

using QX::Tarvex;
using QX::TarvexTestAccess;

namespace {

void fill(Tarvex& t, uint32_t value)
{
    for (int i = 0; i < t.getWidth() * t.getHeight(); ++i)
        t[i] = value;
}

}  // namespace

TEST(Histogram, BinsByHighestBitOfLow16Bits)
{
    struct Case {
        uint32_t value;
        int bin;
    };
    const std::vector<Case> cases = {
        {0, 0},      {1, 1},      {2, 2},      {3, 2},      {4, 3},     {32767, 15},
        {16384, 15}, {32768, 16}, {65535, 16}, {65537, 1},  {0x10000, 0},
    };
    for (const Case& c : cases) {
        Tarvex t;
        TarvexTestAccess::setSize(t, 1, 1);
        t[0] = c.value;
        std::unique_ptr<int[]> bins(t.histogram());
        for (int k = 0; k < 17; ++k)
            EXPECT_EQ(bins[k], k == c.bin ? 1 : 0) << "value " << c.value << " bin " << k;
    }
}

TEST(Histogram, CountsEveryCell)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 7, 5);
    fill(t, 100);
    t[3] = 0;
    std::unique_ptr<int[]> bins(t.histogram());
    EXPECT_EQ(bins[0], 1);
    EXPECT_EQ(bins[7], 34);  // 64 .. 127
}

TEST(Statistics, MembersWithoutPixelsThrow)
{
    Tarvex t;
    EXPECT_THROW(delete[] t.histogram(), QX::TarvexException);
    EXPECT_THROW(delete[] t.radial(), QX::TarvexException);
    EXPECT_THROW(delete[] t.asymmetry(), QX::TarvexException);
}

TEST(Corner, CharacterStringExceptions)
{
    Tarvex t;
    testing::internal::CaptureStderr();
    try {
        t.corner();
        FAIL() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Image is NULL");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Image NULL\n");

    // A buffer but a size that holds no pixel: no sample on the ring.
    TarvexTestAccess::setSize(t, 1, 1);
    TarvexTestAccess::setWidthHeight(t, 0, 0);
    testing::internal::CaptureStderr();
    try {
        t.corner();
        FAIL() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Error in computing background!");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error compting background\n");
}

TEST(Corner, FilledCornersAndRoundDetector)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 60, 40);
    fill(t, 3);
    EXPECT_EQ(t.corner(), 1);

    // An image plate: data inside the inscribed circle only.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 60; ++x)
            t[y * 60 + x] = std::hypot(x - 30, y - 20) <= 20 ? 500 : 0;
    EXPECT_EQ(t.corner(), 0);
}

TEST(Radial, BinWidthAndCornerBin)
{
    // 100 x 100, 16 bins of 3.125 pixels; each pixel holds a value naming its
    // expected bin, with bits above the low 16 that must be ignored.
    Tarvex t;
    TarvexTestAccess::setSize(t, 100, 100);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 100; ++x) {
            const double d = std::hypot(x - 50.0, y - 50.0);
            uint32_t v = 1;
            if (d < 3.125)
                v = 10;
            else if (d < 6.25)
                v = 20;
            else if (d >= 50)
                v = 70;
            t[y * 100 + x] = 0x30000u + v;
        }
    }
    EXPECT_EQ(t[50 * 100 + 50], 0x30000u + 10);  // centre pixel: bin 0
    EXPECT_EQ(t[0], 0x30000u + 70);              // corner pixel: beyond the half width
    std::unique_ptr<float[]> profile(t.radial());
    EXPECT_FLOAT_EQ(profile[0], 10);
    EXPECT_FLOAT_EQ(profile[1], 20);
    EXPECT_FLOAT_EQ(profile[2], 1);
    EXPECT_FLOAT_EQ(profile[15], 1);
    EXPECT_FLOAT_EQ(profile[16], 70);

    std::unique_ptr<float[]> four(t.radial(4));  // bins of 12.5 pixels
    EXPECT_FLOAT_EQ(four[4], 70);
}

TEST(Radial, EmptyBinIsZeroAndBadBinCountThrows)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 4, 4);
    fill(t, 9);
    // 4 x 4 with 64 bins of 1/32 pixel: most bins hold no pixel.
    std::unique_ptr<float[]> profile(t.radial(64));
    EXPECT_FLOAT_EQ(profile[1], 0);
    EXPECT_FLOAT_EQ(profile[0], 9);  // the centre pixel (2, 2)
    EXPECT_THROW(delete[] t.radial(0), QX::TarvexException);
    EXPECT_THROW(delete[] t.radial(-3), QX::TarvexException);
}

TEST(Asymmetry, UniformImageLeansToTheNegativeSide)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 4, 4);
    fill(t, 5);
    std::unique_ptr<float[]> a(t.asymmetry());
    // Direction 0: only column 3 is positive (dx = x - 2 > 0): 4 against 12.
    EXPECT_FLOAT_EQ(a[0], -0.5f);
    // Direction 90: row 3 and, through cos 90 being a hair above 0, (3, 2).
    EXPECT_FLOAT_EQ(a[9], -0.375f);
}

TEST(Asymmetry, OneSidedAndBlankImages)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 4, 4);
    for (int y = 0; y < 4; ++y)
        t[y * 4 + 3] = 7;
    std::unique_ptr<float[]> a(t.asymmetry());
    EXPECT_FLOAT_EQ(a[0], 1.0f);

    fill(t, 0);
    std::unique_ptr<float[]> blank(t.asymmetry());
    for (int k = 0; k < 18; ++k)
        EXPECT_TRUE(std::isnan(blank[k])) << k;  // 0/0: not a number
}

TEST(Resolution, RingRadiusRoundTrip)
{
    Tarvex t;
    t.setWavelength(1.0f);
    t.setDistance(100.0f);
    const float radius = t.resolRingRadius(2.0f);
    EXPECT_NEAR(radius, 55.33f, 0.01f);
    EXPECT_NEAR(t.resolOnRadius(radius), 2.0f, 1e-5f);
    EXPECT_NEAR(t.resolOnRadius(t.resolRingRadius(3.7f)), 3.7f, 1e-5f);
}
