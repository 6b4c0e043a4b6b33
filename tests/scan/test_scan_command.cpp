// quorbin-scan run as a program: output forms, errors and skips, order,
// progress line, exit statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "RecordFields.h"
#include "scan_testutil.h"
#include "testutil.h"

using nlohmann::json;
using scantest::runScan;

namespace {

// Each line of standard output holds one JSON value; json::parse throws on a malformed line, which
// fails the test.
std::vector<json> parseJsonLines(const std::string& text)
{
    std::vector<json> records;
    for (const std::string& line : qtest::lines(text))
        records.push_back(json::parse(line));
    return records;
}

// Builds an ADSC file with every pixel 100; the extra lines go into its header, e.g.
// "WAVELENGTH=0.5;".
std::string adscWith(std::vector<std::string> extra, int width = 8, int height = 6)
{
    qtest::AdscFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.extraLines = std::move(extra);
    fixture.pixels.assign(static_cast<size_t>(width) * height, 100);
    return qtest::adscBytes(fixture);
}

// A folder with three images, a header that cannot be read and files of other
// kinds, in names whose sorted order differs from the order they are written.
struct MixedFolder {
    std::string dir;
    std::vector<std::string> imageOrder;  // paths expected in the output
};

MixedFolder mixedFolder()
{
    // Files are written c, a, b, broken, but the expected order is the bytewise sorted one. Since
    // ',' (0x2C) sorts before 'r', b,"q".img comes before broken.img. notes.txt, pretty.json and
    // tiny are expected to be skipped, not reported.
    MixedFolder f;
    f.dir = scantest::makeDir("mixed");
    qtest::writeFile("mixed/c.img", adscWith({"WAVELENGTH=1.25;", "DETECTOR_SN=7;"}));
    qtest::writeFile("mixed/a.img", adscWith({"WAVELENGTH=0.5;"}, 16, 4));
    // A name with a comma and a quote, as CSV has to quote it.
    qtest::writeFile("mixed/b,\"q\".img", adscWith({"DISTANCE=333.5;"}));
    // The header states 512 bytes and the spaces make the file longer than that, so the failure
    // comes from the line without '=' rather than from a short file.
    qtest::writeFile("mixed/broken.img", "{\nHEADER_BYTES=512;\nno equals sign here\n}\n" + std::string(600, ' '));
    qtest::writeFile("mixed/notes.txt", "beamline notes\n");
    qtest::writeFile("mixed/pretty.json", "{\n  \"key\": 1\n}\n");
    qtest::writeFile("mixed/tiny", "ab");
    f.imageOrder = {f.dir + "/a.img", f.dir + "/b,\"q\".img", f.dir + "/broken.img", f.dir + "/c.img"};
    return f;
}

}  // namespace

