// Geometry tests and the disc, arc, ray and quadrilateral statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

using QX::Tarvex;
using QX::TarvexException;
using QX::TarvexTestAccess;

namespace {

void fill(Tarvex& t, uint32_t value)
{
    for (int i = 0; i < t.getWidth() * t.getHeight(); ++i)
        t[i] = value;
}

void put(Tarvex& t, int x, int y, uint32_t value) { t[y * t.getWidth() + x] = value; }

// Runs f, expects a TarvexException with the given message and returns what
// was printed on standard output.
template <typename F>
std::string expectThrow(F f, const std::string& message)
{
    testing::internal::CaptureStdout();
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const TarvexException& e) {
        EXPECT_EQ(e.getMessage(), message);
    }
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Geometry, InsideTriangleEdgesAndCorners)
{
    int triangle[6] = {0, 0, 10, 0, 0, 10};
    struct Case {
        int x, y;
        bool inside;
    };
    const std::vector<Case> cases = {
        {0, 0, false},   // the first corner
        {5, 5, true},    // midpoint of the edge between the second and third corners
        {5, 0, false},   // on an edge through the first corner
        {0, 5, false},   // on the other edge through the first corner
        {2, 3, true},    {9, 1, true},   {6, 6, false}, {-1, 2, false},
        {10, 0, false},  // second corner: v = 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(QX::isInsideTriangle(triangle, c.x, c.y), c.inside) << c.x << "," << c.y;

    int flat[6] = {0, 0, 5, 5, 10, 10};
    EXPECT_FALSE(QX::isInsideTriangle(flat, 5, 5));
}

TEST(Geometry, InsideQuadSplitsAlongTheFirstDiagonal)
{
    int square[8] = {0, 0, 10, 0, 10, 10, 0, 10};
    EXPECT_TRUE(QX::isInsideQuad(square, 7, 3));
    EXPECT_TRUE(QX::isInsideQuad(square, 3, 7));
    EXPECT_TRUE(QX::isInsideQuad(square, 10, 5));   // edge 1-2
    EXPECT_FALSE(QX::isInsideQuad(square, 5, 0));   // edge 0-1
    EXPECT_FALSE(QX::isInsideQuad(square, 0, 5));   // edge 3-0
    EXPECT_TRUE(QX::isInsideQuad(square, 5, 10));   // edge 2-3
    EXPECT_FALSE(QX::isInsideQuad(square, 11, 5));
}

// The diagonal from corner 0 to corner 2 is shared by the two triangles and
// excluded by both as an edge through corner 0: its inner points must still
// count, its ends keep the corner rules.
TEST(Geometry, InsideQuadIncludesTheInnerDiagonal)
{
    int square[8] = {0, 0, 10, 0, 10, 10, 0, 10};
    int slanted[8] = {0, 0, 8, 1, 6, 9, -2, 4};  // convex, diagonal (0,0)-(6,9)
    struct Case {
        int* quad;
        int x, y;
        bool inside;
    };
    const Case cases[] = {
        {square, 5, 5, true},  {square, 1, 1, true},   {square, 9, 9, true},
        {square, 0, 0, false}, {square, 10, 10, false},  // the corners themselves stay outside
        {square, 11, 11, false}, {square, -1, -1, false},
        {slanted, 2, 3, true},  {slanted, 4, 6, true},  {slanted, 8, 12, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QX::isInsideQuad(c.quad, c.x, c.y), c.inside) << c.x << "," << c.y;

    // Corners 1 and 3 on the same side: the line from 0 to 2 is outline, not
    // inside; a flat quadrilateral holds nothing.
    int dart[8] = {0, 0, 10, 0, 10, 10, 8, 2};
    EXPECT_FALSE(QX::isInsideQuad(dart, 5, 5));
    int flat[8] = {0, 0, 3, 3, 10, 10, 6, 6};
    EXPECT_FALSE(QX::isInsideQuad(flat, 5, 5));

    // Every pixel of the diagonal is part of the average.
    Tarvex t;
    TarvexTestAccess::setSize(t, 11, 11);
    fill(t, 1);
    for (int i = 1; i < 10; ++i)
        put(t, i, i, 1000);
    int inside = 0;
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 11; ++x)
            inside += QX::isInsideQuad(square, x, y);
    EXPECT_EQ(inside, 9 * 9 + 9 + 9);  // interior with the diagonal, edges 1-2 and 2-3 without corners
    EXPECT_FLOAT_EQ(t.averageQuad(square), (9.0f * 1000 + (inside - 9)) / inside);
}

TEST(Geometry, FitCircle)
{
    const double pi = 3.141592653589793;
    float p[6];
    const double angles[3] = {20, 140, 260};
    for (int i = 0; i < 3; ++i) {
        p[2 * i] = static_cast<float>(50 + 10 * std::cos(angles[i] * pi / 180));
        p[2 * i + 1] = static_cast<float>(40 + 10 * std::sin(angles[i] * pi / 180));
    }
    float cx = 0, cy = 0, r = 0;
    ASSERT_EQ(QX::fitCircle(p[0], p[1], p[2], p[3], p[4], p[5], cx, cy, r), 0);
    EXPECT_NEAR(cx, 50, 1e-3);
    EXPECT_NEAR(cy, 40, 1e-3);
    EXPECT_NEAR(r, 10, 1e-3);

    // Degenerate inputs leave the outputs untouched.
    cx = cy = r = -7;
    EXPECT_EQ(QX::fitCircle(0, 0, 10, 0.5f, 20, 3, cx, cy, r), 1);  // two y values too close
    EXPECT_EQ(QX::fitCircle(0, 0, 10, 10, 20, 20, cx, cy, r), 1);   // collinear: no circle
    EXPECT_EQ(QX::fitCircle(0, 0, 0.5f, 10, 20, 3, cx, cy, r), 1);  // two x values too close
    EXPECT_EQ(cx, -7);
    EXPECT_EQ(cy, -7);
    EXPECT_EQ(r, -7);
}

TEST(Disc, VisitsTheBlockBelowTheUpperEdge)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 20, 20);
    fill(t, 10);
    // Radius 2: the block is x, y = 8 .. 11, so (12, 10) at distance 2 is not
    // visited while (8, 10) at distance 2 is.
    put(t, 12, 10, 1000);
    EXPECT_FLOAT_EQ(t.averageDisc(10, 10, 2.0f), 10);
    put(t, 8, 10, 1000);
    put(t, 9, 9, 0);  // no data: skipped
    // Taken: the 11 pixels within 2 of (10, 10) in the block, less (9, 9).
    EXPECT_FLOAT_EQ(t.averageDisc(10, 10, 2.0f), (9 * 10 + 1000) / 10.0f);

    // Radius 2.3: block 7 .. 12, pixels within 2.3 (distance^2 <= 5.29).
    fill(t, 4);
    put(t, 12, 11, 100);  // distance^2 = 5: taken
    put(t, 12, 12, 100);  // distance^2 = 8: not taken
    put(t, 7, 10, 100);   // distance 3: not taken
    EXPECT_FLOAT_EQ(t.averageDisc(10, 10, 2.3f), (4.0f * 20 + 100) / 21);
}

