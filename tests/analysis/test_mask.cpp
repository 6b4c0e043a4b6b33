// Beam-stop masking on synthetic images: a dark disc (the stop) and a dark
// straight arm running to the border, on a bright flat background.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

using QX::Tarvex;
using QX::TarvexException;
using QX::TarvexTestAccess;

namespace {

const int kSize = 160;
const int kStopX = 80, kStopY = 70;
const int kStopRadius = 12;

enum class Arm { none, right, down };

// Gives the record a size and sets every pixel from f(x, y).
void paint(Tarvex& t, int width, int height, const std::function<uint32_t(int, int)>& f)
{
    TarvexTestAccess::setSize(t, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            t[y * width + x] = f(x, y);
}

// Background 1000, the stop 10; the arm has a core of 10 and a rim of 30
// (its shadow fades at the edges), 7 pixels wide.
void drawBeamStop(Tarvex& t, Arm arm)
{
    TarvexTestAccess::setSize(t, kSize, kSize);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            uint32_t v = 1000;
            if (std::hypot(x - kStopX, y - kStopY) <= kStopRadius)
                v = 10;
            int across = -1;
            if (arm == Arm::right && x >= kStopX)
                across = std::abs(y - kStopY);
            if (arm == Arm::down && y >= kStopY)
                across = std::abs(x - kStopX);
            if (across >= 0 && across <= 2)
                v = 10;
            else if (across == 3 && v != 10)
                v = 30;
            t[y * kSize + x] = v;
        }
    }
}

struct MaskText {
    int cx = -1, cy = -1;
    float radius = -1;
    std::vector<std::vector<int>> polygons;
};

MaskText parseMask(const std::string& text)
{
    MaskText m;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (word == "-circlemask") {
            in >> m.cx >> m.cy >> m.radius;
        } else if (word == "-polymask") {
            std::vector<int> q(8);
            for (int& v : q)
                in >> v;
            m.polygons.push_back(q);
        } else {
            ADD_FAILURE() << "unexpected word " << word << " in " << text;
        }
    }
    return m;
}

std::string runAutoMask(Tarvex& t, int bx, int by, std::string* printed = nullptr)
{
    testing::internal::CaptureStdout();
    std::unique_ptr<char[]> text;
    try {
        text.reset(t.autoMask(bx, by));
    } catch (...) {
        const std::string out = testing::internal::GetCapturedStdout();
        ADD_FAILURE() << "autoMask threw; output: " << out;
        return "";
    }
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed)
        *printed = out;
    return text.get();
}

void expectDiscNearStop(const MaskText& m)
{
    EXPECT_NEAR(m.cx, kStopX, 2);
    EXPECT_NEAR(m.cy, kStopY, 2);
    EXPECT_GE(m.radius, kStopRadius - 1);
    EXPECT_LE(m.radius, kStopRadius + 3);
}

// The whole text: "-circlemask %d %d %f", then " -polymask" items of eight ints.
void expectMaskFormat(const std::string& text)
{
    static const std::regex format(R"(-circlemask -?\d+ -?\d+ -?\d+\.\d{6}( -polymask( -?\d+){8})*)");
    EXPECT_TRUE(std::regex_match(text, format)) << text;
}

// What a test drew: the beam-stop disc, and which pixels of the image belong
// to the shadow of the stop and its arm.
struct Drawing {
    int width, height;
    int stopX, stopY, stopRadius;
    std::function<bool(int, int)> shadow;
};

bool nearShadow(const Drawing& d, int x, int y)
{
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            if (x + dx >= 0 && y + dy >= 0 && x + dx < d.width && y + dy < d.height && d.shadow(x + dx, y + dy))
                return true;
    return false;
}

