// A new family needs its reader file and its row, nothing else: the dummy
// family of dummy_family.cpp (linked into this program, the command and the
// dataset command built for these tests) is read by the load driver, the walk
// rule and both commands, while the library's own command does not know it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "ImageFile.h"
#include "Tarvex.h"
#include "dummy_family.h"
#include "formats.h"
#include "testutil.h"

using nlohmann::json;

namespace {

std::string writeDummy(const std::string& name, const qxdummy::Layout& fixture = {})
{
    return qtest::writeFile(name, qxdummy::fileBytes(fixture));
}

std::vector<uint32_t> expectedCells(const qxdummy::Layout& fixture, int frame)
{
    std::vector<uint32_t> cells;
    for (size_t i = 0; i < static_cast<size_t>(fixture.width * fixture.height); ++i)
        cells.push_back(qxdummy::cellValue(frame, i));
    return cells;
}

TEST(DummyFamily, OneRowAfterTheBuiltInOnesAndNoSignature)
{
    const QX::Format* row = QX::formatByKeyword(qxdummy::kKeyword);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(&QX::formats().back(), row);
    EXPECT_EQ(QX::formatByDisplayName("DUMMY"), row);
    // The first-bytes detection keeps its answers: the new family is found
    // after it.
    const std::string path = writeDummy("plain.dummy");
    EXPECT_EQ(QX::guessFormat(path), "unknown");
    // A second row under a taken keyword is refused.
    EXPECT_FALSE(QX::registerFormat(*row));
}

TEST(DummyFamily, LoadDriverReadsEveryFrameAndChecksTheRange)
{
    const qxdummy::Layout fixture;
    const std::string path = writeDummy("series.dummy", fixture);
    for (int frame = 0; frame < fixture.frames; ++frame) {
        QX::Tarvex t;
        t.load(path.c_str(), frame);
        EXPECT_STREQ(t.getFormat(), "DUMMY");
        EXPECT_EQ(QX::formatOfRecord(t), QX::formatByKeyword(qxdummy::kKeyword));
        EXPECT_EQ(t.frameCount(), fixture.frames);
        EXPECT_EQ(t.getWidth(), fixture.width);
        EXPECT_EQ(t.getHeight(), fixture.height);
        EXPECT_FLOAT_EQ(t.getOscStart(), 10 + 0.5f * frame);
        EXPECT_EQ(qtest::cellsOf(t), expectedCells(fixture, frame));
    }
    const std::string outOfRange = "frame 2 out of range (2 frames): " + path;
    EXPECT_EQ(qtest::thrownMessage([&] { QX::Tarvex().load(path.c_str(), 2); }), outOfRange);
    EXPECT_EQ(qtest::thrownMessage([&] { QX::Tarvex().loadHeader(path.c_str(), 2); }), outOfRange);

    // Cut short: the header still reads, the pixels do not.
    const std::string cut = qtest::writeFile("cut.dummy", qxdummy::fileBytes(fixture).substr(0, 70));
    QX::Tarvex header;
    header.loadHeader(cut.c_str());
    EXPECT_STREQ(header.getFormat(), "DUMMY");
    EXPECT_EQ(qtest::thrownMessage([&] { QX::Tarvex().load(cut.c_str()); }), "error reading DUMMY image");
}

TEST(DummyFamily, WalkRuleTakesItsFilesOnly)
{
    std::string message;
    EXPECT_EQ(QX::classifyFile(writeDummy("walked.dummy"), message), QX::FileKind::Image);
    std::string other = qxdummy::fileBytes({});
    other[8] = '2';  // another version of the header: no reader claims it
    EXPECT_EQ(QX::classifyFile(qtest::writeFile("other.dummy", other), message), QX::FileKind::Other);
}

TEST(DummyFamily, CommandBuiltWithItPrintsItsSummary)
{
    const std::string path = writeDummy("command.dummy");
    const std::string summary = "Image type : DUMMY\n"
                                "Collection date : N/A\n"
                                "Exposure time : 0.000000 s\n"
                                "Detector S/N : DUMMY-1\n"
                                "Wavelength : 1.500000 Ang\n"
                                "Beam center : (0.250000 mm,0.187500 mm)\n"
                                "Distance to detector : 200.000000 mm\n"
                                "Image Size : (4 px, 3 px)\n"
                                "Pixel Size : (0.125000 mm, 0.125000 mm)\n"
                                "Oscillation (phi) : 10.000000 -> 10.500000 deg\n"
                                "Two Theta value: 0.000000 deg\n";
    qtest::RunResult r = qtest::runProgram(QUORBIN_FAMILY_EXE, {path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, summary);
    // The full load: too small for a gain estimate, which fails cleanly.
    r = qtest::runProgram(QUORBIN_FAMILY_EXE, {"-gain", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, summary + "impossible to find a proper area to estimate gain!\n"
                               "Estimation of gain: -1.000000\n");
    // Without the row the same file is unknown, as before.
    r = qtest::runQuorbin({path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Exception: " + path + ", not a proper MAR image \nException: unknown image format \n");
}

TEST(DummyFamily, DatasetCommandBuiltWithItListsAndPreviewsIt)
{
    const std::string dir = qtest::scratchDir() + "/dataset";
    const std::string previews = qtest::scratchDir() + "/previews";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(previews.c_str(), 0755), 0);
    const std::string path = writeDummy("dataset/a.dummy");
    qtest::writeFile("dataset/notes.txt", "not an image\n");
    const qtest::RunResult r =
        qtest::runProgram(QUORBIN_SCAN_FAMILY_EXE, {"--format", "jsonl", "--thumbnails", previews, dir});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = qtest::lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const json record = json::parse(lines[0]);
    EXPECT_EQ(record["path"], path);
    EXPECT_EQ(record["format"], "DUMMY");
    EXPECT_EQ(record["width_px"], 4);
    EXPECT_EQ(record["osc_end_deg"], 10.5);
    ASSERT_TRUE(record.contains("thumbnail")) << lines[0];
    EXPECT_FALSE(qtest::slurp(record["thumbnail"].get<std::string>()).empty());
    EXPECT_NE(r.err.find("1 read, 0 failed, 1 skipped"), std::string::npos) << r.err;
}

}  // namespace
