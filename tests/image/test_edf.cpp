// EDF reader: files written here (every data type, both byte orders, several
// blocks, broken fields), files written by python3-fabio when it is
// installed, and the real EDF samples when they are present.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "Tarvex.h"
#include "formats.h"
#include "newfamilies.h"
#include "testutil.h"

namespace {

using qtest::cellsOf;
using qtest::EdfBlock;
using qtest::lines;
using QX::Tarvex;

// Expected cells are built the way the reader stores signed and float values: first to a 64-bit
// integer, then cut to 32 bits, so -1 becomes 4294967295 and -2147483648 becomes 2147483648; going
// through int64 avoids converting a negative double straight to unsigned, which C++ leaves
// undefined.
std::vector<uint32_t> asCells(const std::vector<double>& values)
{
    std::vector<uint32_t> cells;
    for (double v : values)
        cells.push_back(static_cast<uint32_t>(static_cast<int64_t>(v)));
    return cells;
}

// A 3 x 2 block by default; fields not set here keep EdfBlock's defaults.
EdfBlock block(const std::string& type, std::vector<double> values, int width = 3, int height = 2)
{
    EdfBlock b;
    b.width = width;
    b.height = height;
    b.dataType = type;
    b.values = std::move(values);
    return b;
}

// The wavelength is 12.398419843320026 / energy = 1.0, and the beam centre is pixel_zero times
// pixel size: 100 x 0.055 = 5.5 mm and 80 x 0.11 = 8.8 mm; the date comes from date, not time.
TEST(EdfFiles, SummaryEndToEnd)
{
    EdfBlock b = block("UnsignedShort", {0, 1, 2, 3, 4, 5});
    b.extraLines = {"count_time = 0.5 ;", "date = Mon Jun 13 09:29:46 2016 ;", "time = 09:29:49 ;",
                    "pixel_size_x = 0.055 ;", "pixel_size_y = 0.11 ;", "d_sample_det = 1330 ;",
                    "pixel_zero_x = 100 ;", "pixel_zero_y = 80 ;", "energy = 12.398419843320026 ;"};
    const std::string path = qtest::writeFile("summary.edf", qtest::edfBytes({b}));
    const std::vector<std::string> expected = {
        "Image type : EDF",
        "Collection date : Mon Jun 13 09:29:46 2016",
        "Exposure time : 0.500000 s",
        "Detector S/N : unknown",
        "Wavelength : 1.000000 Ang",
        "Beam center : (5.500000 mm,8.800000 mm)",
        "Distance to detector : 1330.000000 mm",
        "Image Size : (3 px, 2 px)",
        "Pixel Size : (0.055000 mm, 0.110000 mm)",
        "Oscillation () : 0.000000 -> 0.000000 deg",
        "Two Theta value: 0.000000 deg",
    };
    const qtest::RunResult header = qtest::runQuorbin({path});
    EXPECT_EQ(header.status, 0) << header.out;
    EXPECT_EQ(lines(header.out), expected);
    // -gain ends with status 1 for this file too.
    EXPECT_EQ(qtest::runQuorbin({"-gain", path}).status, 1);
}

TEST(EdfFiles, HeaderKeysAndUnits)
{
    struct Case {
        const char* what;
        std::vector<std::string> keys;
        float exposure, pixelX, pixelY, distance, beamX, beamY, wavelength;
        const char* date;
    };
    const Case cases[] = {
        {"ESRF keys in metres", {"ExposureTime = 2 ;", "PSize_1 = 7.5e-05 ;", "PSize_2 = 1e-04 ;",
                                 "SampleDistance = 0.25 ;", "Center_1 = 10 ;", "Center_2 = 20 ;",
                                 "WaveLength = 1.5e-10 ;", "Date = 2016-06-13 ;"},
         2, 0.075f, 0.1f, 250, 0.75f, 2, 1.5f, "2016-06-13"},
        {"acquisition keys; WaveLength wins over energy", {"acq_expo_time = 0.1 ;", "time = 09:29:49 ;",
                                                            "energy = 8 ;", "WaveLength = 1e-10 ;"},
         0.1f, 0, 0, 0, 0, 0, 1, "09:29:49"},
        {"no header keys: the record's initial values", {}, 0, 0, 0, 0, 0, 0, 0, ""},
        {"beam centre without a pixel size", {"pixel_zero_x = 100 ;", "pixel_zero_y = 80 ;"}, 0, 0, 0, 0, 0, 0, 0,
         ""},
        {"unparsable numbers are absent keys", {"count_time = soon ;", "energy = 0 ;"}, 0, 0, 0, 0, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EdfBlock b = block("UnsignedShort", {0, 1, 2, 3, 4, 5});
        b.extraLines = c.keys;
        Tarvex t;
        t.loadHeader(qtest::writeFile("keys.edf", qtest::edfBytes({b})).c_str());
        EXPECT_FLOAT_EQ(t.getExposureTime(), c.exposure);
        EXPECT_FLOAT_EQ(t.getPixelX(), c.pixelX);
        EXPECT_FLOAT_EQ(t.getPixelY(), c.pixelY);
        EXPECT_FLOAT_EQ(t.getDistance(), c.distance);
        EXPECT_FLOAT_EQ(t.getBeamX(), c.beamX);
        EXPECT_FLOAT_EQ(t.getBeamY(), c.beamY);
        EXPECT_NEAR(t.getWavelength(), c.wavelength, 1e-6);
        EXPECT_EQ(std::string(t.getDate()), c.date);
    }
}

// The values sit at each type's limits and signs, so a wrong width, sign extension or byte order
// changes at least one cell.
TEST(EdfFiles, EveryDataTypeInBothByteOrders)
{
    // 16777216 is 2^24, a whole number a 32-bit float still holds exactly.
    const struct {
        const char* type;
        std::vector<double> values;
    } cases[] = {
        {"UnsignedByte", {0, 1, 127, 128, 254, 255}},
        {"SignedByte", {0, 1, -1, -2, 127, -128}},
        {"UnsignedShort", {0, 1, 256, 32768, 65534, 65535}},
        {"SignedShort", {0, 1, -1, -2, 32767, -32768}},
        {"UnsignedInteger", {0, 1, 65536, 2147483648.0, 4294967294.0, 4294967295.0}},
        {"SignedInteger", {0, 1, -1, -2, 2147483647.0, -2147483648.0}},
        {"UnsignedLong", {0, 1, 65536, 2147483648.0, 4294967294.0, 4294967295.0}},
        {"SignedLong", {0, 1, -1, -2, 2147483647.0, -2147483648.0}},
        // Whole counts in floats, negative ones too.
        {"FloatValue", {0, 1, -1, -2, 16777216, -7}},
        {"DoubleValue", {0, 1, -1, -2, 2147483647.0, -2147483648.0}},
    };
    for (const auto& c : cases)
        for (const char* order : {"LowByteFirst", "HighByteFirst"}) {
            SCOPED_TRACE(std::string(c.type) + " " + order);
            EdfBlock b = block(c.type, c.values);
            b.byteOrder = order;
            Tarvex t;
            t.load(qtest::writeFile("type.edf", qtest::edfBytes({b})).c_str());
            EXPECT_EQ(std::string(t.getFormat()), "EDF");
            EXPECT_EQ(cellsOf(t), asCells(c.values));
        }
}

// Several blocks are a series; each block's own size counts, padding after a
// frame included.
TEST(EdfFiles, BlocksAreASeries)
{
    EdfBlock first = block("UnsignedShort", {1, 2, 3, 4, 5, 6});
    first.trailing = std::string(100, 'x');  // Size covers the frame and these bytes
    EdfBlock second = block("SignedInteger", {-1, -2, 3, 4}, 2, 2);
    second.extraLines = {"count_time = 3 ;"};
    EdfBlock third = block("UnsignedByte", {9, 8, 7, 6, 5, 4, 3, 2}, 4, 2);
    // Per the EDF writer, each block's Size covers its padding, so the reader must skip by Size,
    // not by the frame's byte count, to find the next block.
    third.byteOrder = "";  // little-endian when not said
    third.size = -2;       // no Size: the frame's bytes
    const std::string path = qtest::writeFile("series.edf", qtest::edfBytes({first, second, third}));
    const std::vector<EdfBlock> blocks = {first, second, third};
    for (int f = 0; f < 3; ++f) {
        Tarvex t;
        // The second argument chooses the block; every frame reports the same frame count of 3 but
        // its own width and pixels.
        t.load(path.c_str(), f);
        EXPECT_EQ(t.frameCount(), 3);
        EXPECT_EQ(t.getWidth(), blocks[f].width);
        EXPECT_EQ(cellsOf(t), asCells(blocks[f].values)) << "frame " << f;
    }
    Tarvex h;
    // The header of block 1 carries its own count_time.
    h.loadHeader(path.c_str(), 1);
    EXPECT_FLOAT_EQ(h.getExposureTime(), 3);
    // Frames are counted from 0, so index 3 of 3 is out of range, and the message names the count
    // and the path.
    EXPECT_EQ(qtest::thrownMessage([&] { h.loadHeader(path.c_str(), 3); }),
              "frame 3 out of range (3 frames): " + path);
}

// A brace starts ADSC, Saturn and d*TREK headers too; only EDF keys make an
// EDF file, and the first-bytes answer stays "adsc".
TEST(EdfFiles, DetectionKeepsTheKeywordFamilies)
{
    // The first-bytes guess stays "adsc"; only reading a probe and choosing by its keys gives
    // "edf".
    const std::string edf = qtest::writeFile("detect.edf", qtest::edfBytes({block("UnsignedShort", {0, 1, 2, 3, 4, 5})}));
    EXPECT_EQ(QX::guessFormat(edf), "adsc");
    QX::Probe probe;
    ASSERT_TRUE(QX::readProbe(edf, probe));
    EXPECT_EQ(QX::chooseFormat(probe)->keyword, "edf");

    qtest::AdscFixture adsc;
    qtest::AdscFixture saturn;
    saturn.extraLines = {"CCD_DETECTOR_DESCRIPTION=Rigaku Saturn 92;", "DATATYPE=unsigned short int;"};
    qtest::AdscFixture lookalike;  // EDF-like words in ADSC's own spelling
    lookalike.extraLines = {"DIM_1=4;", "Data_type=unsigned short int;", "HEADERID=x;"};
    // Files from the ADSC writer must stay "adsc", including Saturn keys and EDF-like words
    // spelled in ADSC's own case.
    for (const auto& fixture : {adsc, saturn, lookalike}) {
        const std::string path = qtest::writeFile("keyword.img", qtest::adscBytes(fixture));
        ASSERT_TRUE(QX::readProbe(path, probe));
        EXPECT_EQ(QX::chooseFormat(probe)->keyword, "adsc");
    }
    // JSON with the words in quotes must not pass as EDF.
    const std::string json = qtest::writeFile("notes.json", "{\n  \"DataType\": \"x\",\n  \"Dim_1\": 3\n}\n");
    ASSERT_TRUE(QX::readProbe(json, probe));
    EXPECT_NE(QX::chooseFormat(probe)->keyword, "edf");
}

TEST(EdfErrors, BrokenFiles)
{
    const std::string good = qtest::edfBytes({block("UnsignedShort", {0, 1, 2, 3, 4, 5})});
    EdfBlock smallSize = block("UnsignedShort", {0, 1, 2, 3, 4, 5});
    smallSize.size = 4;
    EdfBlock noDim = block("UnsignedShort", {0, 1, 2, 3, 4, 5});
    EdfBlock unknownType = block("Complex", {0, 1, 2, 3, 4, 5});
    EdfBlock badOrder = block("UnsignedShort", {0, 1, 2, 3, 4, 5});
    badOrder.byteOrder = "MiddleByteFirst";
    // 2e9 x 2e9 pixels cannot be allocated; Size 12 is what the 3 x 2 frame of 2-byte values
    // needs, so the size check passes and allocation fails.
    EdfBlock huge = block("UnsignedShort", {0, 1, 2, 3, 4, 5});
    huge.width = 2000000000;
    huge.height = 2000000000;
    huge.size = 12;
    EdfBlock headerTooBig = block("UnsignedShort", {0, 1, 2, 3, 4, 5});
    headerTooBig.extraLines = {"EDF_HeaderSize = 99999999 ;"};
    EdfBlock compressedFrame = block("UnsignedShort", {0, 1, 2, 3, 4, 5});
    compressedFrame.extraLines = {"EDF_CompressionType = GzipCompression ;"};
    EdfBlock fraction = block("FloatValue", {0, 1, 2.5, 3, 4, 5});
    EdfBlock infinite = block("DoubleValue", {0, 1, std::numeric_limits<double>::infinity(), 3, 4, 5});
    std::string withoutDim = qtest::edfBytes({noDim});
    // Dim_9 is as long as Dim_1, so the header keeps its length and only the width key goes
    // missing.
    withoutDim.replace(withoutDim.find("Dim_1"), 5, "Dim_9");
    // Two good blocks minus one byte put the cut inside block 1.
    std::string secondCut = good + good;
    secondCut.resize(secondCut.size() - 1);

    struct Case {
        const char* what;
        std::string bytes;
        int headerStatus;
        std::string message;  // a trailing space: followed by the path
        std::string detail;   // in brackets after the path
    };
    const Case cases[] = {
        {"frame cut short", good.substr(0, good.size() - 3), 2, "error reading EDF file: ", "data block 0 cut short"},
        {"second block cut short", secondCut, 2, "error reading EDF file: ", "data block 1 cut short"},
        {"header not closed", good.substr(0, 100), 2, "error reading EDF file: ", "header block not closed"},
        {"Size smaller than the frame", qtest::edfBytes({smallSize}), 2, "error reading EDF file: ",
         "block 0: Size 4 smaller than its 3 x 2 frame"},
        {"no Dim_1", withoutDim, 2, "error reading EDF file: ", "block 0: no Dim_1"},
        {"unknown data type", qtest::edfBytes({unknownType}), 2, "error reading EDF file: ",
         "block 0: DataType Complex is not read"},
        {"unknown byte order", qtest::edfBytes({badOrder}), 2, "error reading EDF file: ",
         "block 0: ByteOrder MiddleByteFirst is not read"},
        {"compressed frame", qtest::edfBytes({compressedFrame}), 2, "error reading EDF file: ",
         "block 0: compressed frames (GzipCompression) are not read"},
        {"absurd dimensions", qtest::edfBytes({huge}), 2, "error allocating image", ""},
        {"header size past the file", qtest::edfBytes({headerTooBig}), 2, "error reading EDF file: ",
         "EDF_HeaderSize 99999999 does not fit its block"},
        // The header-only summary reads no pixels.
        {"float with a fraction", qtest::edfBytes({fraction}), 0, "pixel values are not whole counts (float32): ", ""},
        {"double infinity", qtest::edfBytes({infinite}), 0, "pixel values are not whole counts (float64): ", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = qtest::writeFile("bad" + std::to_string(++n) + ".edf", c.bytes);
        // A message ending in a space gets the path, and a detail gets brackets, e.g. "Exception:
        // error reading EDF file: <path> (data block 0 cut short) \n".
        const bool withName = c.message.back() == ' ';
        const std::string expected = "Exception: " + c.message + (withName ? path : "") +
                                     (c.detail.empty() ? "" : " (" + c.detail + ")") + " \n";
        const qtest::RunResult header = qtest::runQuorbin({path});
        const qtest::RunResult full = qtest::runQuorbin({"-gain", path});
        EXPECT_EQ(header.status, c.headerStatus) << header.out;
        // Every case fails the full load with status 2, while the header-only run gives
        // headerStatus.
        EXPECT_EQ(full.status, 2);
        EXPECT_EQ(full.out, expected);
    }
}

// Files written by an independent EDF writer: fabio, run as a black box.
TEST(EdfFiles, FilesWrittenByFabio)
{
    // The test is skipped when python3 cannot import fabio.
    if (system("/usr/bin/python3 -c 'import fabio' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-fabio absent";
    const std::string path = qtest::scratchDir() + "/fabio.edf";
    // Three 3 x 4 frames: big-endian int32 from -5, little-endian float32 of 2i - 7, and uint16 of
    // 5000i, so width is 4 and height is 3; the path is put between single quotes inside the
    // shell's double-quoted argument.
    const std::string script =
        "import numpy as np, fabio.edfimage\n"
        "a = np.arange(12, dtype='>i4').reshape(3, 4) - 5\n"
        "im = fabio.edfimage.EdfImage(data=a, header={'count_time': '2'})\n"
        "im.append_frame(data=np.arange(12, dtype='<f4').reshape(3, 4) * 2 - 7)\n"
        "im.append_frame(data=np.arange(12, dtype='<u2').reshape(3, 4) * 5000)\n"
        "im.write('" + path + "')\n";
    ASSERT_EQ(system(("/usr/bin/python3 -c \"" + script + "\"").c_str()), 0);
    const std::vector<std::vector<double>> frames = {
        {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6},
        {-7, -5, -3, -1, 1, 3, 5, 7, 9, 11, 13, 15},
        {0, 5000, 10000, 15000, 20000, 25000, 30000, 35000, 40000, 45000, 50000, 55000},
    };
    for (int f = 0; f < 3; ++f) {
        Tarvex t;
        t.load(path.c_str(), f);
        EXPECT_EQ(t.frameCount(), 3);
        EXPECT_EQ(t.getWidth(), 4);
        EXPECT_EQ(t.getHeight(), 3);
        EXPECT_EQ(cellsOf(t), asCells(frames[f])) << "frame " << f;
    }
}

// Reference values for one frame: size, sum of the signed pixel values, and the smallest and
// largest value.
struct SampleFrame {
    const char* file;
    int frame;
    int width, height;
    long long sum;
    int min, max;
};

// Values an independent reader gave for every frame.
const SampleFrame kSamples[] = {
    {"edf/medipix.edf", 0, 256, 256, 3525534LL, 0, 11810},
    {"edf/ID16B_diatomee.edf", 0, 640, 540, 3406639693LL, 1738, 41200},
    {"edf/ID16B_diatomee.edf", 1, 640, 540, 3249008407LL, 1717, 40580},
    {"edf/ID16B_diatomee.edf", 2, 640, 540, 3065581616LL, 1496, 38453},
    {"edf/ID16B_diatomee.edf", 3, 640, 540, 2868074099LL, 1402, 36369},
    {"edf/ID16B_diatomee.edf", 4, 640, 540, 2669290450LL, 1286, 34510},
    {"edf/ID16B_diatomee.edf", 5, 640, 540, 2424328135LL, 1154, 31901},
};

TEST(EdfSamples, PixelsMatchIndependentValues)
{
    int found = 0;
    for (const SampleFrame& s : kSamples) {
        // A sample that is not present is skipped on its own, and the test counts as skipped only
        // when none is found.
        const std::string path = qtest::newSamplePath(s.file);
        if (path.empty())
            continue;
        ++found;
        SCOPED_TRACE(std::string(s.file) + " frame " + std::to_string(s.frame));
        Tarvex t;
        t.load(path.c_str(), s.frame);
        ASSERT_EQ(t.getWidth(), s.width);
        ASSERT_EQ(t.getHeight(), s.height);
        const qtest::SignedStats stats = qtest::signedStats(t);
        EXPECT_EQ(stats.sum, s.sum);
        EXPECT_EQ(stats.min, s.min);
        EXPECT_EQ(stats.max, s.max);
    }
    if (found == 0)
        GTEST_SKIP() << "EDF samples absent";
}

TEST(EdfSamples, HeaderValues)
{
    const std::string medipix = qtest::newSamplePath("edf/medipix.edf");
    const std::string id16b = qtest::newSamplePath("edf/ID16B_diatomee.edf");
    if (medipix.empty() || id16b.empty())
        GTEST_SKIP() << "EDF samples absent";
    Tarvex t;
    t.loadHeader(medipix.c_str());
    EXPECT_EQ(t.frameCount(), 1);
    EXPECT_FLOAT_EQ(t.getExposureTime(), 1);
    EXPECT_FLOAT_EQ(t.getPixelX(), 0.055f);
    EXPECT_FLOAT_EQ(t.getPixelY(), 0.055f);
    EXPECT_FLOAT_EQ(t.getDistance(), 1330);
    // The beam centre in mm is pixel_zero times the 0.055 mm pixel size.
    EXPECT_FLOAT_EQ(t.getBeamX(), 100 * 0.055f);
    EXPECT_FLOAT_EQ(t.getBeamY(), 80 * 0.055f);

    t.loadHeader(id16b.c_str());
    EXPECT_EQ(t.frameCount(), 6);
    EXPECT_FLOAT_EQ(t.getExposureTime(), 0.5f);
    // The expected wavelength is 12.398419843 / 29.6, the same energy-to-wavelength conversion as
    // in the summary test.
    EXPECT_NEAR(t.getWavelength(), 12.398419843 / 29.6, 1e-6);
    EXPECT_EQ(std::string(t.getDate()), "Mon Jun 13 09:29:46 2016");
}

}  // namespace
