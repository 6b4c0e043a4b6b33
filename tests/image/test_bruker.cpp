// Bruker reader: header fields by line index and their units, the pixel
// handover, end-to-end runs on frames written here, broken frames, and the
// real sample frames when present.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "../Bruker/frm_testutil.h"
#include "testutil.h"

using namespace frmtest;
using QX::TarvexTestAccess;

namespace {

std::string write(const std::string& name, const std::string& bytes) { return qtest::writeFile(name, bytes); }

// A frame with one byte per pixel and no overflow: header plus n bytes.
std::string frame86(const FRM_HEADER& frm, int rows, int cols)
{
    return headerBytes(frm) + std::string(static_cast<size_t>(rows) * cols, '\x05') + std::string(512, '\0');
}

struct Loaded {
    std::unique_ptr<QX::Tarvex> record = std::make_unique<QX::Tarvex>();
    std::string out;
    bool threw = false;
};

Loaded loadQuietly(const std::string& path, bool full, QX::Tarvex* into = nullptr)
{
    Loaded l;
    QX::Tarvex& t = into ? *into : *l.record;
    testing::internal::CaptureStdout();
    try {
        if (full)
            t.load(path.c_str());
        else
            t.loadHeader(path.c_str());
    } catch (QX::TarvexException&) {
        l.threw = true;
    }
    l.out = testing::internal::GetCapturedStdout();
    return l;
}

// Check values of a real frame's pixels, derived once from the same file read
// by an independent reader (python3-fabio's Bruker readers, values as 64-bit
// integers): the sum, the sum of (1-based row-major index x pixel) in 64-bit
// wrap-around arithmetic, and the largest value with its first place.
struct PixelChecks {
    int64_t sum;
    uint64_t weighted;
    uint32_t max;
    int maxX, maxY;
};

void expectPixels(const uint32_t* px, int width, int height, const PixelChecks& want)
{
    int64_t sum = 0;
    uint64_t weighted = 0;
    const size_t cells = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < cells; ++i) {
        sum += px[i];
        weighted += (i + 1) * static_cast<uint64_t>(px[i]);
    }
    EXPECT_EQ(sum, want.sum);
    EXPECT_EQ(weighted, want.weighted);
    const size_t top = static_cast<size_t>(std::max_element(px, px + cells) - px);
    EXPECT_EQ(px[top], want.max);
    EXPECT_EQ(static_cast<int>(top % width), want.maxX);
    EXPECT_EQ(static_cast<int>(top / width), want.maxY);
}

}  // namespace

