// R-AXIS header module: byte order, header and pixel record reading, the
// large-value expansion and the two reports.
#include "RigakuHeader.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

namespace {

// A header block written byte by byte at the file's offsets, big-endian.
class BigEndianBlock {
public:
    // Starts as one 1400-byte header record: all zero bytes, with 1400 stored at offset 784.
    // ReadHeader returns that field as recordLength, so pixel records would begin right after the
    // block.
    BigEndianBlock() : bytes(1400, '\0') { putInt(784, 1400); }
    // Writes the most significant byte first, so 0x01020304 lands as 01 02 03 04. Offset plus four
    // must stay within the 1400 bytes, as nothing here grows the string.
    void putInt(size_t offset, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes[offset + i] = static_cast<char>(v >> (24 - 8 * i));
    }
    // Stores the float's bit pattern as a big-endian integer, e.g. 8.0f goes out as 41 00 00 00.
    void putFloat(size_t offset, float f)
    {
        uint32_t v;
        memcpy(&v, &f, 4);
        putInt(offset, v);
    }
    // Overwrites exactly text.size() bytes and writes no terminator. The block keeps its length,
    // and the zero bytes after the text end it when it is read as a C string.
    void putText(size_t offset, const std::string& text) { bytes.replace(offset, text.size(), text); }
    std::string bytes;
};

// Appends a 16-bit word high byte first, as the pixel records hold them: 0x8005 becomes 80 05.
void appendWord(std::string& data, uint16_t w)
{
    data += static_cast<char>(w >> 8);
    data += static_cast<char>(w & 0xFF);
}

// Runs f with standard output captured.
template <class F>
std::string captureCout(F f)
{
    std::ostringstream captured;
    // Only std::cout's buffer is swapped, so text written through printf is not captured. The old
    // buffer goes back before returning so that later output reaches the console again.
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    f();
    std::cout.rdbuf(old);
    return captured.str();
}

TEST(RigakuSwap, ReversesBytesOfEachWidth)
{
    // 0x1234 becomes 0x3412, and -2, stored as FF FF FF FE, comes back as 0xFEFFFFFF: the signed
    // swap moves bytes, not the value.
    EXPECT_EQ(Swap(static_cast<unsigned short>(0x1234)), 0x3412);
    EXPECT_EQ(Swap(static_cast<int32_t>(0x11223344)), 0x44332211);
    EXPECT_EQ(static_cast<uint32_t>(Swap(static_cast<int32_t>(-2))), 0xFEFFFFFFu);

    const float f = 1.5f;  // 3F C0 00 00
    const float swapped = Swap(f);
    unsigned char b[4];
    memcpy(b, &swapped, 4);
    uint32_t original;
    memcpy(&original, &f, 4);
    // The first byte in memory of the swapped float must be the top byte of the original bits, and
    // swapping twice must give back the exact value.
    EXPECT_EQ(b[0], original >> 24);
    EXPECT_EQ(b[3], original & 0xFF);
    EXPECT_EQ(Swap(swapped), f);
}

TEST(RigakuReadHeader, BringsEveryKindOfFieldToHostOrderAndLeavesTextAlone)
{
    BigEndianBlock block;
    block.putText(0, "R-AXIS IV++");
    block.putFloat(52, 7.25f);                     // unnamed float
    block.putText(76, "ABCDEFGHIJKL");              // unnamed text
    block.putText(256, "2004-07-15 12:00");
    block.putFloat(292, 1.5418f);
    block.putFloat(344, 150.25f);
    block.putInt(448, 1);
    block.putFloat(524, 10.0f);
    block.putFloat(528, 11.5f);
    block.putFloat(540, 1500.0f);
    block.putInt(768, 3000);
    block.putInt(772, 2990);
    block.putFloat(776, 0.1f);
    block.putInt(788, 2990);
    // -5 written as its two's-complement bits must read back as -5, since startLine is signed.
    block.putInt(792, static_cast<uint32_t>(-5));
    block.putFloat(800, 8.0f);
    block.putInt(832, 0x01020304);                  // unnamed integer
    block.putInt(856, 3);
    // axisVectors[4][2] is float number 14 of its table, so rows hold three floats: 860 + (4 * 3 +
    // 2) * 4.
    block.putFloat(860 + 14 * 4, -1.0f);            // last axis vector component
    // Each table entry takes four bytes from its table's offset: axisStart[2] here, axisOffset[4]
    // on the next line.
    block.putFloat(920 + 2 * 4, 33.0f);
    block.putFloat(960 + 4 * 4, 44.0f);
    block.putInt(980, 2);
    block.putText(984, "omega chi phi");
    // Bytes after the block let the final tellg check show that reading stops at the record's end
    // rather than running on.
    std::istringstream in(block.bytes + "pixels");

    RigakuHeader h;
    ASSERT_TRUE(ReadHeader(in, h));
    EXPECT_STREQ(h.instrumentName, "R-AXIS IV++");
    // The fields without names are read too: the float at 52 is swapped to 7.25, while the twelve
    // text bytes at 76 keep their order.
    EXPECT_EQ(h.reserved052[0], 7.25f);
    EXPECT_EQ(std::string(h.reserved076, 12), "ABCDEFGHIJKL");
    EXPECT_STREQ(h.dateText, "2004-07-15 12:00");
    EXPECT_EQ(h.xrayWavelength, 1.5418f);
    EXPECT_EQ(h.cameraDistance, 150.25f);
    EXPECT_EQ(h.ipShape, 1);
    EXPECT_EQ(h.scanStart, 10.0f);
    EXPECT_EQ(h.scanEnd, 11.5f);
    EXPECT_EQ(h.directBeamX, 1500.0f);
    EXPECT_EQ(h.pixelCountX, 3000);
    EXPECT_EQ(h.pixelCountY, 2990);
    EXPECT_EQ(h.pixelSizeX, 0.1f);
    EXPECT_EQ(h.recordLength, 1400);
    EXPECT_EQ(h.lineCount, 2990);
    EXPECT_EQ(h.startLine, -5);
    EXPECT_EQ(h.highValueRatio, 8.0f);
    EXPECT_EQ(h.reserved832[0], 0x01020304);
    EXPECT_EQ(h.axisCount, 3);
    EXPECT_EQ(h.axisVectors[4][2], -1.0f);
    EXPECT_EQ(h.axisStart[2], 33.0f);
    EXPECT_EQ(h.axisOffset[4], 44.0f);
    EXPECT_EQ(h.scanAxisIndex, 2);
    EXPECT_STREQ(h.axisNames, "omega chi phi");
    // recordLength 1400: the pixels start right after the block.
    EXPECT_EQ(static_cast<long>(in.tellg()), 1400);
}

TEST(RigakuReadHeader, SkipsTheRestOfTheFirstRecord)
{
    BigEndianBlock block;
    // A recordLength of 1500 leaves 100 bytes of the first record after the block, and ReadHeader
    // must skip them so that the next read yields 'P'.
    block.putInt(784, 1500);
    std::istringstream in(block.bytes + std::string(100, 'x') + "P");
    RigakuHeader h;
    ASSERT_TRUE(ReadHeader(in, h));
    EXPECT_EQ(in.get(), 'P');
}

TEST(RigakuReadHeader, FailsOnAFileThatEndsWithinTheFirstRecord)
{
    BigEndianBlock block;
    // A 2000-byte record needs 600 bytes after the 1400-byte block: with 599 the read fails, with
    // 600 it succeeds.
    block.putInt(784, 2000);
    struct Case { const char* name; std::string bytes; bool ok; };
    const Case cases[] = {
        {"empty", "", false},
        {"short of the block", block.bytes.substr(0, 1399), false},
        {"short of the record", block.bytes + std::string(599, 'x'), false},
        {"whole record", block.bytes + std::string(600, 'x'), true},
    };
    for (const Case& c : cases) {
        // Every case rewrites the same file before opening it, so each stream sees only that
        // case's bytes.
        std::string path = qtest::writeFile("short.raxis", c.bytes);
        std::ifstream in(path, std::ios::binary);
        RigakuHeader h;
        EXPECT_EQ(ReadHeader(in, h), c.ok) << c.name;
    }
}

TEST(RigakuReadImageBuffer, ReadsThePixelRecordsInHostOrder)
{
    BigEndianBlock block;
    // A 1400-byte record holds 700 two-byte words. The values all have the top bit set, so the
    // checks show the words come back byte-swapped but not expanded.
    block.putInt(788, 1);  // one record of 1400 bytes: 700 words
    std::string file = block.bytes;
    for (int i = 0; i < 700; ++i)
        appendWord(file, static_cast<uint16_t>(i == 699 ? 0xFFFF : 0x8000 + i));
    std::istringstream in(file);
    std::vector<unsigned short> words(700);
    ASSERT_TRUE(ReadImageBuffer(in, words.data(), words.size()));
    EXPECT_EQ(words[0], 0x8000);
    EXPECT_EQ(words[5], 0x8005);
    EXPECT_EQ(words[699], 0xFFFF);
}

TEST(RigakuReadImageBuffer, RefusesRecordsItCannotPlaceOrThatAreMissing)
{
    // Each case breaks a different rule: 699 words cannot hold one 700-word record; a 1000-byte
    // record is smaller than the 1400-byte block; the line count is negative; two records need
    // 1400 words, not 1399; the file ends after the header record.
    struct Case { const char* name; int32_t recordLength; int32_t lineCount; size_t fileWords; size_t bufferWords; };
    const Case cases[] = {
        {"buffer one word short", 1400, 1, 700, 699},
        {"record shorter than the header block", 1000, 2, 1000, 1000},
        {"negative line count", 1400, -1, 700, 700},
        {"pixel data truncated", 1400, 2, 1399, 1400},
        {"header record only", 1400, 1, 0, 700},
    };
    for (const Case& c : cases) {
        BigEndianBlock block;
        block.putInt(784, static_cast<uint32_t>(c.recordLength));
        block.putInt(788, static_cast<uint32_t>(c.lineCount));
        std::string file = block.bytes;
        for (size_t i = 0; i < c.fileWords; ++i)
            appendWord(file, 0x0102);
        std::istringstream in(file);
        // Eight guard words of 0xABCD after the stated capacity show any write beyond it, even
        // when the call fails.
        std::vector<unsigned short> words(c.bufferWords + 8, 0xABCD);
        EXPECT_FALSE(ReadImageBuffer(in, words.data(), c.bufferWords)) << c.name;
        // Nothing is ever written past the stated capacity.
        for (size_t i = c.bufferWords; i < words.size(); ++i)
            ASSERT_EQ(words[i], 0xABCD) << c.name;
    }
}

TEST(RigakuUnPackPixelValue, ExpandsWordsWithTheTopBitSet)
{
    struct Case { float ratio; unsigned short word; int32_t value; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Words below 0x8000 pass through unchanged. For higher words the result is the low 15 bits
    // times highValueRatio, truncated toward zero and clamped to the int32 range: 0x8005 gives 5 ×
    // 8 = 40, 65535 gives 32767 × 8 = 262136, and 32768 gives 0. A NaN ratio yields 0 for such
    // words, while 100 passes through because the ratio is not used for it.
    const Case cases[] = {
        {8.0f, 0, 0},
        {8.0f, 32767, 32767},
        {8.0f, 32768, 0},
        {8.0f, 0x8005, 40},
        {8.0f, 65535, 262136},
        {2.5f, 0x8003, 7},                // 7.5 truncated toward zero
        {-2.5f, 0x8003, -7},
        {1e30f, 65535, INT32_MAX},        // beyond the 32-bit range: clamped
        {-1e30f, 65535, INT32_MIN},
        {nan, 65535, 0},
        {nan, 100, 100},
    };
    for (const Case& c : cases) {
        // Value-initialised, so every field other than the ratio is zero.
        RigakuHeader h{};
        h.highValueRatio = c.ratio;
        EXPECT_EQ(UnPackPixelValue(h, c.word), c.value) << c.ratio << " " << c.word;
    }
}

RigakuHeader reportHeader()
{
    // Shared by the report tests. fixedAxisAngle 20 shows up as Omega on an R-AXIS IV and as Phi
    // on an R-AXIS-CS. The scan range 10 to 11 with offset 0.5 goes to whichever axis is scanned.
    RigakuHeader h{};
    strcpy(h.instrumentName, "R-AXIS IV");
    h.xrayWavelength = 1.5418f;
    h.exposure = 30;
    h.directBeamX = 1500.5f;
    h.directBeamY = 1490;
    h.pixelSizeX = 0.1f;
    h.pixelSizeY = 0.1f;
    h.pixelCountX = 3000;
    h.pixelCountY = 3000;
    h.lineCount = 3000;
    h.startLine = 1;
    h.ipShape = 2;
    h.scanStart = 10;
    h.scanEnd = 11;
    h.scanOffset = 0.5f;
    h.fixedAxisAngle = 20;
    h.chiAngle = 30;
    h.twoThetaAngle = 5;
    h.cameraDistance = 150;
    return h;
}

TEST(RigakuOutputHeaderInfo, ConventionalAxesOfAnRAxis)
{
    // extendedAxes is zero here, so the conventional section is used. ipShape 2 prints as flat,
    // and values print in the stream's default form, 1500.5 and 1490.
    const std::string out = captureCout([] { OutputHeaderInfo(reportHeader()); });
    EXPECT_EQ(out,
              "Header information: \n"
              "   Wavelength: 1.5418\n"
              "   Exposure time: 30\n"
              "   Direct beam position: (1500.5,1490)\n"
              "   Pixel information\n"
              "      size: (0.1,0.1)\n"
              "      number: (3000,3000)\n"
              "   Line information\n"
              "      total: 3000\n"
              "      starting: 1\n"
              "   IP shape: flat\n"
              "   Instrument axes (using conventional section of header):\n"
              "      Scan axis: Phi\n"
              "      Omega: start = 20, end = 20, offset = 0\n"
              "      Chi: start = 30, end = 30, offset = 0\n"
              "      Phi: start = 10, end = 11, offset = 0.5\n"
              "      2Theta: start = 5, end = 5, offset = 0\n"
              "      Distance: start = 150, end = 150, offset = 0\n");
}

TEST(RigakuOutputHeaderInfo, AnRAxisCSScansOmega)
{
    RigakuHeader h = reportHeader();
    // The instrument name alone moves the scan axis to Omega, and ipShape 1 prints as cylindrical.
    strcpy(h.instrumentName, "Rigaku R-AXIS-CS");
    h.ipShape = 1;
    const std::string out = captureCout([&] { OutputHeaderInfo(h); });
    EXPECT_NE(out.find("   IP shape: cylindrical\n"), std::string::npos);
    EXPECT_NE(out.find("      Scan axis: Omega\n"
                       "      Omega: start = 10, end = 11, offset = 0.5\n"
                       "      Chi: start = 30, end = 30, offset = 0\n"
                       "      Phi: start = 20, end = 20, offset = 0\n"),
              std::string::npos)
        << out;
}

TEST(RigakuOutputHeaderInfo, ExtendedAxesStayWithinTheFive)
{
    struct Case { int32_t count; int32_t scanIndex; const char* names; const char* axes; };
    // Axis i runs from i + 1 to i + 2. At most five axes are listed, names are taken
    // space-separated, and a scan index with no name prints empty.
    const Case cases[] = {
        {3, 1, "Omega Chi Phi Kappa Theta", "      Scan axis: Chi\n"
                                            "      Omega: start = 1, end = 2, offset = 0\n"
                                            "      Chi: start = 2, end = 3, offset = 0\n"
                                            "      Phi: start = 3, end = 4, offset = 0\n"},
        // An axis count beyond five, and a scan index outside the axes.
        {99, 9, "A B C D E F", "      Scan axis: \n"
                               "      A: start = 1, end = 2, offset = 0\n"
                               "      B: start = 2, end = 3, offset = 0\n"
                               "      C: start = 3, end = 4, offset = 0\n"
                               "      D: start = 4, end = 5, offset = 0\n"
                               "      E: start = 5, end = 6, offset = 0\n"},
        // Fewer names than axes: the listing stops at the first nameless axis.
        {4, 3, "A B", "      Scan axis: \n"
                      "      A: start = 1, end = 2, offset = 0\n"
                      "      B: start = 2, end = 3, offset = 0\n"},
        {-1, 0, "A B", "      Scan axis: \n"},
    };
    for (const Case& c : cases) {
        RigakuHeader h = reportHeader();
        h.extendedAxes = 1;
        h.axisCount = c.count;
        h.scanAxisIndex = c.scanIndex;
        for (int i = 0; i < 5; ++i) {
            h.axisStart[i] = static_cast<float>(i + 1);
            h.axisEnd[i] = static_cast<float>(i + 2);
        }
        // No terminating zero byte: the names end with the field.
        memset(h.axisNames, ' ', sizeof(h.axisNames));
        // Copies the names without their terminator, so the field is spaces from after them to its
        // end.
        memcpy(h.axisNames, c.names, strlen(c.names));
        const std::string out = captureCout([&] { OutputHeaderInfo(h); });
        // The 2Theta line must follow the listed axes directly, taking its start of 5 from the
        // conventional fields.
        const std::string expected = std::string("   Instrument axes (using extended section of header):\n") +
                                     c.axes + "      2Theta: start = 5";
        EXPECT_NE(out.find(expected), std::string::npos) << c.count << "\n" << out;
    }
}

TEST(RigakuOutputSamplePixelValues, FirstMiddleAndLastPixel)
{
    RigakuHeader h{};
    h.pixelCountX = 4;
    h.lineCount = 2;
    h.startLine = 1;
    h.highValueRatio = 8;
    const unsigned short words[8] = {7, 0x8001, 0, 0, 0, 0, 0, 0xFFFF};
    EXPECT_EQ(captureCout([&] { OutputSamplePixelValues(h, words, 8); }),
              "\nSample pixel information: \n"
              "   First pixel (0,1) in image = 7\n"
              "   Middle pixel (2,2) in image = 8\n"
              "   Last pixel (4,3) in image = 262136\n");
    // Pixels outside the given buffer are left out, not read.
    EXPECT_EQ(captureCout([&] { OutputSamplePixelValues(h, words, 4); }),
              "\nSample pixel information: \n"
              "   First pixel (0,1) in image = 7\n"
              "   Middle pixel (2,2) in image = 8\n");
    h.lineCount = 1;  // the middle word would lie before the buffer
    // With one line the last pixel is words[3], reported at (4,2).
    EXPECT_EQ(captureCout([&] { OutputSamplePixelValues(h, words, 8); }),
              "\nSample pixel information: \n"
              "   First pixel (0,1) in image = 7\n"
              "   Last pixel (4,2) in image = 0\n");
}

}  // namespace
