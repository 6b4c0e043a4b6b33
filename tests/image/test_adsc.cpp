// ADSC keyword header: tokeniser, field extraction, pixels.
#include <gtest/gtest.h>

#include "testutil.h"

using QX::Tarvex;
using QX::TarvexTestAccess;

namespace {

TEST(Tokeniser, TidyKeyAndValue)
{
    // The key is lowercased and loses its blanks, the '=' and the non-ASCII bytes.
    EXPECT_EQ(QX::tidyKey(" BEAM_CENTER_X \t"), "beam_center_x");
    EXPECT_EQ(QX::tidyKey("A=B\xc3\xa9 c"), "abc");
    EXPECT_EQ(QX::tidyValue("  0.1024"), "0.1024");
    // Leading blanks and control bytes go and semicolons are dropped, while spaces inside and
    // after the value stay.
    EXPECT_EQ(QX::tidyValue("\t\x01 a;b c ; "), "ab c  ");
    EXPECT_EQ(QX::tidyValue("   "), "");
}

// Every call writes the same file name, so each load sees only the lines of this call; only the
// header is read.
Tarvex& loadWith(Tarvex& t, const std::vector<std::string>& extra, const std::vector<std::string>& omit = {})
{
    qtest::AdscFixture fixture;
    fixture.extraLines = extra;
    fixture.omitKeys = omit;
    std::string path = qtest::writeFile("h.img", qtest::adscBytes(fixture));
    t.loadHeader(path.c_str());
    return t;
}

TEST(Adsc, KeysAreCaseInsensitiveAndLaterDuplicatesWin)
{
    Tarvex t;
    // Text after the ';' is ignored, and the raw key is kept with its case and spaces.
    loadWith(t, {" Beam_Center_X = 100.5 ; comment", "TWOTHETA=12.5;", "AXIS=omega;"});
    EXPECT_EQ(t.getBeamX(), 100.5f);
    EXPECT_EQ(t.getTwoTheta(), 12.5f);
    EXPECT_STREQ(t.getOscAxis(), "omega");
    const auto& keys = TarvexTestAccess::headerKeys(t);
    EXPECT_EQ(keys.front(), "HEADER_BYTES");
    // The three extra lines are the last keys, so the first of them sits third from the end.
    EXPECT_EQ(keys[keys.size() - 3], " Beam_Center_X ");
}

TEST(Adsc, OscillationRules)
{
    struct Case { std::vector<std::string> extra; std::vector<std::string> omit;
                  float start, end; const char* axis; int warning; };
    // With the defaults the oscillation is 10 to 11. A PHI that differs from the start by 0.005
    // passes silently, by 0.02 it raises the warning; either way it becomes the start and the end
    // keeps the width of 1.
    const Case cases[] = {
        {{}, {}, 10.0f, 11.0f, "unknown", 0},
        {{"OSC_END=12.5;"}, {}, 10.0f, 12.5f, "unknown", 0},
        {{"PHI=10.005;"}, {}, 10.005f, 11.005f, "phi", 0},
        {{"PHI=10.02;"}, {}, 10.02f, 11.02f, "phi", 1},
        {{"PHI=3;", "AXIS=omega;"}, {}, 3.0f, 4.0f, "omega", 1},
    };
    for (const Case& c : cases) {
        Tarvex t;
        loadWith(t, c.extra, c.omit);
        EXPECT_FLOAT_EQ(t.getOscStart(), c.start);
        EXPECT_FLOAT_EQ(t.getOscEnd(), c.end);
        EXPECT_STREQ(t.getOscAxis(), c.axis);
        EXPECT_EQ(t.getWarning(), c.warning);
        EXPECT_STREQ(t.getMessage(), c.warning ? "ambiguous phi values;" : "");
    }
}

TEST(Adsc, ByteOrderIsComparedExactly)
{
    struct Case { bool big; const char* extra; int expected; };
    // An extra upper-case BYTE_ORDER line in the little-endian fixture still leaves the flag at 0.
    const Case cases[] = {{true, nullptr, 1}, {false, nullptr, 0}, {false, "BYTE_ORDER=BIG_ENDIAN;", 0}};
    for (const Case& c : cases) {
        qtest::AdscFixture fixture;
        fixture.bigEndian = c.big;
        if (c.extra)
            fixture.extraLines = {c.extra};
        std::string path = qtest::writeFile("bo.img", qtest::adscBytes(fixture));
        Tarvex t;
        t.loadHeader(path.c_str());
        EXPECT_EQ(TarvexTestAccess::bigEndian(t), c.expected);
    }
}

TEST(Adsc, DetectorDescriptionsSwitchTheFormat)
{
    qtest::AdscFixture fixture;
    fixture.omitKeys = {"SIZE1", "DETECTOR_SN"};  // no ADSC key is required then
    fixture.extraLines = {"CCD_DETECTOR_DESCRIPTION=Saturn 92;"};
    std::string path = qtest::writeFile("sat.img", qtest::adscBytes(fixture));
    Tarvex t;
    // Calling the ADSC header reader directly, with only the file name set, skips format detection
    // and shows the description line alone choosing the format name.
    TarvexTestAccess::setFilename(t, path);
    t.loadADSCHeader();
    EXPECT_STREQ(t.getFormat(), "saturn");

    fixture.extraLines = {"RX_DETECTOR_DESCRIPTION=RAXIS IV;"};
    path = qtest::writeFile("rx.img", qtest::adscBytes(fixture));
    Tarvex r;
    TarvexTestAccess::setFilename(r, path);
    r.loadADSCHeader();
    EXPECT_STREQ(r.getFormat(), "raxisd");
}

TEST(Adsc, PixelsInBothByteOrders)
{
    for (bool big : {false, true}) {
        qtest::AdscFixture fixture;
        fixture.bigEndian = big;
        // Values of 32768 and 65535 show the cells read as unsigned 16-bit counts in either byte
        // order.
        fixture.pixels = {0, 1, 258, 513, 32768, 65535};
        fixture.width = 3;
        fixture.height = 2;
        std::string path = qtest::writeFile("px.img", qtest::adscBytes(fixture));
        Tarvex t;
        t.load(path.c_str());
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(t[i], fixture.pixels[i]) << "big " << big << " cell " << i;
    }
}

TEST(Adsc, NewHeaderSizeTracksChangedFields)
{
    // Only a raw key written in lower case is compared with its field.
    Tarvex t;
    loadWith(t, {"beam_center_x=105.5;"});
    int before = t.newHeaderSize();
    qtest::AdscFixture fixture;
    fixture.extraLines = {"beam_center_x=105.5;"};
    std::string text = qtest::adscBytes(fixture);
    // The size counts up to and including the closing brace and newline, without the padding up to
    // headerBytes.
    EXPECT_EQ(before, static_cast<int>(text.find("}\n") + 2));
    t.setBeamX(1.0f);  // "105.5" becomes "1.000000" on the lower-case line
    // The value grows from 5 characters to 8.
    EXPECT_EQ(t.newHeaderSize(), before + 3);
    // The upper-case line shares the tidied key, so it now shows the new value too.
    t.setDistance(150.25005f);  // upper-case raw key: never compared
    EXPECT_EQ(t.newHeaderSize(), before + 6);
}

TEST(Adsc, RealSampleHeaderValues)
{
    std::string path = qtest::samplePath("adsc/adsc.img");
    // Without the sample folder the test is skipped rather than failed.
    if (path.empty())
        GTEST_SKIP() << "sample folder absent";
    Tarvex t;
    t.load(path.c_str());
    EXPECT_STREQ(t.getFormat(), "ADSC");
    EXPECT_EQ(t.getWidth(), 2304);
    EXPECT_EQ(t.getHeight(), 2304);
    EXPECT_STREQ(t.getSerialNo(), "423");
    EXPECT_FLOAT_EQ(t.getTwoTheta(), -0.009f);
    EXPECT_STREQ(t.getOscAxis(), "phi");
    EXPECT_EQ(TarvexTestAccess::bigEndian(t), 1);
}

}  // namespace