TEST(ScanCommand, JsonLinesRecordsInFolderOrderWithErrorsAndSkips)
{
    const MixedFolder f = mixedFolder();
    // Status 1 because one file failed. With -j 2 two workers run, yet the records must still come
    // in folder order.
    const qtest::RunResult r = runScan({"--format", "jsonl", "-j", "2", f.dir});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<json> records = parseJsonLines(r.out);
    ASSERT_EQ(records.size(), f.imageOrder.size()) << r.out;
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i]["path"], f.imageOrder[i]);

    // Every field of the mapping, under its key, with the JSON type of its kind.
    const json& a = records[0];
    // Each field the library maps must be present under its key, with the JSON type of its kind:
    // text as string, integer as integer, the rest as float.
    for (const QX::FieldInfo& info : QX::recordFieldInfo()) {
        ASSERT_TRUE(a.contains(info.key)) << info.key;
        if (info.kind == QX::FieldKind::Text)
            EXPECT_TRUE(a[info.key].is_string()) << info.key;
        else if (info.kind == QX::FieldKind::Integer)
            EXPECT_TRUE(a[info.key].is_number_integer()) << info.key;
        else
            EXPECT_TRUE(a[info.key].is_number_float()) << info.key;
    }
    EXPECT_TRUE(a["error"].is_null());
    // Without --gain there is no gain key, and a single-image file has frames 1 and no frame key.
    EXPECT_FALSE(a.contains("gain"));
    EXPECT_FALSE(a.contains("frame"));
    EXPECT_EQ(a["frames"], 1);
    EXPECT_EQ(a["format"], "ADSC");
    EXPECT_EQ(a["wavelength_A"].get<double>(), 0.5);
    EXPECT_EQ(a["width_px"], 16);
    EXPECT_EQ(a["height_px"], 4);
    EXPECT_EQ(a["pixel_size_x_mm"].get<double>(), 0.1024);  // shortest decimal, not 0.10239999...
    EXPECT_EQ(a["beam_center_y_mm"].get<double>(), 102.25);
    EXPECT_EQ(a["date"], "Tue Jun 13 21:04:27 2006");
    EXPECT_EQ(records[1]["distance_mm"].get<double>(), 333.5);
    EXPECT_EQ(records[3]["serial_number"], "7");
    EXPECT_EQ(records[3]["wavelength_A"].get<double>(), 1.25);

    // The unreadable header: its path and the library's message, every other
    // key null, so that every record reads into the same columns.
    const json& broken = records[2];
    // The error record has the same key count as a good record and, checked below, the same key
    // order, so it fills the same columns.
    EXPECT_EQ(broken.size(), a.size());
    for (auto it = broken.begin(); it != broken.end(); ++it) {
        if (it.key() == "path")
            EXPECT_EQ(it.value(), f.dir + "/broken.img");
        else if (it.key() == "error")
            EXPECT_EQ(it.value(), "'=' not found in ADSC header");
        else
            EXPECT_TRUE(it.value().is_null()) << it.key();
    }
    std::vector<std::string> keys, brokenKeys;
    for (auto it = a.begin(); it != a.end(); ++it)
        keys.push_back(it.key());
    for (auto it = broken.begin(); it != broken.end(); ++it)
        brokenKeys.push_back(it.key());
    EXPECT_EQ(keys, brokenKeys);

    // a, b and c are read, broken fails, and the other three files are skipped. With standard
    // error not a terminal, this summary is its only line.
    EXPECT_NE(r.err.find("3 read, 1 failed, 3 skipped"), std::string::npos) << r.err;
    EXPECT_EQ(qtest::lines(r.err).size(), 1u) << r.err;
}

TEST(ScanCommand, CsvAndTableCarryTheSameValuesAsJson)
{
    const MixedFolder f = mixedFolder();
    // The JSON records are the reference that each CSV row is checked against.
    const std::vector<json> records = parseJsonLines(runScan({"--format=jsonl", f.dir}).out);
    const qtest::RunResult csv = runScan({"--format", "csv", f.dir});
    EXPECT_EQ(csv.status, 1);
    const auto rows = scantest::parseCsv(csv.out);
    ASSERT_EQ(rows.size(), records.size() + 1);

    // CSV columns are path, then each mapped field in mapping order, then frames and error.
    std::vector<std::string> header{"path"};
    for (const QX::FieldInfo& info : QX::recordFieldInfo())
        header.push_back(info.key);
    header.push_back("frames");
    header.push_back("error");
    EXPECT_EQ(rows[0], header);

    for (size_t i = 0; i < records.size(); ++i) {
        const std::vector<std::string>& row = rows[i + 1];
        ASSERT_EQ(row.size(), header.size());
        const json& rec = records[i];
        EXPECT_EQ(row[0], rec["path"].get<std::string>());
        for (size_t c = 1; c < header.size(); ++c) {
            // A null value must be an empty field. Numbers are compared after strtod, so the CSV
            // text must parse back to exactly the JSON double.
            if (rec[header[c]].is_null()) {
                EXPECT_EQ(row[c], "") << header[c];
                continue;
            }
            const json& v = rec[header[c]];
            if (v.is_string())
                EXPECT_EQ(row[c], v.get<std::string>()) << header[c];
            else
                EXPECT_EQ(std::strtod(row[c].c_str(), nullptr), v.get<double>()) << header[c] << " " << row[c];
        }
    }
    // The quoted form itself, as RFC 4180 writes it.
    EXPECT_NE(csv.out.find("\"" + f.dir + "/b,\"\"q\"\".img\","), std::string::npos);

    // The table: header lines (names wrapped after an underscore where the
    // values are narrower), then one line per record starting with its path
    // below the folder given, columns aligned on the header's.
    const qtest::RunResult table = runScan({"--format", "table", f.dir});
    const std::vector<std::string> lines = qtest::lines(table.out);
    ASSERT_GT(lines.size(), records.size() + 1);
    // Lines beyond one per record are header lines, however many the wrapping took.
    const size_t headerLines = lines.size() - records.size();
    EXPECT_EQ(lines[0].rfind("path", 0), 0u);
    const size_t wavelengthColumn = lines[0].find("wavelength_");
    ASSERT_NE(wavelengthColumn, std::string::npos);
    // wavelength_A wraps after its underscore, so the next header line has A in the same column.
    EXPECT_EQ(lines[1].substr(wavelengthColumn, 2), "A ");
    const std::vector<std::string> expectedStarts{"a.img ", "b,\"q\".img ", "broken.img ", "c.img "};
    for (size_t i = 0; i < expectedStarts.size(); ++i)
        EXPECT_EQ(lines[headerLines + i].rfind(expectedStarts[i], 0), 0u) << lines[headerLines + i];
    // Values start in their header's column: 0.5 for a.img, 1.25 for c.img, and the error text on
    // broken.img's row.
    EXPECT_EQ(lines[headerLines].substr(wavelengthColumn, 4), "0.5 ");
    EXPECT_EQ(lines[headerLines + 3].substr(wavelengthColumn, 5), "1.25 ");
    EXPECT_NE(lines[headerLines + 2].find("'=' not found in ADSC header"), std::string::npos);
}

