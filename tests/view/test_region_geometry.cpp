// Binning a region to the screen and the resolution of a pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "Geometry.h"
#include "Region.h"
#include "Tarvex.h"
#include "testutil.h"

namespace {

// With unsigned counts, any word whose int32 reading is negative is no data. Binning at a factor
// above 1 writes this all-ones word for every block that comes out without data.
constexpr uint32_t kGap = 0xFFFFFFFFu;  // no data
// A second top-bit word. Once cells are binned at a factor above 1, both markers come out as kGap;
// only factor 1 keeps them apart.
constexpr uint32_t kDead = 0xFFFFFFFEu; // no data too: any negative 32-bit number

// The view points into the vector's storage, so the vector must outlive the view and must not be
// resized. A saturation of 0 turns the ceiling off, as the plain rule below shows.
view::CellView viewOf(const std::vector<uint32_t>& cells, int w, int h, bool signedCounts = false,
                      uint32_t saturation = 0)
{
    view::CellView v;
    v.cells = cells.data();
    v.width = w;
    v.height = h;
    v.signedCounts = signedCounts;
    v.saturation = saturation;
    return v;
}

// A refusal is recorded as a non-fatal expectation along with its reason. The test then goes on
// with whatever the output holds.
view::BinnedRegion bin(const view::CellView& v, int x0, int y0, int x1, int y1, int w, int h)
{
    view::RegionRequest r{x0, y0, x1, y1, w, h};
    view::BinnedRegion out;
    std::string why;
    EXPECT_TRUE(view::binRegion(v, r, out, why)) << why;
    return out;
}

TEST(Region, SingleSpotSurvivesAndGapsOnlyWinTheirBlocks)
{
    // 8 x 4 frame of 1s, a spot of 500 at (5, 1), a one-cell gap column at x = 2
    // and a dead 2 x 2 block at (6, 2).
    const int w = 8, h = 4;
    std::vector<uint32_t> cells(w * h, 1);
    cells[1 * w + 5] = 500;
    for (int y = 0; y < h; ++y)
        cells[y * w + 2] = kGap;
    cells[2 * w + 6] = cells[2 * w + 7] = cells[3 * w + 6] = cells[3 * w + 7] = kDead;
    const auto v = viewOf(cells, w, h);

    // The factor is max(ceil(8/4), ceil(4/2)) = 2. Block (1,0) spans x 2..3: two gap cells against
    // two counts is a tie, so it keeps the count 1. Block (3,1) is all dead cells, so it becomes
    // kGap.
    const view::BinnedRegion b = bin(v, 0, 0, w, h, 4, 2);  // factor 2
    ASSERT_EQ(b.factor, 2);
    ASSERT_EQ(b.width, 4);
    ASSERT_EQ(b.height, 2);
    const std::vector<uint32_t> expected = {1, 1, 500, 1,  //
                                            1, 1, 1, kGap};
    EXPECT_EQ(b.cells, expected);  // the half-gap blocks keep their counts; the dead block does not
    // No-data cells are counted at source resolution: four in the gap column and four dead.
    EXPECT_EQ(b.noDataCells, 4 + 4);
    EXPECT_TRUE(b.hasCounts);
    EXPECT_EQ(b.maximum, 500);
    EXPECT_EQ(b.minimum, 1);

    // Full resolution gives the cells as stored, markers included.
    const view::BinnedRegion full = bin(v, 0, 0, w, h, 100, 100);
    // At factor 1 each output cell is the stored word, so the dead cells stay kDead instead of
    // becoming kGap.
    EXPECT_EQ(full.factor, 1);
    EXPECT_EQ(full.cells, cells);
    EXPECT_EQ(full.noDataCells, 8);
}

TEST(Region, ClipsToTheFrameAndKeepsOddEdges)
{
    const int w = 5, h = 3;
    std::vector<uint32_t> cells(w * h);
    for (int i = 0; i < w * h; ++i)
        cells[i] = i;
    const auto v = viewOf(cells, w, h);
    // Clipping leaves 5 x 3 cells. The factor is max(ceil(5/2), ceil(3/2)) = 3, which gives 2 x 1
    // blocks. Each cell holds its own index, so a block's maximum is its bottom-right cell: 2*5+2
    // = 12, and 14 for the narrower edge block over columns 3 and 4.
    const view::BinnedRegion b = bin(v, -10, -10, 100, 100, 2, 2);  // factor 3: blocks of 3, 2 wide
    EXPECT_EQ(b.x0, 0);
    EXPECT_EQ(b.y0, 0);
    EXPECT_EQ(b.x1, 5);
    EXPECT_EQ(b.y1, 3);
    EXPECT_EQ(b.factor, 3);
    EXPECT_EQ(b.cells, (std::vector<uint32_t>{12, 14}));

    // Columns 3..4 and rows 1..2 fit at factor 1, which gives indices 8, 9, 13 and 14, row by row.
    const view::BinnedRegion part = bin(v, 3, 1, 5, 3, 10, 10);
    EXPECT_EQ(part.cells, (std::vector<uint32_t>{8, 9, 13, 14}));
}

TEST(Region, SignedCountsAndSaturation)
{
    // Dark-subtracted frames: -3 is a count, never "no data".
    std::vector<uint32_t> cells = {static_cast<uint32_t>(-3), static_cast<uint32_t>(-7), 2, 65535};
    // Reduced to one cell at factor 2, the block's maximum is 65535, and only that cell reaches
    // the ceiling.
    const view::BinnedRegion s = bin(viewOf(cells, 2, 2, true, 65535), 0, 0, 2, 2, 1, 1);
    EXPECT_EQ(static_cast<int32_t>(s.cells[0]), 65535);
    EXPECT_EQ(s.noDataCells, 0);
    EXPECT_EQ(s.saturatedCells, 1);
    // The top row fits 2 x 1 at factor 1, so both negative counts come through and the minimum is
    // -7.
    const view::BinnedRegion row = bin(viewOf(cells, 2, 2, true, 65535), 0, 0, 2, 1, 2, 1);
    EXPECT_EQ(static_cast<int32_t>(row.cells[0]), -3);
    EXPECT_EQ(row.minimum, -7);

    // The same words in a frame whose negative cells mark no data.
    const view::BinnedRegion u = bin(viewOf(cells, 2, 2, false, 65535), 0, 0, 2, 1, 1, 1);
    EXPECT_EQ(u.cells[0], kGap);
    EXPECT_FALSE(u.hasCounts);
}

// The block rule written out plainly, cell by cell, to hold the binning to.
view::BinnedRegion plainBin(const view::CellView& v, const view::RegionRequest& r)
{
    view::BinnedRegion out;
    // Each edge is clamped into the frame on its own, so a request wholly outside the frame
    // collapses to an empty span.
    out.x0 = std::clamp(r.x0, 0, v.width);
    out.x1 = std::clamp(r.x1, 0, v.width);
    out.y0 = std::clamp(r.y0, 0, v.height);
    out.y1 = std::clamp(r.y1, 0, v.height);
    const int sx = out.x1 - out.x0, sy = out.y1 - out.y0;
    // The factor is the smallest whole reduction that fits both limits: 53 x 37 into 7 x 5 gives
    // max(ceil(53/7)=8, ceil(37/5)=8) = 8. Blocks in the last column and row may be narrower than
    // f.
    const int f = std::max({1, (sx + r.maxWidth - 1) / r.maxWidth, (sy + r.maxHeight - 1) / r.maxHeight});
    out.factor = f;
    out.width = (sx + f - 1) / f;
    out.height = (sy + f - 1) / f;
    for (int by = 0; by < out.height; ++by)
        for (int bx = 0; bx < out.width; ++bx) {
            // Starts at the least int64 so that any count, even a negative one in a signed frame,
            // replaces it.
            int64_t best = INT64_MIN;
            int have = 0, lack = 0;
            // Taking the min with x1 and y1 trims the last block to the clipped region.
            for (int y = out.y0 + by * f; y < std::min(out.y1, out.y0 + (by + 1) * f); ++y)
                for (int x = out.x0 + bx * f; x < std::min(out.x1, out.x0 + (bx + 1) * f); ++x) {
                    const uint32_t c = v.cells[static_cast<size_t>(y) * v.width + x];
                    const int64_t value = v.signedCounts ? int64_t(int32_t(c)) : int64_t(c);
                    // Only unsigned frames treat a negative int32 reading as no data; in a signed
                    // frame the same word is a count.
                    if (!v.signedCounts && int32_t(c) < 0) {
                        ++lack;
                        continue;
                    }
                    ++have;
                    best = std::max(best, value);
                    // Saturation is counted per source cell, not per block, and only cells that
                    // hold a count are checked.
                    if (v.saturation && value >= int64_t(v.saturation))
                        ++out.saturatedCells;
                }
            out.noDataCells += lack;
            // At factor 1 the stored word passes through unchanged, markers included.
            if (f == 1)
                out.cells.push_back(v.cells[static_cast<size_t>(out.y0 + by) * v.width + out.x0 + bx]);
            else
                out.cells.push_back(have == 0 || lack > have ? kGap : static_cast<uint32_t>(best));
        }
    return out;
}

TEST(Region, BlocksAgreeWithThePlainRuleOnRandomFrames)
{
    // Counts with no-data markers of both kinds scattered and in gap bands,
    // dark-subtracted (negative) counts in the signed case, ceilings reached
    // and not; regions with odd edges, clipped, and full resolution.
    std::mt19937 random(11);
    const int w = 53, h = 37;
    for (bool signedCounts : {false, true})
        for (uint32_t ceiling : {0u, 900u, 0x80000001u}) {
            std::vector<uint32_t> cells(w * h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Rolls 0..3 give kGap, 4..7 give kDead, and 8..11 give a count from 0 down to
                    // -49. Every other roll keeps a count below 1000.
                    const uint32_t roll = random() % 100;
                    uint32_t c = random() % 1000;
                    if (roll < 8)
                        c = roll < 4 ? kGap : kDead;
                    else if (roll < 12)
                        c = static_cast<uint32_t>(-static_cast<int32_t>(random() % 50));
                    // Whole gap columns at 20 and 21 and a gap row at 9 force blocks that are all
                    // gap when the factor is small.
                    if (x == 20 || x == 21 || y == 9)
                        c = kGap;
                    cells[y * w + x] = c;
                }
            const auto v = viewOf(cells, w, h, signedCounts, ceiling);
            // The requests cover a reduced whole frame, the whole frame at factor 1, an inner
            // region, a region clipped on every side, a one-column strip, a band across the gap
            // row, everything into one cell, and a small region at full resolution.
            const view::RegionRequest requests[] = {
                {0, 0, w, h, 7, 5},   {0, 0, w, h, w, h},  {3, 2, 50, 31, 4, 4}, {-9, -4, 70, 60, 10, 10},
                {5, 5, 6, 36, 1, 1},  {1, 8, 53, 10, 9, 2}, {0, 0, w, h, 1, 1},   {10, 3, 30, 20, 100, 100},
            };
            for (const auto& r : requests) {
                SCOPED_TRACE(testing::Message() << "signed " << signedCounts << " ceiling " << ceiling << " region "
                                                << r.x0 << "," << r.y0 << "-" << r.x1 << "," << r.y1 << " to "
                                                << r.maxWidth << "x" << r.maxHeight);
                const view::BinnedRegion got = bin(v, r.x0, r.y0, r.x1, r.y1, r.maxWidth, r.maxHeight);
                const view::BinnedRegion want = plainBin(v, r);
                EXPECT_EQ(got.factor, want.factor);
                ASSERT_EQ(got.width, want.width);
                EXPECT_EQ(got.height, want.height);
                EXPECT_EQ(got.cells, want.cells);
                EXPECT_EQ(got.noDataCells, want.noDataCells);
                EXPECT_EQ(got.saturatedCells, want.saturatedCells);

                // Few output cells: the statistics are exact, over every cell with a count.
                std::vector<int64_t> counts;
                // The expected statistics come from the output cells. In unsigned frames, words
                // that read as no data are skipped; in signed frames kGap counts as -1.
                for (uint32_t c : want.cells) {
                    const int64_t value = signedCounts ? int64_t(int32_t(c)) : int64_t(c);
                    if (!signedCounts && int32_t(c) < 0)
                        continue;
                    counts.push_back(value);
                }
                ASSERT_EQ(got.hasCounts, !counts.empty());
                if (counts.empty())
                    continue;
                std::sort(counts.begin(), counts.end());
                EXPECT_EQ(got.minimum, counts.front());
                EXPECT_EQ(got.maximum, counts.back());
                std::vector<int64_t> below;
                // Percentiles use only the counts below the ceiling. With a ceiling of 0, every
                // count qualifies.
                for (int64_t c : counts)
                    if (!(ceiling && c >= int64_t(ceiling)))
                        below.push_back(c);
                // There are six percentiles when any count lies below the ceiling, and none
                // otherwise.
                ASSERT_EQ(got.percentiles.size(), below.empty() ? 0u : 6u);
                for (const auto& [percent, value] : got.percentiles) {
                    // This is nearest rank by rounding: with 5 values and 25 %, 0.25*4+0.5 = 1.5,
                    // which truncates to index 1.
                    const size_t k = static_cast<size_t>(percent / 100 * (below.size() - 1) + 0.5);
                    EXPECT_EQ(value, below[k]) << percent << "%";
                }
            }
        }
}

TEST(Region, RefusesEmptyOrOversizedRequests)
{
    std::vector<uint32_t> cells(16, 1);
    const auto v = viewOf(cells, 4, 4);
    // Each case pairs a request with a fragment of the expected reason. A zero or over-limit size
    // gives "w and h"; the last three requests clip to zero width or height.
    struct Case {
        view::RegionRequest r;
        const char* why;
    } cases[] = {
        {{0, 0, 4, 4, 0, 10}, "w and h"},
        {{0, 0, 4, 4, 10, view::kMaxRegionSide + 1}, "w and h"},
        {{4, 0, 8, 4, 10, 10}, "empty"},
        {{2, 2, 2, 3, 10, 10}, "empty"},
        {{-5, -5, -1, -1, 10, 10}, "empty"},
    };
    for (const Case& c : cases) {
        view::BinnedRegion out;
        std::string why;
        EXPECT_FALSE(view::binRegion(v, c.r, out, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

TEST(Region, EncodedLayout)
{
    std::vector<uint32_t> cells = {1, 0x01020304, kGap};
    const view::BinnedRegion b = bin(viewOf(cells, 3, 1), 0, 0, 3, 1, 3, 1);
    const std::string body = view::encodeRegion("{\"a\":1}", b);
    // The layout is a four-byte tag, a four-byte metadata length n, n bytes of metadata, then four
    // bytes per cell.
    ASSERT_EQ(body.substr(0, 4), "QXRG");
    uint32_t n = 0;
    std::memcpy(&n, body.data() + 4, 4);
    // The length is padded so the cells start on a four-byte boundary, so the 7-byte JSON here
    // needs at least one byte of padding.
    EXPECT_EQ((8 + n) % 4, 0u);
    EXPECT_EQ(body.substr(8, 7), "{\"a\":1}");
    ASSERT_EQ(body.size(), 8 + n + 12);
    // The second cell, 0x01020304, starts at offset 8+n+4 with its lowest byte.
    EXPECT_EQ(static_cast<unsigned char>(body[8 + n + 4]), 0x04);  // little-endian
    // The third cell, kGap, begins with 0xFF.
    EXPECT_EQ(static_cast<unsigned char>(body[8 + n + 8]), 0xFF);
}

// A record with the geometry of a small detector.
void setGeometry(QX::Tarvex& t, const char* format, float beamX, float beamY, float twoTheta = 0)
{
    // The frame is 200 cells wide and 100 high. Cells are 0.1 mm across and 0.2 mm down, the
    // distance is 100 mm and the wavelength 1 Å, so a beam given in millimetres lands at x/0.1 and
    // y/0.2 cells.
    QX::TarvexTestAccess::setSize(t, 200, 100);
    QX::TarvexTestAccess::setFormat(t, format);
    t.setWavelength(1.0f);
    t.setDistance(100.0f);
    t.setPixelX(0.1f);
    t.setPixelY(0.2f);
    t.setBeamX(beamX);
    t.setBeamY(beamY);
    t.setTwoTheta(twoTheta);
}

TEST(Geometry, ResolutionFollowsBraggsLawAndTheLibrary)
{
    QX::Tarvex t;
    // The beam cell is 10/0.1 = 100 across and 6/0.2 = 30 down.
    setGeometry(t, "MINI-CBF", 10.0f, 6.0f);  // beam at cell (100, 30)
    const view::Geometry g = view::geometryOf(t);
    ASSERT_TRUE(g.valid) << g.why;
    EXPECT_DOUBLE_EQ(g.beamX, 100);
    EXPECT_DOUBLE_EQ(g.beamY, 30);
    // 30 cells right, 20 cells down: 3 mm and 4 mm, r = 5 mm.
    const double d = view::resolutionAt(g, 130, 50);
    // Bragg's law with λ = 1 gives 2θ = atan(5/100) and d = 1/(2 sin θ), about 20.0 Å.
    EXPECT_NEAR(d, 1.0 / (2 * std::sin(std::atan(5.0 / 100) / 2)), 1e-12);
    EXPECT_NEAR(d, t.resolOnRadius(5.0f), 1e-3);
    EXPECT_NEAR(view::ringRadiusMm(g, d), 5.0, 1e-9);
    EXPECT_NEAR(view::ringRadiusMm(g, 3.0), t.resolRingRadius(3.0f), 1e-4);
    // At the beam the angle is zero, and the call returns a negative value instead of an infinite
    // d.
    EXPECT_LT(view::resolutionAt(g, 100, 30), 0);  // the beam itself
    // Half a cell off in each direction, r = sqrt(0.05² + 0.1²), about 0.112 mm, which gives d of
    // about 894 Å.
    EXPECT_GT(view::resolutionAt(g, 100.5, 30.5), 800);
    // Since sin θ cannot exceed 1, d can be no smaller than λ/2 = 0.5 Å.
    EXPECT_LT(view::ringRadiusMm(g, 0.4), 0);     // beyond what 1 Å can reach
}

TEST(Geometry, AdscMeasuresBeamYFromTheFarEdge)
{
    QX::Tarvex t;
    setGeometry(t, "ADSC", 10.0f, 6.0f);
    const view::Geometry g = view::geometryOf(t);
    ASSERT_TRUE(g.valid);
    // For ADSC, beam y counts from the other edge: 100 - 30 = 70 cells.
    EXPECT_DOUBLE_EQ(g.beamY, 100 - 30);
}

TEST(Geometry, NoneWithoutAFieldOrWithATiltedDetector)
{
    struct Case {
        const char* what;
        // Each case breaks one field of a valid record and names a fragment of the expected
        // reason.
        void (*spoil)(QX::Tarvex&);
        const char* why;
    } cases[] = {
        {"wavelength", [](QX::Tarvex& t) { t.setWavelength(0); }, "wavelength"},
        {"distance", [](QX::Tarvex& t) { t.setDistance(0); }, "distance"},
        {"pixel", [](QX::Tarvex& t) { t.setPixelY(0); }, "pixel size"},
        {"beam", [](QX::Tarvex& t) { t.setBeamX(0), t.setBeamY(0); }, "beam centre"},
        {"nan", [](QX::Tarvex& t) { t.setBeamX(NAN); }, "beam centre"},
        {"tilt", [](QX::Tarvex& t) { t.setTwoTheta(15); }, "two-theta"},
        {"tilt below", [](QX::Tarvex& t) { t.setTwoTheta(-0.2f); }, "two-theta"},
    };
    for (const Case& c : cases) {
        QX::Tarvex t;
        setGeometry(t, "MINI-CBF", 10.0f, 6.0f);
        c.spoil(t);
        const view::Geometry g = view::geometryOf(t);
        EXPECT_FALSE(g.valid) << c.what;
        EXPECT_NE(g.why.find(c.why), std::string::npos) << c.what << ": " << g.why;
        // Resolution is negative for an invalid geometry as well.
        EXPECT_LT(view::resolutionAt(g, 0, 0), 0) << c.what;
    }
    // A two-theta of a few thousandths of a degree is a square-on detector.
    QX::Tarvex t;
    // A two-theta of -0.009° passes where -0.2° fails, so values very close to zero are accepted.
    setGeometry(t, "ADSC", 10.0f, 6.0f, -0.009f);
    EXPECT_TRUE(view::geometryOf(t).valid);
}

}  // namespace
