// Reading frames of format 86 and 100 built byte by byte: widening, the
// overflow and underflow tables, the baseline, linear scaling and the checks
// of every announced size against the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "frm_testutil.h"
#include "testutil.h"

using namespace frmtest;

namespace {

struct ReadResult {
    std::unique_ptr<uint32_t[]> pixels;
    FRM_HEADER frm;
    std::string out;
};

ReadResult readFrame(const std::string& path)
{
    ReadResult r;
    testing::internal::CaptureStdout();
    r.pixels.reset(ReadFrameFile(path.c_str(), &r.frm));
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

std::string write(const std::string& name, const std::string& bytes) { return qtest::writeFile(name, bytes); }

}  // namespace

TEST(FrmRead, Format86OneBytePerPixelWidensAndRewritesNpixelb)
{
    FRM_HEADER frm = makeHeader(86, 9, 512, 512, 1);
    std::string data(512 * 512, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 % 256);
    ReadResult r = readFrame(write("w86.frm", headerBytes(frm) + data + std::string(512, '\0')));
    ASSERT_TRUE(r.pixels);
    EXPECT_EQ(r.out, "");
    for (size_t i = 0; i < data.size(); ++i)
        ASSERT_EQ(r.pixels[i], i * 7 % 256) << i;
    EXPECT_EQ(line80(r.frm, 39), "NPIXELB:         4" + std::string(62, ' '));
    EXPECT_EQ(lineText(r.frm, 58), "LINEAR :     1.0000000     0.0000000");
}

TEST(FrmRead, Format86OverflowTableSetsPixelsByIndex)
{
    FRM_HEADER frm = makeHeader(86, 9, 40, 50, 2);
    setLine(frm, 20, "NOVERFL:         3");
    std::vector<uint16_t> data(2000, 7);
    data[1234] = 65535;
    std::string table = overflowEntry86(70000, 1234) + overflowEntry86(123456789, 0) +
                        overflowEntry86(5, 99999);  // index outside the frame: ignored
    ReadResult r = readFrame(write("ovf86.frm", headerBytes(frm) + binary(data) + table));
    ASSERT_TRUE(r.pixels);
    EXPECT_EQ(r.pixels[1234], 70000u);
    EXPECT_EQ(r.pixels[0], 123456789u);
    EXPECT_EQ(r.pixels[1], 7u);
    EXPECT_EQ(r.pixels[1999], 7u);
}

// Format 100, one byte per pixel, all three tables and a baseline of 50.
TEST(FrmRead, Format100TablesChainAndBaseline)
{
    FRM_HEADER frm = makeHeader(100, 18, 2, 4, 1);
    setLine(frm, 20, "NOVERFL:2 2 1");
    setLine(frm, 39, "NPIXELB:1 2");
    setLine(frm, 79, "NEXP   :1 0 50");
    std::vector<uint8_t> data = {255, 255, 0, 9, 0, 200, 1, 0};
    std::vector<uint16_t> under = {7, 1000};
    std::vector<uint16_t> over2 = {300, 65535};
    std::vector<uint32_t> over4 = {4000000000u};
    ReadResult r = readFrame(write("t100.frm", headerBytes(frm) + binary(data) + padTo16(binary(under)) +
                                                   padTo16(binary(over2)) + padTo16(binary(over4))));
    ASSERT_TRUE(r.pixels);
    // 300 and 4e9 come from the tables and still get the baseline; the
    // underflow entries do not; the third zero finds the table exhausted.
    std::vector<uint32_t> expected = {350, 4000000050u, 7, 59, 1000, 250, 51, 0};
    EXPECT_EQ(std::vector<uint32_t>(r.pixels.get(), r.pixels.get() + 8), expected);
    EXPECT_EQ(line80(r.frm, 39), "NPIXELB:4" + std::string(34, ' ') + "0" + std::string(36, ' '));
}

TEST(FrmRead, Format100BaselineNeedsVersion9AndNoUnderflowFlag)
{
    struct Case {
        int version;
        const char* noverfl;
        uint32_t expected;
    };
    const Case cases[] = {{9, "NOVERFL:0 0 0", 12}, {8, "NOVERFL:0 0 0", 2}, {18, "NOVERFL:-1 0 0", 2}};
    for (const Case& c : cases) {
        FRM_HEADER frm = makeHeader(100, c.version, 1, 2, 2);
        setLine(frm, 20, c.noverfl);
        setLine(frm, 79, "NEXP   :1 0 10");
        std::vector<uint16_t> data = {2, 2};
        ReadResult r = readFrame(write("base.frm", headerBytes(frm) + binary(data)));
        ASSERT_TRUE(r.pixels);
        EXPECT_EQ(r.pixels[0], c.expected) << c.version << " " << c.noverfl;
    }
}

TEST(FrmRead, LinearScalingTruncatesTowardZero)
{
    FRM_HEADER frm = makeHeader(86, 9, 1, 3, 4);
    setLine(frm, 58, "LINEAR :     2.0000000     1.0000000");
    std::vector<int32_t> data = {10, -10, 0};
    ReadResult r = readFrame(write("lin.frm", headerBytes(frm) + binary(data)));
    ASSERT_TRUE(r.pixels);
    EXPECT_EQ(static_cast<int32_t>(r.pixels[0]), 21);
    EXPECT_EQ(static_cast<int32_t>(r.pixels[1]), -18);
    EXPECT_EQ(static_cast<int32_t>(r.pixels[2]), 1);
    EXPECT_EQ(lineText(r.frm, 58), "LINEAR :     1.0000000     0.0000000");
    EXPECT_EQ(lineText(r.frm, 39), "NPIXELB:         4");  // 4 bytes: left alone

    FRM_HEADER frm100 = makeHeader(100, 9, 1, 1, 4);
    setLine(frm100, 58, "LINEAR :0.5 0");
    std::vector<int32_t> one = {7};
    r = readFrame(write("lin100.frm", headerBytes(frm100) + binary(one)));
    ASSERT_TRUE(r.pixels);
    EXPECT_EQ(r.pixels[0], 4u);
    EXPECT_EQ(line80(r.frm, 58), "LINEAR :" + std::string("1.000000") + std::string(27, ' ') + " 0.000000" +
                                     std::string(28, ' '));
}

// Scaling needs a slope and an offset; anything less leaves pixels and line alone.
TEST(FrmRead, LinearLineWithoutTwoNumbersLeavesPixelsUnscaled)
{
    const char* lines[] = {"LINEAR :     2.0000000", "LINEAR :", "LINEAR :two 1", "LINEAR :2.0 one"};
    for (const char* line : lines) {
        FRM_HEADER frm = makeHeader(86, 9, 1, 2, 4);
        setLine(frm, 58, line);
        std::vector<int32_t> data = {10, -10};
        ReadResult r = readFrame(write("lin1.frm", headerBytes(frm) + binary(data)));
        ASSERT_TRUE(r.pixels) << line;
        EXPECT_EQ(static_cast<int32_t>(r.pixels[0]), 10) << line;
        EXPECT_EQ(static_cast<int32_t>(r.pixels[1]), -10) << line;
        EXPECT_EQ(lineText(r.frm, 58), line);
    }
}

TEST(FrmRead, ModifyHeaderLine)
{
    char line[FRM_LINELEN];
    memset(line, 'x', sizeof line);
    frm_modify_header(line, "KEY    :value\nrest");
    EXPECT_EQ(std::string(line, 80), "KEY    :value" + std::string(67, ' '));
    frm_modify_header(line, std::string(100, 'a').c_str());
    EXPECT_EQ(std::string(line, 80), std::string(80, 'a'));
    frm_modify_header(line, "");
    EXPECT_EQ(std::string(line, 80), std::string(80, ' '));
}

TEST(FrmRead, OpenChecksTheSignature)
{
    FRM_HEADER frm = makeHeader(86, 9, 1, 1, 1);
    std::string good = headerBytes(frm) + std::string(1, '\0');
    int nformat = 0, ier = 0;
    int fd = frm_open_file(write("sig.frm", good).c_str(), 0, &nformat, &ier);
    EXPECT_EQ(ier, 0);
    EXPECT_EQ(nformat, 86);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(frm_close_file(fd), 0);

    std::string noVersion = good;
    noVersion.replace(80, 8, "VERSIOM:");
    fd = frm_open_file(write("nover.frm", noVersion).c_str(), 0, &nformat, &ier);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(ier, -1);

    // Other writers may put the version line elsewhere.
    std::string versionLater = noVersion;
    versionLater.replace(30 * 80, 80, line80(frm, 1));
    fd = frm_open_file(write("verlater.frm", versionLater).c_str(), 0, &nformat, &ier);
    EXPECT_EQ(ier, 0);
    EXPECT_EQ(nformat, 86);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(frm_close_file(fd), 0);
}

// Lines in another order are put back where the usual layout has their key.
TEST(FrmRead, ArrangeHeaderByKey)
{
    auto line = [](const std::string& text) {
        std::string l = text;
        l.resize(FRM_LINELEN, ' ');
        return l;
    };
    // Ten lines: repeated keys out of place, a key the layout does not know,
    // a filler line, and a usual line at its own index (FORMAT).
    const std::string header = line("FORMAT :100") + line("CELL   :1 2 3") + line("TITLE  :first") +
                               line("NROWS  :6") + line("CELL   :90") + line("TITLE  :second") +
                               line("NEWKEY :x") + line("........") + line("HDRBLKS:5") + line("NCOLS  :4");
    FRM_HEADER frm;
    memset(&frm, 'z', sizeof frm);
    // Everything the layout has a key for is moved or blanked, except FORMAT,
    // filler at the index of a key found nowhere (line 7) and the last line.
    const int changed = frm_arrange_header(&frm, header.data(), static_cast<long long>(header.size()));
    EXPECT_EQ(lineText(frm, 0), "FORMAT :100");
    EXPECT_EQ(lineText(frm, 2), "HDRBLKS:5");
    EXPECT_EQ(lineText(frm, 11), "TITLE  :first");
    EXPECT_EQ(lineText(frm, 12), "TITLE  :second");
    EXPECT_EQ(lineText(frm, 13), "");  // a third TITLE is absent
    EXPECT_EQ(lineText(frm, 40), "NROWS  :6");
    EXPECT_EQ(lineText(frm, 41), "NCOLS  :4");
    EXPECT_EQ(lineText(frm, 48), "CELL   :1 2 3");
    EXPECT_EQ(lineText(frm, 49), "CELL   :90");
    // Another key's line at the index of an absent key reads as absent.
    EXPECT_EQ(lineText(frm, 1), "");
    EXPECT_EQ(lineText(frm, 6), "");
    EXPECT_EQ(lineText(frm, 7), "........");
    // Beyond the header bytes nothing is taken over.
    EXPECT_EQ(lineText(frm, 63), "");
    EXPECT_EQ(lineText(frm, 95), "");
    EXPECT_EQ(changed, FRM_NLINES - 2);

    // In the usual order nothing changes, filler and unknown last line included.
    FRM_HEADER usual = makeHeader(100, 18, 6, 4, 1);
    setLine(usual, 93, "..........");
    setLine(usual, 95, "CFR: HDR: IMG: ");
    FRM_HEADER arranged;
    EXPECT_EQ(frm_arrange_header(&arranged, reinterpret_cast<const char*>(&usual), sizeof usual), 0);
    EXPECT_EQ(headerBytes(arranged), headerBytes(usual));
}

// A frame of another writer: fewer header blocks, only some keys, in its own
// order. Its header ends where HDRBLKS says; so does a longer one.
TEST(FrmRead, HeaderOfAnnouncedBlocks)
{
    FRM_HEADER usual = makeHeader(100, 18, 2, 3, 1);
    setLine(usual, 20, "NOVERFL:-1 2 1");
    const std::vector<uint8_t> data = {1, 255, 3, 255, 5, 6};
    const std::string tables = padTo16(binary(std::vector<uint16_t>{300, 65535})) +
                               padTo16(binary(std::vector<uint32_t>{70000}));
    const std::vector<uint32_t> expected = {1, 300, 3, 70000, 5, 6};

    auto line = [](const std::string& text) {
        std::string l = text;
        l.resize(FRM_LINELEN, ' ');
        return l;
    };
    // Five blocks: 32 lines, keys in another order after FORMAT, then filler.
    std::string five = line80(usual, 0) + line80(usual, 41) + line80(usual, 40) + line80(usual, 39) +
                       line80(usual, 20) + line("HDRBLKS:5") + line80(usual, 1);
    while (five.size() < 5 * 512)
        five += line("\x1a\x04" + std::string(78, '.'));
    five.resize(5 * 512);

    // Twenty blocks: the usual 96 lines, then more header bytes.
    std::string twenty = headerBytes(usual);
    twenty.replace(2 * FRM_LINELEN, FRM_LINELEN, line("HDRBLKS:20"));
    twenty.resize(20 * 512, ' ');

    for (const std::string* header : {&five, &twenty}) {
        SCOPED_TRACE(header->size());
        ReadResult r = readFrame(write("blocks.frm", *header + binary(data) + tables));
        ASSERT_TRUE(r.pixels) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::vector<uint32_t>(r.pixels.get(), r.pixels.get() + 6), expected);
        EXPECT_EQ(lineText(r.frm, 40), lineText(usual, 40));
        EXPECT_EQ(lineText(r.frm, 41), lineText(usual, 41));
        // The data block of a header cut short by the end of the file is not
        // looked for.
        ReadResult cut = readFrame(write("cut.frm", header->substr(0, header->size() - 100)));
        EXPECT_FALSE(cut.pixels);
        EXPECT_EQ(cut.out, "\a\nFRM2FRM-F-incomplete frm header block: " + std::to_string(header->size() - 100) + "\n");
    }
}