TEST(BrukerReader, HeaderFieldsAndUnits)
{
    struct Case {
        const char* name;
        int version;
        const char* dettype;
        int axis;
        float pixel;
        const char* axisName;
    };
    const Case cases[] = {
        {"version 7 looks the name up", 7, "DETTYPE:CCD-PXL-KAF1500 81.92", 2, 0.1953125f, "omega"},
        {"version 7, name in lower case", 7, "DETTYPE:CCD-PXL-l6500F", 3, 0.3125f, "phi"},
        {"version 7, unknown name", 7, "DETTYPE:CCD-PXL-L6500F", 0, 0.0f, "none"},
        // The density is that of the 512 mode; this frame is 1024 wide.
        {"version 9 takes pixels per cm", 9, "DETTYPE:CCD-PXL-KAF2 81.92", 7, 10.0f / 81.92f * 0.5f, "unknown"},
        {"version 6 keeps the pixel size", 6, "DETTYPE:CCD-PXL-KAF2 81.92", 4, 0.0f, "chi"},
        {"version 9 without a density keeps the pixel size", 9, "DETTYPE:CCD-PXL-KAF2", 1, 0.0f, "2 theta"},
        {"version 9 with a zero density keeps the pixel size", 9, "DETTYPE:CCD-PXL-KAF2 0", 1, 0.0f, "2 theta"},
    };
    for (const Case& c : cases) {
        FRM_HEADER frm = makeHeader(86, c.version, 512, 1024);
        setLine(frm, 54, "CENTER :   512.0000000   512.0000000");
        setLine(frm, 78, c.dettype);
        setLine(frm, 65, "AXIS   :" + std::to_string(c.axis));
        setLine(frm, 42, "WORDORD:         1");
        Loaded l = loadQuietly(write("hdr.frm", headerBytes(frm)), false);
        ASSERT_FALSE(l.threw) << c.name << l.out;
        QX::Tarvex& t = *l.record;
        EXPECT_EQ(l.out, "") << c.name;
        EXPECT_FLOAT_EQ(t.getPixelX(), c.pixel) << c.name;
        EXPECT_FLOAT_EQ(t.getPixelY(), c.pixel) << c.name;
        EXPECT_FLOAT_EQ(t.getBeamX(), 512 * c.pixel) << c.name;
        EXPECT_STREQ(t.getOscAxis(), c.axisName) << c.name;
        // Rows follow one another, so the width is the column count.
        EXPECT_EQ(t.getWidth(), 1024) << c.name;
        EXPECT_EQ(t.getHeight(), 512) << c.name;
        EXPECT_FLOAT_EQ(t.getDistance(), 60.0f);
        EXPECT_FLOAT_EQ(t.getOscStart(), 10.0f);
        EXPECT_FLOAT_EQ(t.getOscEnd(), 10.5f);
        EXPECT_FLOAT_EQ(t.getWavelength(), 0.71073f);
        EXPECT_FLOAT_EQ(t.getExposureTime(), 1.5f);
        EXPECT_FLOAT_EQ(t.getTwoTheta(), 2.0f);
        EXPECT_STREQ(t.getDate(), "01/02/03 04:05:06");
        EXPECT_STREQ(t.getSerialNo(), "N/A");
        EXPECT_STREQ(t.getFormat(), "BRUKER");
        EXPECT_EQ(TarvexTestAccess::bigEndian(t), 1);
    }
}

// Lines without a number, short lines and one-word dates leave the fields as they were.
TEST(BrukerReader, FieldsWithoutNumbersStayUnchanged)
{
    FRM_HEADER frm = makeHeader(100, 9, 4, 4);
    frm.line[1][9] = '\0';                   // "VERSION:9" and a zero byte: "empty field"
    setLine(frm, 26, "CREATED:yesterday");
    setLine(frm, 34, "INCREME:");
    setLine(frm, 42, "WORDORD:big");
    setLine(frm, 55, "DISTANC:   ");
    setLine(frm, 63, "WAVELEN:n/a");
    setLine(frm, 65, "AXIS   :phi");
    frm.line[27][9] = '\0';                  // exposure: the text stops at column 9
    QX::Tarvex t;
    t.setDistance(150.0f);
    t.setOscEnd(33.0f);
    t.setWavelength(1.5f);
    t.setExposureTime(4.0f);
    t.setPixelX(0.5f);
    t.setPixelY(0.25f);
    t.setOscAxis("kappa");
    TarvexTestAccess::setBigEndian(t, 1);
    Loaded l = loadQuietly(write("empty.sfrm", headerBytes(frm)), false, &t);
    ASSERT_FALSE(l.threw) << l.out;
    EXPECT_FLOAT_EQ(t.getDistance(), 150.0f);
    EXPECT_FLOAT_EQ(t.getOscEnd(), 33.0f);
    EXPECT_FLOAT_EQ(t.getWavelength(), 1.5f);
    EXPECT_FLOAT_EQ(t.getExposureTime(), 4.0f);
    EXPECT_FLOAT_EQ(t.getPixelX(), 0.5f);
    EXPECT_FLOAT_EQ(t.getBeamX(), 50.0f);
    EXPECT_FLOAT_EQ(t.getBeamY(), 50.0f);
    EXPECT_STREQ(t.getOscAxis(), "kappa");
    EXPECT_STREQ(t.getDate(), "");
    EXPECT_EQ(TarvexTestAccess::bigEndian(t), 1);
    EXPECT_FLOAT_EQ(t.getOscStart(), 10.0f);
}

