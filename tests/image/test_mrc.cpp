// MRC reader: every mode in both byte orders and the FEI extended headers on
// files written by an independent writer (mrc_fixtures/make_fixtures.py),
// floats that are not counts, broken files through the command, and the real
// movie.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Tarvex.h"
#include "electron.h"
#include "formats.h"
#include "testutil.h"

namespace {

const std::string kFixtures = std::string(QUORBIN_SOURCE_DIR) + "/tests/image/mrc_fixtures/";

// Each fixture holds two 4 x 3 frames: its row of values, then the row
// reversed (the same table as make_fixtures.py).
const std::vector<int64_t> kInt8 = {-128, -1, 0, 1, 2, 3, 4, 5, 6, 7, 100, 127};
const std::vector<int64_t> kInt16 = {-32768, -1, 0, 1, 2, 3, 4, 5, 6, 7, 1000, 32767};
const std::vector<int64_t> kUInt16 = {0, 1, 2, 3, 4, 5, 6, 7, 1000, 40000, 65534, 65535};
const std::vector<int64_t> kFloat32 = {-2147483648LL, -7, 0, 1, 2, 3, 4, 5, 6, 1000, 16777216, 2147483520};
const std::vector<int64_t> kFloat16 = {-2048, -1, 0, 1, 2, 3, 4, 5, 6, 7, 2048, 65504};

const size_t kDataOffset = 1024;  // fixtures without an extended header

std::string fixture(const std::string& name) { return kFixtures + name; }

std::string newSamplePath(const std::string& relative)
{
    const std::string path = std::string(QUORBIN_NEW_SAMPLES) + "/" + relative;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : "";
}

// The cells of a loaded frame as the signed counts they stand for (a
// uint16 file has none above 65535, so nothing is misread).
std::vector<int64_t> counts(QX::Tarvex& t, bool unsignedCells)
{
    std::vector<int64_t> out;
    for (uint32_t c : qtest::cellsOf(t))
        out.push_back(unsignedCells ? static_cast<int64_t>(c) : static_cast<int64_t>(static_cast<int32_t>(c)));
    return out;
}

std::vector<int64_t> reversed(std::vector<int64_t> v)
{
    std::reverse(v.begin(), v.end());
    return v;
}

// The fixture's bytes with count bytes at offset replaced.
std::string patched(const std::string& name, size_t offset, const void* bytes, size_t count)
{
    std::string data = qtest::slurp(fixture(name));
    memcpy(&data[offset], bytes, count);
    return data;
}

TEST(MrcReader, ModesAndByteOrders)
{
    struct Case {
        const char* file;
        const std::vector<int64_t>& values;
        bool unsignedCells;
    };
    const Case cases[] = {
        {"int8_le.mrc", kInt8, false},       {"int16_be.mrc", kInt16, false},     {"uint16_le.mrc", kUInt16, true},
        {"uint16_be.mrc", kUInt16, true},    {"float32_le.mrc", kFloat32, false}, {"float32_be.mrc", kFloat32, false},
        {"float16_le.mrc", kFloat16, false}, {"fei1_le.mrc", kUInt16, true},      {"fei2_be.mrc", kInt16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = fixture(c.file);
        EXPECT_EQ(QX::guessFormat(path), "unknown");  // detected after the signatures, not by them
        QX::Tarvex t;
        for (int frame : {0, 1}) {
            t.load(path.c_str(), frame);
            EXPECT_STREQ(t.getFormat(), "MRC");
            EXPECT_EQ(t.getWidth(), 4);
            EXPECT_EQ(t.getHeight(), 3);
            EXPECT_EQ(t.frameCount(), 2);
            EXPECT_EQ(counts(t, c.unsignedCells), frame == 0 ? c.values : reversed(c.values));
        }
        EXPECT_EQ(qtest::thrownMessage([&] { t.load(path.c_str(), 2); }),
                  "frame 2 out of range (2 frames): " + path);
        EXPECT_EQ(qtest::thrownMessage([&] { t.loadHeader(path.c_str(), 2); }),
                  "frame 2 out of range (2 frames): " + path);
    }
}

// Writers that leave the machine stamp zero: the byte order in which the
// mode is a defined one decides.
TEST(MrcReader, StampLeftZero)
{
    const uint32_t zero = 0;
    for (const char* name : {"int16_be.mrc", "float32_le.mrc"}) {
        SCOPED_TRACE(name);
        const std::string path = qtest::writeFile(std::string("nostamp-") + name, patched(name, 212, &zero, 4));
        QX::Tarvex t;
        t.load(path.c_str(), 1);
        EXPECT_EQ(t.getWidth(), 4);
        EXPECT_EQ(counts(t, false), reversed(name[0] == 'i' ? kInt16 : kFloat32));
    }
}

TEST(MrcReader, DetectorValues)
{
    struct Case {
        const char* file;
        int frame;
        float pixelMm, wavelength, distanceMm, exposureS;
    };
    const Case cases[] = {
        // A cell of 550000 A per sample is a 0.055 mm detector pixel; one of
        // 1 A is the specimen's, and no detector's.
        {"uint16_le.mrc", 0, 0.055f, 0, 0, 0},
        {"uint16_be.mrc", 0, 0, 0, 0, 0},
        // FEI1: 300 kV, 14 um pixels, 0.95 m camera length, a block per frame.
        {"fei1_le.mrc", 0, 0.014f, 0.019687f, 950, 0.5f},
        {"fei1_le.mrc", 1, 0.014f, 0.019687f, 950, 0.25f},
        // FEI2, one block for both frames, the specimen's pixel size only.
        {"fei2_be.mrc", 0, 0, 0.025079f, 1500, 2.0f},
        {"fei2_be.mrc", 1, 0, 0.025079f, 1500, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " frame " + std::to_string(c.frame));
        QX::Tarvex t;
        t.loadHeader(fixture(c.file).c_str(), c.frame);
        EXPECT_NEAR(t.getPixelX(), c.pixelMm, 1e-6);
        EXPECT_NEAR(t.getPixelY(), c.pixelMm, 1e-6);
        EXPECT_NEAR(t.getWavelength(), c.wavelength, 2e-6);
        EXPECT_NEAR(t.getDistance(), c.distanceMm, 1e-3);
        EXPECT_NEAR(t.getExposureTime(), c.exposureS, 1e-6);
    }
}

TEST(MrcReader, ElectronWavelength)
{
    EXPECT_NEAR(QX::electronWavelength(200e3), 0.025079, 1e-6);
    EXPECT_NEAR(QX::electronWavelength(300e3), 0.019687, 1e-6);
    EXPECT_NEAR(QX::electronWavelength(120e3), 0.033492, 1e-6);
    EXPECT_EQ(QX::electronWavelength(0), 0);
    EXPECT_EQ(QX::electronWavelength(-5), 0);
    EXPECT_EQ(QX::electronWavelength(NAN), 0);
}

// A float frame loads only as whole counts within 32 bits; its header still
// reads.
TEST(MrcReader, FloatsThatAreNotCounts)
{
    const float fraction = 0.5f, nan = NAN, infinity = INFINITY, tooLarge = 3e9f;
    const uint16_t halfFraction = 0x3800, halfInfinity = 0x7C00;  // 0.5, +inf
    struct Case {
        const char* name;
        const char* source;
        const void* bytes;
        size_t count;
        const char* kind;
    };
    const Case cases[] = {
        {"fraction32.mrc", "float32_le.mrc", &fraction, 4, "float32"},
        {"nan32.mrc", "float32_le.mrc", &nan, 4, "float32"},
        {"inf32.mrc", "float32_le.mrc", &infinity, 4, "float32"},
        {"large32.mrc", "float32_le.mrc", &tooLarge, 4, "float32"},
        {"fraction16.mrc", "float16_le.mrc", &halfFraction, 2, "float16"},
        {"inf16.mrc", "float16_le.mrc", &halfInfinity, 2, "float16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last sample of frame 0.
        const std::string path = qtest::writeFile(c.name, patched(c.source, kDataOffset + 11 * c.count, c.bytes, c.count));
        QX::Tarvex t;
        EXPECT_EQ(qtest::thrownMessage([&] { t.load(path.c_str()); }),
                  std::string("pixel values are not whole counts (") + c.kind + "): " + path);
        EXPECT_EQ(qtest::thrownMessage([&] { t.loadHeader(path.c_str()); }), "<nothing thrown>");
        EXPECT_EQ(t.getWidth(), 4);
        // Frame 1 is whole counts.
        EXPECT_EQ(qtest::thrownMessage([&] { t.load(path.c_str(), 1); }), "<nothing thrown>");
    }
}

TEST(MrcCommand, SummaryOfAnFeiStack)
{
    const qtest::RunResult r = qtest::runQuorbin({fixture("fei1_le.mrc")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Image type : MRC\n"
              "Collection date : \n"
              "Exposure time : 0.500000 s\n"
              "Detector S/N : unknown\n"
              "Wavelength : 0.019687 Ang\n"
              "Beam center : (0.000000 mm,0.000000 mm)\n"
              "Distance to detector : 950.000000 mm\n"
              "Image Size : (4 px, 3 px)\n"
              "Pixel Size : (0.014000 mm, 0.014000 mm)\n"
              "Oscillation () : 0.000000 -> 0.000000 deg\n"
              "Two Theta value: 0.000000 deg\n");
}

// Broken files give one line and exit status 2, header-only or not.
TEST(MrcCommand, BrokenFiles)
{
    const std::string good = qtest::slurp(fixture("uint16_le.mrc"));
    auto with = [&](size_t offset, int32_t value) {
        std::string data = good;
        memcpy(&data[offset], &value, 4);
        return data;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;  // before ": <path>"
    };
    const std::vector<Case> cases = {
        {"cut.mrc", good.substr(0, good.size() - 1), "MRC file cut short: 2 frames of 4 x 3 uint16 do not fit in its 1071 bytes"},
        {"absurd-width.mrc", with(0, INT32_MAX), "MRC file cut short: 2 frames of 2147483647 x 3 uint16 do not fit in its 1072 bytes"},
        {"absurd-all.mrc", with(8, INT32_MAX), "MRC file cut short: 2147483647 frames of 4 x 3 uint16 do not fit in its 1072 bytes"},
        {"extended-outside.mrc", with(92, 5000), "MRC extended header of 5000 bytes runs past the end of the file"},
        {"complex.mrc", with(12, 4), "MRC mode 4 (complex float32) holds no counts"},
        {"header-only.mrc", good.substr(0, 1024), "MRC file cut short: 2 frames of 4 x 3 uint16 do not fit in its 1024 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = qtest::writeFile(c.name, c.bytes);
        for (const std::vector<std::string>& args : {std::vector<std::string>{path}, {"-gain", path}}) {
            const qtest::RunResult r = qtest::runQuorbin(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "Exception: " + c.message + ": " + path + " \n");
        }
    }
}

// Near misses of the header are not MRC files: they go to the fallback
// reader as any unknown file does.
TEST(MrcDetection, StrictHeaderTest)
{
    const std::string good = qtest::slurp(fixture("uint16_le.mrc"));
    auto with = [&](size_t offset, const std::string& bytes) {
        std::string data = good;
        data.replace(offset, bytes.size(), bytes);
        return data;
    };
    const int32_t zero = 0, minusOne = -1, mode5 = 5;
    const std::string z(reinterpret_cast<const char*>(&zero), 4), m(reinterpret_cast<const char*>(&minusOne), 4),
        five(reinterpret_cast<const char*>(&mode5), 4);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no-map.mrc", with(208, "MAQ ")}, {"zero-width.mrc", with(0, z)}, {"negative-frames.mrc", with(8, m)},
        {"mode5.mrc", with(12, five)},      {"negative-extended.mrc", with(92, m)},
        {"short.mrc", good.substr(0, 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        QX::Probe probe;
        ASSERT_TRUE(QX::readProbe(qtest::writeFile(c.first, c.second), probe));
        const QX::Format* row = QX::chooseFormat(probe);
        ASSERT_NE(row, nullptr);
        EXPECT_NE(row->keyword, "mrc");
    }
    QX::Probe probe;
    ASSERT_TRUE(QX::readProbe(fixture("uint16_le.mrc"), probe));
    ASSERT_NE(QX::chooseFormat(probe), nullptr);
    EXPECT_EQ(QX::chooseFormat(probe)->keyword, "mrc");
}

TEST(MrcSamples, CameraMovie)
{
    const std::string path = newSamplePath("mrc/Custom_movie.mrc");
    if (path.empty())
        GTEST_SKIP() << "new samples not present";
    // Frame sums from an independent reader.
    const int64_t firstFrames[] = {300212, 300204, 300206, 300187, 300246};
    QX::Tarvex t;
    int64_t total = 0;
    for (int frame = 0; frame < 30; ++frame) {
        t.load(path.c_str(), frame);
        ASSERT_EQ(t.frameCount(), 30);
        ASSERT_EQ(t.getWidth(), 16);
        ASSERT_EQ(t.getHeight(), 16);
        int64_t sum = 0;
        for (int64_t v : counts(t, true))
            sum += v;
        if (frame < 5)
            EXPECT_EQ(sum, firstFrames[frame]) << "frame " << frame;
        total += sum;
    }
    EXPECT_EQ(total, 9006430);
    // Its cell (-160 A over 16 samples) is no detector pixel; it holds no
    // microscope values.
    EXPECT_EQ(t.getPixelX(), 0);
    EXPECT_EQ(t.getWavelength(), 0);
    const QX::Format* row = QX::formatOfRecord(t);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->series);
    EXPECT_EQ(row->negativeCells, QX::NegativeCells::Counts);
}

}  // namespace