TEST(ScanCommand, ShortFileFailsWithAndWithoutGain)
{
    // The header is fine and the pixels are cut short: a header scan and a
    // scan with gains both report the file short, beside its header fields.
    qtest::AdscFixture fixture;
    fixture.width = 64;
    fixture.height = 64;
    // Pixels are cut to 100 bytes. The expected "612 of 8704" is the 512-byte header plus 100,
    // against 512 + 64 × 64 × 2 = 8704.
    fixture.truncatePixelsTo = 100;
    const std::string dir = scantest::makeDir("gain");
    qtest::writeFile("gain/short.img", qtest::adscBytes(fixture));
    qtest::AdscFixture whole;
    whole.width = 64;
    whole.height = 64;
    for (int i = 0; i < 64 * 64; ++i)
        whole.pixels.push_back(static_cast<uint16_t>(100 + (i * 7919) % 23));
    qtest::writeFile("gain/whole.img", qtest::adscBytes(whole));

    for (const bool gain : {false, true}) {
        const qtest::RunResult r = gain ? runScan({"--format", "jsonl", "--gain", dir})
                                        : runScan({"--format", "jsonl", dir});
        EXPECT_EQ(r.status, 1);
        const std::vector<json> records = parseJsonLines(r.out);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0]["error"], "incomplete file: 612 of 8704 bytes");
        EXPECT_EQ(records[0]["width_px"], 64);
        // value() yields null when the key is absent, so this check holds whether the short file's
        // record leaves gain out or sets it null. The whole file has a number only under --gain.
        EXPECT_TRUE(records[0].value("gain", json()).is_null());
        EXPECT_EQ(records[1].value("gain", json()).is_number(), gain);
        EXPECT_TRUE(records[1].value("error", json()).is_null());
    }
}

TEST(ScanCommand, OrderIsTheInputOrderWhateverTheThreads)
{
    // Nested folders, names whose sorted order is not their creation order,
    // files of very different sizes so that workers finish out of order.
    const std::string root = scantest::makeDir("order");
    std::vector<std::string> expected;
    // Folders are created in the order b, a/z, a, and files from f11 down to f00. The walk is
    // expected in sorted order instead: a's files, then a/z (f sorts before z), then b, then
    // m.img.
    const std::vector<std::string> subdirs{"b", "a/z", "a"};
    for (const std::string& sub : subdirs)
        scantest::makeDir("order/" + sub);
    for (int i = 11; i >= 0; --i)
        for (const std::string& sub : subdirs) {
            // Every third file is 400 by 400 and the rest 4 by 4, so the work per file differs
            // widely.
            const int side = (i % 3 == 0) ? 400 : 4;
            char name[32];
            snprintf(name, sizeof(name), "f%02d.img", i);
            qtest::writeFile("order/" + sub + "/" + name, adscWith({"OSC_START=" + std::to_string(i) + ";"}, side, side));
        }
    qtest::writeFile("order/m.img", adscWith({}));
    for (const char* sub : {"a", "a/z"})  // "a" holds f*.img then z/
        for (int i = 0; i < 12; ++i) {
            char name[32];
            snprintf(name, sizeof(name), "/f%02d.img", i);
            expected.push_back(root + "/" + sub + name);
        }
    for (int i = 0; i < 12; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "/b/f%02d.img", i);
        expected.push_back(root + name);
    }
    expected.push_back(root + "/m.img");
    // A file named after the folder comes after the whole folder walk.
    const std::string single = qtest::writeFile("single.img", adscWith({}));
    expected.push_back(single);

    const qtest::RunResult one = runScan({"-j", "1", "--format", "jsonl", "--gain", root, single});
    // -j4 tests the form with the value attached to the option.
    const qtest::RunResult four = runScan({"-j4", "--format", "jsonl", "--gain", root, single});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(four.status, 0) << four.err;
    std::vector<std::string> paths;
    for (const json& j : parseJsonLines(one.out))
        paths.push_back(j["path"]);
    EXPECT_EQ(paths, expected);
    // Same records in the same order (gains drop out: they are random estimates).
    auto withoutGain = [](const std::string& text) {
        std::vector<json> records = parseJsonLines(text);
        for (json& j : records)
            j.erase("gain");
        return records;
    };
    EXPECT_EQ(withoutGain(one.out), withoutGain(four.out));
}

