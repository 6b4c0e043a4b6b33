// Gain estimate on synthetic images.
#include <gtest/gtest.h>

#include <random>

#include "testutil.h"

using QX::Tarvex;
using QX::TarvexTestAccess;

namespace {

// A Tarvex that was never given a size or pixels must throw from gain() instead of returning a
// value.
TEST(Gain, NoPixelsThrows)
{
    Tarvex t;
    try {
        t.gain();
        ADD_FAILURE();
    } catch (QX::TarvexException& e) {
        EXPECT_EQ(e.getMessage(), "Image has not been loaded");
    }
}

TEST(Gain, DarkImageFails)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 64, 64);
    for (int i = 0; i < 64 * 64; ++i)
        t[i] = 99 + 65536;  // low 16 bits are 99: dark
    // gain() prints its failure counts, so standard output is captured and compared exactly.
    testing::internal::CaptureStdout();
    double g = t.gain();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Plane fitting failed 0 times\nPixel count was too low 4001 times\n"
              "impossible to find a proper area to estimate gain!\n");
    // -1.0 is what gain() returns when it finds no area to use.
    EXPECT_EQ(g, -1.0);
}

TEST(Gain, TinyImagesFailWithoutDividingByZero)
{
    // Side 31 only has to return without crashing; the exact -1 result and message are checked
    // only for sides up to 30.
    for (int side : {1, 30, 31}) {
        Tarvex t;
        TarvexTestAccess::setSize(t, side, 40);
        testing::internal::CaptureStdout();
        double g = t.gain();
        std::string out = testing::internal::GetCapturedStdout();
        if (side <= 30) {
            EXPECT_EQ(g, -1.0);
            EXPECT_EQ(out, "impossible to find a proper area to estimate gain!\n");
        }
    }
}

TEST(Gain, FlatPoissonImageGivesItsGain)
{
    // Counts = gain x photons with Poisson photons: variance / mean = gain.
    const int w = 300, h = 200;
    const double trueGain = 3.0;
    std::mt19937 rng(12345);
    std::poisson_distribution<int> photons(250.0);
    Tarvex t;
    TarvexTestAccess::setSize(t, w, h);
    for (int i = 0; i < w * h; ++i)
        t[i] = static_cast<uint32_t>(trueGain * photons(rng));
    double g = t.gain();
    EXPECT_GT(g, 0.8 * trueGain);
    EXPECT_LT(g, 1.05 * trueGain);
    EXPECT_GE(t.gainX(), 0);
    // The chosen area's corner must leave at least 30 pixels to its right and below it.
    EXPECT_LT(t.gainX(), w - 30);
    EXPECT_LT(t.gainY(), h - 30);
}

TEST(Gain, SteepRampIsNotFlat)
{
    // A slope of 100 counts per pixel is more than tan(1 deg) of any area's level.
    Tarvex t;
    TarvexTestAccess::setSize(t, 50, 50);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x)
            t[y * 50 + x] = static_cast<uint32_t>(100 + 100 * x);
    testing::internal::CaptureStdout();
    double g = t.gain();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g, -1.0);
    // rfind(prefix, 0) == 0 checks that the output starts with this line.
    EXPECT_EQ(out.rfind("Plane fitting failed 4001 times\n", 0), 0u) << out;
}

}  // namespace
