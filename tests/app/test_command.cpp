// End-to-end runs of the quorbin command on images the tests write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testutil.h"

namespace {

// Compared verbatim after both argument errors, so its spacing, including the space before the
// newline, must match the program's output exactly.
const char* kUsage = "Usage is  'quorbin [-gain] <filename>' \n";

// The expected summary for a default AdscFixture. Only the Image Size line takes a parameter, so
// header-only runs with an edited size can reuse it; width 0, for example, gives "(0 px, 3 px)".
std::string defaultSummary(const std::string& size = "(4 px, 3 px)")
{
    return "Image type : ADSC\n"
           "Collection date : Tue Jun 13 21:04:27 2006\n"
           "Exposure time : 1.500000 s\n"
           "Detector S/N : 445\n"
           "Wavelength : 0.979500 Ang\n"
           "Beam center : (105.500000 mm,102.250000 mm)\n"
           "Distance to detector : 150.250000 mm\n"
           "Image Size : " + size + "\n"
           "Pixel Size : (0.102400 mm, 0.102400 mm)\n"
           "Oscillation (unknown) : 10.000000 -> 11.000000 deg\n"
           "Two Theta value: 0.000000 deg\n";
}

TEST(Command, UsageErrors)
{
    struct Case { std::vector<std::string> args; std::string out; };
    // Zero or three arguments are a count error. With two arguments, the first must be exactly
    // "-gain": the upper-case form and the short prefix both count as unknown keywords.
    const Case cases[] = {
        {{}, std::string("Wrong Number of arguments!\n\n") + kUsage},
        {{"a", "b", "c"}, std::string("Wrong Number of arguments!\n\n") + kUsage},
        {{"-GAIN", "file"}, std::string("Unknown keyword!\n\n") + kUsage},
        {{"-g", "file"}, std::string("Unknown keyword!\n\n") + kUsage},
    };
    for (const Case& c : cases) {
        qtest::RunResult r = qtest::runQuorbin(c.args);
        // Status 255 separates usage errors from the 2 of a thrown exception and the 1 of a -gain
        // run.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(Command, SummaryOfAnAdscImage)
{
    qtest::AdscFixture fixture;
    std::string path = qtest::writeFile("summary.img", qtest::adscBytes(fixture));
    qtest::RunResult r = qtest::runQuorbin({path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, defaultSummary());
}

TEST(Command, GainLineAndStatusOne)
{
    // Too small for a 30 x 30 area: the estimate fails cleanly with -1.
    qtest::AdscFixture fixture;
    std::string path = qtest::writeFile("gain.img", qtest::adscBytes(fixture));
    qtest::RunResult r = qtest::runQuorbin({"-gain", path});
    // A -gain run ends with status 1 here, even though the estimate failed; the bundled sample
    // below, whose estimate succeeds, also ends with 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, defaultSummary() +
                         "impossible to find a proper area to estimate gain!\n"
                         "Estimation of gain: -1.000000\n");
}

TEST(Command, GainOfTheBundledSample)
{
    qtest::RunResult r = qtest::runQuorbin({"-gain", QUORBIN_BUNDLED_SAMPLE});
    EXPECT_EQ(r.status, 1);
    size_t at = r.out.find("Estimation of gain: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Adding 20 skips the 20 characters of "Estimation of gain: ", so atof starts at the number.
    double g = atof(r.out.c_str() + at + 20);
    // The sample is flat noise with variance twice its mean; the minimum over
    // many areas lies a little below the true gain.
    EXPECT_GT(g, 1.4);
    EXPECT_LT(g, 2.2);
}

TEST(Command, DashGainAloneIsAFileName)
{
    // With a single argument, "-gain" is taken as the file name. No such file exists, so the open
    // step fails with status 2.
    qtest::RunResult r = qtest::runQuorbin({"-gain"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Exception: guessFormat had an error opening file: -gain \n");
}

// Every bad input prints its message once, no summary, and exits with status 2.
TEST(Command, BadInputs)
{
    // Builds image bytes from a default fixture after applying the given edit. The parameter is
    // generic so each case can pass its own lambda.
    auto adsc = [](auto edit) {
        qtest::AdscFixture s;
        edit(s);
        return qtest::adscBytes(s);
    };
    std::string full = qtest::adscBytes(qtest::AdscFixture());
    std::string noSemicolon = full;
    // Both replacements keep the length at six characters, so only the terminator or the separator
    // of one header entry changes.
    noSemicolon.replace(noSemicolon.find("DIM=2;"), 6, "DIM=2 ");
    std::string noEquals = full;
    noEquals.replace(noEquals.find("DIM=2;"), 6, "DIM 2;");
    // Keeps everything before the first "}\n", so the header never closes.
    std::string noClose = full.substr(0, full.find("}\n"));

    struct Case { std::string name; std::string bytes; bool gain; std::string message; };
    // The gain flag marks faults that only show when pixels are read. A header-only run would
    // print the summary for them instead, as HeaderOnlyRunIgnoresPixelFaults shows.
    std::vector<Case> cases = {
        {"empty", "", false, "guessFormat had an error reading file: "},
        {"three", "{\nA", false, "guessFormat had an error reading file: "},
        {"cr", "\n{\r\nA=1;\n}\n", false, "not an ADSC header"},
        {"newline_first", "\n{\nA=1;\n}\n", false, "not an ADSC header"},
        {"nosemi", noSemicolon, false, "';' not found in ADSC header"},
        {"noequals", noEquals, false, "'=' not found in ADSC header"},
        {"noclose", noClose, false, "EOF before ADSC header end"},
        {"short", adsc([](qtest::AdscFixture& s) { s.truncatePixelsTo = 23; }), true, "error reading raw image"},
        {"hdrbig", adsc([](qtest::AdscFixture& s) { s.extraLines = {"HEADER_BYTES=999999;"}; }), true,
         "error reading header"},
        {"zero", adsc([](qtest::AdscFixture& s) { s.width = 0; }), true, "bad size"},
        {"negative", adsc([](qtest::AdscFixture& s) { s.height = -4; }), true, "bad size"},
        {"overflow", adsc([](qtest::AdscFixture& s) { s.width = 2000000000; s.height = 2000000000; }), true,
         "error allocating image"},
    };
    const char* required[] = {"HEADER_BYTES", "SIZE1", "SIZE2", "BYTE_ORDER", "DISTANCE", "WAVELENGTH",
                              "BEAM_CENTER_X", "BEAM_CENTER_Y", "PIXEL_SIZE", "TIME", "OSC_START",
                              "DETECTOR_SN"};
    for (const char* key : required) {
        std::string lower = key;
        for (char& c : lower)
            c = static_cast<char>(tolower(c));
        // Each required key is left out in turn, and its message is the lower-cased key, e.g.
        // SIZE1 gives "size1 not found in header"; only header_bytes uses the "ADSC header"
        // ending.
        std::string msg = lower + (lower == "header_bytes" ? " not found in ADSC header" : " not found in header");
        cases.push_back({std::string("missing_") + key,
                         adsc([key](qtest::AdscFixture& s) { s.omitKeys = {key}; }), false, msg});
    }
    // A missing OSC_RANGE has its own message rather than the per-key one.
    cases.push_back({"missing_osc", adsc([](qtest::AdscFixture& s) { s.omitKeys = {"OSC_RANGE"}; }), false,
                     "oscillation information not ADSC inheader"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = qtest::writeFile("bad_" + c.name + ".img", c.bytes);
        std::vector<std::string> args = c.gain ? std::vector<std::string>{"-gain", path}
                                               : std::vector<std::string>{path};
        qtest::RunResult r = qtest::runQuorbin(args);
        EXPECT_EQ(r.status, 2);
        std::string expected = "Exception: " + c.message;
        // rfind at position 0 is a prefix test; only guessFormat messages end with the path.
        if (c.message.rfind("guessFormat", 0) == 0)
            expected += path;
        // Each exception line ends in " \n", and nothing may go to stderr.
        EXPECT_EQ(r.out, expected + " \n");
        EXPECT_EQ(r.err, "");
    }
}

// A file no reader recognises: the MAR fallback's own line, then the driver's.
TEST(Command, UnknownSignature)
{
    // Two inputs that no reader accepts: plain filler bytes, and a brace followed by "\r" instead
    // of a newline. Each is tried with and without -gain.
    for (std::string bytes : {std::string(2000, 'x'), std::string("{\rA=1;\n}\n")}) {
        std::string path = qtest::writeFile("unknown.bin", bytes);
        for (bool gain : {false, true}) {
            qtest::RunResult r = gain ? qtest::runQuorbin({"-gain", path}) : qtest::runQuorbin({path});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "Exception: " + path + ", not a proper MAR image \n"
                             "Exception: unknown image format \n");
        }
    }
}

TEST(Command, MissingPathAndDirectory)
{
    std::string missing = qtest::scratchDir() + "/does-not-exist.img";
    // A missing path fails at opening, while a directory opens but fails at reading; the two
    // messages differ in that word.
    qtest::RunResult r = qtest::runQuorbin({missing});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Exception: guessFormat had an error opening file: " + missing + " \n");

    r = qtest::runQuorbin({qtest::scratchDir()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Exception: guessFormat had an error reading file: " + qtest::scratchDir() + " \n");
}

// Size faults only matter when the pixels are read: the header-only run prints.
TEST(Command, HeaderOnlyRunIgnoresPixelFaults)
{
    qtest::AdscFixture fixture;
    // No pixel bytes at all: the summary still prints with status 0, because without -gain only
    // the header is read.
    fixture.truncatePixelsTo = 0;
    std::string path = qtest::writeFile("headeronly.img", qtest::adscBytes(fixture));
    qtest::RunResult r = qtest::runQuorbin({path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, defaultSummary());

    fixture.width = 0;
    path = qtest::writeFile("headeronly0.img", qtest::adscBytes(fixture));
    r = qtest::runQuorbin({path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, defaultSummary("(0 px, 3 px)"));
}

TEST(Command, RealAdscSamples)
{
    for (const char* name : {"adsc/adsc.img", "adsc/TIMEPIX_SU_512-stdgoni_0001.img"}) {
        std::string path = qtest::samplePath(name);
        // GTEST_SKIP returns from the whole test, so a missing first sample also skips the second.
        if (path.empty())
            GTEST_SKIP() << "sample folder absent";
        qtest::RunResult r = qtest::runQuorbin({path});
        EXPECT_EQ(r.status, 0) << r.out;
        // rfind at position 0 checks that the output starts with the ADSC summary, whatever
        // follows.
        EXPECT_EQ(r.out.rfind("Image type : ADSC\n", 0), 0u) << r.out;
    }
}

}  // namespace