// Every broken frame gives a null array and its message.
TEST(FrmRead, BrokenFrames)
{
    FRM_HEADER base = makeHeader(86, 9, 4, 4, 1);
    const std::string header = headerBytes(base);
    auto with = [&](int line, const std::string& text, const std::string& tail) {
        FRM_HEADER frm = base;
        setLine(frm, line, text);
        return headerBytes(frm) + tail;
    };
    FRM_HEADER h100 = makeHeader(100, 18, 4, 4, 1);
    auto with100 = [&](const std::string& noverfl, const std::string& npixelb, const std::string& tail) {
        FRM_HEADER frm = h100;
        setLine(frm, 20, noverfl);
        setLine(frm, 39, npixelb);
        return headerBytes(frm) + tail;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"not a frame", "FORMAT :  86 and nothing else" + std::string(100, ' '),
         "\aFRM2FRM-F-unknown file format (must be Bruker format)\n"},
        {"format 99", with(0, "FORMAT :        99", std::string(16, '\0')),
         "\aFRM2FRM-F-unknown Bruker file format (not 86 or 100)\n"},
        {"truncated header", header.substr(0, 5000), "\a\nFRM2FRM-F-incomplete frm header block: 5000\n"},
        {"header blocks beyond the file", with(2, "HDRBLKS:   4000000", std::string(16, '\0')),
         "\a\nFRM2FRM-F-incomplete frm header block: 7696\n"},
        {"truncated pixels", header + std::string(15, '\0'),
         "\a\nFRM2FRM-F-image data block beyond end of file: 15 of 16 bytes\n"},
        // Sizes the array cannot take go the out-of-memory way.
        {"rows zero", with(40, "NROWS  :         0", ""),
         "Image dimensions: rows: 0 cols: 4\a\nFRM2FRM-F-out of memory->too many counts in image\n"},
        {"columns negative", with(41, "NCOLS  :        -4", std::string(512, '\0')),
         "Image dimensions: rows: 4 cols: -4\a\nFRM2FRM-F-out of memory->too many counts in image\n"},
        {"huge frame", with(40, "NROWS  :2000000000", ""),
         "Image dimensions: rows: 2000000000 cols: 4\a\nFRM2FRM-F-out of memory->too many counts in image\n"},
        {"array beyond 2 GB", with(40, "NROWS  : 134217728", ""),
         "Image dimensions: rows: 134217728 cols: 4\a\nFRM2FRM-F-out of memory->too many counts in image\n"},
        {"three bytes per pixel", with(39, "NPIXELB:         3", std::string(48, '\0')),
         "\a\nFRM2FRM-F-bad number of bytes per pixel: 3\n"},
        {"underflow entry size 3", with100("NOVERFL:1 0 0", "NPIXELB:1 3", std::string(64, '\0')),
         "\a\nFRM2FRM-F-bad underflow entry size: 3\n"},
        {"underflow entry size -2", with100("NOVERFL:1 0 0", "NPIXELB:1 -2", std::string(64, '\0')),
         "\a\nFRM2FRM-F-bad underflow entry size: -2\n"},
    };
    for (const Case& c : cases) {
        ReadResult r = readFrame(write("broken.frm", c.bytes));
        EXPECT_FALSE(r.pixels) << c.name;
        EXPECT_EQ(r.out, c.message) << c.name;
    }
    ReadResult r = readFrame(qtest::scratchDir() + "/no-such.frm");
    EXPECT_FALSE(r.pixels);
    EXPECT_EQ(r.out, "ERROR:File or path not found\n\a\nFRM2FRM-F-in frm open: 2\n");
}