// The frame module's array becomes the record's pixels, row by row with
// the column count as the width.
TEST(BrukerReader, FullLoadHandsOverThePixels)
{
    const int rows = 3, cols = 5;
    FRM_HEADER frm = makeHeader(100, 18, rows, cols, 4);
    setLine(frm, 79, "NEXP   :1 0 40");
    std::vector<int32_t> pixels(rows * cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            pixels[y * cols + x] = y == 1 && x == 2 ? 1000000 : 100 * y + x;
    std::vector<int32_t> expected = pixels;
    std::string path = qtest::scratchDir() + "/full.sfrm";
    ASSERT_EQ(SaveFrameFile_New(path.c_str(), &frm, pixels.data()), 0);
    Loaded l = loadQuietly(path, true);
    ASSERT_FALSE(l.threw) << l.out;
    QX::Tarvex& t = *l.record;
    ASSERT_EQ(t.getWidth(), cols);
    ASSERT_EQ(t.getHeight(), rows);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            EXPECT_EQ(t.getPixelAt(x, y), expected[y * cols + x]) << x << "," << y;
}

// A frame whose header lines stand in another order reads exactly like the
// same frame in the usual order: every summary line and every pixel.
TEST(BrukerReader, HeaderLinesInAnyOrder)
{
    const int rows = 16, cols = 20;
    std::vector<int32_t> pixels(rows * cols);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<int32_t>(i * 37 % 1000);
    pixels[7] = 123456;
    FRM_HEADER frm = makeHeader(100, 18, rows, cols, 4);
    setLine(frm, 78, "DETTYPE:CMOS-PHOTONII        36.954918   1.004000");
    setLine(frm, 48, "CELL   :1 2 3 90 90 90");
    std::vector<int32_t> copy = pixels;
    const std::string usualPath = qtest::scratchDir() + "/usual.sfrm";
    ASSERT_EQ(SaveFrameFile(usualPath.c_str(), &frm, copy.data()), 0);

    // FORMAT stays first (it is the signature); the other 95 lines reversed.
    const std::string usual = slurp(usualPath);
    std::string shuffled = usual;
    for (int index = 1; index < FRM_NLINES; ++index)
        shuffled.replace(index * 80, 80, usual.substr((FRM_NLINES - index) * 80, 80));
    ASSERT_NE(shuffled, usual);
    const std::string shuffledPath = write("shuffled.sfrm", shuffled);

    for (const char* option : {"", "-gain"}) {
        std::vector<std::string> usualArgs = {usualPath}, shuffledArgs = {shuffledPath};
        if (*option) {
            usualArgs.insert(usualArgs.begin(), option);
            shuffledArgs.insert(shuffledArgs.begin(), option);
        }
        qtest::RunResult a = qtest::runQuorbin(usualArgs);
        qtest::RunResult b = qtest::runQuorbin(shuffledArgs);
        EXPECT_EQ(b.status, a.status) << option;
        EXPECT_EQ(b.out, a.out) << option;
    }
    Loaded a = loadQuietly(usualPath, true);
    Loaded b = loadQuietly(shuffledPath, true);
    ASSERT_FALSE(b.threw) << b.out;
    ASSERT_EQ(b.record->getWidth(), cols);
    ASSERT_EQ(b.record->getHeight(), rows);
    for (int i = 0; i < rows * cols; ++i)
        ASSERT_EQ(b.record->getImage()[i], static_cast<uint32_t>(pixels[i])) << i;
    EXPECT_FLOAT_EQ(b.record->getPixelX(), 10.0f / 36.954918f * 512.0f / 20.0f);
    EXPECT_STREQ(b.record->getOscAxis(), a.record->getOscAxis());
}

// The frame a general-purpose image library writes: five header blocks, only
// the keys it knows, filler lines, then the data and the format-100 tables.
// Keys it leaves out leave their fields as they were.
TEST(BrukerReader, FrameWithFewKeys)
{
    auto line = [](const std::string& text) {
        std::string l = text;
        l.resize(FRM_LINELEN, ' ');
        return l;
    };
    std::string header = line("FORMAT :100") + line("VERSION:16") + line("HDRBLKS:5");
    for (int i = 0; i < 8; ++i)
        header += line("TITLE  :");
    header += line("NOVERFL:-1                      2                       1") + line("FILENAM:few.sfrm") +
              line("CREATED:2026-12-12 23:00:44") + line("NPIXELB:1                                   1") +
              line("NROWS  :3") + line("NCOLS  :4") + line("CENTER :2.0 1.5") + line("DISTANC:10") +
              line("WAVELEN:1.5418 1.5405 1.5443") + line("MAXXY  :1 1") +
              line("DETTYPE:UNKNOWN 2560") + line("NEXP   :1             1             32            0");
    while (header.size() < 5 * 512)
        header += line("\x1a\x04" + std::string(78, '.'));
    header.resize(5 * 512);
    const std::vector<uint8_t> data = {0, 1, 255, 3, 4, 255, 6, 7, 8, 9, 10, 254};
    const std::string bytes = header + binary(data) + padTo16(binary(std::vector<uint16_t>{300, 65535})) +
                              padTo16(binary(std::vector<uint32_t>{70000}));
    const std::string path = write("few.sfrm", bytes);

    qtest::RunResult r = qtest::runQuorbin({path});
    EXPECT_EQ(r.status, 0);
    // 2560 pixels per cm in the 512 mode: 0.5 mm pixels on a frame 4 wide.
    EXPECT_EQ(r.out,
              "Image type : BRUKER\n"
              "Collection date : 2026-12-12 23:00:44\n"
              "Exposure time : 0.000000 s\n"
              "Detector S/N : N/A\n"
              "Wavelength : 1.541800 Ang\n"
              "Beam center : (1.000000 mm,0.750000 mm)\n"
              "Distance to detector : 100.000000 mm\n"
              "Image Size : (4 px, 3 px)\n"
              "Pixel Size : (0.500000 mm, 0.500000 mm)\n"
              "Oscillation () : 0.000000 -> 0.000000 deg\n"
              "Two Theta value: 0.000000 deg\n");

    QX::Tarvex t;
    t.setExposureTime(2.5f);
    Loaded l = loadQuietly(path, true, &t);
    ASSERT_FALSE(l.threw) << l.out;
    EXPECT_EQ(l.out, "");
    const std::vector<uint32_t> expected = {0, 1, 300, 3, 4, 70000, 6, 7, 8, 9, 10, 254};
    EXPECT_EQ(std::vector<uint32_t>(t.getImage(), t.getImage() + 12), expected);
    EXPECT_FLOAT_EQ(t.getExposureTime(), 2.5f);  // no CUMULAT line
}

// The DETTYPE density of versions 8 and later is that of the 512 x 512 mode;
// version 7 takes the size from the detector name whatever the frame size.
TEST(BrukerReader, PixelSizeFollowsTheFrameSize)
{
    struct Case {
        int version, rows, cols;
        const char* dettype;
        float pixel;
    };
    const float at512 = 10.0f / 36.954918f;
    const char* const photon = "DETTYPE:CMOS-PHOTONII        36.954918   1.004000";
    const Case cases[] = {
        {18, 512, 512, photon, at512},
        {18, 1024, 768, photon, at512 / 2},
        {18, 768, 1024, photon, at512 / 2},
        {18, 2048, 2048, photon, at512 / 4},
        {18, 256, 100, photon, at512 * 2},
        {8, 1024, 1024, photon, at512 / 2},
        {7, 1024, 1024, "DETTYPE:CCD-PXL-KAF1500 81.92", 0.1953125f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + ": " + std::to_string(c.rows) + " x " + std::to_string(c.cols));
        FRM_HEADER frm = makeHeader(100, c.version, c.rows, c.cols, 1);
        setLine(frm, 78, c.dettype);
        Loaded l = loadQuietly(write("size.sfrm", headerBytes(frm)), false);
        ASSERT_FALSE(l.threw) << l.out;
        EXPECT_FLOAT_EQ(l.record->getPixelX(), c.pixel);
        EXPECT_FLOAT_EQ(l.record->getPixelY(), c.pixel);
        EXPECT_FLOAT_EQ(l.record->getBeamX(), 100.0f * c.pixel);
        EXPECT_FLOAT_EQ(l.record->getBeamY(), 200.0f * c.pixel);
    }
}

// End-to-end runs on frames written here, in every way the pixel size is
// found: header version 9 (pixels per cm), 7 (detector type listed or not),
// 6 (none) in format 86 and version 18 in format 100; with and without -gain.
TEST(BrukerReader, EndToEndSummary)
{
    const int rows = 16, cols = 20;
    std::vector<int32_t> pixels(rows * cols);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<int32_t>(i * 37 % 1000);
    pixels[7] = 123456;

    struct Case {
        const char* name;
        int format, version;
        std::vector<std::pair<int, std::string>> lines;  // header lines replaced
        std::string date, beam, pixel, oscillation;        // the summary lines that differ
    };
    const std::string kaf1500 = "DETTYPE:CCD-PXL-KAF1500";
    const std::string centre512 = "CENTER :   512.0000000   512.0000000";
    const std::string nothing = "(0.000000 mm,0.000000 mm)";
    const std::string omega = "Oscillation (omega) : 10.000000 -> 10.500000 deg";
    const Case cases[] = {
        // Densities are those of the 512 mode: 512 / 20 times the pixel.
        {"format 86, version 9", 86, 9, {}, "01/02/03 04:05:06", "(312.500000 mm,625.000000 mm)",
         "(3.125000 mm, 3.125000 mm)", omega},
        {"version 7, listed detector type", 86, 7, {{78, kaf1500}, {54, centre512}}, "01/02/03 04:05:06",
         "(100.000000 mm,100.000000 mm)", "(0.195312 mm, 0.195312 mm)", omega},
        {"version 7, unlisted detector type", 86, 7, {{78, "DETTYPE:CCD-PXL-L6500F 32.0"}, {54, centre512}},
         "01/02/03 04:05:06", nothing, "(0.000000 mm, 0.000000 mm)", omega},
        {"version 6", 86, 6, {{54, centre512}}, "01/02/03 04:05:06", nothing, "(0.000000 mm, 0.000000 mm)", omega},
        {"format 100, version 18", 100, 18,
         {{26, "CREATED:23-Feb-2024                         10:24:01"},
          {78, "DETTYPE:CMOS-PHOTONII        36.954918   1.004000"},
          {79, "NEXP   :1 0 64"},
          {65, "AXIS   :3"}},
         "23-Feb-2024 10:24:01", "(692.735962 mm,1385.471924 mm)", "(6.927360 mm, 6.927360 mm)",
         "Oscillation (phi) : 10.000000 -> 10.500000 deg"},
    };
    const std::string noGain =
        "impossible to find a proper area to estimate gain!\n"
        "Estimation of gain: -1.000000\n";
    for (const Case& c : cases) {
        FRM_HEADER frm = makeHeader(c.format, c.version, rows, cols, 4);
        for (const auto& [line, text] : c.lines)
            setLine(frm, line, text);
        std::vector<int32_t> copy = pixels;
        std::string path = qtest::scratchDir() + "/e2e.frm";
        ASSERT_EQ(SaveFrameFile(path.c_str(), &frm, copy.data()), 0) << c.name;
        const std::string summary =
            "Image type : BRUKER\n"
            "Collection date : " + c.date + "\n"
            "Exposure time : 1.500000 s\n"
            "Detector S/N : N/A\n"
            "Wavelength : 0.710730 Ang\n"
            "Beam center : " + c.beam + "\n"
            "Distance to detector : 60.000000 mm\n"
            "Image Size : (20 px, 16 px)\n"
            "Pixel Size : " + c.pixel + "\n" +
            c.oscillation + "\n"
            "Two Theta value: 2.000000 deg\n";
        qtest::RunResult header = qtest::runQuorbin({path});
        EXPECT_EQ(header.status, 0) << c.name;
        EXPECT_EQ(header.out, summary) << c.name;
        qtest::RunResult full = qtest::runQuorbin({"-gain", path});
        EXPECT_EQ(full.status, 1) << c.name;
        EXPECT_EQ(full.out, summary + noGain) << c.name;
    }
}

// Broken frames through the command. A header that cannot be read stops both
// runs. Pixels that cannot be read leave the record without an image: the
// frame module's message comes first, then the summary, then the gain
// estimate reports the missing image.
TEST(BrukerReader, BrokenFramesEndToEnd)
{
    FRM_HEADER base = makeHeader(86, 9, 4, 4, 1);
    auto with = [&](int line, const std::string& text) {
        FRM_HEADER frm = base;
        setLine(frm, line, text);
        return headerBytes(frm);
    };
    const std::string header = headerBytes(base);
    const std::string cannotOpen = "Exception: error opening Bruker file: ";
    struct Case {
        const char* name;
        std::string bytes;
        std::string headerError;  // exception text before the file name, if the header run fails
        std::string frameMessage; // what the frame module prints on a full run
    };
    const Case cases[] = {
        {"no VERSION key", "FORMAT :        86" + std::string(200, ' '), cannotOpen, ""},
        {"format 99", with(0, "FORMAT :        99") + std::string(16, '\0'), cannotOpen, ""},
        {"truncated header", header.substr(0, 3000), cannotOpen, ""},
        {"truncated pixels", header + std::string(10, '\x01'), "",
         "\a\nFRM2FRM-F-image data block beyond end of file: 10 of 16 bytes\n"},
        {"three bytes per pixel", with(39, "NPIXELB:         3") + std::string(48, '\0'), "",
         "\a\nFRM2FRM-F-bad number of bytes per pixel: 3\n"},
    };
    for (const Case& c : cases) {
        std::string path = write("broken.frm", c.bytes);
        qtest::RunResult headerRun = qtest::runQuorbin({path});
        qtest::RunResult full = qtest::runQuorbin({"-gain", path});
        EXPECT_EQ(full.status, 2) << c.name;
        if (!c.headerError.empty()) {
            EXPECT_EQ(headerRun.status, 2) << c.name;
            EXPECT_EQ(headerRun.out, c.headerError + path + " \n") << c.name;
            EXPECT_EQ(full.out, c.headerError + path + " \n") << c.name;
            continue;
        }
        EXPECT_EQ(headerRun.status, 0) << c.name;
        EXPECT_EQ(headerRun.out.substr(0, 20), "Image type : BRUKER\n") << c.name;
        EXPECT_EQ(full.out, c.frameMessage + headerRun.out + "Exception: Image has not been loaded \n") << c.name;
    }

    // A frame without rows is refused by the pixel buffer before the frame module reads it.
    std::string path = write("norows.frm", with(40, "NROWS  :         0") + std::string(512, '\0'));
    EXPECT_EQ(qtest::runQuorbin({path}).status, 0);
    qtest::RunResult full = qtest::runQuorbin({"-gain", path});
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.out, "Exception: bad size \n");
}