TEST(ScanCommand, UsageErrorsAndStatuses)
{
    const std::string good = qtest::writeFile("status_good.img", adscWith({}));
    const std::string dir = scantest::makeDir("status_dir");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* inErr;  // part of the first line of standard error
    };
    // Usage errors give status 2 and nothing on standard output. A missing input counts as a
    // failed file, giving status 1, and -- ends the options.
    const std::vector<Case> cases = {
        {{}, 2, "no file or folder given"},
        {{"--format", "xml", good}, 2, "unknown output format 'xml'"},
        {{"--format"}, 2, "needs a value"},
        {{"-j", "0", good}, 2, "whole number"},
        {{"-jx", good}, 2, "whole number"},
        {{"--mask", good}, 2, "needs --thumbnails"},
        {{"--colour", good}, 2, "unknown option '--colour'"},
        {{"--thumbnails", good + "/sub", good}, 2, "cannot create the preview folder"},
        {{good}, 0, "1 read, 0 failed, 0 skipped"},
        {{dir}, 0, "0 read, 0 failed, 0 skipped"},
        {{"--", good}, 0, "1 read"},
        {{dir + "/absent.img"}, 1, "0 read, 1 failed"},
    };
    for (const Case& c : cases) {
        const qtest::RunResult r = runScan(c.args);
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << "\n" << r.err;
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << joined << "\n" << r.err;
        if (c.status == 2)
            EXPECT_EQ(r.out, "") << joined;
    }
    const qtest::RunResult absent = runScan({"--format", "jsonl", dir + "/absent.img"});
    // The record for a missing file carries the library's open error message.
    EXPECT_EQ(json::parse(absent.out)["error"],
              "guessFormat had an error opening file: " + dir + "/absent.img");

    const qtest::RunResult help = runScan({"--help"});
    EXPECT_EQ(help.status, 0);
    // --help prints the usage on standard output and exits 0.
    EXPECT_EQ(help.out.rfind("Usage: quorbin-scan", 0), 0u);
}

