// Oxford Diffraction reader: header mapping, pixels, broken files, and the
// command end to end on written and real images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../oxford/oxford_writer.h"
#include "Tarvex.h"
#include "testutil.h"

namespace {

using oxtest::OxfordFixture;

// Thousandths of a degree expressed in radians (pi/180 divided by 1000). With this factor on every
// axis, a raw start of 6000 prints as 6.0 degrees and an end of 6800 prints as 6.8 degrees, as
// kOmegaSummary expects.
const double kMilliDegreeInRad = 0.017453292519943295 / 1000.0;

// A 4 x 3 omega scan from 6.0 to 6.8 degrees, 2 x 2 binning.
OxfordFixture omegaScan()
{
    // The base fixture that every test copies and then adjusts. Only axis 0 has a start different
    // from its end, so omega is the only moving axis unless a test changes that.
    OxfordFixture s;
    s.ibx = 2;
    s.iby = 2;
    // The raw sizes are divided by the binning: 8 / 2 = 4 columns and 6 / 2 = 3 rows. This is the
    // "Image Size : (4 px, 3 px)" line the command must print.
    s.ixw = 8;
    s.iyw = 6;
    // The origin is in pixels. With the 0.06 mm pixel that this binning gives, it prints as 512.5
    // x 0.06 = 30.75 mm and 100 x 0.06 = 6.0 mm.
    s.originX = 512.5;
    s.originY = 100.0;
    s.start[0] = 6000;
    s.end[0] = 6800;
    for (double& f : s.factor)
        f = kMilliDegreeInRad;
    // There are twelve values, one per cell of the 4 x 3 image in row order. They include a
    // negative, a value above 65535 and both int32 extremes, so the pixel comparisons catch any
    // decoding that loses part of the 32 bits.
    s.pixels = {0, 1, 2, 3, 100, -5, 70000, 4, INT32_MIN, INT32_MAX, 12, 11};
    return s;
}

// Serialises the fixture into file bytes and writes them under the given name. The returned string
// is the path later handed to the reader or the command.
std::string write(const std::string& name, const OxfordFixture& fixture)
{
    return qtest::writeFile(name, oxtest::oxfordBytes(fixture));
}

// The header-only output expected for omegaScan(), whatever its compression or layout. Later tests
// compare the first eleven lines of -gain runs against it.
const char* const kOmegaSummary =
    "Image type : OXFORD-DIFFRACTION\n"
    "Collection date : \n"
    "Exposure time : 20.000000 s\n"
    "Detector S/N : N/A\n"
    "Wavelength : 0.710730 Ang\n"
    "Beam center : (30.750000 mm,6.000000 mm)\n"
    "Distance to detector : 60.000000 mm\n"
    "Image Size : (4 px, 3 px)\n"
    "Pixel Size : (0.060000 mm, 0.060000 mm)\n"
    "Oscillation (omega) : 6.000000 -> 6.800000 deg\n"
    "Two Theta value: 0.000000 deg\n";

// Returns the text up to and including the count-th newline. For example, "a\nb\nc" with count 2
// gives "a\nb\n". If the text has fewer newlines than count, find returns npos and the whole text
// is returned.
std::string firstLines(const std::string& text, int count)
{
    size_t pos = 0;
    for (int i = 0; i < count && pos != std::string::npos; ++i) {
        pos = text.find('\n', pos);
        if (pos != std::string::npos)
            ++pos;
    }
    // pos is npos only when a newline was missing, so a short output is compared whole and the
    // mismatch stays visible in the test.
    return pos == std::string::npos ? text : text.substr(0, pos);
}

TEST(OxfordCommand, WrittenImagesEndToEnd)
{
    // Builds four encodings of the same scan: plain or TY1 pixels, each in the packed and the
    // aligned layout. All of them must print the identical summary.
    OxfordFixture compressed = omegaScan();
    compressed.compression = "TY1";
    OxfordFixture alignedPlain = omegaScan();
    alignedPlain.layout = oxtest::Layout::Aligned;
    OxfordFixture alignedCompressed = compressed;
    alignedCompressed.layout = oxtest::Layout::Aligned;
    const std::vector<std::string> paths = {write("e2e-plain.img", omegaScan()), write("e2e-ty1.img", compressed),
                                            write("e2e-aligned.img", alignedPlain),
                                            write("e2e-aligned-ty1.img", alignedCompressed)};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // A run with only the path decodes the header and must exit with status 0.
        qtest::RunResult header = qtest::runQuorbin({path});
        EXPECT_EQ(header.status, 0);
        EXPECT_EQ(header.out, kOmegaSummary);
        // With -gain the pixels are decoded too; the gain line depends on the pixels only.
        qtest::RunResult full = qtest::runQuorbin({"-gain", path});
        // With -gain the command exits with 1 even on a good file. Its output still opens with the
        // same eleven header lines before the gain estimate.
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(firstLines(full.out, 11), kOmegaSummary);
        EXPECT_NE(full.out.find("Estimation of gain: "), std::string::npos);
        // Any text containing "Sanitizer" on stderr fails the case and prints that stderr in the
        // message.
        EXPECT_EQ(full.err.find("Sanitizer"), std::string::npos) << full.err;
    }
}