TEST(Disc, CentreRoundingAndVariance)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 20, 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            put(t, x, y, x < 10 ? 2 : 6);
    // 10.5 rounds down to 10: (9, 10), (10, 9) and (10, 10) are taken.
    EXPECT_FLOAT_EQ(t.averageDisc(10.5f, 10, 1), 14.0f / 3);
    EXPECT_NEAR(t.varianceDisc(10.5f, 10, 1), 76.0f / 3 - 196.0f / 9, 1e-4);
    // 10.51 rounds up to 11: only 6s.
    EXPECT_FLOAT_EQ(t.averageDisc(10.51f, 10, 1), 6);
    EXPECT_FLOAT_EQ(t.varianceDisc(10.51f, 10, 1), 0);
}

TEST(Disc, OutOfImageAndEmptyDiscs)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 20, 20);
    const std::string message = "averageDisc: Specified circle is partly out of the image";
    EXPECT_EQ(expectThrow([&] { t.averageDisc(1, 5, 2); }, message), "centre: 1.00 5.00, radius: 2.000000\n"
              "Exception: averageDisc: Specified circle is partly out of the image \n");
    expectThrow([&] { t.varianceDisc(10, 18, 2); }, message);
    expectThrow([&] { t.averageDisc(NAN, 5, 2); }, message);
    expectThrow([&] { t.averageDisc(10, 10, INFINITY); }, message);
    // All pixels zero: nothing taken, the mean is not a number.
    EXPECT_TRUE(std::isnan(t.averageDisc(10, 10, 3)));
    EXPECT_TRUE(std::isnan(t.varianceDisc(10, 10, 3)));
    EXPECT_TRUE(std::isnan(t.averageDisc(10, 10, -1e30f)));  // a negative radius takes nothing

    Tarvex empty;
    expectThrow([&] { empty.averageDisc(1, 1, 1); }, "image is NULL");
}