// A failed pixel read throws nothing and leaves the record without pixels
// but with its header fields.
TEST(BrukerReader, FailedFullLoadLeavesNoPixels)
{
    FRM_HEADER frm = makeHeader(86, 9, 4, 4, 1);
    Loaded l = loadQuietly(write("short.frm", headerBytes(frm) + "abc"), true);
    EXPECT_FALSE(l.threw);
    EXPECT_EQ(l.out, "\a\nFRM2FRM-F-image data block beyond end of file: 3 of 16 bytes\n");
    EXPECT_EQ(TarvexTestAccess::pixels(*l.record), nullptr);
    EXPECT_EQ(l.record->getWidth(), 4);
    EXPECT_STREQ(l.record->getFormat(), "BRUKER");
    EXPECT_EQ(qtest::thrownMessage([&] { l.record->gain(); }), "Image has not been loaded");

    // A record that held pixels before loses them too.
    QX::Tarvex reused;
    Loaded good = loadQuietly(write("good.frm", frame86(frm, 4, 4)), true, &reused);
    ASSERT_FALSE(good.threw) << good.out;
    ASSERT_NE(TarvexTestAccess::pixels(reused), nullptr);
    EXPECT_EQ(reused.getPixelAt(3, 3), 5);
    Loaded again = loadQuietly(qtest::scratchDir() + "/short.frm", true, &reused);
    EXPECT_FALSE(again.threw);
    EXPECT_EQ(TarvexTestAccess::pixels(reused), nullptr);
}

