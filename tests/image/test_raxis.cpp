// Native R-AXIS reader: summary, oscillation rules, pixels and broken files.
#include "RigakuHeader.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Copies the lowest-addressed byte of the int 1; that byte is 1 only when the host stores the
// least significant byte first, which tells bytes() whether the header must be swapped before it
// is written.
bool hostLittleEndian()
{
    int one = 1;
    unsigned char first;
    memcpy(&first, &one, 1);
    return first == 1;
}

// A native file: the header block big-endian as the format stores it, the
// rest of the first record zero, then the pixel words big-endian.
struct RaxisFile {
    // Value-initialised, so every header field the constructor does not set, including the unused
    // axis slots and the tails of the text fields, is zero.
    RigakuHeader h{};
    std::vector<uint16_t> words;   // pixel words in file order
    // A negative value keeps the whole file; 0 or more cuts it to that length after everything
    // else is laid out.
    long truncateTo = -1;          // keep only this many bytes of the file

    // A 700 x 3 image of 16-bit words, 1400 bytes per line, so each record holds one line. The
    // beam centre is given in pixels: 350 and 1.5 times 0.1 mm give the summary's (35 mm, 0.15
    // mm). With scanAxisIndex 2 the third name, "phi", and axisStart[2]..axisEnd[2] = 10..11 give
    // the oscillation. The conventional scanStart..scanEnd = 3..4 are what the fallback cases
    // expect.
    RaxisFile()
    {
        strcpy(h.instrumentName, "R-AXIS IV++");
        strcpy(h.dateText, "2004-07-15 12:00:00");
        h.xrayWavelength = 1.5418f;
        h.cameraDistance = 150.25f;
        h.exposure = 12.5f;
        h.directBeamX = 350;
        h.directBeamY = 1.5f;
        h.twoThetaAngle = 5;
        h.pixelCountX = 700;
        h.pixelCountY = 3;
        h.pixelSizeX = 0.1f;
        h.pixelSizeY = 0.1f;
        h.recordLength = 1400;  // one image line per record
        h.lineCount = 3;
        h.highValueRatio = 8;
        h.scanStart = 3;
        h.scanEnd = 4;
        h.extendedAxes = 1;
        h.axisCount = 3;
        h.scanAxisIndex = 2;
        strcpy(h.axisNames, "omega,chi phi");
        h.axisStart[2] = 10;
        h.axisEnd[2] = 11;
        words.assign(700 * 3, 0);
    }

    // Swaps a copy of the header, so h stays in host order for later changes. Then comes padding,
    // then each word high byte first. The truncation is applied last, so it can cut the header
    // itself.
    std::string bytes() const
    {
        RigakuHeader stored = h;
        if (hostLittleEndian())
            Swap(stored);
        std::string file(reinterpret_cast<const char*>(&stored), sizeof(stored));
        // Padding counts from 1400. For recordLength 1600, 200 zero bytes follow the header block
        // and the first pixel word starts at byte 1600.
        if (h.recordLength > 1400)
            file.append(static_cast<size_t>(h.recordLength) - 1400, '\0');
        for (uint16_t w : words) {
            file += static_cast<char>(w >> 8);
            file += static_cast<char>(w & 0xFF);
        }
        if (truncateTo >= 0)
            file.resize(static_cast<size_t>(truncateTo));
        return file;
    }

    // Returns the path qtest::writeFile gives back, which the reader and the command are then
    // pointed at.
    std::string write(const std::string& name) const { return qtest::writeFile(name, bytes()); }
};

// The exact standard output of a header-only run on the default RaxisFile. It ends with the
// oscillation of the extended axis and the two-theta of 5.
const char* const kSummary =
    "Image type : RIGAKU R-AXIS\n"
    "Collection date : 2004-07-15\n"
    "Exposure time : 12.500000 s\n"
    "Detector S/N : N/A\n"
    "Wavelength : 1.541800 Ang\n"
    "Beam center : (35.000000 mm,0.150000 mm)\n"
    "Distance to detector : 150.250000 mm\n"
    "Image Size : (700 px, 3 px)\n"
    "Pixel Size : (0.100000 mm, 0.100000 mm)\n"
    "Oscillation (phi) : 10.000000 -> 11.000000 deg\n"
    "Two Theta value: 5.000000 deg\n";