TEST(Disc, LargeValuesDoNotOverflow)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 40, 40);
    fill(t, 4000000000u);
    EXPECT_FLOAT_EQ(t.averageDisc(20, 20, 15), 4e9f);
    EXPECT_NEAR(t.varianceDisc(20, 20, 15) / 1.6e19f, 0, 1e-3);
}

TEST(Arc, AroundTheImageCentre)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 40, 30);
    // Right half 8, left half 2; the arc is centred on (20, 15).
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            put(t, x, y, x >= 20 ? 8 : 2);
    EXPECT_FLOAT_EQ(t.arcAverage(10, -60, 60), 8);
    EXPECT_FLOAT_EQ(t.arcAverage(10, 60, -60), 8);  // angles in either order
    EXPECT_FLOAT_EQ(t.arcVariance(10, -60, 60), 0);
    EXPECT_FLOAT_EQ(t.arcAverage(10, 120, 240), 2);
    const float mixed = t.arcAverage(10, 0, 180);
    EXPECT_GT(mixed, 2);
    EXPECT_LT(mixed, 8);
    EXPECT_GT(t.arcVariance(10, 0, 180), 0);

    // Points beyond the image are skipped, not read.
    EXPECT_FLOAT_EQ(t.arcAverage(22, -30, 30), 8);
    EXPECT_TRUE(std::isnan(t.arcAverage(100, 0, 360)));
    expectThrow([&] { t.arcAverage(0, 0, 10); }, "arcAverage: bad radius");
    expectThrow([&] { t.arcVariance(-5, 0, 10); }, "arcAverage: bad radius");
    expectThrow([&] { t.arcAverage(10, 0, 1e30f); }, "arcAverage: arc too long");
    // At huge angles adding a step leaves the angle unchanged; the walk still ends.
    t.arcAverage(10, 1e30f, 1e30f);
}

TEST(Ray, StatisticsSkipZerosAndRepeatedPixels)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 10, 3);
    put(t, 0, 1, 2);
    put(t, 1, 1, 6);
    // Half steps: k = 1 rounds down to the starting pixel, taken once.
    EXPECT_FLOAT_EQ(t.rayAverage(0, 1, 0.5, 0, 3), 4);
    EXPECT_FLOAT_EQ(t.rayVariance(0, 1, 0.5, 0, 3), 4);
    // (2, 1) and beyond are 0: skipped.
    EXPECT_FLOAT_EQ(t.rayAverage(0, 1, 1, 0, 8), 4);
    EXPECT_TRUE(std::isnan(t.rayAverage(3, 1, 1, 0, 4)));

    const std::string message = "rayVariance: Unexpected step out of image";
    EXPECT_EQ(expectThrow([&] { t.rayAverage(5, 1, 1, 0, 6); }, message), "coordinates: 10 1\nException: rayVariance: Unexpected step out of image \n");
    EXPECT_EQ(expectThrow([&] { t.rayVariance(5, 1, 0, -1, 3); }, message), "coordinates: 5 -1\nException: rayVariance: Unexpected step out of image \n");
    expectThrow([&] { t.rayAverage(5, 1, NAN, 0, 2); }, message);
}