// The eleven summary lines of the real frames, header only and with the
// pixels loaded (the gain estimate itself is random).
TEST(BrukerReader, RealSamplesEndToEnd)
{
    struct Case {
        const char* file;
        std::string summary;
    };
    const Case cases[] = {
        {"bruker/Cr8F8140k103.0026",
         "Image type : BRUKER\n"
         "Collection date : 12/12/03 11:45:47\n"
         "Exposure time : 0.992000 s\n"
         "Detector S/N : N/A\n"
         "Wavelength : 0.516600 Ang\n"
         "Beam center : (81.440620 mm,75.265625 mm)\n"
         "Distance to detector : 89.000000 mm\n"
         "Image Size : (512 px, 512 px)\n"
         "Pixel Size : (0.312500 mm, 0.312500 mm)\n"
         "Oscillation (phi) : 84.800003 -> 84.599998 deg\n"
         "Two Theta value: 0.000000 deg\n"},
        {"bruker/mo_LaB6_2_m8_m3_friedel_129f_MP96p95_03_0001.sfrm",
         "Image type : BRUKER\n"
         "Collection date : 23-Feb-2024 10:24:01\n"
         "Exposure time : 600.000000 s\n"
         "Detector S/N : N/A\n"
         "Wavelength : 0.710730 Ang\n"
         "Beam center : (52.355267 mm,68.105087 mm)\n"
         "Distance to detector : 118.493408 mm\n"
         "Image Size : (768 px, 1024 px)\n"
         "Pixel Size : (0.135300 mm, 0.135300 mm)\n"
         "Oscillation (omega) : 39.100010 -> 43.100010 deg\n"
         "Two Theta value: 263.049988 deg\n"},
    };
    for (const Case& c : cases) {
        std::string path = qtest::samplePath(c.file);
        if (path.empty())
            GTEST_SKIP() << "sample folder absent";
        qtest::RunResult header = qtest::runQuorbin({path});
        EXPECT_EQ(header.status, 0) << c.file;
        EXPECT_EQ(header.out, c.summary) << c.file;
        qtest::RunResult full = qtest::runQuorbin({"-gain", path});
        EXPECT_EQ(full.status, 1) << c.file;
        EXPECT_EQ(full.out.substr(0, c.summary.size()), c.summary) << c.file;
        // Diagnostics of the estimate may come between; the gain line comes last.
        const size_t last = full.out.rfind('\n', full.out.size() - 2) + 1;
        EXPECT_EQ(full.out.substr(last, 20), "Estimation of gain: ") << c.file << full.out;
        EXPECT_EQ(full.out.find("Exception"), std::string::npos) << c.file;
    }
}

