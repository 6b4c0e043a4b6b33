// Oxford Sapphire module: TY1 decoding, ASCII header parsing, the binary
// header sections (both versions), scan summary and pixel reading.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Mivo.h"
#include "oxford_writer.h"
#include "testutil.h"

namespace {

using oxtest::OxfordFixture;

std::unique_ptr<image_tag> newImage()
{
    return std::unique_ptr<image_tag>(new image_tag());
}

// Decodes a TY1 stream with the module's decoder; the buffers are sized
// exactly, so a read past any of them is caught by the address sanitizer.
struct Decoded {
    // One entry per TY1 code, since the decoder writes one pixel per code.
    std::vector<int32_t> pixels;
    // Result of pimagedecompressionsapphire. The cases below show it is 0 only when an escape
    // found its value queue already used up.
    int complete;
};
// Takes the three inputs by value and copies them into exactly sized heap arrays. The pixel count
// comes from the number of codes and the overflow counts from the queue sizes, so the decoder sees
// exactly what the test wrote.
Decoded decode(std::vector<unsigned char> codes, std::vector<int16_t> values16, std::vector<int32_t> values32)
{
    auto image = newImage();
    // Each code yields one pixel, so the code count is also the pixel count the decoder must fill.
    image->scurpar.dwnoofpoints = static_cast<uint32_t>(codes.size());
    image->scurpar.inoofimages = 1;
    Decoded d;
    // The buffer is pre-filled with a non-zero pattern, so any pixel the decoder leaves unwritten
    // makes the whole-vector comparison fail.
    d.pixels.assign(codes.size(), 0x5a5a5a5a);
    image->plpixel = d.pixels.data();
    iformats_header_tag header;
    ploadiformatsheaderdefault(&header);
    // The decoder takes how many escape values it may consume from these counts, not from the
    // arrays; they must match the copies made below.
    header.loverflowint = static_cast<int32_t>(values16.size());
    header.loverflowlong = static_cast<int32_t>(values32.size());
    // Exactly sized copies on the heap, so that nothing past them is readable.
    std::unique_ptr<unsigned char[]> c(new unsigned char[codes.size()]);
    std::copy(codes.begin(), codes.end(), c.get());
    // An empty queue becomes a null pointer, so a decoder that reads a value despite a zero count
    // fails at once.
    std::unique_ptr<int16_t[]> v16(values16.empty() ? nullptr : new int16_t[values16.size()]);
    std::copy(values16.begin(), values16.end(), v16.get());
    std::unique_ptr<int32_t[]> v32(values32.empty() ? nullptr : new int32_t[values32.size()]);
    std::copy(values32.begin(), values32.end(), v32.get());
    header.pccompressdata = c.get();
    header.picompressdata = v16.get();
    header.plcompressdata = v32.get();
    // The arrays c, v16 and v32 are still alive here and are freed when the function returns,
    // after decoding is done.
    d.complete = pimagedecompressionsapphire(image.get(), &header);
    return d;
}

TEST(MivoDecode, HandWrittenStreams)
{
    // One hand-built TY1 stream, the escape values it may draw on, the pixels it must produce and
    // the expected completion flag.
    struct Case {
        const char* what;
        std::vector<unsigned char> codes;
        std::vector<int16_t> values16;
        std::vector<int32_t> values32;
        std::vector<int32_t> expected;
        int complete;
    };
    // From these cases, codes 0 to 253 add (code - 127) to the previous pixel, starting from 0.
    // Code 254 adds the next 16-bit value and code 255 adds the next 32-bit value. When that value
    // queue is empty from the start, the code counts as an ordinary difference of 127 or 128.
    // Example: {227,127,128,126} gives 100, then +0, +1, -1. In "32-bit wrap-around", INT32_MAX+1
    // wraps to INT32_MIN, then INT32_MIN+INT32_MIN wraps to 0. In "queue runs out", the second 254
    // falls back to +127 (5 to 132) and the flag is 0.
    const std::vector<Case> cases = {
        {"small differences", {227, 127, 128, 126}, {}, {}, {100, 100, 101, 100}, 1},
        {"16-bit escape, 255 ordinary without 32-bit values", {127, 254, 255}, {-300}, {}, {0, -300, -172}, 1},
        {"254 ordinary without 16-bit values", {127, 255, 254}, {}, {1000}, {0, 1000, 1127}, 1},
        {"first pixel from the 32-bit queue", {255, 128}, {}, {-70000}, {-70000, -69999}, 1},
        {"first pixel from the 16-bit queue", {254, 126}, {32767}, {}, {32767, 32766}, 1},
        {"first code 255 with no 32-bit values", {255}, {}, {}, {128}, 1},
        {"single pixel", {0}, {}, {}, {-127}, 1},
        {"no pixels", {}, {}, {}, {}, 1},
        {"32-bit wrap-around", {255, 128, 255}, {}, {INT32_MAX, INT32_MIN}, {INT32_MAX, INT32_MIN, 0}, 1},
        {"queue runs out", {127, 254, 254, 128}, {5}, {}, {0, 5, 132, 133}, 0},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case name, since all cases share one loop.
        SCOPED_TRACE(c.what);
        Decoded d = decode(c.codes, c.values16, c.values32);
        EXPECT_EQ(d.pixels, c.expected);
        EXPECT_EQ(d.complete, c.complete);
    }
}

TEST(MivoDecode, RoundTripWithExtremes)
{
    // Values at the edges of each code range: differences of -127..128 fit a code, others need 16-
    // or 32-bit escapes. The jumps between INT32_MAX and INT32_MIN need a wrapped 32-bit
    // difference.
    std::vector<int32_t> pixels = {0,      126,     -1,       -128,    127,       INT32_MAX, INT32_MIN, 0,
                                   32767,  -32768,  32767,    65535,   -65536,    INT32_MIN, INT32_MAX, -1,
                                   0,      -127,    -1,       125,     254,       1000000,   -1000000};
    // 500 extra values with differences spread over a few thousand, so many steps need the 16-bit
    // escape.
    for (int i = 0; i < 500; ++i)
        pixels.push_back(static_cast<int32_t>((i * 7919) % 4001) - 2000);
    for (bool allow16 : {true, false}) {
        SCOPED_TRACE(allow16 ? "16- and 32-bit escapes" : "32-bit escapes only");
        // With allow16 false, the encoder must route every large difference through the 32-bit
        // queue.
        oxtest::Encoded e = oxtest::encodeTY1(pixels, allow16);
        // The extremes above force at least one 32-bit escape in both modes, so code 255 is always
        // an escape here.
        ASSERT_FALSE(e.values32.empty());
        // The 16-bit queue is empty exactly when the encoder was not allowed to use it.
        EXPECT_EQ(e.values16.empty(), !allow16);
        Decoded d = decode(e.codes, e.values16, e.values32);
        EXPECT_EQ(d.complete, 1);
        EXPECT_EQ(d.pixels, pixels);
    }
    // Only 16-bit escapes: code 255 must then be an ordinary difference of 128.
    std::vector<int32_t> mild = {5, 133, 261, -300, 32000, 0};
    // Steps here are +128, +128, -561, +32300 and -32000. None needs 32 bits, so the default
    // encoding leaves the 32-bit queue empty. The two +128 steps are then written as code 255.
    oxtest::Encoded e = oxtest::encodeTY1(mild);
    ASSERT_TRUE(e.values32.empty());
    EXPECT_EQ(decode(e.codes, e.values16, {}).pixels, mild);
}

// The ASCII header of a written file, ready for iinterpreteasciiheader.
iformats_header_tag asciiHeader(const OxfordFixture& fixture)
{
    // The ASCII header is the first 256 bytes of the file. The interpreter parses it from the
    // header record, not from the file.
    std::vector<unsigned char> bytes = oxtest::oxfordBytes(fixture);
    iformats_header_tag header;
    ploadiformatsheaderdefault(&header);
    memcpy(header.cimageasciiheader, bytes.data(), 256);
    return header;
}

TEST(MivoAsciiHeader, InterpretationAndMessages)
{
    struct Case {
        const char* what;
        OxfordFixture fixture;
        int result;
        std::string message;
    };
    // Builds a default fixture and applies one change to it, so each case differs from the default
    // in only the named field.
    auto with = [](auto change) {
        OxfordFixture s;
        change(s);
        return s;
    };
    // An empty message with result 1 means the interpreter printed nothing on success. Each
    // failure prints one line to stdout naming the check and the function that made it.
    const std::vector<Case> cases = {
        {"version 3 uncompressed", OxfordFixture(), 1, ""},
        {"version 2", with([](OxfordFixture& s) { s.version = 2; }), 1, ""},
        {"ty1 in lower case", with([](OxfordFixture& s) { s.compression = "ty1"; }), 1, ""},
        {"unknown compression", with([](OxfordFixture& s) { s.compression = "YES"; }), 0,
         "COMPRESSION OPTION UNKNOWN (iinterpreteasciiheader)\n"},
        {"version 3.1", with([](OxfordFixture& s) { s.versionText = "3.1"; }), 0,
         "IMAGE VERSION (      3.10) NOT SUPPORTED (iinterpreteasciiheader)\n"},
        {"version 3 special 512", with([](OxfordFixture& s) { s.nsp = 512; }), 0,
         "SIZE INCOMPATIBILITY IN SPECIAL PARAMETERS (iInterpreteAsciiHeaderVer3)\n"},
        {"version 3 general 256", with([](OxfordFixture& s) { s.ng = 256; s.nh = 0; }), 0,
         "SIZE INCOMPATIBILITY IN GENERAL PARAMETERS (iInterpreteAsciiHeaderVer3)\n"},
        {"version 2 KM4", with([](OxfordFixture& s) { s.version = 2; s.nk = 1000; }), 0,
         "SIZE INCOMPATIBILITY IN KM4 PARAMETERS (iInterpreteAsciiHeaderVer2)\n"},
        {"version 2 statistics 512", with([](OxfordFixture& s) { s.version = 2; s.nstat = 512; }), 0,
         "SIZE INCOMPATIBILITY IN STATISTICS PARAMETERS (iInterpreteAsciiHeaderVer2)\n"},
        {"version 2 history", with([](OxfordFixture& s) { s.version = 2; s.nh = 2047; }), 0,
         "SIZE INCOMPATIBILITY IN IMAGE HISTROY (iInterpreteAsciiHeaderVer2)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        iformats_header_tag header = asciiHeader(c.fixture);
        // The interpreter reports errors on stdout, so the output is captured to compare the exact
        // text.
        testing::internal::CaptureStdout();
        int result = iinterpreteasciiheader(&header);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(result, c.result);
    }
}

TEST(MivoAsciiHeader, FieldsAndDefaults)
{
    // A TY1 header with a non-square size and both overflow counts set, to check that each ASCII
    // field lands in its own header member.
    OxfordFixture fixture;
    fixture.compression = "TY1";
    fixture.nx = 1024;
    fixture.ny = 768;
    fixture.oi = 383;
    fixture.ol = 12;
    iformats_header_tag header = asciiHeader(fixture);
    ASSERT_EQ(iinterpreteasciiheader(&header), 1);
    EXPECT_EQ(header.inx, 1024);
    EXPECT_EQ(header.iny, 768);
    EXPECT_EQ(header.loverflowint, 383);
    EXPECT_EQ(header.loverflowlong, 12);
    // The binary header length read from the ASCII header. The read failures below cut a file at
    // 3000 bytes, inside this length.
    EXPECT_EQ(header.lnheader, 5120);
    EXPECT_EQ(header.iiscompression, 1);
    // Lower-case and upper-case TY1 both map to compression type 0; type 2 is refused later by
    // ireadimage.
    EXPECT_EQ(header.itypeofcompression, 0);
    EXPECT_FLOAT_EQ(header.fversion, 3.0f);

    // The default header text is a 255-character template without an early NUL. Time and
    // supplement fields sit at fixed offsets 181 and 167.
    iformats_header_tag defaults;
    ploadiformatsheaderdefault(&defaults);
    EXPECT_EQ(std::string(defaults.cimageasciiheader, 16), "OD SAPPHIRE  X.X");
    EXPECT_EQ(std::string(defaults.cimageasciiheader + 181, 5), "Sun N");
    EXPECT_EQ(strlen(defaults.cimageasciiheader), 255u);
    EXPECT_EQ(defaults.iposnsupplement, 167);
    EXPECT_EQ(defaults.ipostime, 181);
}

TEST(MivoHeader, Version3SectionsAndCameraCalculation)
{
    OxfordFixture fixture;
    fixture.ibx = 2;
    fixture.iby = 2;
    fixture.ixw = 8;
    fixture.iyw = 6;
    // Deliberately wrong sizes. The 8x6 window with 2x2 binning must give 4x3 no matter what these
    // say.
    fixture.inx = 99;  // recomputed from the window and the binning
    fixture.iny = 99;
    // An image count of 0 in the file is expected to read back as 1.
    fixture.inoofimages = 0;
    fixture.start[0] = 19200;
    fixture.end[0] = 21760;
    fixture.factor[0] = 5.454153913017243e-06;
    std::string path = qtest::writeFile("v3.img", oxtest::oxfordBytes(fixture));

    auto image = newImage();
    // Memory fields and the pixel pointer are set beforehand to show the header read leaves them
    // as the caller set them.
    image->smemorypar.lgeneralsize = 77;
    int32_t marker = 0;
    image->plpixel = &marker;
    iformats_header_tag header;
    ASSERT_EQ(ireadimageheadermivo(path.c_str(), &header, image.get()), 1);
    EXPECT_EQ(image->smemorypar.lgeneralsize, 77);
    EXPECT_EQ(image->plpixel, &marker);
    // The file's general parameters and the current parameters must both carry the binned size,
    // the window end and 4*3 = 12 points.
    for (const campar_general_tag* g : {&image->sgeneralpar, &image->scurpar}) {
        EXPECT_EQ(g->inx, 4);
        EXPECT_EQ(g->iny, 3);
        EXPECT_EQ(g->ix2, 8);
        EXPECT_EQ(g->iy2, 6);
        EXPECT_EQ(g->dwnoofpoints, 12u);
        EXPECT_EQ(g->inoofimages, 1);
        EXPECT_EQ(g->iinttime, 20);
    }
    // The pixel count used to size buffers agrees with dwnoofpoints.
    EXPECT_EQ(ipixelcountmivo(image.get()), 12u);
    const campar_gonio_tag& g = image->sgoniopar;
    EXPECT_EQ(g.lastartanglesinsteps_qq[0], 19200);
    EXPECT_EQ(g.laendanglesinsteps_qq[0], 21760);
    EXPECT_DOUBLE_EQ(g.daconversionfactorsteptorad_qq[0], 5.454153913017243e-06);
    EXPECT_DOUBLE_EQ(g.swavelength.dalpha1, 0.71073);
    EXPECT_DOUBLE_EQ(g.swavelength.dbeta1, 0.632288);
    EXPECT_DOUBLE_EQ(g.dxorigininpix, 2.0);
    EXPECT_DOUBLE_EQ(g.dyorigininpix, 1.5);
    EXPECT_DOUBLE_EQ(g.ddistanceinmm, 60.0);
    // The header record also gets the binned width, not the width from the ASCII text.
    EXPECT_EQ(header.inx, 4);
}

TEST(MivoHeader, Version2IsConvertedToVersion3)
{
    OxfordFixture fixture;
    fixture.version = 2;
    // Version 2 has four goniometer axes. Setting axes 1 and 3 checks that each lands in the same
    // axis of the version 3 record.
    fixture.start[1] = -64000;
    fixture.end[1] = -64000;
    fixture.start[3] = 100;
    fixture.end[3] = 900;
    fixture.factor[3] = 1.0e-5;
    // Version 2 step times are multiplied by 16 on conversion: 300 becomes 4800 and 1000 becomes
    // 16000. The obsolete field keeps the raw 1000.
    fixture.stepTime[0] = 300;
    fixture.stepTime[3] = 1000;
    fixture.slow = 1;
    fixture.beta1 = 0.5;
    std::string path = qtest::writeFile("v2.img", oxtest::oxfordBytes(fixture));

    auto image = newImage();
    iformats_header_tag header;
    ASSERT_EQ(ireadimageheadermivo(path.c_str(), &header, image.get()), 1);
    EXPECT_FLOAT_EQ(header.fversion, 2.0f);
    const campar_gonio_tag& g = image->sgoniopar;
    EXPECT_EQ(g.lastartanglesinsteps_qq[1], -64000);
    EXPECT_EQ(g.lastartanglesinsteps_qq[3], 100);
    EXPECT_EQ(g.laendanglesinsteps_qq[3], 900);
    // Axis 4 does not exist in version 2, so it stays 0 after conversion.
    EXPECT_EQ(g.lastartanglesinsteps_qq[4], 0);
    EXPECT_DOUBLE_EQ(g.daconversionfactorsteptorad_qq[3], 1.0e-5);
    EXPECT_EQ(g.w_obsoletedontuse_isslowon, 1);
    EXPECT_EQ(g.wa_obsoletedontuse_steptimeinmusec_qq[3], 1000);
    EXPECT_EQ(g.dwasteptimeinmusec_qq[0], 300u * 16u);
    EXPECT_EQ(g.dwasteptimeinmusec_qq[3], 1000u * 16u);
    EXPECT_DOUBLE_EQ(g.swavelength.dalpha1, 0.71073);
    EXPECT_DOUBLE_EQ(g.swavelength.dbeta1, 0.5);
    EXPECT_DOUBLE_EQ(g.dxorigininpix, 2.0);
    EXPECT_DOUBLE_EQ(g.dyorigininpix, 1.5);
    EXPECT_DOUBLE_EQ(g.ddistanceinmm, 60.0);
    EXPECT_EQ(image->scurpar.inx, 4);
    EXPECT_EQ(image->scurpar.dwnoofpoints, 12u);

    // The version 2 statistics keep the 64-bit sum as two 32-bit halves: high 1 and low 7 join to
    // 2^32 + 7 = 4294967303.
    ver2_campar_statistics_tag v2stats = {};
    v2stats.lmin = -5;
    v2stats.dwsumlow = 7;
    v2stats.dwsumhigh = 1;
    campar_statistics_tag v3stats;
    ptransformstatisticsver2tover3(&v2stats, &v3stats);
    EXPECT_EQ(v3stats.sall.lmin, -5);
    EXPECT_EQ(v3stats.sall.l64sum, (int64_t(1) << 32) + 7);
}

TEST(MivoHeader, ReadFailures)
{
    OxfordFixture fixture;
    std::vector<unsigned char> good = oxtest::oxfordBytes(fixture);
    // 200 bytes is short of the 256-byte ASCII header. 3000 bytes has the ASCII header but not the
    // full binary header.
    std::string shortAscii = qtest::writeFile("short-ascii.img", std::vector<unsigned char>(good.begin(), good.begin() + 200));
    std::string shortBinary = qtest::writeFile("short-binary.img", std::vector<unsigned char>(good.begin(), good.begin() + 3000));
    std::string missing = qtest::scratchDir() + "/no-such.img";
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {missing, "CAN'T OPEN FILE " + missing + " (ireadimageheadermivo)\n"},
        {shortAscii, "PROBLEMS READING THE ASCII HEADER FROM " + shortAscii + " (ireadimageheadermivo)\n"},
        {shortBinary, "PROBLEMS READING THE HEADER FROM " + shortBinary + " (ireadimageheadermivo)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto image = newImage();
        // A sentinel value: a failed read must not write into the caller's image record.
        image->scurpar.inx = 1234;
        iformats_header_tag header;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ireadimageheadermivo(c.path.c_str(), &header, image.get()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(image->scurpar.inx, 1234);  // the caller's record is untouched
    }
}

// The same values written in either byte layout read back the same, in every
// section and in both header versions.
TEST(MivoLayout, BothLayoutsReadTheSameRecords)
{
    // Version 2 has 4 axes and version 3 has 6. Both are written in the packed and the
    // 8-byte-aligned byte layout.
    for (int version : {2, 3}) {
        for (oxtest::Layout layout : {oxtest::Layout::Packed, oxtest::Layout::Aligned}) {
            SCOPED_TRACE(std::to_string(version) + (layout == oxtest::Layout::Packed ? " packed" : " aligned"));
            OxfordFixture fixture;
            fixture.version = version;
            fixture.layout = layout;
            const int axes = version == 2 ? 4 : 6;
            for (int axis = 0; axis < axes; ++axis) {
                // Distinct values per axis (-2500, -1500, ... and factors 1..6 times the base), so
                // a shifted reading would show up as a mismatch.
                fixture.start[axis] = 1000 * axis - 2500;
                fixture.end[axis] = fixture.start[axis];
                fixture.factor[axis] = 5.454153913017243e-06 * (axis + 1);
            }
            // Axis 0 moves from -2500 to -1700, giving a single-axis scan.
            fixture.end[0] += 800;
            fixture.wavelength = 0.7093;
            fixture.beta1 = 0.63225;
            fixture.originX = 492.88815;
            fixture.originY = -523.0701;
            fixture.distance = 49.82849;
            fixture.stepTime[2] = 40;
            fixture.slow = 1;
            fixture.generalExtra = 3.25;
            fixture.exposure = 30.0;
            std::string path = qtest::writeFile("layout.img", oxtest::oxfordBytes(fixture));

            auto image = newImage();
            iformats_header_tag header;
            ASSERT_EQ(ireadimageheadermivo(path.c_str(), &header, image.get()), 1);
            const campar_gonio_tag& g = image->sgoniopar;
            for (int axis = 0; axis < 6; ++axis) {
                // Axes past the version's count must read as 0.
                EXPECT_EQ(g.lastartanglesinsteps_qq[axis], axis < axes ? fixture.start[axis] : 0);
                EXPECT_EQ(g.daconversionfactorsteptorad_qq[axis], axis < axes ? fixture.factor[axis] : 0.0);
            }
            EXPECT_EQ(g.laendanglesinsteps_qq[0], -1700);
            EXPECT_EQ(g.swavelength.dalpha1, 0.7093);
            // Version 2 stores beta1 in single precision, so it reads back as the float value
            // widened to double.
            EXPECT_EQ(g.swavelength.dbeta1, version == 2 ? double(0.63225f) : 0.63225);
            EXPECT_EQ(g.dxorigininpix, 492.88815);
            EXPECT_EQ(g.dyorigininpix, -523.0701);
            EXPECT_EQ(g.ddistanceinmm, 49.82849);
            EXPECT_EQ(image->sgeneralpar.dageneral[0], 3.25);
            EXPECT_EQ(image->sgeneralpar.iinttime, 20);
            EXPECT_EQ(image->sgeneralpar.inx, 4);
            // The slow flag and step times exist only in version 2, and the exposure time only in
            // version 3.
            if (version == 2) {
                EXPECT_EQ(g.w_obsoletedontuse_isslowon, 1);
                EXPECT_EQ(g.dwasteptimeinmusec_qq[2], 40u * 16u);
            } else {
                EXPECT_EQ(image->sspecialpar.dexposuretimeinsec, 30.0);
            }
        }
    }
}

// Goniometer records that differ only in the judged values.
struct Judged {
    // Only these fields decide between layouts: six step-to-radian factors, the wavelength, the
    // two origin coordinates and the distance.
    double factor[6];
    double wavelength, originX, originY, distance;
};
campar_gonio_tag gonioWith(const Judged& j)
{
    // Starts from a zeroed record, so every field not set below is 0.
    campar_gonio_tag g = {};
    for (int axis = 0; axis < 6; ++axis)
        g.daconversionfactorsteptorad_qq[axis] = j.factor[axis];
    g.swavelength.dalpha1 = j.wavelength;
    g.dxorigininpix = j.originX;
    g.dyorigininpix = j.originY;
    g.ddistanceinmm = j.distance;
    // Values the choice must ignore.
    g.swavelength.dalpha2 = NAN;
    g.dbeam2indeg = INFINITY;
    g.daconversionfactorsteptorad_qq[6] = 1e300;
    return g;
}

TEST(MivoLayout, ChoiceByPlausibility)
{
    const double f = 5.454153913017243e-06;
    // A plausible record: axis 5 has a zero factor, so it has nine non-zero judged values.
    const Judged real = {{f, f, f, f, f, 0}, 0.7093, 492.9, 523.1, 49.8};
    const Judged zero = {{0, 0, 0, 0, 0, 0}, 0, 0, 0, 0};
    // Copies a Judged value and applies one change to the copy.
    auto with = [](Judged j, auto change) {
        change(j);
        return j;
    };
    struct Case {
        const char* what;
        Judged packed;
        Judged aligned;
        mivo_layout expected;
    };
    // From these cases: the record with fewer implausible values wins; if that ties, the one with
    // more non-zero values wins; a full tie keeps the packed layout. Plausible means finite and
    // within range. Wavelength must be 0.01 to 100, each origin at most 1e6 in magnitude, and
    // distance 0.1 to 1e5. A factor's magnitude must be below 1 and not subnormal. Zero is never
    // implausible. Example: "negative distance" packed has one implausible value, while all-zero
    // aligned has none.
    const std::vector<Case> cases = {
        {"all zero: tie", zero, zero, MIVO_LAYOUT_PACKED},
        {"both plausible, as many non-zero: tie", real, with(real, [](Judged& j) { j.distance = 60.0; }),
         MIVO_LAYOUT_PACKED},
        {"more non-zero values", with(real, [](Judged& j) { j.originY = 0; }), real, MIVO_LAYOUT_ALIGNED},
        {"fewer non-zero values", real, with(real, [](Judged& j) { j.factor[4] = 0; }), MIVO_LAYOUT_PACKED},
        {"infinite wavelength loses to fewer values", with(real, [](Judged& j) { j.wavelength = INFINITY; }),
         with(zero, [](Judged& j) { j.distance = 50.0; }), MIVO_LAYOUT_ALIGNED},
        {"NaN origin", real, with(real, [](Judged& j) { j.originX = NAN; }), MIVO_LAYOUT_PACKED},
        {"subnormal factor", with(real, [](Judged& j) { j.factor[2] = 5e-324; }), real, MIVO_LAYOUT_ALIGNED},
        {"factor of 1 rad per step", with(real, [](Judged& j) { j.factor[5] = -1.0; }), real, MIVO_LAYOUT_ALIGNED},
        {"factor just below 1", with(real, [](Judged& j) { j.factor[5] = -0.999; }), real, MIVO_LAYOUT_PACKED},
        {"wavelength below 0.01 A", real, with(real, [](Judged& j) { j.wavelength = 0.009; }), MIVO_LAYOUT_PACKED},
        {"wavelength above 100 A", real, with(real, [](Judged& j) { j.wavelength = 100.5; }), MIVO_LAYOUT_PACKED},
        {"wavelength at the limits", with(real, [](Judged& j) { j.wavelength = 0.01; j.originY = 0; }),
         with(real, [](Judged& j) { j.wavelength = 100.0; }), MIVO_LAYOUT_ALIGNED},
        {"origin past 1e6 pixels", with(real, [](Judged& j) { j.originY = -1.5e6; }),
         with(real, [](Judged& j) { j.originX = -1e6; j.originY = 1e6; }), MIVO_LAYOUT_ALIGNED},
        {"negative distance", with(real, [](Judged& j) { j.distance = -49.8; }), zero, MIVO_LAYOUT_ALIGNED},
        {"distance below 0.1 mm", real, with(real, [](Judged& j) { j.distance = 0.05; }), MIVO_LAYOUT_PACKED},
        {"distance above 1e5 mm", real, with(real, [](Judged& j) { j.distance = 2e5; }), MIVO_LAYOUT_PACKED},
        // Both with implausible values: the real files' unused axis 5 has an
        // infinite factor, while the packed reading of them is garbage.
        {"fewer implausible values", with(real, [](Judged& j) { j.wavelength = -1e202; j.distance = 1e259; }),
         with(real, [](Judged& j) { j.factor[5] = INFINITY; }), MIVO_LAYOUT_ALIGNED},
        {"as many implausible values, more non-zero", with(real, [](Judged& j) { j.factor[5] = INFINITY; j.originX = 0; }),
         with(real, [](Judged& j) { j.factor[5] = NAN; }), MIVO_LAYOUT_ALIGNED},
        {"as many implausible values, as many non-zero", with(real, [](Judged& j) { j.factor[5] = INFINITY; }),
         with(real, [](Judged& j) { j.factor[5] = NAN; }), MIVO_LAYOUT_PACKED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        campar_gonio_tag packed = gonioWith(c.packed);
        campar_gonio_tag aligned = gonioWith(c.aligned);
        // Only the two records are compared; the file bytes are not involved here.
        EXPECT_EQ(ichooselayoutmivo(&packed, &aligned), c.expected);
    }
}

// Files whose bytes read as plausible values in both layouts: the choice
// decides what the module reports.
TEST(MivoLayout, ChoiceOnFiles)
{
    // A 64-bit double is split into two 32-bit words written at byte offsets of the goniometer
    // section.
    const uint32_t fifty = 0x40490000;  // high word of 50.0, whose low word is 0
    struct Case {
        const char* what;
        std::vector<std::pair<size_t, uint32_t>> words;
        double distance;
        double wavelength;
    };
    // Offsets 708 and 712 are where the distance sits in the packed and aligned readings, and 564
    // and 572 for the wavelength, as the case comments state.
    const std::vector<Case> cases = {
        // Packed distance 50.0 at 708; read aligned at 712 it is 50.00000095.
        {"tie keeps the packed layout", {{712, fifty}, {716, fifty}}, 50.0, 0.0},
        // Aligned distance 50.0 at 712; read packed at 708 it is 0.
        {"more non-zero values", {{716, fifty}}, 50.0, 0.0},
        // The same, with an infinite aligned wavelength (packed: 0 at 564).
        {"implausible value", {{716, fifty}, {572, 0x7ff00000}}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OxfordFixture fixture;
        // All judged values start at zero, so only the words written below make either reading
        // non-zero.
        fixture.wavelength = fixture.originX = fixture.originY = fixture.distance = fixture.beta1 = 0.0;
        fixture.gonioWords = c.words;
        std::string path = qtest::writeFile("choice.img", oxtest::oxfordBytes(fixture));
        auto image = newImage();
        iformats_header_tag header;
        ASSERT_EQ(ireadimageheadermivo(path.c_str(), &header, image.get()), 1);
        // The reported distance and wavelength show which layout was chosen.
        EXPECT_EQ(image->sgoniopar.ddistanceinmm, c.distance);
        EXPECT_EQ(image->sgoniopar.swavelength.dalpha1, c.wavelength);
    }
}

// The real frames align 64-bit values on 8 bytes, with an infinite
// conversion factor for the unused axis 5.
TEST(MivoLayout, RealFramesReadAligned)
{
    // An empty path means the sample is not available, and the test is skipped instead of failed.
    std::string path = qtest::samplePath("oxford/b191_1_9_1.img");
    if (path.empty())
        GTEST_SKIP() << "Oxford samples not present";
    auto image = newImage();
    iformats_header_tag header;
    ASSERT_EQ(ireadimageheadermivo(path.c_str(), &header, image.get()), 1);
    const campar_gonio_tag& g = image->sgoniopar;
    EXPECT_EQ(g.swavelength.dalpha1, 0.7093);
    EXPECT_NEAR(g.swavelength.dalpha2, 0.71359, 1e-5);
    EXPECT_NEAR(g.dxorigininpix, 492.89, 0.005);
    EXPECT_NEAR(g.dyorigininpix, 523.07, 0.005);
    EXPECT_NEAR(g.ddistanceinmm, 49.83, 0.005);
    EXPECT_EQ(g.daconversionfactorsteptorad_qq[0], 5.454153913017243e-06);
    // The infinite axis 5 factor makes the packed reading lose in the choice only if the packed
    // reading has more implausible values.
    EXPECT_TRUE(std::isinf(g.daconversionfactorsteptorad_qq[5]));
    EXPECT_EQ(image->sspecialpar.dexposuretimeinsec, 30.0);
    mivoinfo_fromimage_tag info;
    ASSERT_EQ(iimagetomivoinfomivo(image.get(), &info), 1);
    EXPECT_EQ(info.iscantype, 1);
    // Axis 0 moves, so this is scan type 1. The oscillation is given in degrees from the stored
    // steps and factor.
    EXPECT_NEAR(info.doscillationstartdeg, 6.0, 1e-9);
    EXPECT_NEAR(info.doscillationenddeg, 6.8, 1e-9);
    EXPECT_NEAR(info.ddetectordeg, -20.0, 1e-6);
    EXPECT_NEAR(info.dkappadeg, -130.0, 1e-6);
}

TEST(MivoGonio, PhiFullTurnAndScanTypes)
{
    campar_gonio_tag gonio = {};
    // One degree in radians divided by 1000, so a full turn is 360000 steps.
    const double factor = 0.01745329252165518 / 1000.0;  // 1000 steps per degree
    gonio.daconversionfactorsteptorad_qq[3] = factor;
    gonio.lastartanglesinsteps_qq[3] = 5000;
    gonio.laendanglesinsteps_qq[3] = 5000 + 360000;
    // An end exactly one turn past the start is folded back to the start.
    ptestphianglever3(&gonio);
    EXPECT_EQ(gonio.laendanglesinsteps_qq[3], 5000);

    // 359999 steps is one short of a full turn, so the end is kept.
    gonio.laendanglesinsteps_qq[3] = 5000 - 359999;
    ptestphianglever3(&gonio);
    EXPECT_EQ(gonio.laendanglesinsteps_qq[3], 5000 - 359999);

    // A factor so small that one turn exceeds any step count: no overflow, no change.
    gonio.daconversionfactorsteptorad_qq[3] = 3e-16;
    gonio.laendanglesinsteps_qq[3] = INT32_MIN;
    ptestphianglever3(&gonio);
    EXPECT_EQ(gonio.laendanglesinsteps_qq[3], INT32_MIN);

    // In files: version 3 reads a full phi turn as a still image, version 2
    // keeps it as a phi scan.
    for (int version : {3, 2}) {
        SCOPED_TRACE(version);
        OxfordFixture fixture;
        fixture.version = version;
        fixture.factor[3] = factor;
        fixture.start[3] = 5000;
        // An end one full turn below the start. Only version 3 folds it, so the two versions
        // differ in scan type and end angle.
        fixture.end[3] = 5000 - 360000;
        std::string path = qtest::writeFile("turn.img", oxtest::oxfordBytes(fixture));
        auto image = newImage();
        iformats_header_tag header;
        ASSERT_EQ(ireadimageheadermivo(path.c_str(), &header, image.get()), 1);
        mivoinfo_fromimage_tag info;
        ASSERT_EQ(iimagetomivoinfomivo(image.get(), &info), 1);
        EXPECT_EQ(info.iscantype, version == 3 ? 6 : 5);
        EXPECT_NEAR(info.doscillationstartdeg, 5.0, 1e-9);
        // A still image is reported as a 0.01 degree phi oscillation from 5.0 to 5.01. Version 2
        // keeps the turn, from 5.0 to -355.0.
        EXPECT_NEAR(info.doscillationenddeg, version == 3 ? 5.01 : -355.0, 1e-9);
    }

    struct Case {
        std::vector<int> moving;
        int16_t type;
    };
    // Each case moves the listed axes by 10 steps. No moving axis, or only axis 4, gives type 6.
    // Axis 0, 1 or 3 alone gives 1, 3 or 5. Axis 2, or two axes together, gives 0.
    const std::vector<Case> cases = {{{}, 6}, {{0}, 1}, {{1}, 3}, {{3}, 5}, {{2}, 0}, {{0, 3}, 0}, {{4}, 6}};
    for (const Case& c : cases) {
        int32_t start[10] = {};
        int32_t end[10] = {};
        for (int axis : c.moving)
            end[axis] = 10;
        EXPECT_EQ(iscantypefromanglesinsteps(start, end), c.type);
    }
}

TEST(MivoGonio, Summary)
{
    auto image = newImage();
    campar_gonio_tag& g = image->sgoniopar;
    const double degree = 0.017453292519943295;
    for (int axis = 0; axis < 4; ++axis)
        g.daconversionfactorsteptorad_qq[axis] = degree / 100.0;  // 100 steps per degree
    g.lastartanglesinsteps_qq[0] = 600;
    g.laendanglesinsteps_qq[0] = 680;
    g.lastartanglesinsteps_qq[1] = -2000;
    g.laendanglesinsteps_qq[1] = -2000;
    g.lastartanglesinsteps_qq[3] = 4500;
    g.laendanglesinsteps_qq[3] = 4500;
    g.ddistanceinmm = 49.8;
    g.swavelength.dalpha1 = 0.7093;
    g.dxorigininpix = 492.5;
    g.dadetectorrotindeg[1] = -0.4;

    mivoinfo_fromimage_tag info;
    ASSERT_EQ(iimagetomivoinfomivo(image.get(), &info), 1);
    EXPECT_EQ(info.iscantype, 1);
    EXPECT_NEAR(info.doscillationstartdeg, 6.0, 1e-6);
    EXPECT_NEAR(info.doscillationenddeg, 6.8, 1e-6);
    // Axis 0 is the scanned axis here, so its fixed-angle field is 0 while the start and end carry
    // 6.0 to 6.8.
    EXPECT_EQ(info.domegadeg, 0.0);
    EXPECT_NEAR(info.ddetectordeg, -20.0, 1e-6);
    EXPECT_NEAR(info.dphideg, 45.0, 1e-6);
    EXPECT_DOUBLE_EQ(info.ddetectordistancemm, 49.8);
    EXPECT_DOUBLE_EQ(info.dalpha1ang, 0.7093);
    EXPECT_DOUBLE_EQ(info.dnormaloriginx, 492.5);
    EXPECT_DOUBLE_EQ(info.dadetectorrotdeg[1], -0.4);

    // With no moving axis, the summary switches to a phi oscillation of 0.01 degree. Omega then
    // reports its fixed 6 degrees, and the phi field is 0.
    g.laendanglesinsteps_qq[0] = 600;  // still image: phi, 0.01 degree wide
    ASSERT_EQ(iimagetomivoinfomivo(image.get(), &info), 1);
    EXPECT_EQ(info.iscantype, 6);
    EXPECT_NEAR(info.doscillationstartdeg, 45.0, 1e-6);
    EXPECT_NEAR(info.doscillationenddeg, 45.01, 1e-6);
    EXPECT_EQ(info.dphideg, 0.0);
    EXPECT_NEAR(info.domegadeg, 6.0, 1e-6);

    // Axes 0 and 3 both move, a scan type the summary cannot express, so it returns 0.
    g.laendanglesinsteps_qq[0] = 700;
    g.laendanglesinsteps_qq[3] = 4600;
    EXPECT_EQ(iimagetomivoinfomivo(image.get(), &info), 0);
}

TEST(MivoHelpers, RoundingAndOptions)
{
    // Rounds halves away from zero and clamps to the int32_t range; NaN gives 0.
    const std::vector<std::pair<double, int32_t>> rounding = {
        {2.5, 3}, {-2.5, -3}, {2.4999, 2}, {-0.5, -1}, {0.49, 0}, {1e12, INT32_MAX}, {-1e12, INT32_MIN}, {NAN, 0}};
    for (const auto& r : rounding)
        EXPECT_EQ(Mivo::lround(r.first), r.second) << r.first;
    // The C library's function of the same name is still the standard one.
    EXPECT_EQ(::lround(2.5), 3L);
    EXPECT_EQ(std::lround(-3.5), -4L);

    // Letter case is ignored, but the strings must match in length and content: "TY" does not
    // match "TY1".
    EXPECT_EQ(icompareoption("TY1", "ty1"), 1);
    EXPECT_EQ(icompareoption(" NO", " no"), 1);
    EXPECT_EQ(icompareoption("TY1", "TY"), 0);
    EXPECT_EQ(icompareoption("YES", " NO"), 0);
}

// Reads a written file through the module, header then pixels.
struct ReadResult {
    // 1 only if the header read, the data check and the pixel read all succeeded.
    int ok;
    std::vector<int32_t> pixels;
    std::string out;
};
// All stdout from the three calls is captured, so a failure's message comes back in out instead of
// being printed.
ReadResult readThroughModule(const std::string& path)
{
    ReadResult r;
    auto image = newImage();
    iformats_header_tag header;
    testing::internal::CaptureStdout();
    r.ok = ireadimageheadermivo(path.c_str(), &header, image.get());
    // The pixel read runs only after the header and the data check succeed. A failed check also
    // counts as failure.
    if (r.ok && icheckimagedatamivo(path.c_str(), &header, image.get())) {
        // The buffer is sized from the module's own pixel count, so a header that announces more
        // pixels than the file holds is caught by the check first.
        r.pixels.assign(static_cast<size_t>(ipixelcountmivo(image.get())), 0);
        image->plpixel = r.pixels.data();
        r.ok = ireadimage(path.c_str(), &header, image.get());
    } else {
        r.ok = 0;
    }
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

TEST(MivoPixels, UncompressedCompressedAndBroken)
{
    // Twelve values with differences that need every TY1 escape kind, for a 4x3 image in each of
    // the three file forms.
    const std::vector<int32_t> pixels = {10, 20, -5, 300, 70000, INT32_MIN, 0, 1, 2, 3, -40000, 9};
    OxfordFixture plain;
    plain.pixels = pixels;
    OxfordFixture ty1 = plain;
    ty1.compression = "TY1";
    OxfordFixture v2 = ty1;
    v2.version = 2;
    for (const OxfordFixture* fixture : {&plain, &ty1, &v2}) {
        std::string path = qtest::writeFile("pixels.img", oxtest::oxfordBytes(*fixture));
        ReadResult r = readThroughModule(path);
        EXPECT_EQ(r.ok, 1) << r.out;
        EXPECT_EQ(r.pixels, pixels);
    }

    struct Broken {
        const char* what;
        OxfordFixture fixture;
        bool compressedMessage;
    };
    auto tweak = [](OxfordFixture s, auto change) {
        change(s);
        return s;
    };
    const std::vector<Broken> broken = {
        {"uncompressed, one value short", tweak(plain, [](OxfordFixture& s) { s.truncateTo = 5120 + 44; }),
         false},
        {"compressed, overflow values cut", tweak(ty1, [](OxfordFixture& s) { s.truncateTo = 5120 + 12 + 2; }),
         true},
        {"more 16-bit overflow values than pixels", tweak(ty1, [](OxfordFixture& s) { s.oi = 13; }),
         true},
        {"negative overflow count", tweak(ty1, [](OxfordFixture& s) { s.ol = -1; }),
         true},
        {"escape without its value", tweak(ty1, [](OxfordFixture& s) { s.pixels = {0, 1000, 0}; s.oi = 1;
                                                                     s.ixw = 3; s.iyw = 1; }),
         true},
        {"oversize window", tweak(plain, [](OxfordFixture& s) { s.ixw = 32000; s.iyw = 32000; s.inoofimages = 32000; }),
         false},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.what);
        std::string path = qtest::writeFile("broken.img", oxtest::oxfordBytes(b.fixture));
        ReadResult r = readThroughModule(path);
        EXPECT_EQ(r.ok, 0);
        // Uncompressed and compressed failures print different texts, both tagged with the file
        // path.
        EXPECT_EQ(r.out, std::string(b.compressedMessage ? "PROBLEMS READING COMPRESSED DATA FROM "
                                                         : "PROBLEMS READING THE IMAGE DATA FROM ") +
                             path + " (ireadimage-sapphire)\n");
    }
}

TEST(MivoPixels, ReadImageChecksItsOwnInputs)
{
    OxfordFixture fixture;
    fixture.compression = "TY1";
    fixture.pixels.assign(12, 7);
    std::string path = qtest::writeFile("direct.img", oxtest::oxfordBytes(fixture));
    auto image = newImage();
    iformats_header_tag header;
    ASSERT_EQ(ireadimageheadermivo(path.c_str(), &header, image.get()), 1);
    std::vector<int32_t> pixels(12);
    image->plpixel = pixels.data();

    // Counts changed after the header read are still checked against the file.
    header.loverflowint = 100;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ireadimage(path.c_str(), &header, image.get()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "PROBLEMS READING COMPRESSED DATA FROM " + path + " (ireadimage-sapphire)\n");
    header.loverflowint = 0;

    // Compression type 2 is refused with its own message.
    header.itypeofcompression = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ireadimage(path.c_str(), &header, image.get()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Programming error: KORB not implemented yet " + path + " (ireadimage-sapphire)\n");
    // An unknown compression type gets the generic message, which names no file.
    header.itypeofcompression = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ireadimage(path.c_str(), &header, image.get()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Programming error: iiscompression neither TRUE nor FALSE - contact OD (sapphire)\n");
    // Restored to 0 to show the earlier refusals left the header usable: the same call now
    // succeeds.
    header.itypeofcompression = 0;
    EXPECT_EQ(ireadimage(path.c_str(), &header, image.get()), 1);
    EXPECT_EQ(pixels, std::vector<int32_t>(12, 7));

    std::string missing = qtest::scratchDir() + "/gone.img";
    testing::internal::CaptureStdout();
    EXPECT_EQ(ireadimage(missing.c_str(), &header, image.get()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CAN'T OPEN FILE " + missing + " (ireadimage-sapphire)\n");
}

TEST(MivoSimple, EntryPoints)
{
    OxfordFixture fixture;
    fixture.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    fixture.start[0] = 0;
    fixture.end[0] = 100;
    std::string path = qtest::writeFile("simple.img", oxtest::oxfordBytes(fixture));
    int16_t w = 0, h = 0;
    // The simple entry point reports the binned 4x3 size from the fixture defaults.
    ASSERT_EQ(ireadimageheadersimplemivo(path.c_str(), &w, &h), 1);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 3);
    std::vector<int32_t> pixels(12);
    // Succeeds only when the caller's width and height match the file, and the 12 values come back
    // in file order.
    EXPECT_EQ(ireadimagesimplemivo(path.c_str(), 4, 3, pixels.data()), 1);
    EXPECT_EQ(pixels, fixture.pixels);

    testing::internal::CaptureStdout();
    // 3x4 has the same pixel count as 4x3 but is refused, so width and height are each compared,
    // not just the product.
    EXPECT_EQ(ireadimagesimplemivo(path.c_str(), 3, 4, pixels.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "IMAGE SIZE DOES NOT MATCH " + path + " (ireadimagesimplemivo)\n");

    // The binary window announces more pixels than the ASCII size: the
    // caller's buffer would overflow.
    OxfordFixture wide = fixture;
    // The binary window is widened while the ASCII size stays as it was, so the file holds more
    // pixels than a 4x3 buffer.
    wide.ixw = 40;
    wide.pixels.assign(120, 0);
    std::string widePath = qtest::writeFile("simple-wide.img", oxtest::oxfordBytes(wide));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ireadimagesimplemivo(widePath.c_str(), 4, 3, pixels.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "IMAGE SIZE DOES NOT MATCH " + widePath + " (ireadimagesimplemivo)\n");

    OxfordFixture twoAxes = fixture;
    // Axis 3 moves along with axis 0, a two-axis scan that the simple reader refuses.
    twoAxes.end[3] = 50;
    std::string twoPath = qtest::writeFile("simple-two.img", oxtest::oxfordBytes(twoAxes));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ireadimagesimplemivo(twoPath.c_str(), 4, 3, pixels.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SCAN TYPE NOT SUPPORTED " + twoPath + " (ireadimagesimplemivo)\n");
}

}  // namespace