TEST(Ray, UniformStretchLength)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 40, 10);
    fill(t, 1000);
    for (int x = 0; x <= 20; ++x)
        put(t, x, 5, 10);
    // (5 .. 20, 5) are uniform: 16 pixels; the 17th is bright.
    EXPECT_EQ(t.ray(5, 5, 1, 0, 0.333), 16);
    // A uniform row runs to the border: stops when x + n reaches width - 1.
    EXPECT_EQ(t.ray(5, 2, 1, 0, 0.333), 34);
    EXPECT_EQ(t.ray(5, 2, -1, 0, 0.333), 5);
    // Factor below 0.1: no pixel read at all.
    Tarvex empty;
    EXPECT_EQ(empty.ray(5, 5, 1, 0, 0.05), -1);
    EXPECT_EQ(t.ray(5, 5, 1, 0, 0.0999), -1);
    // A ray that does not move would never end.
    expectThrow([&] { t.ray(5, 5, 0, 0, 0.5); }, "ray: bad direction");
    expectThrow([&] { t.ray(5, 5, INFINITY, 0, 0.5); }, "ray: bad direction");
}

TEST(Quad, CountsZerosAndClipsToTheImage)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 10, 10);
    fill(t, 3);
    int quad[8] = {2, 2, 6, 2, 6, 6, 2, 6};
    // Inside: the interior 3 x 3 plus the edges 1-2 and 2-3 (less the corner
    // ends on the excluded edges): 9 + 3 + 3 + 1 = 16? Count it directly.
    int inside = 0;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            inside += QX::isInsideQuad(quad, x, y);
    put(t, 4, 3, 0);  // zeros count
    EXPECT_FLOAT_EQ(t.averageQuad(quad), 3.0f * (inside - 1) / inside);
    EXPECT_GT(t.varianceQuad(quad), 0);

    int beyond[8] = {-50, -50, 60, -50, 60, 60, -50, 60};
    fill(t, 3);
    EXPECT_FLOAT_EQ(t.averageQuad(beyond), 3);
    EXPECT_FLOAT_EQ(t.varianceQuad(beyond), 0);
    int away[8] = {100, 100, 110, 100, 110, 110, 100, 110};
    EXPECT_TRUE(std::isnan(t.averageQuad(away)));
}

TEST(LowestPixel, DarkestClearlyBelowTheCentre)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 30, 30);
    fill(t, 50);
    put(t, 10, 14, 47);  // only 3 below the centre value: ignored
    put(t, 10, 18, 30);
    put(t, 10, 20, 0);   // no data: ignored
    put(t, 10, 25, 20);  // the darkest
    std::unique_ptr<int[]> p(t.lowestPixelAround(10, 12, 0, 1));
    EXPECT_EQ(p[0], 10);
    EXPECT_EQ(p[1], 25);

    // Nothing qualifies: the point itself; most of the segment lies outside.
    std::unique_ptr<int[]> same(t.lowestPixelAround(2, 2, 1, 0));
    EXPECT_EQ(same[0], 2);
    EXPECT_EQ(same[1], 2);
    // Large steps leave the image after one point either way.
    std::unique_ptr<int[]> far(t.lowestPixelAround(10, 12, 2000000000, 2000000000));
    EXPECT_EQ(far[0], 10);
    expectThrow([&] { delete[] t.lowestPixelAround(30, 2, 1, 0); }, "lowestPixelAround: point out of the image");
}