// The mask text has the exact format and matches the drawing within two
// pixels: the disc, every corner and every inner pixel of every -polymask
// piece; the given points along the arm are covered by the mask.
void expectMaskOnDrawing(const std::string& text, const Drawing& d, const std::vector<std::array<int, 2>>& armPoints)
{
    SCOPED_TRACE(text);
    expectMaskFormat(text);
    const MaskText m = parseMask(text);
    // The disc: centre within 2 pixels, the drawn stop inside it (to a
    // pixel); it grows a little towards the arm, which pulls it.
    EXPECT_NEAR(m.cx, d.stopX, 2);
    EXPECT_NEAR(m.cy, d.stopY, 2);
    EXPECT_LE(std::hypot(m.cx - d.stopX, m.cy - d.stopY) + d.stopRadius, m.radius + 1);
    EXPECT_LE(m.radius, d.stopRadius + 3);
    auto inDisc = [&](int x, int y) { return std::hypot(x - m.cx, y - m.cy) <= m.radius; };
    for (std::vector<int> q : m.polygons) {
        for (int c = 0; c < 4; ++c)
            EXPECT_TRUE(nearShadow(d, q[2 * c], q[2 * c + 1])) << "corner " << q[2 * c] << "," << q[2 * c + 1];
        int outside = 0;
        for (int y = 0; y < d.height; ++y)
            for (int x = 0; x < d.width; ++x)
                outside += QX::isInsideQuad(q.data(), x, y) && !nearShadow(d, x, y);
        EXPECT_EQ(outside, 0) << "pixels of a piece more than 2 pixels off the shadow";
    }
    for (const auto& p : armPoints) {
        bool covered = inDisc(p[0], p[1]);
        for (std::vector<int> q : m.polygons)
            covered = covered || QX::isInsideQuad(q.data(), p[0], p[1]);
        EXPECT_TRUE(covered) << "arm point " << p[0] << "," << p[1];
    }
}

// The shadow drawn by drawBeamStop: the stop and the arm with its rim.
Drawing beamStopDrawing(Arm arm)
{
    return {kSize, kSize, kStopX, kStopY, kStopRadius, [arm](int x, int y) {
                int across = -1;
                if (arm == Arm::right && x >= kStopX)
                    across = std::abs(y - kStopY);
                if (arm == Arm::down && y >= kStopY)
                    across = std::abs(x - kStopX);
                return std::hypot(x - kStopX, y - kStopY) <= kStopRadius || (across >= 0 && across <= 3);
            }};
}

}  // namespace

TEST(AutoMask, DiscAndOneBandAlongAStraightArm)
{
    for (Arm arm : {Arm::right, Arm::down}) {
        Tarvex t;
        drawBeamStop(t, arm);
        std::string printed;
        const std::string text = runAutoMask(t, kStopX + 2, kStopY - 1, &printed);
        SCOPED_TRACE(printed);
        // The band covers the arm from the disc to the border, and no background.
        std::vector<std::array<int, 2>> armPoints;
        for (int along = 15; along < kSize - kStopX - 1; along += 5)
            armPoints.push_back(arm == Arm::right ? std::array<int, 2>{kStopX + along, kStopY}
                                                  : std::array<int, 2>{kStopX, kStopY + along});
        expectMaskOnDrawing(text, beamStopDrawing(arm), armPoints);
        const MaskText m = parseMask(text);
        ASSERT_EQ(m.polygons.size(), 1u) << text;
        std::vector<int> q = m.polygons[0];
        EXPECT_LT(std::sqrt(t.varianceQuad(q.data())) / t.averageQuad(q.data()), 0.8f);
        EXPECT_TRUE(std::regex_match(printed, std::regex(R"(test std-dev is \d+\.\d{6} times the average\n)")));

        // The disc text is the fitted disc, centre rounded, radius with %f.
        testing::internal::CaptureStdout();
        std::unique_ptr<float[]> disc(t.backstopDiscFit(kStopX + 2, kStopY - 1));
        testing::internal::GetCapturedStdout();
        char expected[80];
        snprintf(expected, sizeof expected, "-circlemask %d %d %f -polymask ", static_cast<int>(std::lround(disc[0])),
                 static_cast<int>(std::lround(disc[1])), disc[2]);
        EXPECT_EQ(text.rfind(expected, 0), 0u) << expected;
    }
}