// Format-100 tables shorter than the pixels that call for them leave the
// remaining flagged pixels as stored.
TEST(FrmRead, ExhaustedTablesStayInBounds)
{
    FRM_HEADER frm = makeHeader(100, 18, 1, 4, 1);
    setLine(frm, 20, "NOVERFL:-1 1 0");
    std::vector<uint8_t> data = {255, 255, 255, 3};
    std::vector<uint16_t> over2 = {400};
    ReadResult r = readFrame(write("short.frm", headerBytes(frm) + binary(data) + padTo16(binary(over2))));
    ASSERT_TRUE(r.pixels);
    EXPECT_EQ(std::vector<uint32_t>(r.pixels.get(), r.pixels.get() + 4), (std::vector<uint32_t>{400, 255, 255, 3}));
}

// Tables that the file cuts short give the entries it holds, silently; the
// announced count never sizes a buffer beyond the file.
TEST(FrmRead, TablesCutShortByTheEndOfTheFile)
{
    struct Case {
        const char* name;
        int format;
        const char* noverfl;
        std::string tail;  // data block and tables
        std::vector<uint32_t> expected;
    };
    const std::string bytes1 = std::string("\xff\x00\x00\x05", 4);
    const Case cases[] = {
        {"format 86, 100000 entries announced, one held", 86, "NOVERFL:    100000",
         std::string("\xff\xff\x05\xff", 4) + overflowEntry86(70000, 1), {255, 70000, 5, 255}},
        {"format 86, last entry incomplete", 86, "NOVERFL:         2",
         std::string("\xff\xff\x05\xff", 4) + overflowEntry86(300, 3) + overflowEntry86(400, 0).substr(0, 10),
         {255, 255, 5, 300}},
        {"underflow table of 20 with one entry", 100, "NOVERFL:20 0 0", bytes1 + std::string("\x09", 1),
         {255 + 10, 9, 0, 5 + 10}},
        {"2-byte table missing", 100, "NOVERFL:-1 9 0", bytes1, {255, 0, 0, 5}},
        {"4-byte table behind a 2-byte table without padding", 100, "NOVERFL:-1 1 1",
         bytes1 + binary(std::vector<uint16_t>{65535}) + binary(std::vector<uint32_t>{70000}),
         {65535, 0, 0, 5}},
    };
    for (const Case& c : cases) {
        FRM_HEADER frm = makeHeader(c.format, 18, 2, 2, 1);
        setLine(frm, 20, c.noverfl);
        setLine(frm, 79, "NEXP   :1 0 10");
        ReadResult r = readFrame(write("cut.frm", headerBytes(frm) + c.tail));
        ASSERT_TRUE(r.pixels) << c.name << r.out;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(std::vector<uint32_t>(r.pixels.get(), r.pixels.get() + 4), c.expected) << c.name;
    }
}