TEST(ScanCommand, SymlinkLoopIsReportedAndTheWalkGoesOn)
{
    const std::string dir = scantest::makeDir("loop/inner");
    qtest::writeFile("loop/inner/x.img", adscWith({}));
    // up points back at loop, so following it would never end, and dangling points nowhere. Both
    // must be reported on standard error while the one image is still read.
    ASSERT_EQ(symlink("..", (dir + "/up").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
    const qtest::RunResult r = runScan({"--format", "jsonl", qtest::scratchDir() + "/loop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parseJsonLines(r.out).size(), 1u);
    EXPECT_NE(r.err.find(dir + "/up: symbolic link loop, not followed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir + "/dangling: No such file or directory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 read, 0 failed, 1 skipped"), std::string::npos) << r.err;
}

TEST(ScanCommand, UnreadableFolderIsReportedAndTheWalkGoesOn)
{
    // Root ignores the mode bits, so the folder would not be unreadable.
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not hold for root";
    const std::string dir = scantest::makeDir("locked/closed");
    qtest::writeFile("locked/open.img", adscWith({}));
    ASSERT_EQ(chmod(dir.c_str(), 0), 0);
    const qtest::RunResult r = runScan({"--format", "jsonl", qtest::scratchDir() + "/locked"});
    // The mode is restored right after the run, so later work in the scratch folder can enter and
    // remove it.
    chmod(dir.c_str(), 0755);
    // A folder that cannot be opened is reported but does not make the status nonzero.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(parseJsonLines(r.out).size(), 1u);
    EXPECT_NE(r.err.find(dir + ": cannot open folder: Permission denied"), std::string::npos) << r.err;
}

TEST(ScanCommand, ProgressLineOnlyOnATerminal)
{
    if (system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script(1) not installed";
    const std::string dir = scantest::makeDir("progress");
    for (int i = 0; i < 5; ++i)
        qtest::writeFile("progress/p" + std::to_string(i) + ".img", adscWith({}));
    const std::string out = qtest::scratchDir() + "/progress.jsonl";
    const std::string typescript = qtest::scratchDir() + "/progress.tty";
    // Under script, standard error is a pseudo-terminal; the records go to a file.
    auto underTerminal = [&](const std::string& extra) {
        // script -qec runs the command on a pseudo-terminal. The command's standard output goes to
        // a file, so only standard error reaches the terminal, and script writes the terminal's
        // text to the typescript file.
        const std::string command = "script -qec \"" + std::string(QUORBIN_SCAN_EXE) + extra + " " + dir + " > " +
                                    out + "\" /dev/null > " + typescript + " 2>&1";
        EXPECT_EQ(system(command.c_str()), 0) << command;
        return qtest::slurp(typescript);
    };
    const std::string shown = underTerminal("");
    // A carriage return followed by a count out of 5 files is the progress line redrawn in place.
    // A carriage return plus ESC [K must then erase it before the summary.
    EXPECT_TRUE(std::regex_search(shown, std::regex("\r[0-9]/5 files")) ) << shown;
    EXPECT_NE(shown.find("\r\033[K"), std::string::npos) << "the line is erased before the summary";
    EXPECT_NE(shown.find("5 read, 0 failed, 0 skipped"), std::string::npos) << shown;
    // Records still went to standard output, not a table: it is a file.
    EXPECT_EQ(qtest::lines(qtest::slurp(out)).size(), 5u);
    EXPECT_EQ(qtest::slurp(out).front(), '{');

    const std::string quiet = underTerminal(" --quiet");
    // --quiet drops the progress line but keeps the summary.
    EXPECT_EQ(quiet.find("files"), std::string::npos) << quiet;
    EXPECT_NE(quiet.find("5 read"), std::string::npos) << quiet;

    // Not a terminal: the summary alone.
    const qtest::RunResult plain = runScan({dir});
    // Off a terminal there is no carriage return, and the summary is the single line.
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);
    EXPECT_EQ(qtest::lines(plain.err).size(), 1u);
}

TEST(ScanCommand, ValuesEqualTheSummaryOfTheSingleFileCommand)
{
    const std::string samples = QUORBIN_SAMPLES;
    struct stat st;
    // The test is skipped when the folder named by QUORBIN_SAMPLES is absent.
    if (stat(samples.c_str(), &st) != 0)
        GTEST_SKIP() << "sample folder absent";
    const qtest::RunResult r = runScan({"--format", "jsonl", samples});
    const std::vector<json> records = parseJsonLines(r.out);
    ASSERT_GE(records.size(), 10u);
    // Values are narrowed to float before %f, so they print with a float's digits rather than the
    // JSON double's.
    auto f = [](const json& j, const char* key) { return static_cast<float>(j[key].get<double>()); };
    for (const json& rec : records) {
        const std::string path = rec["path"];
        ASSERT_TRUE(rec["error"].is_null()) << path << ": " << rec["error"];
        char buffer[4096];
        // The eleven lines as the single-file command prints them, from the record.
        snprintf(buffer, sizeof(buffer),
                 "Image type : %s\nCollection date : %s\nExposure time : %f s\nDetector S/N : %s\n"
                 "Wavelength : %f Ang\nBeam center : (%f mm,%f mm)\nDistance to detector : %f mm\n"
                 "Image Size : (%d px, %d px)\nPixel Size : (%f mm, %f mm)\nOscillation (%s) : %f -> %f deg\n"
                 "Two Theta value: %f deg\n",
                 rec["format"].get<std::string>().c_str(), rec["date"].get<std::string>().c_str(),
                 f(rec, "exposure_time_s"), rec["serial_number"].get<std::string>().c_str(), f(rec, "wavelength_A"),
                 f(rec, "beam_center_x_mm"), f(rec, "beam_center_y_mm"), f(rec, "distance_mm"),
                 rec["width_px"].get<int>(), rec["height_px"].get<int>(), f(rec, "pixel_size_x_mm"),
                 f(rec, "pixel_size_y_mm"), rec["osc_axis"].get<std::string>().c_str(), f(rec, "osc_start_deg"),
                 f(rec, "osc_end_deg"), f(rec, "two_theta_deg"));
        // The single-file command's whole output must equal the eleven lines built from the
        // record.
        const qtest::RunResult single = qtest::runQuorbin({path});
        EXPECT_EQ(single.out, buffer) << path;
    }
}