TEST(AutoMask, AcceptanceLimitOfTheStraightBand)
{
    // Two rows of the arm, away from every ray of the disc fit and of the arm
    // search, are brightened until the band's spread is just below or just
    // above 0.8 times its mean (the limit for pixels read from a file).
    struct Case {
        uint32_t rowValue;
        bool oneBand;
    };
    for (const Case& c : {Case{52, true}, Case{54, false}}) {
        Tarvex t;
        drawBeamStop(t, Arm::right);
        for (int x = kStopX + 20; x < kSize - 1; ++x) {
            t[(kStopY - 1) * kSize + x] = c.rowValue;
            t[(kStopY + 1) * kSize + x] = c.rowValue;
        }
        std::string printed;
        const std::string text = runAutoMask(t, kStopX + 2, kStopY - 1, &printed);
        SCOPED_TRACE(printed);
        const size_t at = printed.find("test std-dev is ");
        ASSERT_NE(at, std::string::npos);
        const float spread = std::stof(printed.substr(at + 16));
        EXPECT_NEAR(spread, 0.8f, 0.01f);
        EXPECT_EQ(spread < 0.8f, c.oneBand);
        const MaskText m = parseMask(text);
        expectDiscNearStop(m);
        if (c.oneBand) {
            EXPECT_EQ(m.polygons.size(), 1u) << text;
        } else {
            // The rejected band is printed, the chain returned.
            EXPECT_NE(printed.find("\n-polymask "), std::string::npos);
            EXPECT_GT(m.polygons.size(), 1u) << text;
            for (size_t k = 1; k < m.polygons.size(); ++k) {
                // Consecutive pieces share a cross-section.
                EXPECT_EQ(m.polygons[k][0], m.polygons[k - 1][6]);
                EXPECT_EQ(m.polygons[k][1], m.polygons[k - 1][7]);
                EXPECT_EQ(m.polygons[k][2], m.polygons[k - 1][4]);
                EXPECT_EQ(m.polygons[k][3], m.polygons[k - 1][5]);
            }
        }
    }
}

TEST(AutoMask, NoArmGivesTheDiscAlone)
{
    Tarvex t;
    drawBeamStop(t, Arm::none);
    const std::string text = runAutoMask(t, kStopX - 3, kStopY + 2);
    expectMaskOnDrawing(text, beamStopDrawing(Arm::none), {});
    EXPECT_TRUE(parseMask(text).polygons.empty()) << text;
}

TEST(AutoMask, BeamCentreFromTheHeader)
{
    Tarvex given;
    drawBeamStop(given, Arm::right);
    const std::string expected = runAutoMask(given, kStopX, kStopY);

    // ADSC counts the beam y from the far edge.
    Tarvex adsc;
    drawBeamStop(adsc, Arm::right);
    TarvexTestAccess::setFormat(adsc, "ADSC");
    adsc.setPixelX(0.25f);
    adsc.setPixelY(0.25f);
    adsc.setBeamX(kStopX * 0.25f);
    adsc.setBeamY((kSize - kStopY) * 0.25f);
    EXPECT_EQ(runAutoMask(adsc, 0, 0), expected);

    // Other formats take the beam y as it stands.
    Tarvex other;
    drawBeamStop(other, Arm::right);
    TarvexTestAccess::setFormat(other, "MAR");
    other.setPixelX(0.25f);
    other.setPixelY(0.25f);
    other.setBeamX(kStopX * 0.25f);
    other.setBeamY(kStopY * 0.25f);
    EXPECT_EQ(runAutoMask(other, 0, kStopY), expected);
}

