// quorbin-scan's frames: the series length in every record, and with
// --each-frame one record per frame with that frame's oscillation range.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "RecordFields.h"
#include "Tarvex.h"
#include "scan_testutil.h"
#include "testutil.h"

using nlohmann::json;
using scantest::runScan;

namespace {

const char* const kPython = "/usr/bin/python3";

// Parses each output line as its own JSON document, in output order; a line that is not valid JSON
// makes json::parse throw and fails the test.
std::vector<json> parseJsonLines(const std::string& text)
{
    std::vector<json> records;
    for (const std::string& line : qtest::lines(text))
        records.push_back(json::parse(line));
    return records;
}

// A folder holding a series of three 5 x 4 frames (omega from 10 degrees in
// steps of 0.25), a single ADSC image and a header that cannot be read;
// empty when h5py is not there to write the series.
std::string seriesFolder()
{
    // The lambda runs once per test process, so both tests that call seriesFolder share one
    // folder, and an empty result is kept too, making both skip.
    static const std::string dir = []() -> std::string {
        const std::string folder = scantest::makeDir("frames");
        // The dataset has shape (3, 4, 5): three frames of 4 rows by 5 columns holding 0..59.
        // Omega is a one-element array and its increment a scalar, both tagged in degrees.
        const std::string script =
            "import sys, h5py, numpy as np\n"
            "with h5py.File(sys.argv[1], 'w') as f:\n"
            "    f.create_dataset('entry/data/data', data=np.arange(60, dtype=np.uint16).reshape(3, 4, 5))\n"
            "    for name, value in (('omega', [10.0]), ('omega_increment', 0.25)):\n"
            "        f.create_dataset('entry/sample/goniometer/' + name, data=np.asarray(value))\n"
            "        f['entry/sample/goniometer/' + name].attrs['units'] = np.bytes_('degree')\n";
        const std::string scriptPath = qtest::writeFile("write_series.py", script);
        // The script's standard output is redirected to standard error, so nothing it prints mixes
        // with the test's own output.
        const std::string command =
            std::string(kPython) + " " + scriptPath + " " + folder + "/b_series.h5 >&2";
        // access checks the interpreter first, so a missing python3 skips the tests; a nonzero
        // status from system covers a missing h5py or a failed write.
        if (access(kPython, X_OK) != 0 || std::system(command.c_str()) != 0)
            return "";
        // 48 pixels fill the 8 x 6 image. The a_, b_ and c_ prefixes fix the name order that the
        // expected records below rely on.
        qtest::AdscFixture fixture;
        fixture.width = 8;
        fixture.height = 6;
        fixture.pixels.assign(48, 100);
        qtest::writeFile("frames/a_single.img", qtest::adscBytes(fixture));
        // The header holds a line with no '=', and the padding makes the file longer than the 512
        // header bytes it declares.
        qtest::writeFile("frames/c_broken.img", "{\nHEADER_BYTES=512;\nno equals sign here\n}\n" + std::string(600, ' '));
        return folder;
    }();
    return dir;
}

}  // namespace

TEST(ScanFrames, EachFrameListsEveryFrameWithItsOscillation)
{
    const std::string dir = seriesFolder();
    if (dir.empty())
        GTEST_SKIP() << "no python3 with h5py to write the series";

    // By default one record per file, which says how many frames it holds.
    const qtest::RunResult files = runScan({"--format", "jsonl", dir});
    // Status 1 comes from the unreadable c_broken.img, while the other two files still give
    // records.
    EXPECT_EQ(files.status, 1) << files.err;
    const std::vector<json> perFile = parseJsonLines(files.out);
    ASSERT_EQ(perFile.size(), 3u);
    EXPECT_FALSE(perFile[0].contains("frame"));
    EXPECT_EQ(perFile[0]["frames"], 1);
    EXPECT_EQ(perFile[1]["frames"], 3);
    EXPECT_EQ(perFile[1]["osc_start_deg"], 10.0);
    // The broken file has no frame count, so the field is null, not zero.
    EXPECT_TRUE(perFile[2]["frames"].is_null());

    const qtest::RunResult one = runScan({"--format", "jsonl", "--each-frame", "-j", "1", dir});
    const qtest::RunResult two = runScan({"--format", "jsonl", "--each-frame", "-j", "2", dir});
    EXPECT_EQ(one.status, 1) << one.err;
    // Running with one or two jobs must print the same bytes, so record order cannot depend on
    // which worker finishes first.
    EXPECT_EQ(one.out, two.out);
    // 4 read is the single image plus the series' three frames; the broken header is the one
    // failure.
    EXPECT_NE(one.err.find("4 read, 1 failed"), std::string::npos) << one.err;
    const std::vector<json> records = parseJsonLines(one.out);
    ASSERT_EQ(records.size(), 5u);
    struct Expected {
        std::string file;
        json frame, frames, oscStart, oscEnd;
    };
    // Frame k of the series spans 10 + 0.25k to 10 + 0.25(k+1) degrees, so frame 2 runs from 10.5
    // to 10.75.
    const std::vector<Expected> expected = {
        {"a_single.img", 0, 1, 0.0, 0.0},  // the ADSC header's own range is not asked here
        {"b_series.h5", 0, 3, 10.0, 10.25},
        {"b_series.h5", 1, 3, 10.25, 10.5},
        {"b_series.h5", 2, 3, 10.5, 10.75},
        {"c_broken.img", nullptr, nullptr, nullptr, nullptr},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        const json& r = records[i];
        const Expected& e = expected[i];
        EXPECT_EQ(r["path"], dir + "/" + e.file) << i;
        EXPECT_EQ(r["frame"], e.frame) << i;
        EXPECT_EQ(r["frames"], e.frames) << i;
        if (e.file != "a_single.img") {
            EXPECT_EQ(r["osc_start_deg"], e.oscStart) << i;
            EXPECT_EQ(r["osc_end_deg"], e.oscEnd) << i;
        }
    }
    // "frame" follows the path.
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(qtest::lines(one.out).front());
    // ordered_json keeps the keys in printed order, unlike json, which sorts them; the second key
    // must be "frame".
    EXPECT_EQ(std::next(ordered.begin()).key(), "frame");
    // Record 4 is c_broken.img, whose record carries the header parser's message.
    EXPECT_EQ(records[4]["error"], "'=' not found in ADSC header");

    // CSV and the table carry the same frame numbers.
    const std::vector<std::vector<std::string>> rows =
        scantest::parseCsv(runScan({"--format", "csv", "--each-frame", dir}).out);
    // Six rows are the header plus five records. Row 3 is the series' frame 1, and the broken
    // file's frame cell in row 5 is empty.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0][1], "frame");
    EXPECT_EQ(rows[3][1], "1");
    EXPECT_EQ(rows[5][1], "");
    const std::vector<std::string> table = qtest::lines(runScan({"--format", "table", "--each-frame", dir}).out);
    ASSERT_GE(table.size(), 6u);
    // The broken file is the table's last line, so the one before it is the series' last frame. It
    // is shown by its path relative to the folder.
    std::istringstream lastFrame(table[table.size() - 2]);
    std::string shownPath, shownFrame;
    lastFrame >> shownPath >> shownFrame;
    EXPECT_EQ(shownPath + " " + shownFrame, "b_series.h5 2") << table[table.size() - 2];
}