// The debug level comes from the environment of a fresh process.
TEST(FrmRead, InformationMessagesFollowTheDebugLevel)
{
    FRM_HEADER frm = makeHeader(86, 9, 4, 4, 1);
    std::string path = write("dbg.frm", headerBytes(frm) + std::string(16 + 512, '\0'));
    setenv("VOVO_DBGLEVEL", "3", 1);
    qtest::RunResult loud = qtest::runQuorbin({"-gain", path});
    setenv("VOVO$DBGLEVEL", "0", 1);  // takes precedence
    qtest::RunResult overridden = qtest::runQuorbin({"-gain", path});
    unsetenv("VOVO_DBGLEVEL");
    setenv("VOVO$DBGLEVEL", "3", 1);
    qtest::RunResult loudFirst = qtest::runQuorbin({"-gain", path});
    unsetenv("VOVO$DBGLEVEL");
    qtest::RunResult quiet = qtest::runQuorbin({"-gain", path});
    EXPECT_EQ(overridden.out.find("FRM2FRM"), std::string::npos);
    EXPECT_EQ(loud.status, 1);
    EXPECT_EQ(loudFirst.out, loud.out);
    const std::string expected =
        "FRM2FRM-I-opened input frm open\n"
        "FRM2FRM-I-read frm header block\n"
        "FRM2FRM-I-read image data block\n"
        "FRM2FRM-I-read overflow table block\n"
        "Image type : BRUKER\n";
    EXPECT_EQ(loud.out.substr(0, expected.size()), expected);
    EXPECT_EQ(quiet.out.find("FRM2FRM"), std::string::npos);
    EXPECT_EQ(quiet.out.substr(0, 20), "Image type : BRUKER\n");
}