TEST(AutoMask, Failures)
{
    const std::string noCentre = "autoMask: no good beam centre coordinates";
    Tarvex t;
    drawBeamStop(t, Arm::none);
    struct Case {
        float beamX, beamY, pixel;
        int bx, by;
    };
    // No header centre, a zero pixel size, a centre off the image.
    const std::vector<Case> cases = {
        {0, 0, 0.1f, 0, 0}, {20, 20, 0, 0, 0}, {20, 20, 0.25f, 500, 40}, {20, 20, 0.25f, 40, kSize - 1},
    };
    for (const Case& c : cases) {
        t.setBeamX(c.beamX);
        t.setBeamY(c.beamY);
        t.setPixelX(c.pixel);
        t.setPixelY(c.pixel);
        testing::internal::CaptureStdout();
        try {
            delete[] t.autoMask(c.bx, c.by);
            ADD_FAILURE() << "no exception for " << c.bx << "," << c.by;
        } catch (const TarvexException& e) {
            EXPECT_EQ(e.getMessage(), noCentre);
        }
        testing::internal::GetCapturedStdout();
    }

    // No usable disc: a flat image, an image without data, and a dark disc
    // whose radius reaches 0.1 x width.
    const std::string noStop = "autoMask: no beam stop found";
    struct Scene {
        const char* name;
        std::function<uint32_t(int, int)> pixel;
    };
    const std::vector<Scene> scenes = {
        {"flat", [](int, int) { return 500u; }},
        {"no data", [](int, int) { return 0u; }},
        {"large disc", [](int x, int y) { return std::hypot(x - 30, y - 30) <= 8 ? 10u : 1000u; }},
    };
    for (const Scene& scene : scenes) {
        Tarvex plain;
        paint(plain, 60, 60, scene.pixel);
        testing::internal::CaptureStdout();
        EXPECT_EQ(qtest::thrownMessage([&] { delete[] plain.autoMask(30, 30); }), noStop) << scene.name;
        EXPECT_EQ(qtest::thrownMessage([&] { delete[] plain.backstopDiscFit(30, 30); }), noStop) << scene.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Exception: autoMask: no beam stop found \nException: autoMask: no beam stop found \n")
            << scene.name;
    }

    Tarvex empty;
    testing::internal::CaptureStdout();
    EXPECT_THROW(delete[] empty.autoMask(10, 10), TarvexException);
    EXPECT_THROW(delete[] empty.backstopDiscFit(10, 10), TarvexException);
    EXPECT_THROW(delete[] empty.cleanEdgeVector(10, 10), TarvexException);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Exception: image is NULL \nException: image is NULL \nException: image is NULL \n");
}

TEST(AutoMask, ReplacedPixelsUseTheLooserFactors)
{
    Tarvex t;
    drawBeamStop(t, Arm::none);
    std::vector<uint32_t> copy(TarvexTestAccess::pixels(t), TarvexTestAccess::pixels(t) + kSize * kSize);
    t.setImage(copy.data());
    ASSERT_EQ(t.isOriginalImg(), 0);
    const MaskText m = parseMask(runAutoMask(t, kStopX, kStopY));
    expectDiscNearStop(m);
}

TEST(AutoMask, OffsetArmIsSearchedFromTheRim)
{
    // The arm leaves the stop tangentially: no ray from the centre runs
    // along it to the border.
    Tarvex t;
    TarvexTestAccess::setSize(t, kSize, kSize);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            uint32_t v = std::hypot(x - kStopX, y - kStopY) <= kStopRadius ? 10 : 1000;
            if (x >= kStopX && y >= kStopY + 5 && y <= kStopY + 11)
                v = 10;
            t[y * kSize + x] = v;
        }
    std::string printed;
    const std::string text = runAutoMask(t, kStopX, kStopY, &printed);
    const MaskText m = parseMask(text);
    EXPECT_NEAR(m.cx, kStopX, 4);
    EXPECT_NEAR(m.cy, kStopY, 4);
    EXPECT_NE(printed.find("Automask: no straight arm found, refining angle: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("Automask: refinement succesfull with "), std::string::npos) << printed;
    EXPECT_FALSE(m.polygons.empty()) << text;
    for (const auto& q : m.polygons)
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(q[i] >= 0 && q[i] < kSize) << text;
}

TEST(AutoMask, StopCutByTheBorder)
{
    // The stop's centre lies above the image: whatever is fitted must be a
    // disc centred on the image, or a clean failure.
    Tarvex t;
    TarvexTestAccess::setSize(t, 100, 100);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)
            t[y * 100 + x] = std::hypot(x - 50, y + 4) <= 14 || (x >= 50 && y <= 3) ? 10 : 1000;
    testing::internal::CaptureStdout();
    try {
        std::unique_ptr<char[]> text(t.autoMask(50, 3));
        const MaskText m = parseMask(text.get());
        EXPECT_TRUE(m.cx >= 0 && m.cx < 100 && m.cy >= 0 && m.cy < 100) << text.get();
    } catch (const TarvexException& e) {
        EXPECT_EQ(e.getMessage(), "autoMask: no beam stop found");
    }
    testing::internal::GetCapturedStdout();
}