TEST(BrukerReader, RealFormat86Sample)
{
    std::string path = qtest::samplePath("bruker/Cr8F8140k103.0026");
    if (path.empty())
        GTEST_SKIP() << "sample folder absent";
    Loaded h = loadQuietly(path, false);
    ASSERT_FALSE(h.threw);
    QX::Tarvex& t = *h.record;
    EXPECT_EQ(t.getWidth(), 512);
    EXPECT_EQ(t.getHeight(), 512);
    EXPECT_FLOAT_EQ(t.getWavelength(), 0.5166f);
    EXPECT_FLOAT_EQ(t.getDistance(), 89.0f);
    EXPECT_FLOAT_EQ(t.getPixelX(), 0.3125f);
    EXPECT_FLOAT_EQ(t.getBeamX(), 260.6099854f * 0.3125f);
    EXPECT_FLOAT_EQ(t.getBeamY(), 240.8500061f * 0.3125f);
    EXPECT_FLOAT_EQ(t.getOscStart(), 84.8000031f);
    EXPECT_FLOAT_EQ(t.getOscEnd(), 84.8000031f - 0.2000046f);
    EXPECT_STREQ(t.getOscAxis(), "phi");
    EXPECT_STREQ(t.getDate(), "12/12/03 11:45:47");

    Loaded f = loadQuietly(path, true);
    ASSERT_FALSE(f.threw) << f.out;
    uint32_t* px = TarvexTestAccess::pixels(*f.record);
    ASSERT_NE(px, nullptr);
    // MAXIMUM of the header comes from the overflow table. NCOUNTS was
    // totalled by the detector software and agrees only to within 0.1 %.
    EXPECT_EQ(*std::max_element(px, px + 512 * 512), 145942u);
    EXPECT_NEAR(static_cast<double>(std::accumulate(px, px + 512 * 512, 0LL)), 75842530.0, 75842.0);
    expectPixels(px, 512, 512, {75855979, 10235825120339u, 145942u, 511, 2});
}

