// Previews: reduction, grey stretch, the colours of cells without data and of
// saturated cells, the beam-stop outline, and the PNG written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Thumbnail.h"
#include "scan_testutil.h"
#include "testutil.h"

using scan::Rgb;

namespace {

Rgb pixel(const scantest::DecodedPng& png, int x, int y)
{
    const unsigned char* p = png.at(x, y);
    return Rgb{p[0], p[1], p[2]};
}

bool isGrey(const Rgb& c) { return c.r == c.g && c.g == c.b; }

}  // namespace

TEST(Thumbnail, PreviewOfAKnownPatternPixelByPixel)
{
    // 600 x 300 cells, reduced by 2: a ramp along x, one bright spot, one
    // saturated cell.
    const int width = 600, height = 300;
    qtest::AdscFixture fixture;
    fixture.width = width;
    fixture.height = height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            fixture.pixels.push_back(static_cast<uint16_t>(100 + x));
    fixture.pixels[151 * width + 301] = 30000;  // spot
    fixture.pixels[10 * width + 10] = 65535;    // saturated
    const std::string dir = scantest::makeDir("thumb_in");
    qtest::writeFile("thumb_in/ramp.img", qtest::adscBytes(fixture));
    const std::string out = qtest::scratchDir() + "/thumbs";

    const qtest::RunResult r = scantest::runScan({"--format", "jsonl", "--thumbnails", out, dir});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = out + "/thumb_in_ramp.img.png";
    EXPECT_EQ(nlohmann::json::parse(r.out)["thumbnail"], png);
    const scantest::DecodedPng image = scantest::readPng(png);
    ASSERT_EQ(image.width, 300);
    ASSERT_EQ(image.height, 150);

    EXPECT_EQ(pixel(image, 5, 5), scan::kSaturatedColour);
    EXPECT_EQ(pixel(image, 150, 75), (Rgb{255, 255, 255}));
    int previous = -1;
    for (int x = 0; x < image.width; ++x) {
        const int y = 40;
        const Rgb c = pixel(image, x, y);
        ASSERT_TRUE(isGrey(c)) << x;
        EXPECT_GE(c.r, previous) << "the ramp darkens at x = " << x;
        previous = c.r;
        // Every row shows the same ramp.
        EXPECT_EQ(pixel(image, x, 120), c) << x;
    }
    EXPECT_EQ(pixel(image, 0, 40).r, 0);
    EXPECT_EQ(pixel(image, 299, 40).r, 255);
    // The log stretch lifts the low end: a quarter of the way along the ramp
    // is well past a quarter of the grey scale.
    EXPECT_GT(pixel(image, 75, 40).r, 128);
    // Neighbours of the saturated and the bright cell are not coloured.
    EXPECT_TRUE(isGrey(pixel(image, 6, 5)));
    EXPECT_LT(pixel(image, 151, 75).r, 255);
}

TEST(Thumbnail, CellsWithoutDataAndReduction)
{
    // 1030 cells wide: reduced by 3 to 344 x 2. Block (0,0) has five of its
    // nine cells without data, block (1,0) four; blocks of row 1 none.
    const int width = 1030, height = 6;
    std::vector<uint32_t> cells(static_cast<size_t>(width) * height, 40);
    for (int i : {0, 1, 2, 1030, 1031})
        cells[i] = 0xFFFFFFFFu;
    for (int i : {3, 4, 5, 1033})
        cells[i] = 0xFFFFFFFEu;
    for (int x = 6; x < 9; ++x)
        for (int y = 0; y < 3; ++y)
            cells[static_cast<size_t>(y) * width + x] = static_cast<uint32_t>(-5);
    cells[3 * width + 700] = 900;
    const scan::RgbImage image = scan::renderThumbnail(cells.data(), width, height, 512);
    ASSERT_EQ(image.width, 344);
    ASSERT_EQ(image.height, 2);
    EXPECT_EQ(image.factor, 3);
    EXPECT_EQ(image.at(0, 0), scan::kNoDataColour);
    EXPECT_TRUE(isGrey(image.at(1, 0)));
    EXPECT_EQ(image.at(2, 0), scan::kNoDataColour);
    EXPECT_EQ(image.at(700 / 3, 1), (Rgb{255, 255, 255}));

    // Dark-subtracted frames: negative cells are counts, drawn in grey.
    const scan::RgbImage signedImage = scan::renderThumbnail(cells.data(), width, height, 512, true);
    EXPECT_TRUE(isGrey(signedImage.at(0, 0)));
    EXPECT_TRUE(isGrey(signedImage.at(2, 0)));

    // PNG round trip.
    const std::string path = qtest::scratchDir() + "/nodata.png";
    std::string error;
    ASSERT_TRUE(scan::writePng(path, image, error)) << error;
    const scantest::DecodedPng decoded = scantest::readPng(path);
    ASSERT_EQ(decoded.width, image.width);
    ASSERT_EQ(decoded.height, image.height);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            ASSERT_EQ(pixel(decoded, x, y), image.at(x, y)) << x << "," << y;

    EXPECT_FALSE(scan::writePng(qtest::scratchDir() + "/no/such/folder.png", image, error));
    EXPECT_NE(error.find("No such file"), std::string::npos);
}