// Pixel sizes, scan axes and a still image, each through the command.
TEST(OxfordCommand, DetectorsAndScans)
{
    // Each case pairs a modified fixture with the lines between "Beam center" and "Oscillation".
    // The common lines before and after are added in the loop.
    struct Case {
        const char* what;
        OxfordFixture fixture;
        std::string lines;  // beam centre to oscillation
    };
    // Takes the fixture by value, applies the change and returns the copy. This way every case
    // starts from an unmodified omegaScan().
    auto tweak = [](OxfordFixture s, auto change) {
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"R at character 3, binning 1, phi scan, version 2", tweak(omegaScan(), [](OxfordFixture& s) {
             s.version = 2;
             s.detectorLetter = 'R';
             // Binning 1 with raw sizes 4 x 3 keeps the image at 4 x 3. The R detector gives a
             // 0.048 mm pixel, so the beam prints as 512.5 x 0.048 = 24.6 mm and 100 x 0.048 = 4.8
             // mm.
             s.ibx = s.iby = 1;
             s.ixw = 4;
             s.iyw = 3;
             // Stopping axis 0 leaves axis 3 as the only moving one. Its raw range -1500 to -1000
             // prints as phi from -1.5 to -1.0 degrees.
             s.end[0] = s.start[0];
             s.start[3] = -1500;
             s.end[3] = -1000;
         }),
         "Beam center : (24.600000 mm,4.800000 mm)\n"
         "Distance to detector : 60.000000 mm\n"
         "Image Size : (4 px, 3 px)\n"
         "Pixel Size : (0.048000 mm, 0.048000 mm)\n"
         "Oscillation (phi) : -1.500000 -> -1.000000 deg\n"},
        {"S with 3 at character 13, binning 2, no moving axis", tweak(omegaScan(), [](OxfordFixture& s) {
             // With omega stopped and no other axis moving, a fresh reader reports the axis as
             // unknown with a range of 0 to 0.
             s.layout = oxtest::Layout::Aligned;
             s.end[0] = s.start[0];
         }),
         "Beam center : (30.750000 mm,6.000000 mm)\n"
         "Distance to detector : 60.000000 mm\n"
         "Image Size : (4 px, 3 px)\n"
         "Pixel Size : (0.060000 mm, 0.060000 mm)\n"
         "Oscillation (unknown) : 0.000000 -> 0.000000 deg\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Builds the full eleven-line summary: five fixed lines, the case's lines, then the
        // two-theta line.
        const std::string expected = std::string("Image type : OXFORD-DIFFRACTION\n"
                                                 "Collection date : \n"
                                                 "Exposure time : 20.000000 s\n"
                                                 "Detector S/N : N/A\n"
                                                 "Wavelength : 0.710730 Ang\n") +
                                     c.lines + "Two Theta value: 0.000000 deg\n";
        std::string path = write("scan.img", c.fixture);
        qtest::RunResult header = qtest::runQuorbin({path});
        EXPECT_EQ(header.status, 0);
        EXPECT_EQ(header.out, expected);
        qtest::RunResult full = qtest::runQuorbin({"-gain", path});
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(firstLines(full.out, 11), expected);
        EXPECT_EQ(full.err.find("Sanitizer"), std::string::npos) << full.err;
    }
}