TEST(Blank, LinesMeasuredAgainstTheImageWidth)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 100, 400);
    fill(t, 1);
    for (int y = 0; y < 20; ++y)
        put(t, 7, y, 0);
    for (int y = 0; y < 15; ++y)
        put(t, 8, y, 0);
    EXPECT_TRUE(t.lineIsBlank(7, false));   // 20 > 0.15 x 100
    EXPECT_FALSE(t.lineIsBlank(8, false));  // 15 is not
    for (int x = 0; x < 16; ++x)
        put(t, x, 300, 0);
    EXPECT_TRUE(t.lineIsBlank(300, true));
    EXPECT_FALSE(t.lineIsBlank(301, true));
    expectThrow([&] { t.lineIsBlank(400, true); }, "lineIsBlank: line out of the image");
    expectThrow([&] { t.lineIsBlank(100, false); }, "lineIsBlank: line out of the image");
    expectThrow([&] { t.lineIsBlank(-1, false); }, "lineIsBlank: line out of the image");
}

TEST(Blank, CircleCountsZerosInsideTheImage)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 40, 40);
    EXPECT_TRUE(t.circleIsBlank(20, 20, 10));
    fill(t, 1);
    EXPECT_FALSE(t.circleIsBlank(20, 20, 10));
    // Left half zero: about half the circle (more than 120 points).
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 20; ++x)
            put(t, x, y, 0);
    EXPECT_TRUE(t.circleIsBlank(20, 20, 10));
    // A circle mostly beyond the image reads only its points inside.
    EXPECT_FALSE(t.circleIsBlank(39, 20, 30));
    EXPECT_FALSE(t.circleIsBlank(20, 20, 1e9f));
}

TEST(TileJoint, RaysAlongModuleSeams)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 3072, 4);
    EXPECT_TRUE(t.rayOnTileJoint(1023, 2, 0, 1));
    EXPECT_TRUE(t.rayOnTileJoint(1021, 2, 0, -1));
    EXPECT_FALSE(t.rayOnTileJoint(1020, 2, 0, 1));
    // A seam other than the last one examined still counts.
    EXPECT_TRUE(t.rayOnTileJoint(1024, 2, 0, 1));
    EXPECT_TRUE(t.rayOnTileJoint(2047, 2, 0, 1));
    // Nearly vertical: extended to the seam, hit when that row is inside.
    EXPECT_TRUE(t.rayOnTileJoint(1023, 1, 0.01, 0.99995));
    EXPECT_FALSE(t.rayOnTileJoint(1000, 1, 0.01, 0.99995));
    // Slanted or horizontal rays, and untiled images.
    EXPECT_FALSE(t.rayOnTileJoint(1023, 2, 0.7071, 0.7071));
    EXPECT_FALSE(t.rayOnTileJoint(1023, 2, 1, 0));
    Tarvex plain;
    TarvexTestAccess::setSize(plain, 1000, 4);
    EXPECT_FALSE(plain.rayOnTileJoint(999, 2, 0, 1));
    Tarvex oneTile;  // a single tile has no joint
    TarvexTestAccess::setSize(oneTile, 1024, 64);
    EXPECT_FALSE(oneTile.rayOnTileJoint(1023, 32, 0, 1));
    EXPECT_FALSE(oneTile.rayOnTileJoint(1023, 32, 0.01, 0.99995));
    // Tiles of 1024 rows: the same with rows and columns exchanged.
    Tarvex rows;
    TarvexTestAccess::setSize(rows, 64, 2048);
    EXPECT_TRUE(rows.rayOnTileJoint(2, 1023, 1, 0));
    EXPECT_TRUE(rows.rayOnTileJoint(2, 1025, -1, 0));
    EXPECT_FALSE(rows.rayOnTileJoint(2, 1023, 0, 1));
    EXPECT_TRUE(rows.rayOnTileJoint(10, 1022, 0.999, 0.0447));   // meets row 1023 at column 32
    EXPECT_FALSE(rows.rayOnTileJoint(10, 1000, 0.999, 0.0447));  // meets it beyond the image
}