TEST(RaxisCommand, PrintsTheSummaryOfANativeFile)
{
    const std::string path = RaxisFile().write("summary.osc");
    qtest::RunResult r = qtest::runQuorbin({path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kSummary);

    // The full load gives the same summary; the image is too small for a gain.
    r = qtest::runQuorbin({"-gain", path});
    EXPECT_EQ(r.status, 1);
    // Only the leading summary is compared, since the gain run adds its own output after it.
    EXPECT_EQ(r.out.substr(0, strlen(kSummary)), kSummary);
}

TEST(RaxisReader, OscillationFromTheExtendedOrTheConventionalAxes)
{
    struct Case {
        const char* name;
        int32_t scanIndex;
        float start, end;        // of the axis scanIndex, when in range
        const char* axisNames;
        const char* axis;
        float oscStart, oscEnd;
    };
    // The first three cases take the named axis from the extended section. Runs of commas and
    // blanks count as one separator, and names keep their case. The last three fall back to "phi"
    // with scanStart..scanEnd = 3..4: no names, an index past the five axis slots, or a negative
    // index.
    const Case cases[] = {
        {"extended, comma and blank separated", 2, 10, 11, "omega,chi phi", "phi", 10, 11},
        {"runs of separators count once", 1, -5, 5, " omega ,, kappa  phi", "kappa", -5, 5},
        {"names keep their spelling", 0, 0, 0.5f, "Omega Chi", "Omega", 0, 0.5f},
        {"empty extended section", 0, 0, 0, "", "phi", 3, 4},
        {"index beyond the axes", 7, 20, 21, "a b c d e f g h", "phi", 3, 4},
        {"negative index", -1, 20, 21, "a", "phi", 3, 4},
    };
    for (const Case& c : cases) {
        RaxisFile f;
        f.h.scanAxisIndex = c.scanIndex;
        // Every slot is filled with 20, so reading the wrong slot yields 20 and not the expected
        // start or end.
        for (int i = 0; i < 5; ++i)
            f.h.axisStart[i] = f.h.axisEnd[i] = 20;
        // Indices 7 and -1 would write outside the five slots. They are skipped, and those cases
        // expect 3..4, which shows the 20s are never used.
        if (c.scanIndex >= 0 && c.scanIndex < 5) {
            f.h.axisStart[c.scanIndex] = c.start;
            f.h.axisEnd[c.scanIndex] = c.end;
        }
        // Clears the constructor's longer "omega,chi phi" so a shorter list leaves no old bytes
        // after its terminator.
        memset(f.h.axisNames, 0, sizeof(f.h.axisNames));
        strcpy(f.h.axisNames, c.axisNames);
        QX::Tarvex t;
        t.loadHeader(f.write("osc.img").c_str());
        EXPECT_STREQ(t.getOscAxis(), c.axis) << c.name;
        EXPECT_EQ(t.getOscStart(), c.oscStart) << c.name;
        EXPECT_EQ(t.getOscEnd(), c.oscEnd) << c.name;
    }
}

TEST(RaxisReader, DateIsTheFirstWordOfTheDateText)
{
    struct Case { std::string text; const char* date; };
    const Case cases[] = {
        {"2004-07-15 12:00", "2004-07-15"},
        {"  15-Jul-2004", "15-Jul-2004"},
        {std::string(36, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},  // no zero byte: ends with the field
        {"", ""},
        {"    ", ""},
    };
    for (const Case& c : cases) {
        RaxisFile f;
        // Cleared first so no old date bytes remain. memcpy adds no terminator, so the
        // 36-character text fills the field with no zero byte after it.
        memset(f.h.dateText, 0, sizeof(f.h.dateText));
        memcpy(f.h.dateText, c.text.data(), c.text.size());
        QX::Tarvex t;
        t.loadHeader(f.write("date.img").c_str());
        EXPECT_STREQ(t.getDate(), c.date) << c.text;
    }
}

TEST(RaxisReader, PixelsKeepStoredWordsAndMissingRecordsStayZero)
{
    RaxisFile f;
    f.words[0] = 1;
    f.words[1] = 0x7FFF;
    f.words[2] = 0x8005;
    f.words[699] = 0xFFFF;
    f.words[700] = 2;             // first pixel of line 2
    f.words[2099] = 3;            // last pixel of the image
    QX::Tarvex t;
    t.load(f.write("pixels.img").c_str());
    const uint32_t* p = t.getImage();
    EXPECT_EQ(p[0], 1u);
    EXPECT_EQ(p[1], 32767u);
    EXPECT_EQ(p[2], 32773u);       // stored word, not expanded
    EXPECT_EQ(p[699], 65535u);
    EXPECT_EQ(p[700], 2u);
    EXPECT_EQ(p[2099], 3u);
    EXPECT_STREQ(t.getFormat(), "RIGAKU R-AXIS");

    // One record for a three-line image: the other lines are zero, although
    // the file holds more words.
    f.h.lineCount = 1;
    QX::Tarvex shorter;
    shorter.load(f.write("pixels2.img").c_str());
    EXPECT_EQ(shorter.getImage()[699], 65535u);
    EXPECT_EQ(shorter.getImage()[700], 0u);
    EXPECT_EQ(shorter.getImage()[2099], 0u);

    // The same when the file ends after that record.
    f.truncateTo = 2 * 1400;
    QX::Tarvex oneRecord;
    oneRecord.load(f.write("pixels3.img").c_str());
    EXPECT_EQ(oneRecord.getImage()[699], 65535u);
    EXPECT_EQ(oneRecord.getImage()[700], 0u);
}

TEST(RaxisReader, LongerRecordsAreSkippedToTheirEnd)
{
    // Records of 1600 bytes: each holds 800 words, the image is 800 x 2.
    RaxisFile f;
    f.h.pixelCountX = 800;
    f.h.pixelCountY = 2;
    f.h.recordLength = 1600;
    f.h.lineCount = 2;
    f.words.assign(1600, 0);
    f.words[0] = 9;
    f.words[1599] = 8;
    QX::Tarvex t;
    t.load(f.write("long.img").c_str());
    EXPECT_EQ(t.getImage()[0], 9u);
    EXPECT_EQ(t.getImage()[1599], 8u);
}

TEST(RaxisCommand, BrokenFilesFailWithTheirMessage)
{
    struct Case {
        const char* name;
        void (*change)(RaxisFile&);
        bool headerOnlySucceeds;       // header-only run prints the summary
        const char* message;           // of the failing run(s); "" = the file's read error
    };
    // The first three cases break the header, so even the header-only run fails. The others break
    // only the pixel records or the size, which only the full load checks. Only a non-positive
    // width or height has its own "bad size" message; the rest report the read error with the
    // path.
    const Case cases[] = {
        {"shorter than the header block", [](RaxisFile& f) { f.truncateTo = 1399; }, false, ""},
        {"ends within the first record",
         [](RaxisFile& f) { f.h.recordLength = 2000; f.truncateTo = 1800; }, false, ""},
        {"extended axis without its name",
         [](RaxisFile& f) { strcpy(f.h.axisNames, "omega chi"); }, false, ""},
        {"record shorter than the header block", [](RaxisFile& f) { f.h.recordLength = 1000; }, true, ""},
        {"records larger than the image", [](RaxisFile& f) { f.h.lineCount = 4; f.words.resize(2800); },
         true, ""},
        {"negative line count", [](RaxisFile& f) { f.h.lineCount = -1; }, true, ""},
        {"pixel data truncated", [](RaxisFile& f) { f.words.resize(2099); }, true, ""},
        {"no pixels per line", [](RaxisFile& f) { f.h.pixelCountX = 0; }, true, "bad size"},
        {"no lines", [](RaxisFile& f) { f.h.pixelCountY = -3; }, true, "bad size"},
    };
    for (const Case& c : cases) {
        RaxisFile f;
        c.change(f);
        const std::string path = f.write("broken.img");
        // An empty message stands for the reader's read error, which names the file's path.
        const std::string message = *c.message ? c.message : "error reading RAXIS file: " + path;
        // The exception prints this line itself as it is built, so it is the whole standard output
        // of a failing run.
        const std::string announced = "Exception: " + message + " \n";

        // -gain forces the full load, which fails with status 2 in every case.
        qtest::RunResult full = qtest::runQuorbin({"-gain", path});
        EXPECT_EQ(full.status, 2) << c.name;
        EXPECT_EQ(full.out, announced) << c.name;

        qtest::RunResult header = qtest::runQuorbin({path});
        if (c.headerOnlySucceeds) {
            EXPECT_EQ(header.status, 0) << c.name;
            EXPECT_NE(header.out.find("Image type : RIGAKU R-AXIS\n"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(header.status, 2) << c.name;
            EXPECT_EQ(header.out, announced) << c.name;
        }
    }
}

}  // namespace