TEST(Thumbnail, BeamStopOutline)
{
    const scan::BeamStopOutline outline =
        scan::parseMaskOptions("-circlemask 40 30 10.500000 -polymask 40 30 44 30 80 58 76 58");
    ASSERT_EQ(outline.discs.size(), 1u);
    ASSERT_EQ(outline.quads.size(), 1u);
    EXPECT_EQ(outline.discs[0][2], 10.5f);
    EXPECT_EQ(outline.quads[0][4], 80);
    EXPECT_TRUE(scan::parseMaskOptions("").empty());

    std::vector<uint32_t> cells(100 * 60, 10);
    scan::RgbImage image = scan::renderThumbnail(cells.data(), 100, 60, 50);  // reduced by 2
    scan::drawOutline(image, outline);
    EXPECT_EQ(image.at(20 + 5, 15), scan::kOutlineColour);   // on the circle
    EXPECT_EQ(image.at(20, 15 - 6), scan::kOutlineColour);
    EXPECT_NE(image.at(18, 14), scan::kOutlineColour);       // not inside it
    EXPECT_EQ(image.at(39, 29), scan::kOutlineColour);       // a corner of the arm
    EXPECT_NE(image.at(5, 28), scan::kOutlineColour);
}

TEST(Thumbnail, MaskOptionOnARealImage)
{
    const std::string sample = qtest::samplePath("adsc/adsc.img");
    if (sample.empty())
        GTEST_SKIP() << "sample folder absent";
    auto outlinePixels = [&](const std::vector<std::string>& extra, const std::string& dir) {
        std::vector<std::string> args{"--thumbnails", dir, "--format", "jsonl"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(sample);
        const qtest::RunResult r = scantest::runScan(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const scantest::DecodedPng png = scantest::readPng(dir + "/adsc.img.png");
        EXPECT_EQ(png.width, 461);  // 2304 cells reduced by 5
        int count = 0;
        for (int y = 0; y < png.height; ++y)
            for (int x = 0; x < png.width; ++x)
                count += pixel(png, x, y) == scan::kOutlineColour;
        return count;
    };
    EXPECT_EQ(outlinePixels({}, qtest::scratchDir() + "/plain"), 0);
    EXPECT_GT(outlinePixels({"--mask"}, qtest::scratchDir() + "/masked"), 20);
}

TEST(Thumbnail, NamesFollowThePathsAndStayDistinct)
{
    // Two arguments with the same last component, and a flattened name that
    // meets a real one: every image still gets a preview of its own.
    qtest::AdscFixture fixture;
    fixture.width = 8;
    fixture.height = 8;
    fixture.pixels.assign(64, 7);
    const std::string image = qtest::adscBytes(fixture);
    scantest::makeDir("names1/run/sub");
    scantest::makeDir("names2/run");
    qtest::writeFile("names1/run/sub/f.img", image);
    qtest::writeFile("names1/run/sub_f.img", image);
    qtest::writeFile("names2/run/sub_f.img", image);
    const std::string out = qtest::scratchDir() + "/named";
    const qtest::RunResult r = scantest::runScan({"--format", "jsonl", "--thumbnails", out,
                                                  qtest::scratchDir() + "/names1/run",
                                                  qtest::scratchDir() + "/names2/run/"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const std::string& line : qtest::lines(r.out))
        names.push_back(nlohmann::json::parse(line)["thumbnail"]);
    const std::vector<std::string> expected{out + "/run_sub_f.img.png", out + "/run_sub_f.img~2.png",
                                            out + "/run_sub_f.img~3.png"};
    EXPECT_EQ(names, expected);
    for (const std::string& n : names)
        EXPECT_EQ(scantest::readPng(n).width, 8) << n;
}
