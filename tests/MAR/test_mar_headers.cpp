// mar345 and mar300 headers: the text-record parser, the writers read back by
// the readers, and the helpers of the module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "mar300_header.h"
#include "mar345_header.h"
#include "testutil.h"

namespace {

using qtest::slurp;

// Lets File close its stream when it goes out of scope; unique_ptr never passes it a null stream.
struct Closer {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, Closer>;

// Up to 32 words in native byte order, zero-padded to the 128-byte binary block.
std::string wordBytes(const std::vector<int32_t>& words)
{
    std::string s(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    s.resize(128, '\0');
    return s;
}

// 64-byte text records from byte 128, the first one being the maker's line.
std::string mar345Bytes(const std::vector<int32_t>& words, const std::vector<std::string>& records)
{
    // The maker's line becomes record 0 at byte 128, so the k-th given record lands at byte 128 +
    // 64 * (k + 1).
    std::string s = wordBytes(words);
    std::vector<std::string> all = {"mar research"};
    all.insert(all.end(), records.begin(), records.end());
    for (const std::string& r : all) {
        // Each record is cut to 63 characters and blank-padded, so with its newline it is exactly
        // 64 bytes.
        std::string rec = r.substr(0, 63);
        rec.resize(63, ' ');
        s += rec + "\n";
    }
    return s;
}

// If fopen fails the reader gets a null stream, which yields the defaults.
MAR345_HEADER read345(const std::string& path)
{
    File f(fopen(path.c_str(), "rb"));
    return Getmar345Header(f.get());
}

// Stops at size, so a field filled to its full width without a terminator is still read correctly.
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

TEST(Mar345Header, Defaults)
{
    const MAR345_HEADER h = Setmar345Header();
    EXPECT_EQ(h.byteorder, 1234);
    EXPECT_EQ(h.scanner, 1);
    EXPECT_EQ(h.size, 0);
    EXPECT_EQ(h.format, 1);
    EXPECT_EQ(h.mode, 1);
    EXPECT_EQ(h.adc_A, -1);
    EXPECT_EQ(h.adc_B, -1);
    EXPECT_FLOAT_EQ(h.pixel_length, 150);
    EXPECT_FLOAT_EQ(h.xcen, 600);
    EXPECT_FLOAT_EQ(h.wave, 1.541789f);
    EXPECT_FLOAT_EQ(h.dist, 70);
    EXPECT_FLOAT_EQ(h.kV, 40);
    EXPECT_FLOAT_EQ(h.mA, 50);
    EXPECT_FLOAT_EQ(h.slitx, 0.3f);
    EXPECT_EQ(field(h.date, sizeof(h.date)), "");

    // A null stream and a file shorter than the 32 words give the defaults.
    const MAR345_HEADER none = Getmar345Header(nullptr);
    // Compares the whole structure byte by byte with the defaults.
    EXPECT_EQ(memcmp(&none, &h, sizeof(h)), 0);
    // 100 bytes do not reach the end of the 128-byte binary block.
    const MAR345_HEADER shortFile = read345(qtest::writeFile("short345.bin", std::string(100, '\x07')));
    EXPECT_EQ(memcmp(&shortFile, &h, sizeof(h)), 0);
}

TEST(Mar345Header, BinaryWordsAndTextRecords)
{
    std::vector<int32_t> words(32, 0);
    // Word 0 is the byte-order value 1234, the same as the default.
    words[0] = 1234;
    // Word 1 gives a size of 2300, which the FORMAT record later replaces with 1200.
    words[1] = 2300;
    words[5] = 99;
    words[6] = 100;
    words[8] = 123456;    // taken as the distance
    words[9] = 1000000;   // taken as the wavelength
    // -1500 thousandths would be a starting phi of -1.5; the PHI record sets it to 0.
    words[10] = -1500;
    // 2000 thousandths give theta 2.0, since no text record names it.
    words[15] = 2000;
    const std::string path = qtest::writeFile("parse345.bin", mar345Bytes(words, {
        "PHI            START 0.000  END 1.000  OSC 1",
        "mode           time",
        "PIXEL          LENGTH 100  HEIGHT 120",
        "GAPS           1 2 3 4 5",
        "GAPS           6 7 8 9 10",
        "OFFSET         ROFF 1.5  TOFF 2  GAP 99",
        "DATE           Fri Jun 13 10:00:00 2003",
        "REMARK         hello world",
        "# DISTANCE 5",
        "!DISTANCE 5",
        "DISTANCE 6 SKIP",
        "DISTANCE       abc",
        "program        MyProg x Ver1.2.3",
        "CENTER         X 10.5  Y 20.25",
        "GENERATOR      rotating anode  kV 50.0  mA 100.0",
        "MONOCHROMATOR  graphite POLAR 0.5",
        "FORMAT         1200 IMAGE 1440000",
        "ADC            A 5  B 6  ADD_A 7  ADD_B -8",
        "COUNTS         START 1.5 END 2.5  NMEAS 3",
        "INTENSITY      MIN 1  MAX 2  AVE 3.5  SIG 4.5",
        "HISTOGRAM      START 1  END 2  MAX 3",
        "COLLIMATOR     WIDTH 0.2  HEIGHT 0.1",
        "SCANNER\t\t26",
        "TIME           12.5",
        "OMEGA          START 3 END 4 OSC",
        "END OF HEADER",
        "TIME           99",
    }));
    testing::internal::CaptureStderr();
    const MAR345_HEADER h = read345(path);
    const std::string err = testing::internal::GetCapturedStderr();

    // Text records override binary words, as the size shows.
    EXPECT_EQ(h.size, 1200);
    EXPECT_EQ(h.format, 0);
    EXPECT_EQ(h.pixels, 1440000);
    EXPECT_FLOAT_EQ(h.dist, 123.456f);  // the text record was refused
    EXPECT_FLOAT_EQ(h.wave, 1.0f);
    EXPECT_FLOAT_EQ(h.theta, 2.0f);
    EXPECT_FLOAT_EQ(h.phibeg, 0.0f);
    EXPECT_FLOAT_EQ(h.phiend, 1.0f);
    EXPECT_EQ(h.phiosc, 1);
    EXPECT_EQ(h.mode, 1);
    EXPECT_FLOAT_EQ(h.pixel_length, 100);
    EXPECT_FLOAT_EQ(h.pixel_height, 120);
    // The two GAPS records fill the slots in order, the second adding 6, 7 and 8 and dropping 9
    // and 10; slot 1 then ends as 99 instead of the first record's 2, set by the later OFFSET
    // record.
    const int32_t gaps[8] = {1, 99, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(h.gap[i], gaps[i]) << i;
    EXPECT_FLOAT_EQ(h.roff, 1.5f);
    EXPECT_FLOAT_EQ(h.toff, 2.0f);
    EXPECT_EQ(field(h.date, sizeof(h.date)), "Fri Jun 13 10:00:00 2003");
    EXPECT_EQ(field(h.remark, sizeof(h.remark)), "hello world");
    EXPECT_EQ(field(h.program, sizeof(h.program)), "MyProg");
    // The version field holds 7 characters and a terminator, so Ver1.2.3 is cut to Ver1.2.
    EXPECT_EQ(field(h.version, sizeof(h.version)), "Ver1.2.");
    EXPECT_FLOAT_EQ(h.xcen, 10.5f);
    EXPECT_FLOAT_EQ(h.ycen, 20.25f);
    // Blanks are removed, letters raised to upper case, and the text stops at the kV tag.
    EXPECT_EQ(field(h.source, sizeof(h.source)), "ROTATINGANODE");
    EXPECT_FLOAT_EQ(h.kV, 50);
    EXPECT_FLOAT_EQ(h.mA, 100);
    // The filter text likewise stops at the POLAR tag.
    EXPECT_EQ(field(h.filter, sizeof(h.filter)), "GRAPHITE");
    EXPECT_FLOAT_EQ(h.polar, 0.5f);
    EXPECT_EQ(h.adc_A, 5);
    EXPECT_EQ(h.adc_B, 6);
    EXPECT_EQ(h.add_A, 7);
    EXPECT_EQ(h.add_B, -8);
    EXPECT_FLOAT_EQ(h.dosebeg, 1.5f);
    EXPECT_FLOAT_EQ(h.doseend, 2.5f);
    EXPECT_EQ(h.dosen, 3);
    EXPECT_EQ(h.valmin, 1);
    EXPECT_EQ(h.valmax, 2);
    EXPECT_FLOAT_EQ(h.valavg, 3.5f);
    EXPECT_FLOAT_EQ(h.valsig, 4.5f);
    EXPECT_EQ(h.histbeg, 1);
    EXPECT_EQ(h.histend, 2);
    EXPECT_EQ(h.histmax, 3);
    EXPECT_FLOAT_EQ(h.slitx, 0.2f);
    EXPECT_FLOAT_EQ(h.slity, 0.1f);
    // Tabs separate the key from its value just as blanks do.
    EXPECT_EQ(h.scanner, 26);
    EXPECT_FLOAT_EQ(h.time, 12.5f);  // the record after END OF HEADER is not read
    EXPECT_FLOAT_EQ(h.omebeg, 3);
    EXPECT_FLOAT_EQ(h.omeend, 4);
    EXPECT_EQ(h.omeosc, 0);          // a tag that is the last word is ignored

    // Only DISTANCE abc draws a complaint, its argument shown in upper case.
    EXPECT_EQ(err, "INPUT ERROR at key 'DISTANCE' and argument 'ABC'!\n"
                   "            Expected data type is: FLOAT...\n");
}

TEST(Mar345Header, ComplaintsPerType)
{
    const std::string path = qtest::writeFile("complain345.bin", mar345Bytes(std::vector<int32_t>(32, 0), {
        "SCANNER        12.5",
        "MODE           STILL",
        "FORMAT         2300 PCK 52x9",
    }));
    testing::internal::CaptureStderr();
    const MAR345_HEADER h = read345(path);
    const std::string err = testing::internal::GetCapturedStderr();
    // 12.5 is refused as an integer, so scanner keeps its default 1.
    EXPECT_EQ(h.scanner, 1);
    EXPECT_EQ(h.size, 2300);
    // 52x9 is refused because its x is examined, while the last character of 12x is not.
    EXPECT_EQ(h.pixels, 0);
    // MODE prints only the first complaint line, with no expected type after it.
    EXPECT_EQ(err, "INPUT ERROR at key 'SCANNER' and argument '12.5'!\n"
                   "            Expected data type is: INTEGER...\n"
                   "INPUT ERROR at key 'MODE' and argument 'STILL'!\n"
                   "INPUT ERROR at key 'FORMAT' and argument '52X9'!\n"
                   "            Expected data type is: INTEGER...\n");
}

// One text record after binary words that give dist 5 and wave 2 (everything
// else 0): the field it sets (or leaves) and the complaint it prints.
MAR345_HEADER readOneRecord(const std::string& record, std::string& err)
{
    std::vector<int32_t> words(32, 0);
    words[0] = 1234;
    // 5000 thousandths give a distance of 5, and 2000000 millionths a wavelength of 2.
    words[8] = 5000;
    words[9] = 2000000;
    // Each call rewrites the same scratch file.
    const std::string path = qtest::writeFile("record345.bin", mar345Bytes(words, {record}));
    testing::internal::CaptureStderr();
    const MAR345_HEADER h = read345(path);
    err = testing::internal::GetCapturedStderr();
    return h;
}

// Widening to double lets one table check int, char and float fields alike.
#define FIELD(name) [](const MAR345_HEADER& h) -> double { return h.name; }
const std::string kFloatComplaint = "            Expected data type is: FLOAT...\n";
const std::string kIntComplaint = "            Expected data type is: INTEGER...\n";

TEST(Mar345Header, RecordTable)
{
    struct Case {
        std::string record;
        double (*field)(const MAR345_HEADER&);
        double expected;
        std::string err;
    };
    // In GAPS 1 XY 2 the refused XY takes no slot, so 2 lands in slot 1; in PHI START END 5 the
    // word END is taken as START's value and refused, and 5 is no tag, so phiend stays 0.
    const Case cases[] = {
        // Keyword rows.
        {"MULTIPLIER     2.5", FIELD(multiplier), 2.5, ""},
        {"GAIN           1.75", FIELD(gain), 1.75, ""},
        {"HIGH           12", FIELD(high), 12, ""},
        {"LAMBDA         0.9", FIELD(wave), 0.9, ""},
        {"WAVE           0.8", FIELD(wave), 0.8, ""},
        {"TWOTHETA       12.5", FIELD(theta), 12.5, ""},
        {"CHI            -3.5", FIELD(chi), -3.5, ""},
        {"RESOLUTION     2.1", FIELD(resol), 2.1, ""},
        {"SLIT           WIDTH 0.4  HEIGHT 0.6", FIELD(slity), 0.6, ""},
        {"COUNTS         MIN 1.5  MAX 2.5", FIELD(dosemax), 2.5, ""},
        {"COUNTS         AVE 3  SIG 4.5", FIELD(dosesig), 4.5, ""},
        {"MODE           dose", FIELD(mode), 0, ""},  // values are taken in upper case
        {"FORMAT         2300 SPIRAL", FIELD(format), 2, ""},
        {"FORMAT         2300 pck 999", FIELD(pixels), 999, ""},
        {"OMEGA          OSC 3", FIELD(omeosc), 3, ""},
        {"  CENTER       Y 7  X 8", FIELD(xcen), 8, ""},
        // Tags: any order; the word after a tag is its value even when it is
        // a tag itself, and the scan goes on after it.
        {"PHI            END 2  START 1", FIELD(phibeg), 1, ""},
        {"PHI            START END 5", FIELD(phiend), 0,
         "INPUT ERROR at key 'PHI' and argument 'END'!\n" + kFloatComplaint},
        {"ADC            AA 5  ADD_B 4", FIELD(adc_A), -1, ""},  // A and B must be whole words
        {"ADC            AA 5  ADD_B 4", FIELD(add_B), 4, ""},
        {"GAPS           1 XY 2", FIELD(gap[1]), 2,
         "INPUT ERROR at key 'GAPS' and argument 'XY'!\n" + kIntComplaint},
        // Number classification.
        {"TIME           12x", FIELD(time), 12, ""},  // the last character is not examined
        {"TIME           1e-3", FIELD(time), 0, "INPUT ERROR at key 'TIME' and argument '1E-3'!\n" + kFloatComplaint},
        {"SCANNER        15.", FIELD(scanner), 15, ""},
        {"HIGH           +7", FIELD(high), 7, ""},
        {"DISTANCE       -3", FIELD(dist), -3, ""},  // an integer is a valid decimal
        // Records that change nothing.
        {"DISTANCE", FIELD(dist), 5, ""},            // no value
        {"DIS            9", FIELD(dist), 5, ""},    // four characters compared
        {"DISTANCE 9     SKIP", FIELD(dist), 5, ""},
        {"#DISTANCE      9", FIELD(dist), 5, ""},
        {"!DISTANCE      9", FIELD(dist), 5, ""},
        {"AB\rDISTANCE 9", FIELD(dist), 5, ""},      // too short once cut at the carriage return
        {"TIME 7\rTIME 9", FIELD(time), 7, ""},
        {"GAIN\f2.5", FIELD(gain), 2.5, ""},         // form feed separates like a blank
    };
    for (const Case& c : cases) {
        std::string err;
        const MAR345_HEADER h = readOneRecord(c.record, err);
        // 1e-6 absorbs float rounding: the float nearest 0.9 differs from the double 0.9 by about
        // 2.4e-8.
        EXPECT_NEAR(c.field(h), c.expected, 1e-6) << c.record;
        EXPECT_EQ(err, c.err) << c.record;
    }
}
#undef FIELD

TEST(Mar345Header, TextRecordTable)
{
    // The 56-byte remark field keeps 55 characters and a terminator.
    const std::string remark56(56, 'r');
    // Text fields are cut to their sizes: the key may be lower case and end in a tab, the date
    // keeps 24 characters, and MONOCHROMATOR joins its words upper-cased into 31 characters (10 +
    // 10 + 10 + 1).
    const struct {
        std::string record;
        std::string (*field)(const MAR345_HEADER&);
        std::string expected;
    } cases[] = {
        // The usual date text has 24 characters, two blanks included.
        {"DATE           Thu Dec  4 10:23:48 1997", [](const MAR345_HEADER& h) { return field(h.date, 24); },
         "Thu Dec  4 10:23:48 1997"},
        {"date\t123456789012345678901234567890", [](const MAR345_HEADER& h) { return field(h.date, 24); },
         "123456789012345678901234"},
        {"REMARK " + remark56, [](const MAR345_HEADER& h) { return field(h.remark, 56); }, remark56.substr(0, 55)},
        {"PROGRAM        onlyone", [](const MAR345_HEADER& h) { return field(h.program, 16); }, ""},
        {"PROGRAM        abcdefghijklmnopq Version", [](const MAR345_HEADER& h) { return field(h.program, 16); },
         "abcdefghijklmno"},
        {"PROGRAM        abcdefghijklmnopq Version", [](const MAR345_HEADER& h) { return field(h.version, 8); }, ""},
        {"MONOCHROMATOR  aaaaaaaaaa bbbbbbbbbb cccccccccc dd",
         [](const MAR345_HEADER& h) { return field(h.filter, 32); }, "AAAAAAAAAABBBBBBBBBBCCCCCCCCCCD"},
        {"GENERATOR      sealed tube KV 30", [](const MAR345_HEADER& h) { return field(h.source, 32); },
         "SEALEDTUBE"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(c.field(readOneRecord(c.record, err)), c.expected) << c.record;
        EXPECT_EQ(err, "") << c.record;
    }

    // The record at byte 128 only names the maker.
    std::vector<int32_t> words(32, 0);
    words[8] = 5000;
    std::string bytes = mar345Bytes(words, {});
    // The maker's record is overwritten with a DISTANCE record of the same length.
    bytes.replace(128, 12, "DISTANCE 9  ");
    // The distance stays the 5 from word 8, so record 0 is never parsed as a key.
    EXPECT_FLOAT_EQ(read345(qtest::writeFile("maker345.bin", bytes)).dist, 5);
}

// Creates an empty file, hands its read-write descriptor to the writer and expects the writer's
// success value 1.
std::string writeWith(const std::string& name, int (*put)(int, MAR345_HEADER), const MAR345_HEADER& h)
{
    const std::string path = qtest::writeFile(name, "");
    const int fd = open(path.c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(put(fd, h), 1);
    close(fd);
    return path;
}

TEST(Mar345Header, WriteThenRead)
{
    MAR345_HEADER in = Setmar345Header();
    strcpy(in.program, "scanprog");
    strcpy(in.version, "2.1");
    in.scanner = 303;
    in.size = 1600;
    in.format = 1;
    in.mode = 0;
    in.high = 17;
    in.pixels = 2560000;
    in.adc_A = 10; in.adc_B = 11; in.add_A = -12; in.add_B = 13;
    for (int i = 0; i < 8; ++i)
        in.gap[i] = 100 * i + 1;
    in.pixel_length = 100; in.pixel_height = 120;
    in.multiplier = 1.5f; in.gain = 2.25f;
    in.roff = 3; in.toff = 4;
    in.wave = 0.91837f; in.dist = 245.5f; in.resol = 1.75f;
    in.phibeg = -1.5f; in.phiend = 2.5f; in.phiosc = 2;
    in.omebeg = 3.25f; in.omeend = 4.75f; in.omeosc = 1;
    in.chi = 5.5f; in.theta = -6.5f;
    in.xcen = 801.5f; in.ycen = 799.25f;
    in.time = 8.5f;
    in.dosebeg = 1.25f; in.doseend = 2.5f; in.dosen = 9;
    in.dosemin = 0.5f; in.dosemax = 3.75f; in.doseavg = 2.25f; in.dosesig = 0.75f;
    in.valmin = -5; in.valmax = 65535; in.valavg = 100.5f; in.valsig = 12.25f;
    in.histbeg = 1; in.histend = 200; in.histmax = 3000;
    strcpy(in.source, "SYNCHROTRON");
    in.kV = 45.5f; in.mA = 99.5f;
    strcpy(in.filter, "GRAPHITE");
    in.polar = 0.95f;
    in.slitx = 0.25f; in.slity = 0.5f;
    strcpy(in.remark, "a remark text");

    const std::string path = writeWith("roundtrip.mar1600", Putmar345Header, in);
    const std::string bytes = slurp(path);
    // The writer pads the header to 4096 bytes.
    ASSERT_EQ(bytes.size(), 4096u);
    // END OF HEADER sits in record 31 here, one later than when no ADC record is written.
    EXPECT_EQ(bytes.compare(128 + 64 * 31, 13, "END OF HEADER"), 0);

    int32_t words[32];
    memcpy(words, bytes.data(), sizeof(words));
    EXPECT_EQ(words[0], 1234);
    EXPECT_EQ(words[1], 1600);
    EXPECT_EQ(words[6], 100);
    EXPECT_EQ(words[8], 918370);  // the wavelength here, the distance for the reader
    // Word 9 holds the distance in thousandths, 245.5 giving 245500; the reader still returns both
    // values correctly because the text records restate them.
    EXPECT_EQ(words[9], 245500);
    // phibeg -1.5 in thousandths.
    EXPECT_EQ(words[10], -1500);
    // theta -6.5 in thousandths.
    EXPECT_EQ(words[15], -6500);
    EXPECT_EQ(words[16], 0);

    const MAR345_HEADER out = read345(path);
    EXPECT_EQ(out.byteorder, 1234);
    EXPECT_EQ(field(out.program, 16), "scanprog");
    EXPECT_EQ(field(out.version, 8), "2.1");
    EXPECT_EQ(out.scanner, 303);
    EXPECT_EQ(out.size, 1600);
    EXPECT_EQ(out.format, 1);
    EXPECT_EQ(out.mode, 0);
    EXPECT_EQ(out.high, 17);
    EXPECT_EQ(out.pixels, 2560000);
    EXPECT_EQ(out.adc_A, 10);
    EXPECT_EQ(out.adc_B, 11);
    EXPECT_EQ(out.add_A, -12);
    EXPECT_EQ(out.add_B, 13);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(out.gap[i], in.gap[i]);
    // Pairs of read and written values, compared to within 1e-5 below.
    const std::pair<float, float> floats[] = {
        {out.pixel_length, in.pixel_length}, {out.pixel_height, in.pixel_height},
        {out.multiplier, in.multiplier}, {out.gain, in.gain}, {out.roff, in.roff}, {out.toff, in.toff},
        {out.wave, in.wave}, {out.dist, in.dist}, {out.resol, in.resol},
        {out.phibeg, in.phibeg}, {out.phiend, in.phiend}, {out.omebeg, in.omebeg}, {out.omeend, in.omeend},
        {out.chi, in.chi}, {out.theta, in.theta}, {out.xcen, in.xcen}, {out.ycen, in.ycen}, {out.time, in.time},
        {out.dosebeg, in.dosebeg}, {out.doseend, in.doseend}, {out.dosemin, in.dosemin},
        {out.dosemax, in.dosemax}, {out.doseavg, in.doseavg}, {out.dosesig, in.dosesig},
        {out.valavg, in.valavg}, {out.valsig, in.valsig}, {out.kV, in.kV}, {out.mA, in.mA},
        {out.polar, in.polar}, {out.slitx, in.slitx}, {out.slity, in.slity}};
    for (size_t i = 0; i < sizeof(floats) / sizeof(floats[0]); ++i)
        EXPECT_NEAR(floats[i].first, floats[i].second, 1e-5) << "float field " << i;
    EXPECT_EQ(out.phiosc, 2);
    EXPECT_EQ(out.omeosc, 1);
    EXPECT_EQ(out.dosen, 9);
    EXPECT_EQ(out.valmin, -5);
    EXPECT_EQ(out.valmax, 65535);
    EXPECT_EQ(out.histbeg, 1);
    EXPECT_EQ(out.histend, 200);
    EXPECT_EQ(out.histmax, 3000);
    EXPECT_EQ(field(out.source, 32), "SYNCHROTRON");
    EXPECT_EQ(field(out.filter, 32), "GRAPHITE");
    EXPECT_EQ(field(out.remark, 56), "a remark text");
    // The writer dates the header now, in the 24-character ctime form.
    EXPECT_EQ(strnlen(out.date, sizeof(out.date)), 24u);
    EXPECT_EQ(out.date[3], ' ');
}

TEST(Mar345Header, WriterLayoutAndClamps)
{
    MAR345_HEADER in = Setmar345Header();  // adc_A -1: no ADC record
    in.format = 7;
    in.mode = 5;
    std::string bytes = slurp(writeWith("layout1.mar", Putmar345Header, in));
    ASSERT_EQ(bytes.size(), 4096u);
    // With adc_A at -1 no ADC record is written, so END OF HEADER moves up to record 30.
    EXPECT_EQ(bytes.compare(128 + 64 * 30, 13, "END OF HEADER"), 0);
    // Every record before it ends in a newline at its 64th byte.
    for (int r = 0; r < 31; ++r)
        EXPECT_EQ(bytes[static_cast<size_t>(128 + 64 * r + 63)], '\n') << "record " << r;
    EXPECT_EQ(bytes.substr(128, 64), "mar research" + std::string(51, ' ') + "\n");
    // Format 7 is written as PCK with size and pixels 0 from the defaults; the record's text ends
    // in a newline before its blank padding.
    EXPECT_EQ(bytes.substr(128 + 64 * 4, 64),
              "FORMAT         0  PCK 0\n" + std::string(39, ' ') + "\n");
    EXPECT_NE(bytes.find("MODE           TIME\n"), std::string::npos);
    EXPECT_EQ(bytes.find("ADC "), std::string::npos);
    // Every byte after the last record, up to 4096, is a blank.
    EXPECT_EQ(bytes.find_first_not_of(' ', 128 + 64 * 31), std::string::npos);

    // Negative codes would index before the name tables.
    in.format = -2;
    in.mode = -1;
    bytes = slurp(writeWith("layout2.mar", Putmar345Header, in));
    EXPECT_NE(bytes.find("FORMAT         0  PCK 0\n"), std::string::npos);
    EXPECT_NE(bytes.find("MODE           TIME\n"), std::string::npos);

    // A bad descriptor makes the writer return 0.
    EXPECT_EQ(Putmar345Header(-1, in), 0);
}

// Every format and mode name reads back as its code, and the date read back is
// the one the writer stamped.
TEST(Mar345Header, FormatAndModeNamesReadBack)
{
    // All six format and mode pairs, each written and read back.
    for (int format = 0; format <= 2; ++format)
        for (int mode = 0; mode <= 1; ++mode) {
            MAR345_HEADER in = Setmar345Header();
            in.format = static_cast<char>(format);
            in.mode = static_cast<char>(mode);
            const std::string path = writeWith("names.mar", Putmar345Header, in);
            const MAR345_HEADER out = read345(path);
            EXPECT_EQ(out.format, format) << "mode " << mode;
            EXPECT_EQ(out.mode, mode) << "format " << format;
            // The date is record 2, its value starting after the 15-character key column.
            EXPECT_EQ(field(out.date, 24), slurp(path).substr(128 + 64 * 2 + 15, 24));
        }
}

// mar300: the numeric fields of the record, in order.
std::vector<double> numbers(const MAR300_HEADER& h)
{
    return {double(h.pixels_x), double(h.pixels_y), double(h.lrecl), double(h.max_rec),
            double(h.high_pixels), double(h.high_records), double(h.counts_start), double(h.counts_end),
            double(h.exptime_sec), double(h.exptime_units), h.prog_time, h.r_max, h.r_min, h.p_r, h.p_l,
            h.p_x, h.p_y, h.centre_x, h.centre_y, h.lambda, h.distance, h.phi_start, h.phi_end, h.omega,
            h.multiplier};
}

MAR300_HEADER sample300()
{
    MAR300_HEADER h = Setmar300Header();
    h.pixels_y = 1100;
    h.high_pixels = 4;
    h.high_records = 1;
    h.counts_start = 1000;
    h.counts_end = 2000;
    h.exptime_sec = 30;
    h.exptime_units = 7;
    h.prog_time = 29.5f;
    h.r_min = 1.5f;
    h.lambda = 0.918f;
    h.distance = 150.25f;
    h.phi_start = 1.5f;
    h.phi_end = 2.5f;
    h.omega = -3.0f;
    // Exactly 24 characters, the ctime length.
    memcpy(h.date, "Fri Jun 13 10:00:00 2003", 24);
    return h;
}

TEST(Mar300Header, Defaults)
{
    const MAR300_HEADER h = Setmar300Header();
    EXPECT_EQ(h.pixels_x, 1200);
    EXPECT_EQ(h.pixels_y, 1200);
    EXPECT_EQ(h.lrecl, 1200);
    EXPECT_EQ(h.max_rec, 1200);
    EXPECT_EQ(h.exptime_sec, 0);
    EXPECT_FLOAT_EQ(h.r_max, 90);
    EXPECT_FLOAT_EQ(h.centre_y, 90);
    EXPECT_FLOAT_EQ(h.p_y, 0.15f);
    EXPECT_FLOAT_EQ(h.lambda, 1.541789f);
    EXPECT_FLOAT_EQ(h.distance, 70);
    EXPECT_FLOAT_EQ(h.multiplier, 4);
    // The default date has ctime's shape, with a blank after the weekday.
    EXPECT_EQ(h.date[3], ' ');
    EXPECT_EQ(h.date[23] != '\0', true);
}

TEST(Mar300Header, WriteThenRead)
{
    const MAR300_HEADER in = sample300();
    const std::string path = qtest::writeFile("roundtrip.pck", "");
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // 42 is written into the text part as a field of its own.
    EXPECT_EQ(Putmar300Header(fd, 42, in), 1);
    close(fd);

    const std::string bytes = slurp(path);
    ASSERT_EQ(bytes.size(), 2400u);  // one row of 1200 16-bit pixels
    // The first 124 bytes are the binary record as it lies in memory.
    EXPECT_EQ(memcmp(bytes.data(), &in, 124), 0);
    // 16-byte text fields follow from byte 124; string fields end in a NUL and numbers are
    // right-aligned.
    EXPECT_EQ(bytes.substr(124, 16), std::string("MARCONTROL 1.0 \0", 16));
    EXPECT_EQ(bytes.substr(140, 16), "              42");
    EXPECT_EQ(bytes.substr(156, 16), std::string("UNKNOWN        \0", 16));
    // exptime_units 7, written with three decimals.
    EXPECT_EQ(bytes.substr(172, 16), "           7.000");
    // pixels_x, written as an integer.
    EXPECT_EQ(bytes.substr(188, 16), "            1200");
    // The 29 text fields end at 124 + 29 * 16 = 588; the rest of the row is blanks.
    EXPECT_EQ(bytes.find_first_not_of(' ', 588), std::string::npos);

    File f(fopen(path.c_str(), "rb"));
    testing::internal::CaptureStderr();
    const MAR300_HEADER out = Getmar300Header(f.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The reader leaves the stream at the end of the header row, 1200 * 2 bytes.
    EXPECT_EQ(ftell(f.get()), 2400);
    // Floats pass through three-decimal text such as 7.000, hence the 1e-3 tolerance below.
    const std::vector<double> a = numbers(in), b = numbers(out);
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(a[i], b[i], 1e-3) << "field " << i;
    EXPECT_EQ(memcmp(out.date, in.date, 24), 0);
}

TEST(Mar300Header, ShortDateIsReplacedAndSmallWidthNeedsNoBlanks)
{
    MAR300_HEADER in = sample300();
    // A row of 100 pixels is 200 bytes, shorter than the 588 bytes of text, so nothing is padded.
    in.pixels_x = 100;
    // An all-zero date makes the writer stamp the current time.
    memset(in.date, 0, sizeof(in.date));
    const std::string path = qtest::writeFile("small.pck", "");
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Putmar300Header(fd, 1, in), 1);
    close(fd);
    const std::string bytes = slurp(path);
    ASSERT_EQ(bytes.size(), 588u);
    EXPECT_EQ(bytes[100 + 3], ' ');  // a ctime date
    // A bad descriptor makes the writer return 0.
    EXPECT_EQ(Putmar300Header(-1, 1, in), 0);
}

// Reverses each of the first 25 four-byte numbers; the 24 date bytes from 100 stay as they are.
std::string reversedRecord(const MAR300_HEADER& h)
{
    std::string s(reinterpret_cast<const char*>(&h), 124);
    swaplong(&s[0], 100);
    return s;
}

TEST(Mar300Header, ForeignByteOrder)
{
    const MAR300_HEADER in = sample300();
    // Only zeros follow the record, so the reader must detect and undo the byte order from the
    // record alone.
    const std::string path = qtest::writeFile("swapped.pck", reversedRecord(in) + std::string(600, '\0'));
    File f(fopen(path.c_str(), "rb"));
    const MAR300_HEADER out = Getmar300Header(f.get());
    const std::vector<double> a = numbers(in), b = numbers(out);
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i], b[i]) << "field " << i;
    // The stream ends at 2400 although the file holds 724 bytes: the position follows the width,
    // not the bytes read.
    EXPECT_EQ(ftell(f.get()), 2400);
}

// The text fields restate every number: a header whose binary record is in
// the other byte order still reads back through them, without any reversal.
TEST(Mar300Header, TextFieldsOverrideTheBinaryRecord)
{
    const MAR300_HEADER in = sample300();
    const std::string path = qtest::writeFile("foreign_text.pck", "");
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Putmar300Header(fd, 42, in), 1);
    // Overwrites the 100 numeric bytes with reversed ones, leaving the text fields correct.
    EXPECT_EQ(pwrite(fd, reversedRecord(in).data(), 100, 0), 100);
    close(fd);

    File f(fopen(path.c_str(), "rb"));
    testing::internal::CaptureStderr();
    const MAR300_HEADER out = Getmar300Header(f.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::vector<double> a = numbers(in), b = numbers(out);
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(a[i], b[i], 1e-3) << "field " << i;
    EXPECT_EQ(ftell(f.get()), 2400);

    // A row count too long for 32 bits is held at the largest one.
    std::string bytes = slurp(path);
    // Byte 204 starts the sixth text field, pixels_y.
    bytes.replace(204, 16, "9999999999999999");
    File g(fopen(qtest::writeFile("long_rows.pck", bytes).c_str(), "rb"));
    // A value too large for 32 bits is clamped to INT32_MAX.
    EXPECT_EQ(Getmar300Header(g.get()).pixels_y, INT32_MAX);
}

TEST(Mar300Header, ImpossibleSizes)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string err;
    };
    MAR300_HEADER narrow = sample300();
    narrow.pixels_x = 50;
    // Both cases leave pixels_x and pixels_y at 0; the short file also reports how many of the
    // first 140 bytes came in.
    const Case cases[] = {
        {"width 50", std::string(reinterpret_cast<const char*>(&narrow), 124) + std::string(16, '\0'),
         "ERROR: something wrong with image header!!!\n"},
        {"short file", std::string(100, '\0'),
         "ERROR: only 0 out of 140 bytes read from image header!!!\n"
         "ERROR: something wrong with image header!!!\n"},
    };
    for (const Case& c : cases) {
        File f(fopen(qtest::writeFile("bad300.pck", c.bytes).c_str(), "rb"));
        testing::internal::CaptureStderr();
        const MAR300_HEADER h = Getmar300Header(f.get());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
        EXPECT_EQ(h.pixels_x, 0) << c.name;
        EXPECT_EQ(h.pixels_y, 0) << c.name;
    }

    // The text variant cut short: the count of bytes read is reported.
    const std::string text = std::string(reinterpret_cast<const char*>(&narrow), 124) + "MARCONTROL 1.0 " +
                             std::string(1, '\0') + std::string(16 * 3, ' ') + "            1200";
    // The file stops after 204 of 588 bytes: record, marker, three fields and the 1200 width.
    File f(fopen(qtest::writeFile("cut300.pck", text).c_str(), "rb"));
    testing::internal::CaptureStderr();
    const MAR300_HEADER h = Getmar300Header(f.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: only 204 out of 588 bytes read from image header!!!\n");
    // The text width 1200 still replaces the binary 50.
    EXPECT_EQ(h.pixels_x, 1200);
}

TEST(MarUtils, InputType)
{
    // InputType returns 1 for an integer, 2 for a decimal and 0 otherwise; the last character is
    // never examined, so "A" and "12x" count as integers.
    const std::pair<const char*, int> cases[] = {
        {"15", 1}, {"15.", 1}, {"1.5", 2}, {"-3", 1}, {"+1.5", 2}, {"-1.5", 2}, {"1e-3", 0},
        {"12x", 1}, {"ABC", 0}, {"A", 1}, {"1.2.3", 0}, {"--1", 0}, {".5", 2}, {"x12", 0},
    };
    for (const auto& c : cases) {
        std::vector<char> word(c.first, c.first + strlen(c.first) + 1);
        EXPECT_EQ(InputType(word.data()), c.second) << c.first;
    }
}

TEST(MarUtils, RemoveBlanksSwapsAndResolution)
{
    char a[] = " a b\tc\n";
    // Removes blanks, tabs and newlines.
    RemoveBlanks(a);
    EXPECT_STREQ(a, "abc");
    // A string of nothing but blanks is left unchanged.
    char blank[] = " \t ";
    RemoveBlanks(blank);
    EXPECT_STREQ(blank, " \t ");

    char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Reverses each full 4-byte group; the ninth byte is left alone.
    swaplong(bytes, 9);
    EXPECT_EQ(std::string(bytes, 9), std::string({4, 3, 2, 1, 8, 7, 6, 5, 9}));
    unsigned short shorts[] = {0x1234, 0xABCD, 0x0001};
    // The count is in bytes: 5 covers two full shorts, so the third stays as it is.
    swapshort(shorts, 5);
    EXPECT_EQ(shorts[0], 0x3412);
    EXPECT_EQ(shorts[1], 0xCDAB);
    EXPECT_EQ(shorts[2], 0x0001);

    EXPECT_EQ(GetResol(10, 0.5f, 1), 0.0f);
    EXPECT_EQ(GetResol(0, 100, 1), 0.0f);
    // Equal first two arguments with 1.0 give 1 / (2 sin(pi/8)), about 1.3066.
    EXPECT_NEAR(GetResol(100, 100, 1.0f), 1.0 / (2 * sin(M_PI / 8)), 1e-5);
}

}  // namespace
