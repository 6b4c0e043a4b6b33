// quorbin-scan over TIFF, EDF and compressed files: read with their values and
// previews; colour pictures and fractional maps beside them skipped, not failed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "newfamilies.h"
#include "scan_testutil.h"
#include "testutil.h"

using nlohmann::json;
using scantest::runScan;

namespace {

// A record failed only when its "error" key is present and not null.
bool failed(const json& record) { return record.contains("error") && !record["error"].is_null(); }

TEST(ScanNewFamilies, PicturesAndFractionalMapsAreSkipped)
{
    const std::string dir = scantest::makeDir("newfamilies");
    qtest::TiffPage frame;
    // The default page is a signed frame; the negative values check that the sign survives.
    frame.values = {0, 1, -1, -2, 5, 6, 7, 8, 9, 10, 11, 12};
    qtest::TiffPage photo;
    photo.kind = qtest::Stored::Unsigned;
    photo.bits = 8;
    photo.samplesPerPixel = 3;
    photo.photometric = 2;
    // 36 values make 12 pixels of 3 samples each, and photometric 2 is RGB in TIFF.
    photo.values.assign(36, 9);
    qtest::TiffPage map;
    map.kind = qtest::Stored::Float;
    map.values.assign(12, 0.5);
    qtest::EdfBlock edf;
    edf.values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    qtest::writeFile("newfamilies/frame.tif", qtest::tiffBytes({frame}));
    qtest::writeFile("newfamilies/frame.edf", qtest::edfBytes({edf}));
    qtest::writeFile("newfamilies/photo.tif", qtest::tiffBytes({photo}));
    qtest::writeFile("newfamilies/map.tif", qtest::tiffBytes({map}));

    // The fractional map has a header: only a read of its pixels refuses it.
    const qtest::RunResult headers = runScan({"--format", "jsonl", dir});
    EXPECT_EQ(headers.status, 0) << headers.err;
    EXPECT_NE(headers.err.find("3 read, 0 failed, 1 skipped"), std::string::npos) << headers.err;

    const std::string previews = scantest::makeDir("newfamilies-previews");
    // Previews need pixels, so the float map is refused too: 2 read, 2 skipped, and skipped files
    // leave the status at 0.
    const qtest::RunResult full = runScan({"--format", "jsonl", "--thumbnails", previews, dir});
    EXPECT_EQ(full.status, 0) << full.err;
    EXPECT_NE(full.err.find("2 read, 0 failed, 2 skipped"), std::string::npos) << full.err;
    for (const std::string& line : qtest::lines(full.out)) {
        const json record = json::parse(line);
        ASSERT_FALSE(failed(record)) << line;
        struct stat st;
        // Every printed record must name a preview file that exists.
        EXPECT_EQ(stat(record["thumbnail"].get<std::string>().c_str(), &st), 0) << line;
    }
}

TEST(ScanNewFamilies, RealSamplesReadWithTheirValues)
{
    const std::string tiff = std::string(QUORBIN_NEW_SAMPLES) + "/tiff";
    const std::string edf = std::string(QUORBIN_NEW_SAMPLES) + "/edf";
    struct stat st;
    if (stat(tiff.c_str(), &st) != 0 || stat(edf.c_str(), &st) != 0)
        GTEST_SKIP() << "TIFF and EDF samples absent";
    const qtest::RunResult r = runScan({"--format", "jsonl", tiff, edf});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json> records;
    for (const std::string& line : qtest::lines(r.out))
        records.push_back(json::parse(line));
    // Six files, three per folder; records 0 to 2 come from tiff and 3 to 5 from edf.
    ASSERT_EQ(records.size(), 6u) << r.out;
    for (const json& rec : records) {
        const std::string path = rec["path"];
        ASSERT_FALSE(failed(rec)) << path;
        const bool isTiff = path.find("/tiff/") != std::string::npos;
        EXPECT_EQ(rec["format"], isTiff ? "TIFF" : "EDF") << path;
        // The single-file command agrees on the size.
        const qtest::RunResult single = qtest::runQuorbin({path});
        // The single-file command prints "Image Size : (W px, H px)", which must match the scan's
        // width and height.
        EXPECT_NE(single.out.find("Image Size : (" + std::to_string(rec["width_px"].get<int>()) + " px, " +
                                  std::to_string(rec["height_px"].get<int>()) + " px)"),
                  std::string::npos)
            << path;
    }
    // In the order of the arguments, each folder sorted by name.
    EXPECT_EQ(records[0]["path"], tiff + "/CeO2_Pilatus1M.tif");
    EXPECT_EQ(records[3]["path"], edf + "/ID16B_diatomee.edf");
    EXPECT_DOUBLE_EQ(records[4]["distance_mm"].get<double>(), 1330.0);  // medipix.edf
    EXPECT_DOUBLE_EQ(records[5]["distance_mm"].get<double>(), 1330.0);  // medipix.edf.gz
}

}  // namespace