TEST(ArmFits, BandAndChainAlongTheArm)
{
    Tarvex t;
    drawBeamStop(t, Arm::right);
    int A[2] = {kStopX + 11, kStopY};
    int B[2] = {kSize, kStopY};

    // Straight band: near end across the arm at A, far end on the border
    // column, corners in outline order (near + s, near - s, far - s, far + s).
    std::unique_ptr<int[]> q(t.simpleArmFit(A, B, 0, kStopRadius));
    EXPECT_EQ(q[0], A[0]);
    EXPECT_EQ(q[2], A[0]);
    EXPECT_GT(q[1], kStopY);
    EXPECT_LT(q[3], kStopY);
    EXPECT_EQ(q[4], kSize - 1);
    EXPECT_EQ(q[6], kSize - 1);
    EXPECT_LT(q[5], kStopY);
    EXPECT_GT(q[7], kStopY);

    // Chain: cross-sections from A to the border, ended by -1.
    std::unique_ptr<int[]> chain(t.complexArmFit(A, B, 0, kStopRadius));
    int sections = 0;
    int lastX = -1;
    while (chain[4 * sections] != -1) {
        const int* s = &chain[4 * sections];
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(s[i] >= 0 && s[i] < kSize);
        EXPECT_EQ(s[0], s[2]);  // across the arm: same column
        EXPECT_GT(s[0], lastX);
        EXPECT_GT(s[1], kStopY);
        EXPECT_LT(s[3], kStopY);
        lastX = s[0];
        ++sections;
        ASSERT_LE(sections, 41);
    }
    EXPECT_GE(sections, 2);
    EXPECT_EQ(chain[0], A[0]);
    EXPECT_EQ(lastX, kSize - 1);
}

TEST(EdgeVector, RectangularDetectorSkipsBlankBorderLines)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 50, 40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 50; ++x)
            t[y * 50 + x] = (x >= 47 || y < 2) ? 0 : 100;
    struct Case {
        int x, y;
        int expected[4];
    };
    const std::vector<Case> cases = {
        {49, 20, {46, 20, 0, 1}},    // right: two blank columns skipped
        {60, 45, {46, 39, 0, 1}},    // beyond the corner: clamped into the image
        {0, 10, {0, 10, 0, -1}},     // left
        {20, 0, {20, 2, 1, 0}},      // top: two blank rows skipped
        {20, 39, {20, 39, -1, 0}},   // bottom
    };
    for (const Case& c : cases) {
        std::unique_ptr<int[]> e(t.cleanEdgeVector(c.x, c.y));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(e[i], c.expected[i]) << c.x << "," << c.y << " item " << i;
    }
}

TEST(EdgeVector, CircularDetectorEdgeOnTheSensitiveCircle)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 60, 60);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x)
            t[y * 60 + x] = std::hypot(x - 30, y - 30) <= 25 ? 100 : 0;
    struct Case {
        int x, y;
    };
    for (const Case& c : std::vector<Case>{{59, 30}, {0, 30}, {30, 0}, {30, 59}, {0, 5}}) {
        std::unique_ptr<int[]> e(t.cleanEdgeVector(c.x, c.y));
        // On the edge of the sensitive disc, on the side of the given point.
        const double r = std::hypot(e[0] - 30, e[1] - 30);
        EXPECT_NEAR(r, 25, 2) << c.x << "," << c.y;
        EXPECT_LT(std::hypot(e[0] - c.x, e[1] - c.y), 32) << c.x << "," << c.y;
    }
}

