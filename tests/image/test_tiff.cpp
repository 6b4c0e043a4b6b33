// TIFF reader: files written here byte by byte (every sample kind, both byte
// orders, several pages, broken fields) and with libtiff itself (tiles,
// compressed strips); the real Pilatus TIFFs when they are present.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "ImageFile.h"
#include "Tarvex.h"
#include "formats.h"
#include "newfamilies.h"
#include "testutil.h"

namespace {

using qtest::cellsOf;
using qtest::lines;
using qtest::Stored;
using qtest::TiffPage;
using QX::Tarvex;

const char kPilatusDescription[] =
    "# Pixel_size 172e-6 m x 172e-6 m\r\n# Silicon sensor, thickness 0.000450 m\r\n"
    "# Exposure_time 3.0000000 s\r\n# Exposure_period 3.0000000 s\r\n# Tau = 124.0e-09 s\r\n"
    "# Detector_distance 0.21143 m\r\n# Beam_xy (498.18, 515.77) pixels\r\n# Wavelength 0.97950 A\r\n"
    "# Start_angle 10.0000 deg.\r\n# Angle_increment 0.5000 deg.\r\n# Detector_2theta 0.0000 deg.\r\n"
    "# Oscillation_axis X, CW\r\n# N_oscillations 1\r\n";

// Goes through int64_t before uint32_t so that negative and fractional doubles truncate toward
// zero and then wrap modulo 2^32 (−1 becomes 4294967295, −2 becomes 4294967294), matching how the
// reader's 32-bit cells hold signed samples.
std::vector<uint32_t> asCells(const std::vector<double>& values)
{
    std::vector<uint32_t> cells;
    for (double v : values)
        cells.push_back(static_cast<uint32_t>(static_cast<int64_t>(v)));
    return cells;
}

// Twelve samples, matching the 4 by 3 image size the summary test expects, with the Pilatus −1 and
// −2 markers at indices 2 and 3 and one large count to exercise the full 32-bit range.
TiffPage pilatusPage()
{
    TiffPage page;
    page.values = {0, 1, -1, -2, 5, 1000000, 7, 8, 9, 10, 11, 12};
    page.description = kPilatusDescription;
    // The summary test expects "1-0299" as the detector serial, taken from the text between "S/N "
    // and the following comma in this model string.
    page.model = "PILATUS 100K-S, S/N 1-0299, ";
    page.dateTime = "2015:11:14 14:02:45";
    return page;
}

TEST(TiffFiles, PilatusSummaryEndToEnd)
{
    // Little-endian by default, since tiffBytes is called without the byte-order flag.
    const std::string path = qtest::writeFile("pilatus.tif", qtest::tiffBytes({pilatusPage()}));
    // Oscillation end 10.5 is Start_angle 10 plus Angle_increment 0.5, and the axis text "X,"
    // keeps the comma from "X, CW".
    const std::vector<std::string> expected = {
        "Image type : TIFF",
        "Collection date : 2015:11:14 14:02:45",
        "Exposure time : 3.000000 s",
        "Detector S/N : 1-0299",
        "Wavelength : 0.979500 Ang",
        "Beam center : (85.686958 mm,88.712448 mm)",
        "Distance to detector : 211.429993 mm",
        "Image Size : (4 px, 3 px)",
        "Pixel Size : (0.172000 mm, 0.172000 mm)",
        "Oscillation (X,) : 10.000000 -> 10.500000 deg",
        "Two Theta value: 0.000000 deg",
    };
    const qtest::RunResult header = qtest::runQuorbin({path});
    EXPECT_EQ(header.status, 0) << header.out;
    EXPECT_EQ(lines(header.out), expected);
    const qtest::RunResult full = qtest::runQuorbin({"-gain", path});
    // The header-only run must succeed, while the "-gain" run of the same file is expected to end
    // with status 1.
    EXPECT_EQ(full.status, 1) << full.out;

    // Pilatus gaps (-1) and dead pixels (-2) stay the record's no-data cells.
    Tarvex t;
    t.load(path.c_str());
    EXPECT_EQ(cellsOf(t), asCells(pilatusPage().values));
    EXPECT_EQ(cellsOf(t)[2], 4294967295u);
    EXPECT_EQ(cellsOf(t)[3], 4294967294u);
    EXPECT_EQ(QX::formatOfRecord(t)->negativeCells, QX::NegativeCells::NoData);
}

// The same "# Key value" lines give the same values in a mini-CBF file and in
// a TIFF's description: one parser reads both.
TEST(TiffFiles, PilatusLinesReadAsTheMiniCbfReaderReadsThem)
{
    const std::string description = kPilatusDescription;
    std::string cbf = "###CBF: VERSION 1.5, CBFlib v0.7.8 - PILATUS detectors\r\n\r\ndata_x\r\n\r\n"
                      "_array_data.header_convention \"PILATUS_1.2\"\r\n_array_data.header_contents\r\n;\r\n" +
                      description + ";\r\n";
    Tarvex fromCbf;
    fromCbf.loadHeader(qtest::writeFile("lines.cbf", cbf).c_str());
    TiffPage page = pilatusPage();
    // Dropped so the TIFF carries no DateTime tag; the CBF copy has only the description lines,
    // and the getDate comparison below expects both readers to agree.
    page.dateTime.clear();
    Tarvex fromTiff;
    fromTiff.loadHeader(qtest::writeFile("lines.tif", qtest::tiffBytes({page})).c_str());
    EXPECT_EQ(fromCbf.getExposureTime(), fromTiff.getExposureTime());
    EXPECT_EQ(fromCbf.getWavelength(), fromTiff.getWavelength());
    EXPECT_EQ(fromCbf.getDistance(), fromTiff.getDistance());
    EXPECT_EQ(fromCbf.getBeamX(), fromTiff.getBeamX());
    EXPECT_EQ(fromCbf.getBeamY(), fromTiff.getBeamY());
    EXPECT_EQ(fromCbf.getPixelX(), fromTiff.getPixelX());
    EXPECT_EQ(fromCbf.getOscStart(), fromTiff.getOscStart());
    EXPECT_EQ(fromCbf.getOscEnd(), fromTiff.getOscEnd());
    // Wrapping one side in std::string makes EXPECT_EQ compare text rather than two char pointers.
    EXPECT_EQ(std::string(fromCbf.getOscAxis()), fromTiff.getOscAxis());
    EXPECT_EQ(std::string(fromCbf.getDate()), fromTiff.getDate());
}

TEST(TiffFiles, EverySampleKindInBothByteOrders)
{
    // Each case holds six values, filling the 3 by 2 page set below; Float 32 includes 16777216
    // (2^24), at the edge of whole numbers a float holds exactly.
    const struct {
        Stored kind;
        int bits;
        std::vector<double> values;
    } cases[] = {
        {Stored::Unsigned, 8, {0, 1, 127, 128, 200, 255}},
        {Stored::Signed, 8, {0, 1, -1, -2, 127, -128}},
        {Stored::Unsigned, 16, {0, 1, 256, 32768, 65534, 65535}},
        {Stored::Signed, 16, {0, 1, -1, -2, 32767, -32768}},
        {Stored::Unsigned, 32, {0, 1, 65536, 2147483648.0, 4294967294.0, 4294967295.0}},
        {Stored::Signed, 32, {0, 1, -1, -2, 2147483647.0, -2147483648.0}},
        {Stored::Float, 32, {0, 1, -1, -2, 16777216, -3}},
        {Stored::Float, 64, {0, 1, -1, -2, 2147483647.0, -2147483648.0}},
    };
    for (const auto& c : cases)
        for (bool big : {false, true}) {
            // The kind is printed as its enum integer, since Stored has no printer here.
            SCOPED_TRACE(std::to_string(c.bits) + "-bit kind " + std::to_string(static_cast<int>(c.kind)) +
                         (big ? " big-endian" : " little-endian"));
            TiffPage page;
            page.width = 3;
            page.height = 2;
            page.kind = c.kind;
            page.bits = c.bits;
            page.values = c.values;
            // With a height of 2 this gives two strips, so the reader must join strips in order.
            page.rowsPerStrip = 1;  // two strips
            Tarvex t;
            t.load(qtest::writeFile("kind.tif", qtest::tiffBytes({page}, big)).c_str());
            EXPECT_EQ(std::string(t.getFormat()), "TIFF");
            // Signed and float samples are compared after the same int64-then-uint32 wrap, so −128
            // expects 4294967168.
            EXPECT_EQ(cellsOf(t), asCells(c.values));
        }
}

TEST(TiffFiles, PagesAreASeries)
{
    // Pages differ in width (2, 3, 4) and in values (page p holds 100·p + i), so reading the wrong
    // page shows in both the size and the cells.
    std::vector<TiffPage> pages(3);
    for (int p = 0; p < 3; ++p) {
        pages[p].width = 2 + p;
        pages[p].height = 2;
        pages[p].kind = Stored::Unsigned;
        pages[p].bits = 16;
        for (int i = 0; i < pages[p].width * 2; ++i)
            pages[p].values.push_back(100 * p + i);
    }
    // Written big-endian so that following the chain of directories is tested in the non-native
    // byte order.
    const std::string path = qtest::writeFile("pages.tif", qtest::tiffBytes(pages, true));
    for (int p = 0; p < 3; ++p) {
        Tarvex t;
        t.load(path.c_str(), p);
        // Every page reports the file's full count of 3, not its own index.
        EXPECT_EQ(t.frameCount(), 3);
        EXPECT_EQ(cellsOf(t), asCells(pages[p].values)) << "page " << p;
        Tarvex h;
        h.loadHeader(path.c_str(), p);
        EXPECT_EQ(h.getWidth(), 2 + p);
    }
    Tarvex t;
    // Valid frames are 0 to 2; both the one past the end and a negative index must throw the same
    // message form, followed by the path.
    EXPECT_EQ(qtest::thrownMessage([&] { t.loadHeader(path.c_str(), 3); }),
              "frame 3 out of range (3 frames): " + path);
    EXPECT_EQ(qtest::thrownMessage([&] { t.load(path.c_str(), -1); }), "frame -1 out of range (3 frames): " + path);
}

// Tiles (with partial tiles at the right and bottom edges) and compressed
// strips, written by libtiff.
TEST(TiffFiles, TilesAndCompressionWrittenByLibtiff)
{
    // 37 by 21 is not a multiple of 16, so tiles in the last column hold 5 real columns (32 to 36)
    // and tiles in the last row hold 5 real rows (16 to 20).
    const int width = 37, height = 21;
    std::vector<uint16_t> values(width * height);
    // A position-dependent pattern, so a misplaced tile or row shows as wrong cells.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<uint16_t>((i * 7919) % 65536);
    const struct {
        const char* what;
        bool tiled;
        uint16_t compression;
    } cases[] = {
        {"16 x 16 tiles", true, COMPRESSION_NONE},
        {"deflate tiles", true, COMPRESSION_ADOBE_DEFLATE},
        {"LZW strips of 4 rows", false, COMPRESSION_LZW},
        {"deflate strips of 4 rows", false, COMPRESSION_ADOBE_DEFLATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One path reused per case; TIFFOpen with "w" truncates the previous file.
        const std::string path = qtest::scratchDir() + "/libtiff.tif";
        TIFF* out = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(out, TIFFTAG_COMPRESSION, c.compression);
        if (c.tiled) {
            TIFFSetField(out, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(out, TIFFTAG_TILELENGTH, 16);
            std::vector<uint16_t> tile(16 * 16);
            // Tile origins step by 16: x at 0, 16, 32 and y at 0, 16, giving 6 tiles.
            for (int y = 0; y < height; y += 16)
                for (int x = 0; x < width; x += 16) {
                    for (int r = 0; r < 16; ++r)
                        for (int q = 0; q < 16; ++q)
                            tile[r * 16 + q] =
                                (y + r < height && x + q < width) ? values[(y + r) * width + x + q] : 0xBEEF;
                    // TIFFWriteTile returns −1 on failure and a byte count otherwise.
                    ASSERT_GE(TIFFWriteTile(out, tile.data(), x, y, 0, 0), 0);
                }
        } else {
            // 21 rows in strips of 4 give six strips, the last holding one row.
            TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 4);
            for (int y = 0; y < height; ++y)
                ASSERT_EQ(TIFFWriteScanline(out, &values[y * width], y, 0), 1);
        }
        TIFFClose(out);
        Tarvex t;
        t.load(path.c_str());
        ASSERT_EQ(t.getWidth(), width);
        ASSERT_EQ(t.getHeight(), height);
        // The uint16 samples widen directly into the expected 32-bit cells.
        EXPECT_EQ(cellsOf(t), std::vector<uint32_t>(values.begin(), values.end()));
    }
}

// A TIFF the MAR CCD check accepts stays MAR CCD; the first-bytes answers do
// not change.
TEST(TiffFiles, DetectionOrder)
{
    std::string marccd = qtest::tiffBytes({pilatusPage()});
    // Padded with zeros to 4096 bytes so that the six bytes written at offset 1028 lie inside the
    // file.
    marccd.resize(4096, '\0');
    marccd.replace(1028, 6, "MARCCD");
    const std::string marPath = qtest::writeFile("frame.mccd", marccd);
    QX::Probe probe;
    ASSERT_TRUE(QX::readProbe(marPath, probe));
    // The probe's choice must pick "mar" even though the bytes begin as an ordinary TIFF.
    EXPECT_EQ(QX::chooseFormat(probe)->keyword, "mar");

    const std::string little = qtest::writeFile("little.tif", qtest::tiffBytes({pilatusPage()}));
    const std::string big = qtest::writeFile("big.tif", qtest::tiffBytes({pilatusPage()}, true));
    // The first-bytes guess keeps its earlier answers: "mar" for a little-endian TIFF and
    // "unknown" for a big-endian one, while chooseFormat below still picks "tiff" for both.
    EXPECT_EQ(QX::guessFormat(little), "mar");
    EXPECT_EQ(QX::guessFormat(big), "unknown");
    for (const std::string& path : {little, big}) {
        ASSERT_TRUE(QX::readProbe(path, probe));
        EXPECT_EQ(QX::chooseFormat(probe)->keyword, "tiff") << path;
    }
}

// libtiff is opened on the first TIFF read, not by every run of the command.
TEST(TiffFiles, LibraryOpenedOnlyForTiffFiles)
{
    const std::string tiff = qtest::writeFile("dl.tif", qtest::tiffBytes({pilatusPage()}));
    const std::string adsc = qtest::writeFile("dl.img", qtest::adscBytes({}));
    // With LD_DEBUG=files, the glibc loader reports each shared object it opens on standard error,
    // so the runs' captured err shows whether libtiff was loaded.
    setenv("LD_DEBUG", "files", 1);
    const qtest::RunResult onTiff = qtest::runQuorbin({tiff});
    const qtest::RunResult onAdsc = qtest::runQuorbin({adsc});
    // Unset right away so later runs produce no loader output.
    unsetenv("LD_DEBUG");
    EXPECT_NE(onTiff.err.find("libtiff"), std::string::npos);
    EXPECT_EQ(onAdsc.err.find("libtiff"), std::string::npos);
}

TEST(TiffErrors, RefusedAndBrokenFiles)
{
    TiffPage rgb;
    rgb.kind = Stored::Unsigned;
    rgb.bits = 8;
    rgb.samplesPerPixel = 3;
    // Photometric interpretation 2 is RGB in the TIFF standard, and 5 below is separated; 36
    // values fill 12 pixels of 3 samples each.
    rgb.photometric = 2;
    rgb.values.assign(36, 7);
    TiffPage separated;  // one ink of a print separation
    separated.kind = Stored::Unsigned;
    separated.bits = 8;
    separated.photometric = 5;
    separated.values.assign(12, 1);
    TiffPage fraction;
    fraction.kind = Stored::Float;
    fraction.values = {0, 1, 2.5, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    TiffPage notANumber = fraction;
    notANumber.values[2] = std::numeric_limits<double>::quiet_NaN();
    TiffPage beyondInt32 = fraction;
    beyondInt32.kind = Stored::Float;
    beyondInt32.bits = 64;
    // 2^32, whole but past both the int32 and uint32 ranges, so it is refused as a float64 value.
    beyondInt32.values[2] = 4294967296.0;
    TiffPage integer64;
    integer64.bits = 64;
    integer64.values.assign(12, 1);
    TiffPage huge;
    // 10^10 pixels with only twelve values written; the expected message carries no path, as its
    // string has no trailing space.
    huge.width = 100000;
    huge.height = 100000;
    huge.values.assign(12, 1);
    huge.rowsPerStrip = 100000;

    const std::string good = qtest::tiffBytes({pilatusPage()});
    std::string directoryPastEnd = good;
    // Bytes 4 to 7 of a TIFF header hold the first directory's offset; this points it far past the
    // end of the short file.
    directoryPastEnd.replace(4, 4, std::string("\x00\x00\x10\x00", 4));
    // The one strip's offset (a LONG held in its entry) moved past the end,
    // as in a file cut after its directory.
    std::string stripPastEnd = good;
    const std::string stripOffsets("\x11\x01\x04\x00\x01\x00\x00\x00", 8);
    // find gives the start of the StripOffsets entry; its 4-byte value field follows the tag, type
    // and count, hence the +8.
    stripPastEnd.replace(stripPastEnd.find(stripOffsets) + 8, 4, std::string("\x00\x00\x10\x00", 4));
    struct Case {
        const char* what;
        std::string bytes;
        // Expected exit status of the header-only run; the "-gain" run is expected to give 2 in
        // every case.
        int headerStatus;
        std::string message;  // a trailing space: followed by the path
    };
    const Case cases[] = {
        {"colour (RGB)", qtest::tiffBytes({rgb}), 2, "TIFF colour image (3 samples per pixel) is not a detector frame: "},
        {"colour separation", qtest::tiffBytes({separated}), 2,
         "TIFF colour image (photometric interpretation 5) is not a detector frame: "},
        {"float with a fraction", qtest::tiffBytes({fraction}), 0, "pixel values are not whole counts (float32): "},
        {"float NaN", qtest::tiffBytes({notANumber}), 0, "pixel values are not whole counts (float32): "},
        {"double past the 32-bit range", qtest::tiffBytes({beyondInt32}), 0,
         "pixel values are not whole counts (float64): "},
        {"64-bit integers", qtest::tiffBytes({integer64}), 2, "TIFF image of 64-bit signed samples is not read: "},
        {"absurd size", qtest::tiffBytes({huge}), 2, "error allocating image"},
        {"strip past the end", stripPastEnd, 2, "TIFF file cut short: "},
        {"directory past the end", directoryPastEnd, 2, "error reading TIFF file: "},
        {"directory cut short", good.substr(0, good.size() - 30), 2, "error reading TIFF file: "},
    };
    // Copied into a vector so that the optional real-file case can be appended.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // A real frame cut in its pixels: the header-only summary fails too.
    const std::string sample = qtest::newSamplePath("tiff/CeO2_Pilatus1M.tif");
    // An empty path means the sample file is absent, so that case is left out.
    if (!sample.empty()) {
        const std::string bytes = qtest::slurp(sample);
        all.push_back({"real frame cut in half", bytes.substr(0, bytes.size() / 2), 2, "TIFF file cut short: "});
    }
    int n = 0;
    for (const Case& c : all) {
        SCOPED_TRACE(c.what);
        const std::string path = qtest::writeFile("bad" + std::to_string(++n) + ".tif", c.bytes);
        // A message ending in a space expects the path right after it; one without expects no
        // path.
        const bool withName = c.message.back() == ' ';
        const qtest::RunResult header = qtest::runQuorbin({path});
        const qtest::RunResult full = qtest::runQuorbin({"-gain", path});
        EXPECT_EQ(header.status, c.headerStatus) << header.out;
        EXPECT_EQ(full.status, 2) << full.out;
        // Exactly one output line: the exception, with no summary lines before it.
        ASSERT_EQ(lines(full.out).size(), 1u) << full.out;
        // libtiff's own words follow in brackets where it gave any.
        EXPECT_EQ(full.out.rfind("Exception: " + c.message + (withName ? path : ""), 0), 0u) << full.out;
    }
}

// Colour pictures and fractional maps are not detector frames: the record
// raises them as refusals, which a walk counts as skipped.
TEST(TiffErrors, RefusalsAreTheirOwnKind)
{
    TiffPage rgb;
    rgb.kind = Stored::Unsigned;
    rgb.bits = 8;
    rgb.samplesPerPixel = 3;
    rgb.photometric = 2;
    rgb.values.assign(36, 7);
    const std::string path = qtest::writeFile("photo.tif", qtest::tiffBytes({rgb}));
    Tarvex t;
    bool refused = false;
    // Any other TarvexException is caught and left unrefused, so a wrong kind fails the
    // expectation below rather than aborting the test.
    try {
        t.loadHeader(path.c_str());
    } catch (QX::TarvexRefusal&) {
        refused = true;
    } catch (QX::TarvexException&) {
    }
    EXPECT_TRUE(refused);
}

// Expected size and statistics over signed pixel values for one real sample file, given by its
// path under the samples directory.
struct SampleValues {
    const char* file;
    int width, height;
    long long sum;
    int min, max;
};

const SampleValues kSamples[] = {
    {"tiff/CeO2_Pilatus1M.tif", 981, 1043, 126770499LL, -2, 621698},
    {"tiff/GI2_A9_19_001_0000.tiff", 487, 195, 594964LL, -2, 39},
    {"tiff/Pilatus300KW_CdTe_EPICS_original.tif", 1475, 195, 399912472LL, -60, 5272},
};

// Sums over the signed values, as an independent reader gave them.
TEST(TiffSamples, PixelsMatchIndependentValues)
{
    int found = 0;
    for (const SampleValues& s : kSamples) {
        const std::string path = qtest::newSamplePath(s.file);
        // Absent samples are skipped one by one; the test is marked skipped only when none is
        // found.
        if (path.empty())
            continue;
        ++found;
        SCOPED_TRACE(s.file);
        Tarvex t;
        t.load(path.c_str());
        ASSERT_EQ(t.getWidth(), s.width);
        ASSERT_EQ(t.getHeight(), s.height);
        EXPECT_EQ(t.frameCount(), 1);
        // Statistics over values read as signed, so the −2 minima reflect the Pilatus negative
        // markers rather than wrapped 32-bit cells.
        const qtest::SignedStats stats = qtest::signedStats(t);
        EXPECT_EQ(stats.sum, s.sum);
        EXPECT_EQ(stats.min, s.min);
        EXPECT_EQ(stats.max, s.max);
    }
    if (found == 0)
        GTEST_SKIP() << "TIFF samples absent";
}

TEST(TiffSamples, HeaderValues)
{
    const std::string ceo2 = qtest::newSamplePath("tiff/CeO2_Pilatus1M.tif");
    const std::string gi2 = qtest::newSamplePath("tiff/GI2_A9_19_001_0000.tiff");
    const std::string epics = qtest::newSamplePath("tiff/Pilatus300KW_CdTe_EPICS_original.tif");
    // All three files are needed here, since each block reads a different one.
    if (ceo2.empty() || gi2.empty() || epics.empty())
        GTEST_SKIP() << "TIFF samples absent";
    Tarvex t;
    t.loadHeader(ceo2.c_str());
    EXPECT_FLOAT_EQ(t.getPixelX(), 0.172f);
    EXPECT_FLOAT_EQ(t.getPixelY(), 0.172f);
    EXPECT_FLOAT_EQ(t.getExposureTime(), 3.0f);
    EXPECT_FLOAT_EQ(t.getDistance(), 211.43f);
    // The beam centre is reported in mm: pixels multiplied by the 0.172 mm pixel size.
    EXPECT_NEAR(t.getBeamX(), 498.18 * 0.172, 1e-4);
    EXPECT_NEAR(t.getBeamY(), 515.77 * 0.172, 1e-4);
    EXPECT_EQ(std::string(t.getOscAxis()), "X,");
    EXPECT_EQ(std::string(t.getDate()), "2014:10:24 16:33:09");

    // The same object is reloaded, so each value checked here must be replaced by the new header.
    t.loadHeader(gi2.c_str());
    EXPECT_FLOAT_EQ(t.getExposureTime(), 1.0f);
    EXPECT_FLOAT_EQ(t.getDistance(), 1000.0f);
    EXPECT_FLOAT_EQ(t.getBeamX(), 0);
    EXPECT_FLOAT_EQ(t.getBeamY(), 0);
    EXPECT_EQ(std::string(t.getSerialNo()), "1-0299");

    Tarvex e;
    e.loadHeader(epics.c_str());
    EXPECT_FLOAT_EQ(e.getPixelX(), 0.172f);
    EXPECT_FLOAT_EQ(e.getExposureTime(), 15.0f);
    EXPECT_FLOAT_EQ(e.getWavelength(), 0.29521f);
    // The expected serial for the EPICS frame is the literal text "unknown".
    EXPECT_EQ(std::string(e.getSerialNo()), "unknown");
}

}  // namespace
