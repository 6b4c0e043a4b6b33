// quorbin-scan's table for a terminal: paths below the argument, columns as
// wide as their values, long text cut with an ellipsis; CSV and JSON whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Output.h"
#include "QuorbinVersion.h"
#include "scan_testutil.h"
#include "testutil.h"

using scantest::runScan;

TEST(ScanTable, CellsAreCutToTheirColumn)
{
    struct Case {
        std::string text;
        size_t width;
        bool path;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"abc", 5, false, "abc"},
        {"abc", 3, false, "abc"},
        {"abcdef", 4, false, "abc\u2026"},
        {"abcdef", 1, false, "\u2026"},
        {"abcdef", 0, false, ""},
        // A path keeps a third of the room for its start, the rest for its end.
        {"run/sub/frame_0001.img", 10, true, "run\u202601.img"},
        {"abc", 1, true, "\u2026"},
        // Characters, not bytes: each of these letters is two bytes.
        {"\u00c5\u00c5\u00c5\u00c5\u00c5", 5, false, "\u00c5\u00c5\u00c5\u00c5\u00c5"},
        {"\u00c5\u00c5\u00c5\u00c5\u00c5", 3, false, "\u00c5\u00c5\u2026"},
        {"\u00c5\u00c5\u00c5\u00c5\u00c5", 4, true, "\u00c5\u2026\u00c5\u00c5"},
        // Line breaks and escape sequences would break the table or the terminal.
        {"a\tb\nc\x1b[2Jd\x7f", 20, false, "a?b?c?[2Jd?"},
    };
    for (const Case& c : cases) {
        const std::string got = scan::tableCell(c.text, c.width, c.path);
        EXPECT_EQ(got, c.shown) << c.text << " in " << c.width;
        if (c.width > 0)
            EXPECT_LE(scan::textWidth(got), std::max(c.width, scan::textWidth(c.text)));
    }
}

TEST(ScanTable, FitsATerminalWhileCsvAndJsonKeepEverything)
{
    const std::string longFolder = "deep/nested/folders/with_a_rather_long_name";
    const std::string root = scantest::makeDir("table/" + longFolder);
    const std::string serial = "SN-\u00c5ngstr\u00f6m-" + std::string(40, '7');  // 53 characters, 55 bytes
    qtest::AdscFixture fixture;
    fixture.width = 8;
    fixture.height = 6;
    fixture.pixels.assign(48, 100);
    fixture.omitKeys = {"DETECTOR_SN", "DATE"};
    fixture.extraLines = {"DETECTOR_SN=" + serial + ";", "DATE=Tue\tJun 13 21:04:27 2006;"};
    qtest::writeFile("table/" + longFolder + "/frame_0001.img", qtest::adscBytes(fixture));
    fixture.extraLines = {"DETECTOR_SN=7;", "DATE=Tue Jun 13 21:04:27 2006;"};
    qtest::writeFile("table/short.img", qtest::adscBytes(fixture));
    const std::string dir = qtest::scratchDir() + "/table";

    const qtest::RunResult table = runScan({"--format", "table", dir});
    ASSERT_EQ(table.status, 0) << table.err;
    const std::vector<std::string> lines = qtest::lines(table.out);
    ASSERT_GE(lines.size(), 3u);
    const std::string& deep = lines[lines.size() - 2];
    const std::string& shallow = lines.back();
    // Paths below the folder given; a long one is cut in its middle.
    const std::string relative = longFolder + "/frame_0001.img";
    EXPECT_EQ(deep.find(dir), std::string::npos) << deep;
    EXPECT_EQ(deep.rfind("deep/nested/f\u2026" + relative.substr(relative.size() - 26) + "  ADSC", 0), 0u) << deep;
    EXPECT_EQ(shallow.rfind("short.img ", 0), 0u) << shallow;
    // Long text is cut at its end, control characters shown as '?'.
    EXPECT_NE(deep.find(" " + std::string("SN-\u00c5ngstr\u00f6m-") + std::string(19, '7') + "\u2026 "),
              std::string::npos)
        << deep;
    EXPECT_NE(deep.find("Tue?Jun 13"), std::string::npos) << deep;

    // Columns line up in characters, whatever the bytes of the text before them.
    const size_t heightColumn = scan::textWidth(lines[0].substr(0, lines[0].find("height_")));
    auto at = [](const std::string& line, size_t column) {
        size_t seen = 0;
        for (size_t i = 0; i < line.size(); ++i)
            if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && seen++ == column)
                return line.substr(i, 2);
        return std::string();
    };
    EXPECT_EQ(at(deep, heightColumn), "6 ");
    EXPECT_EQ(at(shallow, heightColumn), "6 ");
    // A column is no wider than its values, except for the longest piece of
    // its name: "height_" over "px".
    EXPECT_EQ(at(lines[1], heightColumn), "px");
    EXPECT_EQ(lines[0].substr(lines[0].find("height_"), 10), "height_  p") << "pixel_size_x_mm wraps too";

    // CSV and JSON keep every character.
    const auto rows = scantest::parseCsv(runScan({"--format", "csv", dir}).out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][0], dir + "/" + relative);
    EXPECT_EQ(rows[1][2], "Tue\tJun 13 21:04:27 2006");
    EXPECT_EQ(rows[1][4], serial);
    const std::vector<std::string> json = qtest::lines(runScan({"--format", "jsonl", dir}).out);
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(json[0])["serial_number"], serial);
    EXPECT_EQ(nlohmann::json::parse(json[0])["path"], dir + "/" + relative);
}

TEST(ScanTable, VersionOfTheProject)
{
    const qtest::RunResult r = runScan({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quorbin-scan " QUORBIN_VERSION "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(runScan({"--help"}).out.find("--each-frame"), std::string::npos);
}