TEST(ScanFrames, EachFrameHasItsOwnPreview)
{
    const std::string dir = seriesFolder();
    if (dir.empty())
        GTEST_SKIP() << "no python3 with h5py to write the series";
    const std::string out = qtest::scratchDir() + "/frame_previews";
    const qtest::RunResult r = runScan({"--format", "jsonl", "--each-frame", "--thumbnails", out, dir});
    std::vector<std::string> previews;
    for (const json& j : parseJsonLines(r.out))
        previews.push_back(j["thumbnail"].is_null() ? "" : j["thumbnail"].get<std::string>());
    // A preview name is the folder name, an underscore and the file name, and a series adds
    // -frameN. The broken file has a null thumbnail, recorded as "".
    const std::vector<std::string> expected{out + "/frames_a_single.img.png", out + "/frames_b_series.h5-frame0.png",
                                            out + "/frames_b_series.h5-frame1.png",
                                            out + "/frames_b_series.h5-frame2.png", ""};
    EXPECT_EQ(previews, expected);
    // i + 1 stops before the last, empty entry of the broken file.
    for (size_t i = 0; i + 1 < previews.size(); ++i)
        EXPECT_GT(scantest::readPng(previews[i]).width, 0) << previews[i];
}

TEST(ScanFrames, EveryFrameOfTheDetectorDataFiles)
{
    const std::string folder = std::string(QUORBIN_SAMPLES) + "/hdf5/eiger-testdata";
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        GTEST_SKIP() << "sample folder absent";
    const qtest::RunResult r = runScan({"--format", "jsonl", "--each-frame", folder});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> records = parseJsonLines(r.out);
    ASSERT_FALSE(records.empty());
    size_t i = 0;
    int files = 0;
    // Records come grouped by file. The first record of a group gives the frame count, and the
    // next that many records must be frames 0, 1, ... of the same path.
    while (i < records.size()) {
        const std::string path = records[i]["path"];
        const int frames = records[i]["frames"];
        ASSERT_GE(frames, 1) << path;
        ++files;
        for (int frame = 0; frame < frames; ++frame, ++i) {
            ASSERT_LT(i, records.size()) << path << " frame " << frame;
            const json& rec = records[i];
            EXPECT_EQ(rec["path"], path);
            EXPECT_EQ(rec["frame"], frame);
            EXPECT_EQ(rec["frames"], frames);
            // The fields the library gives for that frame.
            QX::Tarvex t;
            // Each record is compared field by field with what the library reads for that file and
            // frame index, matched on the field's kind.
            t.loadHeader(path.c_str(), frame);
            for (const QX::FieldValue& v : QX::recordFields(t)) {
                const json& got = rec[v.info->key];
                if (v.info->kind == QX::FieldKind::Text)
                    EXPECT_EQ(got, v.text) << path << " " << v.info->key;
                else if (v.info->kind == QX::FieldKind::Integer)
                    EXPECT_EQ(got, v.integer) << path << " " << v.info->key;
                else
                    EXPECT_EQ(got.get<double>(), v.real) << path << " " << v.info->key;
            }
        }
    }
    EXPECT_GE(files, 2);
    // More records than files means at least one data file holds several frames.
    EXPECT_GT(records.size(), static_cast<size_t>(files)) << "the data files hold more than one frame each";
}