TEST(BrukerReader, RealFormat100Sample)
{
    std::string path = qtest::samplePath("bruker/mo_LaB6_2_m8_m3_friedel_129f_MP96p95_03_0001.sfrm");
    if (path.empty())
        GTEST_SKIP() << "sample folder absent";
    Loaded h = loadQuietly(path, false);
    ASSERT_FALSE(h.threw);
    QX::Tarvex& t = *h.record;
    EXPECT_EQ(t.getWidth(), 768);
    EXPECT_EQ(t.getHeight(), 1024);
    EXPECT_FLOAT_EQ(t.getWavelength(), 0.71073f);
    EXPECT_FLOAT_EQ(t.getDistance(), 118.4934f);
    // 0.135 mm pixels: the density on the DETTYPE line is for the 512 mode.
    EXPECT_FLOAT_EQ(t.getPixelX(), 10.0f / 36.954918f * 0.5f);
    EXPECT_NEAR(t.getPixelX(), 0.1353f, 1e-6);
    EXPECT_FLOAT_EQ(t.getBeamX(), 386.9569f * t.getPixelX());
    EXPECT_FLOAT_EQ(t.getOscStart(), 39.10001f);
    EXPECT_FLOAT_EQ(t.getOscEnd(), 43.10001f);
    EXPECT_STREQ(t.getOscAxis(), "omega");
    EXPECT_STREQ(t.getDate(), "23-Feb-2024 10:24:01");

    Loaded f = loadQuietly(path, true);
    ASSERT_FALSE(f.threw) << f.out;
    uint32_t* px = TarvexTestAccess::pixels(*f.record);
    ASSERT_NE(px, nullptr);
    // MAXIMUM and NCOUNTS of the header; a baseline added by mistake would
    // put 64 on every pixel.
    EXPECT_EQ(*std::max_element(px, px + 768 * 1024), 8683u);
    EXPECT_NEAR(static_cast<double>(std::accumulate(px, px + 768 * 1024, 0LL)), 69045856.0, 69045.0);
    expectPixels(px, 768, 1024, {69045855, 27034539368222u, 8683u, 388, 521});
}