TEST(ArcRay, UniformArcLengthAndBounds)
{
    Tarvex t;
    TarvexTestAccess::setSize(t, 80, 80);
    // Ring around the image centre: dark between 0 and 30 degrees, bright elsewhere.
    const double pi = 3.141592653589793;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 80; ++x) {
            double a = std::atan2(y - 40, x - 40) * 180 / pi;
            t[y * 80 + x] = (a >= -0.5 && a <= 30.5) ? 10 : 1000;
        }
    EXPECT_EQ(t.arcRay(12, 30, true, 0.05), -1);
    // The uniform arc from 12 degrees ends near the band's edges (steps of
    // about 1.9 degrees at radius 30).
    const float forward = t.arcRay(12, 30, true, 0.5);
    EXPECT_NEAR(12 + forward, 30.5, 3.5);
    const float backward = t.arcRay(12, 30, false, 0.5);
    EXPECT_NEAR(12 + backward, -0.5, 3.5);

    // A uniform circle never ends: the 25-degree cap holds both ways.
    for (int i = 0; i < 6400; ++i)
        t[i] = 7;
    EXPECT_EQ(t.arcRay(10, 30, true, 0.5), -1);
    EXPECT_EQ(t.arcRay(10, 30, false, 0.5), -1);
    testing::internal::CaptureStdout();
    EXPECT_THROW(t.arcRay(10, 0, true, 0.5), TarvexException);
    testing::internal::GetCapturedStdout();
}

TEST(AutoMask, RealAdscImage)
{
    const std::string path = qtest::samplePath("adsc/adsc.img");
    if (path.empty())
        GTEST_SKIP() << "sample images not available";
    Tarvex t;
    t.load(path.c_str());
    // Centre from the header: 99.3 / 0.0816 mm and 2304 - 94.7 / 0.0816.
    const MaskText m = parseMask(runAutoMask(t, 0, 0));
    EXPECT_NEAR(m.cx, 1216, 40);
    EXPECT_NEAR(m.cy, 1144, 40);
    EXPECT_GT(m.radius, 30);
    EXPECT_LT(m.radius, 0.1f * 2304);
    for (const auto& q : m.polygons)
        for (int v : q)
            EXPECT_TRUE(v >= 0 && v < 2304);
}

TEST(AutoMask, BentArmGivesAChainAlongIt)
{
    // The arm runs right from the stop and bends 0.1 pixel per column down
    // from column 120. A ray from the centre still runs inside it to the
    // border, but the straight band between its two ends takes background.
    auto armRow = [](int x) { return x < 120 ? kStopY : kStopY + (x - 120) * 0.1; };
    auto shadow = [armRow](int x, int y) {
        return std::hypot(x - kStopX, y - kStopY) <= kStopRadius || (x >= kStopX && std::fabs(y - armRow(x)) <= 2.5);
    };
    Tarvex t;
    paint(t, kSize, kSize, [shadow](int x, int y) { return shadow(x, y) ? 10u : 1000u; });
    std::string printed;
    const std::string text = runAutoMask(t, kStopX, kStopY, &printed);
    SCOPED_TRACE(printed);

    // The rejected straight band is printed, the chain returned.
    EXPECT_TRUE(std::regex_match(printed, std::regex(R"(test std-dev is \d+\.\d{6} times the average\n)"
                                                     R"(-polymask( -?\d+){8}\n)")));
    std::vector<std::array<int, 2>> armPoints;
    for (int x = kStopX + 15; x < kSize - 1; x += 4)
        armPoints.push_back({x, static_cast<int>(std::lround(armRow(x)))});
    expectMaskOnDrawing(text, {kSize, kSize, kStopX, kStopY, kStopRadius, shadow}, armPoints);
    const MaskText m = parseMask(text);
    ASSERT_GE(m.polygons.size(), 3u) << text;
    for (size_t k = 1; k < m.polygons.size(); ++k) {
        // Each piece starts with the cross-section the previous one ended with.
        EXPECT_EQ(m.polygons[k][0], m.polygons[k - 1][6]);
        EXPECT_EQ(m.polygons[k][1], m.polygons[k - 1][7]);
        EXPECT_EQ(m.polygons[k][2], m.polygons[k - 1][4]);
        EXPECT_EQ(m.polygons[k][3], m.polygons[k - 1][5]);
    }
    EXPECT_EQ(m.polygons.back()[4], kSize - 1);  // the chain ends on the border
}