// A frame that holds its exposure and time prints them instead of the
// integration time and an empty date.
TEST(OxfordCommand, ExposureAndDate)
{
    // Combines the aligned layout and TY1 compression with both optional fields set. The exposure
    // and date are then checked in the printed summary.
    OxfordFixture s = omegaScan();
    s.layout = oxtest::Layout::Aligned;
    s.compression = "TY1";
    s.exposure = 30.0;
    // The date is followed by 200 blanks and a 0x1a byte. Only the leading date text may appear
    // after "Collection date : ".
    s.time = "Mon Nov 12 16:42:13 2007" + std::string(200, ' ') + "\x1a";
    qtest::RunResult r = qtest::runQuorbin({write("dated.img", s)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(firstLines(r.out, 3),
              "Image type : OXFORD-DIFFRACTION\n"
              "Collection date : Mon Nov 12 16:42:13 2007\n"
              "Exposure time : 30.000000 s\n");
}

// Each broken file must make the command exit with status 2 and print an exact error text. The
// text is the reader's own line, if any, followed by an "Exception:" line.
TEST(OxfordCommand, BrokenFiles)
{
    struct Case {
        const char* name;
        OxfordFixture fixture;
        bool gain;
        std::string moduleLine;  // "%s" stands for the path
        std::string exception;   // "" : the Oxford reader's own
    };
    auto tweak = [](OxfordFixture s, auto change) {
        change(s);
        return s;
    };
    OxfordFixture ty1 = omegaScan();
    ty1.compression = "TY1";
    // Truncation lengths are byte counts of the written file. Cases with gain set only fail once
    // pixels are decoded, so they need -gain. The zero-width case has no reader line and a custom
    // exception text.
    const std::vector<Case> cases = {
        {"short-binary.img", tweak(omegaScan(), [](OxfordFixture& s) { s.truncateTo = 3000; }), false,
         "PROBLEMS READING THE HEADER FROM %s (ireadimageheadermivo)", ""},
        {"short-ascii.img", tweak(omegaScan(), [](OxfordFixture& s) { s.truncateTo = 100; }), false,
         "PROBLEMS READING THE ASCII HEADER FROM %s (ireadimageheadermivo)", ""},
        {"bad-compression.img", tweak(omegaScan(), [](OxfordFixture& s) { s.compression = "YES"; }), false,
         "COMPRESSION OPTION UNKNOWN (iinterpreteasciiheader)", ""},
        {"short-pixels.img", tweak(omegaScan(), [](OxfordFixture& s) { s.truncateTo = 5120 + 47; }), true,
         "PROBLEMS READING THE IMAGE DATA FROM %s (ireadimage-sapphire)", ""},
        {"short-codes.img", tweak(ty1, [](OxfordFixture& s) { s.truncateTo = 5120 + 11; }), true,
         "PROBLEMS READING COMPRESSED DATA FROM %s (ireadimage-sapphire)", ""},
        {"short-overflow.img", tweak(ty1, [](OxfordFixture& s) { s.truncateTo = 5120 + 12 + 3; }), true,
         "PROBLEMS READING COMPRESSED DATA FROM %s (ireadimage-sapphire)", ""},
        {"overflow-count.img", tweak(ty1, [](OxfordFixture& s) { s.ol = 1000000; }), true,
         "PROBLEMS READING COMPRESSED DATA FROM %s (ireadimage-sapphire)", ""},
        {"oversize.img", tweak(omegaScan(), [](OxfordFixture& s) { s.ibx = 1; s.iby = 1; s.ixw = 32000; s.iyw = 32000; }),
         true, "PROBLEMS READING THE IMAGE DATA FROM %s (ireadimage-sapphire)", ""},
        {"many-images.img", tweak(ty1, [](OxfordFixture& s) { s.inoofimages = 32767; }), true,
         "PROBLEMS READING COMPRESSED DATA FROM %s (ireadimage-sapphire)", ""},
        {"zero-width.img", tweak(omegaScan(), [](OxfordFixture& s) { s.ixw = 0; }), true, "", "bad size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write(c.name, c.fixture);
        std::string expected;
        // Replaces the first "%s" in the reader's line with the written path. This matches how the
        // command names the file.
        if (!c.moduleLine.empty()) {
            std::string line = c.moduleLine;
            size_t at = line.find("%s");
            if (at != std::string::npos)
                line.replace(at, 2, path);
            expected = line + "\n";
        }
        // An empty exception field means the default message naming the path. Both forms end with
        // a space before the newline.
        expected += "Exception: " + (c.exception.empty() ? "error reading Oxford file: " + path : c.exception) + " \n";
        // Header-only failures run without -gain. Pixel failures need -gain, because otherwise the
        // pixels are never read.
        std::vector<std::string> args = c.gain ? std::vector<std::string>{"-gain", path} : std::vector<std::string>{path};
        qtest::RunResult r = qtest::runQuorbin(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    }
    // Missing pixels do not stop a header-only run.
    qtest::RunResult headerOnly = qtest::runQuorbin({write("short-pixels.img", tweak(ty1, [](OxfordFixture& s) {
                                                          // The TY1 file is cut short of its pixel data, yet a
                                                          // run without -gain prints the normal summary and
                                                          // exits with 0.
                                                          s.truncateTo = 5120 + 5;
                                                      }))});
    EXPECT_EQ(headerOnly.status, 0);
    EXPECT_EQ(headerOnly.out, kOmegaSummary);
}

TEST(OxfordReader, PixelSizeAndBeam)
{
    struct Case {
        const char* what;
        int version;
        char letter;
        int16_t binning;
        float pixel;
    };
    // The expected pixel size depends on the detector letter, the version and the binning. For
    // example, Sapphire version 3 gives 0.03 mm per binning step, so binning 2 gives 0.06. The R
    // detector gives 0.048 per step, so binning 2 gives 0.096.
    const std::vector<Case> cases = {
        {"Sapphire version 3, binning 2", 3, 'S', 2, 0.06f},
        {"Sapphire version 3, binning 1", 3, 'S', 1, 0.03f},
        {"Sapphire version 2, binning 1", 2, 'S', 1, 0.06f},
        {"R at character 3, binning 2", 3, 'R', 2, 0.096f},
        {"other letter, binning 4", 3, 'X', 4, 0.24f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OxfordFixture s = omegaScan();
        s.version = c.version;
        s.detectorLetter = c.letter;
        s.ibx = c.binning;
        s.iby = c.binning;
        // Scaling the raw sizes by the binning keeps the binned image at 4 x 3 in every case, so
        // width and height can be checked with fixed values.
        s.ixw = static_cast<int16_t>(4 * c.binning);
        s.iyw = static_cast<int16_t>(3 * c.binning);
        QX::Tarvex t;
        t.loadHeader(write("pixel.img", s).c_str());
        EXPECT_EQ(t.getPixelX(), c.pixel);
        EXPECT_EQ(t.getPixelY(), c.pixel);
        // The beam centre is the pixel origin times the pixel size, computed in float. This allows
        // an exact comparison.
        EXPECT_EQ(t.getBeamX(), 512.5f * c.pixel);
        EXPECT_EQ(t.getBeamY(), 100.0f * c.pixel);
        EXPECT_EQ(t.getWidth(), 4);
        EXPECT_EQ(t.getHeight(), 3);
    }
}

TEST(OxfordReader, ScanAxis)
{
    struct Case {
        const char* what;
        std::vector<int> moving;
        const char* axis;
        float start;
        float end;
    };
    // Each case lists the axes given a 6000 to 6800 range. When several axes move, the highest
    // index decides the name: 0 omega, 1 theta, 2 kappa / chi, 3 phi, 4 omega', 5 theta'.
    const std::vector<Case> cases = {
        {"omega", {0}, "omega", 6.0f, 6.8f},
        {"omega and phi: the higher index wins", {0, 3}, "phi", 6.0f, 6.8f},
        {"kappa", {2}, "kappa / chi", 6.0f, 6.8f},
        {"second theta", {1, 5}, "theta'", 6.0f, 6.8f},
        {"second omega", {4}, "omega'", 6.0f, 6.8f},
        {"theta", {1}, "theta", 6.0f, 6.8f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OxfordFixture s = omegaScan();
        // Stops omega first, so only the axes listed by the case move.
        s.end[0] = s.start[0];
        for (int axis : c.moving) {
            s.start[axis] = 6000;
            s.end[axis] = 6800;
        }
        QX::Tarvex t;
        t.loadHeader(write("axis.img", s).c_str());
        EXPECT_STREQ(t.getOscAxis(), c.axis);
        EXPECT_NEAR(t.getOscStart(), c.start, 1e-5);
        EXPECT_NEAR(t.getOscEnd(), c.end, 1e-5);
    }

    // No axis moves: the previous range stays, the axis is unknown. A phi scan
    // of exactly one turn reads as not moving.
    OxfordFixture still = omegaScan();
    still.end[0] = still.start[0];
    OxfordFixture fullTurn = still;
    fullTurn.start[3] = 1000;
    // Phi advances by 360000 thousandths, exactly 360 degrees, which the reader treats the same as
    // no movement.
    fullTurn.end[3] = 1000 + 360000;
    for (const OxfordFixture* s : {&still, &fullTurn}) {
        QX::Tarvex t;
        // Each iteration uses a fresh reader that first loads a moving scan. The following still
        // frame must keep the range from 6.0 to 6.8 but reset the axis name.
        t.loadHeader(write("moving.img", omegaScan()).c_str());
        t.loadHeader(write("still.img", *s).c_str());
        EXPECT_STREQ(t.getOscAxis(), "unknown");
        EXPECT_NEAR(t.getOscStart(), 6.0f, 1e-5);
        EXPECT_NEAR(t.getOscEnd(), 6.8f, 1e-5);
    }
}

TEST(OxfordReader, PixelsAndFailedReads)
{
    OxfordFixture compressed = omegaScan();
    compressed.compression = "TY1";
    // Appending twelve -1 values adds a second image. The check below proves they never overwrite
    // the first image.
    OxfordFixture twoImages = omegaScan();  // only the first width x height values are used
    twoImages.inoofimages = 2;
    for (int i = 0; i < 12; ++i)
        twoImages.pixels.push_back(-1);
    std::vector<uint32_t> expected;
    // The expected cells are the fixture's int32 values reinterpreted as uint32, so negatives and
    // INT32_MIN compare by bit pattern.
    for (int32_t p : omegaScan().pixels)
        expected.push_back(static_cast<uint32_t>(p));
    for (const OxfordFixture* s : {&compressed, &twoImages}) {
        QX::Tarvex t;
        t.load(write("full.img", *s).c_str());
        std::vector<uint32_t> got(t.getImage(), t.getImage() + 12);
        EXPECT_EQ(got, expected);
        // With a row width of 4, cell (1, 1) is index 1 x 4 + 1 = 5, which holds -5.
        EXPECT_EQ(t.getPixelAt(1, 1), -5);
    }

    // A failed header read fills nothing.
    OxfordFixture cut = omegaScan();
    // 2000 bytes cuts the file inside the header, so loadHeader must throw. The reader must then
    // still report its initial values.
    cut.truncateTo = 2000;
    QX::Tarvex t;
    std::string path = write("cut.img", cut);
    EXPECT_THROW(t.loadHeader(path.c_str()), QX::TarvexException);
    EXPECT_EQ(t.getWidth(), 0);
    EXPECT_EQ(t.getDistance(), 0.0f);
    EXPECT_STREQ(t.getSerialNo(), "unknown");
    EXPECT_STREQ(t.getOscAxis(), "");
}

// Header values beyond the float range read as infinities.
TEST(OxfordReader, HugeHeaderValues)
{
    OxfordFixture s = omegaScan();
    // 1e300 does not fit in a float, so the origin, the distance and the axis factor become
    // infinities of the same sign.
    s.originX = 1e300;
    s.distance = -1e300;
    s.factor[0] = 1e300;
    QX::Tarvex t;
    t.loadHeader(write("huge.img", s).c_str());
    EXPECT_EQ(t.getBeamX(), HUGE_VALF);
    // The Y origin is untouched, so it still prints 100 x 0.06 = 6.0 mm next to the infinite X
    // value.
    EXPECT_EQ(t.getBeamY(), 6.0f);
    EXPECT_EQ(t.getDistance(), -HUGE_VALF);
    EXPECT_EQ(t.getOscStart(), HUGE_VALF);
    EXPECT_EQ(t.getWavelength(), 0.71073f);
}

// The special section's exposure wins when it holds a positive finite value;
// otherwise the general integration time stays, as in files without it.
TEST(OxfordReader, ExposureTime)
{
    struct Case {
        const char* what;
        int version;
        oxtest::Layout layout;
        double exposure;
        float expected;
    };
    // HUGE_VAL is positive infinity for a double, used to test an exposure that is not finite.
    const double inf = HUGE_VAL;
    // 20.0 is the general integration time of the fixture. It is expected whenever the written
    // exposure is zero, negative, NaN or infinite, and for version 2 files.
    const std::vector<Case> cases = {
        {"packed layout", 3, oxtest::Layout::Packed, 30.0, 30.0f},
        {"aligned layout", 3, oxtest::Layout::Aligned, 30.0, 30.0f},
        {"fraction of a second", 3, oxtest::Layout::Aligned, 0.25, 0.25f},
        {"zero", 3, oxtest::Layout::Aligned, 0.0, 20.0f},
        {"negative", 3, oxtest::Layout::Packed, -5.0, 20.0f},
        {"not a number", 3, oxtest::Layout::Aligned, std::nan(""), 20.0f},
        {"infinite", 3, oxtest::Layout::Packed, inf, 20.0f},
        {"version 2 has no such field", 2, oxtest::Layout::Packed, 0.0, 20.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OxfordFixture s = omegaScan();
        s.version = c.version;
        s.layout = c.layout;
        s.exposure = c.exposure;
        QX::Tarvex t;
        t.loadHeader(write("exposure.img", s).c_str());
        EXPECT_EQ(t.getExposureTime(), c.expected);
        EXPECT_EQ(t.getDistance(), 60.0f);  // the layout was still recognised
    }
}

TEST(OxfordReader, CollectionDate)
{
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string time;  // bytes after "TIME="
        const char* expected;
    };
    // The std::string literal keeps the embedded zero byte, which a plain char pointer would end
    // at. The expected results show that blanks, line ends, zero bytes and 0x1a are all trimmed
    // from the date.
    const std::vector<Case> cases = {
        {"plain", "Mon Nov 12 16:42:13 2007", "Mon Nov 12 16:42:13 2007"},
        {"padded as the detector writes it",
         "Mon Nov 12 16:42:13 2007" + std::string(200, ' ') + "\x1a", "Mon Nov 12 16:42:13 2007"},
        {"line end, zero byte and end-of-text", "Tue Jan  2 03:04:05 2001\r\n\0\x1a"s, "Tue Jan  2 03:04:05 2001"},
        {"blanks around", "  Tue Jan  2 03:04:05 2001  ", "Tue Jan  2 03:04:05 2001"},
        {"blank", "   \x1a", ""},
        {"absent", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OxfordFixture s = omegaScan();
        s.time = c.time;
        QX::Tarvex t;
        t.loadHeader(write("time.img", s).c_str());
        EXPECT_STREQ(t.getDate(), c.expected);
    }

    // A blank time leaves the date of the record as it was.
    OxfordFixture dated = omegaScan();
    dated.time = "Mon Nov 12 16:42:13 2007";
    // One reader loads a dated file and then an undated one. The second load must not clear the
    // date taken from the first.
    QX::Tarvex t;
    t.loadHeader(write("dated.img", dated).c_str());
    t.loadHeader(write("undated.img", omegaScan()).c_str());
    EXPECT_STREQ(t.getDate(), "Mon Nov 12 16:42:13 2007");
}

// Real frames: the same image stored compressed and uncompressed.
TEST(OxfordSamples, CompressedAndUncompressedAgree)
{
    // Both paths come back empty when the sample files are not present, and the test is then
    // skipped.
    std::string compressedPath = qtest::samplePath("oxford/b191_1_9_1.img");
    std::string plainPath = qtest::samplePath("oxford/b191_1_9_1_uncompressed.img");
    if (compressedPath.empty() || plainPath.empty())
        GTEST_SKIP() << "Oxford samples not present";

    QX::Tarvex compressed;
    QX::Tarvex plain;
    compressed.load(compressedPath.c_str());
    plain.load(plainPath.c_str());
    // Both files must give the same header values within the tolerances. The beam is checked as
    // the pixel origin times 0.06 mm.
    for (QX::Tarvex* t : {&compressed, &plain}) {
        EXPECT_STREQ(t->getFormat(), "OXFORD-DIFFRACTION");
        EXPECT_EQ(t->getWidth(), 512);
        EXPECT_EQ(t->getHeight(), 512);
        EXPECT_EQ(t->getPixelX(), 0.06f);
        EXPECT_NEAR(t->getWavelength(), 0.7093f, 1e-6);
        EXPECT_NEAR(t->getDistance(), 49.82849f, 1e-4);
        EXPECT_NEAR(t->getBeamX(), 492.88815f * 0.06f, 1e-4);
        EXPECT_NEAR(t->getBeamY(), 523.0701f * 0.06f, 1e-4);
        EXPECT_STREQ(t->getOscAxis(), "omega");
        EXPECT_NEAR(t->getOscStart(), 6.0f, 1e-4);
        EXPECT_NEAR(t->getOscEnd(), 6.8f, 1e-4);
    }
    // The two header paths must produce bit-identical floats, not merely close ones.
    EXPECT_EQ(compressed.getBeamX(), plain.getBeamX());
    EXPECT_EQ(compressed.getOscEnd(), plain.getOscEnd());
    EXPECT_EQ(compressed.getExposureTime(), 30.0f);
    EXPECT_EQ(plain.getExposureTime(), 30.0f);
    EXPECT_STREQ(plain.getDate(), "Mon Nov 12 16:42:32 2007");
    const size_t cells = 512 * 512;
    // Compares all 512 x 512 cells byte for byte, so the TY1 decoding must reproduce the plain
    // pixel data exactly.
    EXPECT_EQ(0, memcmp(compressed.getImage(), plain.getImage(), cells * sizeof(uint32_t)));
    // Check values derived once from the same two files read by an independent
    // reader (python3-fabio's OXD reader, as int32): sum of the pixels, sum
    // of (1-based row-major index x pixel) in 64-bit wrap-around arithmetic,
    // extremes and a few pixels (x, y).
    for (QX::Tarvex* t : {&compressed, &plain}) {
        int64_t sum = 0;
        // Unsigned 64-bit arithmetic makes any overflow wrap around by definition, which matches
        // how the reference value was computed.
        uint64_t weighted = 0;
        int32_t low = INT32_MAX, high = INT32_MIN;
        for (size_t i = 0; i < cells; ++i) {
            const int32_t v = static_cast<int32_t>(t->getImage()[i]);
            sum += v;
            // The value goes through int64 before uint64, so a negative pixel is sign-extended and
            // wraps rather than being zero-extended from 32 bits.
            weighted += (i + 1) * static_cast<uint64_t>(static_cast<int64_t>(v));
            low = std::min(low, v);
            high = std::max(high, v);
        }
        EXPECT_EQ(sum, 6737309);
        EXPECT_EQ(weighted, 893197001122u);
        EXPECT_EQ(low, -500);
        EXPECT_EQ(high, 11975);
        EXPECT_EQ(t->getPixelAt(0, 0), -15);
        EXPECT_EQ(t->getPixelAt(200, 100), 12);
        EXPECT_EQ(t->getPixelAt(300, 256), 49);
        EXPECT_EQ(t->getPixelAt(258, 196), 11975);
        EXPECT_EQ(t->getPixelAt(364, 231), -500);
    }
    // The frame has negative values; they are kept bit for bit.
    bool negative = false;
    // Stops at the first negative cell; the check only needs to prove that one exists.
    for (size_t i = 0; i < cells && !negative; ++i)
        negative = static_cast<int32_t>(plain.getImage()[i]) < 0;
    EXPECT_TRUE(negative);

    // The command run on the compressed sample prints the beam in millimetres, for example
    // 492.88815 x 0.06 = 29.573288 mm.
    qtest::RunResult r = qtest::runQuorbin({compressedPath});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Image type : OXFORD-DIFFRACTION\n"
              "Collection date : Mon Nov 12 16:42:13 2007\n"
              "Exposure time : 30.000000 s\n"
              "Detector S/N : N/A\n"
              "Wavelength : 0.709300 Ang\n"
              "Beam center : (29.573288 mm,31.384207 mm)\n"
              "Distance to detector : 49.828491 mm\n"
              "Image Size : (512 px, 512 px)\n"
              "Pixel Size : (0.060000 mm, 0.060000 mm)\n"
              "Oscillation (omega) : 6.000000 -> 6.800000 deg\n"
              "Two Theta value: 0.000000 deg\n");
}

}  // namespace