TEST(AutoMask, ImagePlateArmEndsOnTheSensitiveCircle)
{
    // A round detector of radius 75 in a 160 x 160 image, corners empty; the
    // stop at the image centre, the arm running right to the detector's rim.
    const int centre = 80, plateRadius = 75;
    auto shadow = [=](int x, int y) {
        return std::hypot(x - centre, y - centre) <= kStopRadius ||
               (x >= centre && std::abs(y - centre) <= 3 && std::hypot(x - centre, y - centre) <= plateRadius);
    };
    Tarvex t;
    paint(t, kSize, kSize, [=](int x, int y) -> uint32_t {
        if (std::hypot(x - centre, y - centre) > plateRadius)
            return 0;
        if (!shadow(x, y))
            return 1000;
        return std::abs(y - centre) == 3 && x > centre + kStopRadius ? 30 : 10;
    });
    ASSERT_EQ(t.corner(), 0);
    const std::string text = runAutoMask(t, centre, centre);
    std::vector<std::array<int, 2>> armPoints;
    for (int x = centre + 15; x < centre + plateRadius - 2; x += 5)
        armPoints.push_back({x, centre});
    expectMaskOnDrawing(text, {kSize, kSize, centre, centre, kStopRadius, shadow}, armPoints);
    const MaskText m = parseMask(text);
    ASSERT_EQ(m.polygons.size(), 1u) << text;
    // The far corners lie on the rim of the sensitive disc, not on the border.
    for (int c : {2, 3}) {
        const std::vector<int>& q = m.polygons[0];
        EXPECT_NEAR(std::hypot(q[2 * c] - centre, q[2 * c + 1] - centre), plateRadius, 2) << text;
    }
}

TEST(AutoMask, DiffractionRingsDoNotStopTheArm)
{
    // Bright rings around the beam cross the arm's path; the arm covers them.
    Tarvex t;
    drawBeamStop(t, Arm::right);
    const Drawing drawing = beamStopDrawing(Arm::right);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const double d = std::hypot(x - kStopX, y - kStopY);
            if (!drawing.shadow(x, y) && ((d >= 28 && d < 31) || (d >= 50 && d < 53)))
                t[y * kSize + x] = 3000;
        }
    std::vector<std::array<int, 2>> armPoints;
    for (int x = kStopX + 15; x < kSize - 1; x += 5)
        armPoints.push_back({x, kStopY});
    const std::string text = runAutoMask(t, kStopX, kStopY);
    expectMaskOnDrawing(text, drawing, armPoints);
    EXPECT_EQ(parseMask(text).polygons.size(), 1u) << text;
}

TEST(AutoMask, RaysAlongATileSeamAreNoArm)
{
    // Tiles of 1024 columns: a dark seam on the joint column 1023 runs from
    // the stop to both borders. On a tiled image rays along the joint are
    // skipped, so no arm is found; the same drawing on an untiled width
    // takes the seam for an arm.
    auto shadow = [](int x, int y) { return std::hypot(x - 1023, y - 32) <= 10 || x == 1023; };
    for (int width : {2048, 2040}) {
        SCOPED_TRACE(width);
        Tarvex t;
        paint(t, width, 64, [shadow](int x, int y) { return shadow(x, y) ? 10u : 1000u; });
        const std::string text = runAutoMask(t, 1023, 32);
        expectMaskOnDrawing(text, {width, 64, 1023, 32, 10, shadow}, {});
        EXPECT_EQ(parseMask(text).polygons.size(), width == 2048 ? 0u : 1u) << text;
    }
}
