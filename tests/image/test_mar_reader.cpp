// MAR reader: MAR CCD frames in both byte orders, mar345 and mar300 packed
// files written here, broken inputs, and the real samples when present.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>

#include "../MAR/pck_encoder.h"
#include "Tarvex.h"
#include "mar.h"
#include "mar300_header.h"
#include "testutil.h"

namespace {

// ---- MAR CCD ----------------------------------------------------------------

struct CcdLayout {
    // Selects the byte order of the leading four-byte marker, the order word at 28, every header
    // word and every pixel.
    bool bigEndian = false;
    int width = 4;
    int height = 3;
    // Offsets count from the frame header, which ccdBytes places at byte 1024. An entry with the
    // same offset as a default overwrites it, because both go through one std::map.
    std::map<int, int32_t> words;        // frame-header offset -> value (replaces the defaults)
    std::map<int, std::string> texts;    // frame-header offset -> text
    // Cells without an entry here get their own index cut to 16 bits, so a short vector still
    // yields a full image.
    std::vector<uint16_t> pixels;        // width * height values
    // When -1 the file keeps its natural length. Otherwise pixel generation stops at totalBytes /
    // 2 cells and the result is then resized to exactly totalBytes. For example, 4106 keeps the
    // 4096-byte header plus 10 bytes, which is five of the twelve default pixels.
    long totalBytes = -1;                // cut the file to this length
};

// Writes v as four bytes starting at at: most significant byte first when big, least first
// otherwise. For example, 1234 (0x4D2) becomes D2 04 00 00 little-endian and 00 00 04 D2
// big-endian. The caller must leave at + 4 within s.
void putWord(std::string& s, size_t at, uint32_t v, bool big)
{
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<size_t>(i)] = static_cast<char>(big ? v >> (24 - 8 * i) : v >> (8 * i));
}

// Lays out a 4096-byte zero-filled header, fills in the marker, header words and date text, then
// appends the pixels as 16-bit values.
std::string ccdBytes(const CcdLayout& layout)
{
    std::string s(4096, '\0');
    memcpy(&s[0], layout.bigEndian ? "MM\0*" : "II*\0", 4);
    // Absolute offset 1028 is four bytes into the frame header; ProbeCodes puts its own text at
    // the same place.
    memcpy(&s[1028], "MMX", 3);
    // Defaults that produce kCcdSummary. Phi is axis code 4, and the axis code at 732 picks its
    // start and end words at 668 + 4 * code and 700 + 4 * code, which gives 684 and 716 here. The
    // word at 28 differs by byte order.
    std::map<int, int32_t> words = {
        {28, layout.bigEndian ? 4321 : 1234},
        {80, layout.width}, {84, layout.height},
        {640, 150250},                      // distance, micrometres
        {644, 800000}, {648, 820000},       // beam centre, thousandths of a pixel
        {656, 1500},                        // exposure, ms
        {668 + 16, 10000}, {700 + 16, 11000},  // phi start and end
        {732, 4},
        {772, 125000}, {776, 125000},       // pixel size, nm
        {908, 97950},                       // wavelength, fm
    };
    // Caller words override defaults here, before anything is written, so a replaced default never
    // reaches the buffer.
    for (const auto& w : layout.words)
        words[w.first] = w.second;
    // Each value is cast to uint32_t, so negatives such as -250 are stored as their
    // two's-complement bit pattern in the chosen byte order.
    for (const auto& w : words)
        putWord(s, 1024 + static_cast<size_t>(w.first), static_cast<uint32_t>(w.second), layout.bigEndian);
    // The default date sits at 1344. A one-byte NUL text at that offset blanks the field while the
    // remaining default characters stay behind it.
    std::map<int, std::string> texts = {{1344, "2006-06-13 21:04"}};
    for (const auto& t : layout.texts)
        texts[t.first] = t.second;
    // Only the text's own bytes are copied, with no terminator. The header is zero-filled, so
    // fields not written here read as empty.
    for (const auto& t : texts)
        memcpy(&s[1024 + static_cast<size_t>(t.first)], t.second.data(), t.second.size());
    // Negative dimensions clamp to zero, so a zero-width or negative layout yields no pixel bytes.
    size_t cells = static_cast<size_t>(std::max(layout.width, 0)) * static_cast<size_t>(std::max(layout.height, 0));
    if (layout.totalBytes >= 0)
        cells = std::min(cells, static_cast<size_t>(layout.totalBytes) / 2);
    // Without the min above, the 15000 x 15000 layout in BrokenInputs would append 450 MB before
    // being cut back to 4096 bytes; with it, only 2048 cells are generated.
    for (size_t i = 0; i < cells; ++i) {
        const uint16_t v = i < layout.pixels.size() ? layout.pixels[i] : static_cast<uint16_t>(i);
        s += layout.bigEndian ? static_cast<char>(v >> 8) : static_cast<char>(v & 0xFF);
        s += layout.bigEndian ? static_cast<char>(v & 0xFF) : static_cast<char>(v >> 8);
    }
    // std::string::resize both truncates and zero-pads, so a totalBytes beyond the generated
    // length pads the file with zeros.
    if (layout.totalBytes >= 0)
        s.resize(static_cast<size_t>(layout.totalBytes));
    return s;
}

// Rebuilds the exact lines a plain run prints for one image. Callers pass numbers already
// formatted with six decimals, and the two-theta line is fixed at 0.
std::string summary(const std::string& type, const std::string& date, const std::string& exposure,
                    const std::string& serial, const std::string& wavelength, const std::string& beam,
                    const std::string& distance, const std::string& size, const std::string& pixel,
                    const std::string& osc)
{
    return "Image type : " + type + "\nCollection date : " + date + "\nExposure time : " + exposure +
           " s\nDetector S/N : " + serial + "\nWavelength : " + wavelength + " Ang\nBeam center : " + beam +
           "\nDistance to detector : " + distance + " mm\nImage Size : " + size + "\nPixel Size : " + pixel +
           "\nOscillation " + osc + " deg\nTwo Theta value: 0.000000 deg\n";
}

// Derived from the ccdBytes defaults. The beam centre is 800000 thousandths of a pixel, i.e. 800
// px, times 0.125 mm, giving 100 mm; 820 px gives 102.5 mm. 150250 µm gives 150.25 mm, 1500 ms
// gives 1.5 s, 97950 fm gives 0.9795 Å, and 10000 / 11000 give 10 → 11 degrees of phi.
const std::string kCcdSummary =
    summary("mar", "2006-06-13 21:04", "1.500000", "N/A", "0.979500", "(100.000000 mm,102.500000 mm)",
            "150.250000", "(4 px, 3 px)", "(0.125000 mm, 0.125000 mm)", "(phi) : 10.000000 -> 11.000000");

TEST(MarReader, CcdBothByteOrders)
{
    // 258 (0x0102) and 32768 only come back right when the bytes are paired in the correct order.
    const std::vector<uint16_t> pixels = {0, 1, 258, 65535, 32768, 7, 8, 9, 10, 11, 12, 0x0102};
    for (bool big : {false, true}) {
        CcdLayout layout;
        layout.bigEndian = big;
        layout.pixels = pixels;
        const std::string path = qtest::writeFile(big ? "big.mccd" : "little.mccd", ccdBytes(layout));
        const qtest::RunResult r = qtest::runQuorbin({path});
        EXPECT_EQ(r.status, 0) << big;
        EXPECT_EQ(r.out, kCcdSummary) << big;
        // The probe returns 9 for both byte orders.
        EXPECT_EQ(is_mar(path), 9);

        QX::Tarvex t;
        t.load(path.c_str());
        EXPECT_STREQ(t.getFormat(), "mar");
        // Row-major on the 4-wide default image: index i sits at x = i % 4, y = i / 4, so pixel 11
        // is (3, 2).
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(static_cast<uint16_t>(t.getPixelAt(i % 4, i / 4)), pixels[static_cast<size_t>(i)])
                << (big ? "big" : "little") << " pixel " << i;
    }
}

// words and texts overlay the ccdBytes defaults. The remaining fields are the values the header
// loader is expected to report.
struct CcdHeaderCase {
    const char* name;
    std::map<int, int32_t> words;
    std::map<int, std::string> texts;
    float distance, oscStart, oscEnd;
    const char* axis;
    const char* date;
};

TEST(MarReader, CcdHeaderFields)
{
    // Distance falls back from 640 to 696 to 728, then to 0; 300500 µm gives 300.5 mm. When the
    // end word is 0 or equals the start, the end is start plus the word at 736 in thousandths: 10
    // - 0.25 gives 9.75. Axis codes 0 to 6 name two theta, omega, chi, kappa, phi, delta and
    // gamma. The date falls back from 1344 to 1376 to 1408, and a full 32-character field is kept
    // whole.
    const CcdHeaderCase cases[] = {
        {"distance at start", {{640, 0}, {696, 250000}}, {}, 250, 10, 11, "phi", "2006-06-13 21:04"},
        {"distance at end", {{640, 0}, {696, 0}, {728, 300500}}, {}, 300.5f, 10, 11, "phi", "2006-06-13 21:04"},
        {"no distance", {{640, 0}}, {}, 0, 10, 11, "phi", "2006-06-13 21:04"},
        {"range when end equals start", {{716, 10000}, {736, 500}}, {}, 150.25f, 10, 10.5f, "phi",
         "2006-06-13 21:04"},
        {"range when end is 0", {{716, 0}, {736, -250}}, {}, 150.25f, 10, 9.75f, "phi", "2006-06-13 21:04"},
        {"two theta axis", {{732, 0}, {668, -5000}, {700, 5000}}, {}, 150.25f, -5, 5, "2 theta",
         "2006-06-13 21:04"},
        {"omega axis", {{732, 1}, {672, 1000}, {704, 2000}}, {}, 150.25f, 1, 2, "omega", "2006-06-13 21:04"},
        {"chi axis", {{732, 2}, {676, 1000}, {708, 2000}}, {}, 150.25f, 1, 2, "chi", "2006-06-13 21:04"},
        {"kappa axis", {{732, 3}, {680, 1000}, {712, 2000}}, {}, 150.25f, 1, 2, "kappa", "2006-06-13 21:04"},
        {"delta axis", {{732, 5}, {688, 1000}, {720, 2000}}, {}, 150.25f, 1, 2, "delta", "2006-06-13 21:04"},
        {"gamma axis", {{732, 6}, {692, 1000}, {724, 2000}}, {}, 150.25f, 1, 2, "gamma", "2006-06-13 21:04"},
        {"second date field", {}, {{1344, std::string(1, '\0')}, {1376, "second"}}, 150.25f, 10, 11, "phi",
         "second"},
        {"third date field, full width", {}, {{1344, std::string(1, '\0')}, {1408, std::string(32, 'D')}},
         150.25f, 10, 11, "phi", "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"},
        {"no date", {}, {{1344, std::string(1, '\0')}}, 150.25f, 10, 11, "phi", ""},
        {"order word inside the range", {{28, 2000}}, {}, 150.25f, 10, 11, "phi", "2006-06-13 21:04"},
    };
    for (const CcdHeaderCase& c : cases) {
        CcdLayout layout;
        layout.words = c.words;
        layout.texts = c.texts;
        // Every case rewrites the same file name, so each load sees only the current case's bytes.
        const std::string path = qtest::writeFile("fields.mccd", ccdBytes(layout));
        QX::Tarvex t;
        t.loadHeader(path.c_str());
        EXPECT_FLOAT_EQ(t.getDistance(), c.distance) << c.name;
        EXPECT_FLOAT_EQ(t.getOscStart(), c.oscStart) << c.name;
        EXPECT_FLOAT_EQ(t.getOscEnd(), c.oscEnd) << c.name;
        EXPECT_STREQ(t.getOscAxis(), c.axis) << c.name;
        EXPECT_STREQ(t.getDate(), c.date) << c.name;
        // The CCD header offers no serial number here, so every case expects the literal N/A.
        EXPECT_STREQ(t.getSerialNo(), "N/A") << c.name;
    }
}

// ---- mar345 -------------------------------------------------------------------

// words: binary header words other than the byte-order word; big: all binary
// words in the other byte order.
std::string mar345Header(const std::vector<std::string>& records, const std::map<int, int32_t>& words = {},
                         bool big = false)
{
    // The binary block is 128 bytes, and word 0 is the byte-order word 1234. Keys in words are
    // word indices, not byte offsets: {2, n} lands at byte 8.
    std::string s(128, '\0');
    putWord(s, 0, 1234, big);
    for (const auto& w : words)
        putWord(s, 4 * static_cast<size_t>(w.first), static_cast<uint32_t>(w.second), big);
    // Each text record is padded to 63 characters plus a newline, i.e. 64 bytes. They start at
    // byte 128, opening with "mar research" and closing with "END OF HEADER".
    std::vector<std::string> all = {"mar research"};
    all.insert(all.end(), records.begin(), records.end());
    all.push_back("END OF HEADER");
    for (const std::string& r : all) {
        std::string rec = r;
        rec.resize(63, ' ');
        s += rec + "\n";
    }
    // Pads the header to 4096 bytes with spaces. With the default thirteen records the text ends
    // at byte 960.
    s.resize(4096, ' ');
    return s;
}

// Tests replace records by index, so the order matters: records[6] is DISTANCE and records[8] is
// PHI. The summaries use CENTER X 4 px times LENGTH 150 µm, giving 0.6 mm, and Y 3 px times HEIGHT
// 100 µm, giving 0.3 mm.
std::vector<std::string> mar345Records(int size, int pixels)
{
    return {
        "PROGRAM        scan345 Version 2.0",
        "DATE           Fri Jun 13 10:00:00 2003",
        "SCANNER        26",
        "FORMAT         " + std::to_string(size) + "  PCK " + std::to_string(pixels),
        "PIXEL          LENGTH 150  HEIGHT 100",
        "WAVELENGTH     1.08000",
        "DISTANCE       240.000",
        "CENTER         X 4.000  Y 3.000",
        "PHI            START 0.000  END 1.000  OSC 1",
        "OMEGA          START 5.000  END 6.000  OSC 0",
        "TIME           20.00",
    };
}

// The FORMAT record announces size x size * rows pixels. lineX and lineY, when not -1, replace the
// dimensions in the identification line and the row width given to the encoder. This is how the
// tests build streams that disagree with the header.
std::string mar345File(int size, int rows, const std::vector<int32_t>& values, bool sixteen,
                       int lineX = -1, int lineY = -1)
{
    return mar345Header(mar345Records(size, size * rows)) + "\n" +
           pcktest::idLine(lineX < 0 ? size : lineX, lineY < 0 ? rows : lineY) +
           pcktest::encode(values, lineX < 0 ? size : lineX, sixteen, {3, 5, 0});
}

TEST(MarReader, Mar345SquareUses16BitCells)
{
    const int n = 8;
    std::vector<int32_t> values(n * n);
    // Values run from -5 to 2994, so some are negative and all fit in 16 bits.
    for (int i = 0; i < n * n; ++i)
        values[static_cast<size_t>(i)] = (i * 37) % 3000 - 5;
    // The extremes check the sign handling of 16-bit cells: -1 reads back as 65535 and -32768 as
    // 32768.
    values[3] = -1;      // stored 0xFFFF
    values[9] = 32767;
    values[10] = -32768;
    const std::string path = qtest::writeFile("square.mar2300", mar345File(n, n, values, true));

    const qtest::RunResult r = qtest::runQuorbin({path});
    EXPECT_EQ(r.status, 0);
    // Exposure comes from TIME 20.00, the serial from SCANNER 26, and the date is the DATE record
    // verbatim.
    EXPECT_EQ(r.out, summary("mar", "Fri Jun 13 10:00:00 2003", "20.000000", "26", "1.080000",
                             "(0.600000 mm,0.300000 mm)", "240.000000", "(8 px, 8 px)",
                             "(0.150000 mm, 0.100000 mm)", "(phi) : 0.000000 -> 1.000000"));

    QX::Tarvex t;
    t.load(path.c_str());
    EXPECT_STREQ(t.getFormat(), "mar");
    // Each cell holds the low 16 bits of its value, unsigned.
    for (int i = 0; i < n * n; ++i)
        EXPECT_EQ(t[i], static_cast<uint32_t>(values[static_cast<size_t>(i)]) & 0xFFFFu) << i;
    EXPECT_EQ(t[3], 65535u);
    EXPECT_EQ(t[9], 32767u);
    EXPECT_EQ(t[10], 32768u);
}

// A mar345 file whose strongest pixels sit in overflow records: the packed
// stream holds truth modulo 2^16 (the writer's 16-bit values), the records the
// pairs given, in 64-byte records after the header. The count is in the
// binary header word and, with highRecord, in a HIGH record as well.
std::string mar345OverflowFile(int width, int height, const std::vector<int32_t>& truth,
                               const std::vector<std::pair<int32_t, int32_t>>& pairs, bool big, bool highRecord)
{
    // The HIGH record is optional. Without it the reader must rely on the binary count alone.
    std::vector<std::string> records = mar345Records(width, width * height);
    if (highRecord)
        records.push_back("HIGH           " + std::to_string(pairs.size()));
    // The overflow count goes into word index 2, i.e. byte 8 of the binary block, in the chosen
    // byte order.
    std::string s = mar345Header(records, {{2, static_cast<int32_t>(pairs.size())}}, big);
    // Rounds up to whole 64-byte records of eight pairs each. Nine pairs take (9 + 7) / 8 = 2
    // records, 128 bytes, and the unused pairs stay zero.
    std::string overflow((pairs.size() + 7) / 8 * 64, '\0');
    for (size_t i = 0; i < pairs.size(); ++i) {
        // Pair i takes bytes 8i to 8i + 7: the 1-based address first, then the value.
        putWord(overflow, 8 * i, static_cast<uint32_t>(pairs[i].first), big);
        putWord(overflow, 8 * i + 4, static_cast<uint32_t>(pairs[i].second), big);
    }
    // The packed stream keeps only the low 16 bits. For example, 70000 is stored as 4464 and 65536
    // as 0, so only the overflow pairs can restore them.
    std::vector<int32_t> stored(truth);
    for (int32_t& v : stored)
        v &= 0xFFFF;
    // Square images get 16-bit cells and oblong ones 32-bit, matching the two tests around this
    // one.
    return s + overflow + "\n" + pcktest::idLine(width, height) +
           pcktest::encode(stored, width, width == height, {3, 5, 0});
}

TEST(MarReader, Mar345OverflowRecords)
{
    struct Case {
        const char* name;
        int width, height;
        bool big, highRecord;
    };
    const Case cases[] = {
        {"square", 8, 8, false, true},
        {"oblong", 8, 4, false, true},
        {"square, other byte order, count in the binary word only", 8, 8, true, false},
        {"oblong, other byte order", 8, 4, true, true},
    };
    for (const Case& c : cases) {
        const int cells = c.width * c.height;
        std::vector<int32_t> truth(static_cast<size_t>(cells));
        for (int i = 0; i < cells; ++i)
            truth[static_cast<size_t>(i)] = (i * 37) % 3000;
        // Keys are 0-based cell indices. Values up to 65535 must survive in the stream alone, and
        // 32768 and 65535 check that they come back unsigned.
        const std::map<int, int32_t> special = {
            {1, 32767}, {2, 32768}, {3, 65535}, {9, 65536}, {12, 70000}, {13, 65537}, {20, 2000000000},
            {cells - 1, 999999},
        };
        std::vector<std::pair<int32_t, int32_t>> pairs;
        for (const auto& sp : special) {
            truth[static_cast<size_t>(sp.first)] = sp.second;
            // Only values above 65535 get a pair, at 1-based address index + 1. That gives five
            // pairs: 10, 13, 14, 21 and cells.
            if (sp.second > 65535)
                pairs.push_back({sp.first + 1, sp.second});
        }
        // Addresses outside the image are skipped; nine pairs fill one record
        // and start a second, padded one.
        pairs.insert(pairs.begin() + 2, {0, 111});
        // Address cells + 1 is one past the last 1-based cell. The negative and INT32_MIN
        // addresses must also be skipped without touching memory.
        pairs.push_back({cells + 1, 222});
        pairs.push_back({-5, 333});
        pairs.push_back({INT32_MIN, 444});
        // Five real pairs plus four out-of-image ones make nine, which forces the second, padded
        // record.
        ASSERT_EQ(pairs.size(), 9u);

        const std::string path = qtest::writeFile("overflow.mar2300",
                                                  mar345OverflowFile(c.width, c.height, truth, pairs, c.big,
                                                                     c.highRecord));
        QX::Tarvex t;
        t.load(path.c_str());
        ASSERT_EQ(t.getWidth(), c.width) << c.name;
        ASSERT_EQ(t.getHeight(), c.height) << c.name;
        // Comparing every cell shows that the stored pairs restored the large values and the bogus
        // ones changed nothing, in both byte orders and with or without the HIGH record.
        EXPECT_EQ(qtest::cellsOf(t), std::vector<uint32_t>(truth.begin(), truth.end())) << c.name;
    }
}

TEST(MarReader, Mar345OblongUses32BitCells)
{
    const int w = 8, h = 4;
    std::vector<int32_t> values(w * h);
    // Every default value exceeds 16 bits, so a reader truncating to 16-bit cells would fail
    // almost every cell.
    for (int i = 0; i < w * h; ++i)
        values[static_cast<size_t>(i)] = 70000 + i * 1001;
    values[0] = -1;
    // INT32_MIN and -1 come back as their unsigned bit patterns, 2147483648 and 4294967295.
    values[5] = INT32_MIN;
    values[6] = INT32_MAX;
    values[w * h - 1] = 0;
    const std::string path = qtest::writeFile("oblong.mar2300", mar345File(w, h, values, false));
    QX::Tarvex t;
    t.load(path.c_str());
    ASSERT_EQ(t.getWidth(), w);
    ASSERT_EQ(t.getHeight(), h);
    for (int i = 0; i < w * h; ++i)
        EXPECT_EQ(t[i], static_cast<uint32_t>(values[static_cast<size_t>(i)])) << i;
}

TEST(MarReader, Mar345OmegaWhenPhiDoesNotOscillate)
{
    std::vector<std::string> records = mar345Records(8, 64);
    // With phi's OSC flag at 0, the OMEGA record (5 to 6, OSC 0) supplies the axis and range.
    records[8] = "PHI            START 7.000  END 8.000  OSC 0";
    const std::string path = qtest::writeFile("omega.mar2300", mar345Header(records));
    QX::Tarvex t;
    t.loadHeader(path.c_str());
    EXPECT_STREQ(t.getOscAxis(), "omega");
    EXPECT_FLOAT_EQ(t.getOscStart(), 5);
    EXPECT_FLOAT_EQ(t.getOscEnd(), 6);
}

TEST(MarReader, Mar345ShortStreamAndSmallImageLeaveZeros)
{
    const int n = 8;
    std::vector<int32_t> values(n * n, 1000);
    // The stream announces 8 x 4 only: the lower half stays zero.
    const std::string half = mar345File(n, n, std::vector<int32_t>(values.begin(), values.begin() + 32), true, 8, 4);
    // The stream stops after a few bytes.
    std::string cut = mar345File(n, n, values, true);
    // Drops the last four bytes of the packed stream. The first cell still decodes as 1000, and
    // the final cell is checked to be 0.
    cut.resize(cut.size() - 4);
    for (const std::string& bytes : {half, cut}) {
        const std::string path = qtest::writeFile("partial.mar2300", bytes);
        QX::Tarvex t;
        // Whatever the reader writes to stderr about the short stream is captured and discarded,
        // so only the pixels are judged.
        testing::internal::CaptureStderr();
        t.load(path.c_str());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(t[0], 1000u);
        EXPECT_EQ(t[n * n - 1], 0u);
    }
}

// The reader looks at the header twice on a full load (the overflow count);
// a malformed value is still reported once.
TEST(MarReader, Mar345MalformedValueReportedOnce)
{
    std::vector<std::string> records = mar345Records(8, 64);
    // A non-numeric value for a key the reader parses, to trigger its input error.
    records[6] = "DISTANCE       far";
    const std::string path = qtest::writeFile(
        "malformed.mar2300", mar345Header(records) + "\n" + pcktest::idLine(8, 8) +
                                 pcktest::encode(std::vector<int32_t>(64, 7), 8, true));
    // -gain forces a full load, so the header is read again for the overflow count; exit status 1
    // is expected.
    const qtest::RunResult r = qtest::runQuorbin({"-gain", path});
    EXPECT_EQ(r.status, 1);
    size_t reports = 0;
    // Counts occurrences by restarting each search one past the last hit.
    for (size_t at = r.err.find("INPUT ERROR at key 'DISTANCE'"); at != std::string::npos;
         at = r.err.find("INPUT ERROR at key 'DISTANCE'", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << r.err;
}

// ---- mar300 -------------------------------------------------------------------

std::string mar300File(const std::string& name, int width, int height, const std::vector<int32_t>& values)
{
    // Starts from the library's default header and sets only what the summary checks. centre_x
    // 45000 becomes 45 mm and distance 150000 becomes 150 mm; p_x 150 and p_y 200 become 0.15 and
    // 0.2 mm.
    MAR300_HEADER h = Setmar300Header();
    h.pixels_x = width;
    h.pixels_y = height;
    h.exptime_sec = 30;
    h.centre_x = 45000;
    h.centre_y = 46500;
    h.distance = 150000;
    h.lambda = 0.918f;
    h.p_x = 150;
    h.p_y = 200;
    h.phi_start = 2.5f;
    h.phi_end = 3.75f;
    // writeFile with empty content creates the file, then it is reopened read-write so
    // Putmar300Header can write through the descriptor.
    const std::string path = qtest::writeFile(name, "");
    const int fd = open(path.c_str(), O_RDWR);
    // The test expects Putmar300Header to return 1.
    EXPECT_EQ(Putmar300Header(fd, 7, h), 1);
    // The identification line starts on a line of its own, after the header.
    const std::string tail = "\n" + pcktest::idLine(width, height) + pcktest::encode(values, width, true, {7});
    // Appended at the descriptor's current position, i.e. straight after the header bytes
    // Putmar300Header wrote.
    EXPECT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    close(fd);
    return path;
}

TEST(MarReader, Mar300PackedFile)
{
    const int n = 600;
    std::vector<int32_t> values(n * n);
    // A slow ramp: column / 10 plus row / 20. The last cell is 599 / 10 + 599 / 20 = 59 + 29 = 88.
    for (int i = 0; i < n * n; ++i)
        values[static_cast<size_t>(i)] = (i % n) / 10 + (i / n) / 20;
    // Values of 32768 and above come back unsigned, as on mar345 plates.
    values[5] = 40000;
    values[6] = 65535;
    values[7] = 32768;
    const std::string path = mar300File("plate.pck", n, n, values);
    // Probe code 2 identifies the mar300 packed file; the ".pck" suffix is required, as the end of
    // this test shows.
    EXPECT_EQ(is_mar(path), 2);

    const qtest::RunResult r = qtest::runQuorbin({path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, summary("mar", "N/A", "30.000000", "N/A", "0.918000", "(45.000000 mm,46.500000 mm)",
                             "150.000000", "(600 px, 600 px)", "(0.150000 mm, 0.200000 mm)",
                             "(phi) : 2.500000 -> 3.750000"));

    QX::Tarvex t;
    t.load(path.c_str());
    // Samples every 997th cell across the 360000, plus the last cell, rather than comparing all of
    // them.
    for (int i = 0; i < n * n; i += 997)
        EXPECT_EQ(t[i], static_cast<uint32_t>(values[static_cast<size_t>(i)])) << i;
    EXPECT_EQ(t[n * n - 1], static_cast<uint32_t>(values.back()));
    EXPECT_EQ(t[5], 40000u);
    EXPECT_EQ(t[6], 65535u);
    EXPECT_EQ(t[7], 32768u);

    // The same bytes under a name without ".pck" are not a MAR file.
    std::string bytes;
    {
        // Reads the written file back whole so the identical bytes can be stored under another
        // name.
        FILE* f = fopen(path.c_str(), "rb");
        char buf[65536];
        size_t got;
        while ((got = fread(buf, 1, sizeof(buf), f)) > 0)
            bytes.append(buf, got);
        fclose(f);
    }
    const std::string img = qtest::writeFile("plate.img", bytes);
    // Same bytes as plate.pck; only the suffix differs, and the probe returns 0.
    EXPECT_EQ(is_mar(img), 0);
}

// ---- -gain runs ---------------------------------------------------------------

// A 1000 / 1002 checkerboard: every 30 x 30 area is flat with mean 1001 and
// variance 1, so the estimate does not depend on the areas drawn.
std::vector<int32_t> checkerboard(int width, int height)
{
    // Cells with odd x + y get 1002, the rest 1000. The expected estimate 0.000999 equals 1 / 1001
    // to six places.
    std::vector<int32_t> v(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            v[static_cast<size_t>(y) * width + x] = (x + y) % 2 ? 1002 : 1000;
    return v;
}

TEST(MarReader, GainRunsOnEveryFamily)
{
    const std::vector<int32_t> board = checkerboard(40, 40);
    CcdLayout little, big;
    // Both CCD layouts get the same 40 x 40 board; they differ only in byte order.
    for (CcdLayout* l : {&little, &big}) {
        l->width = l->height = 40;
        l->pixels.assign(board.begin(), board.end());
    }
    big.bigEndian = true;
    const std::string ccdLines =
        summary("mar", "2006-06-13 21:04", "1.500000", "N/A", "0.979500", "(100.000000 mm,102.500000 mm)",
                "150.250000", "(40 px, 40 px)", "(0.125000 mm, 0.125000 mm)", "(phi) : 10.000000 -> 11.000000");
    auto mar345Lines = [](const std::string& size) {
        return summary("mar", "Fri Jun 13 10:00:00 2003", "20.000000", "26", "1.080000",
                       "(0.600000 mm,0.300000 mm)", "240.000000", size, "(0.150000 mm, 0.100000 mm)",
                       "(phi) : 0.000000 -> 1.000000");
    };
    const std::string pck = mar300File("gain.pck", 100, 100, checkerboard(100, 100));
    // Each case pairs a file with the summary lines expected before the gain line.
    const struct {
        const char* name;
        std::string path;
        std::string lines;
    } cases[] = {
        {"MAR CCD, little-endian", qtest::writeFile("gain_le.mccd", ccdBytes(little)), ccdLines},
        {"MAR CCD, big-endian", qtest::writeFile("gain_be.mccd", ccdBytes(big)), ccdLines},
        {"mar345, 16-bit cells", qtest::writeFile("gain.mar2300", mar345File(40, 40, board, true)),
         mar345Lines("(40 px, 40 px)")},
        {"mar345, 32-bit cells", qtest::writeFile("gain.mar1600", mar345File(40, 36, checkerboard(40, 36), false)),
         mar345Lines("(40 px, 36 px)")},
        {"mar300", pck,
         summary("mar", "N/A", "30.000000", "N/A", "0.918000", "(45.000000 mm,46.500000 mm)", "150.000000",
                 "(100 px, 100 px)", "(0.150000 mm, 0.200000 mm)", "(phi) : 2.500000 -> 3.750000")},
    };
    // A -gain run ends with status 1 after printing the summary and the estimate, for every MAR
    // family here.
    for (const auto& c : cases) {
        const qtest::RunResult r = qtest::runQuorbin({"-gain", c.path});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, c.lines + "Estimation of gain: 0.000999\n") << c.name;
    }

    // The mar300 bytes under a name without ".pck" are not read at all.
    std::string bytes;
    {
        // Copies the mar300 file's bytes so they can be stored under a name without ".pck".
        FILE* f = fopen(pck.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[65536];
        size_t got;
        while ((got = fread(buf, 1, sizeof(buf), f)) > 0)
            bytes.append(buf, got);
        fclose(f);
    }
    const std::string img = qtest::writeFile("gain.img", bytes);
    // Both a plain and a -gain run must refuse the file at the probe, with status 2 and the same
    // two exception lines.
    for (bool gain : {false, true}) {
        const qtest::RunResult r = gain ? qtest::runQuorbin({"-gain", img}) : qtest::runQuorbin({img});
        EXPECT_EQ(r.status, 2) << gain;
        EXPECT_EQ(r.out, "Exception: " + img + ", not a proper MAR image \nException: unknown image format \n")
            << gain;
    }
}

// ---- broken inputs ------------------------------------------------------------

struct BrokenCase {
    // One broken input: the file name (the suffix matters to the probe), its bytes, and whether
    // the run uses -gain to force a full load.
    const char* name;
    std::string file;
    std::string bytes;
    bool gain;
    std::string firstLine;  // the MAR reader's own exception text
};

TEST(MarReader, BrokenInputs)
{
    // A 4106-byte file holds the header plus five of the twelve pixels, so the raw read comes up
    // short.
    CcdLayout shortPixels;
    shortPixels.totalBytes = 4096 + 10;
    CcdLayout badOrder;
    // 99 is neither the little- nor the big-endian form of the order word.
    badOrder.words[28] = 99;
    CcdLayout badAxis;
    // Valid axis codes run from 0 to 6, so 7 and -1 fall outside the range.
    badAxis.words[732] = 7;
    CcdLayout negativeAxis;
    negativeAxis.words[732] = -1;
    // A 15000 x 15000 frame announced by a file holding only its 4096-byte header.
    CcdLayout hugeCcd;
    hugeCcd.width = 15000;
    hugeCcd.height = 15000;
    hugeCcd.totalBytes = 4096;
    CcdLayout zeroCcd;
    zeroCcd.width = 0;

    const std::vector<int32_t> square(64, 5);
    // The word 1200 is copied in host byte order, and the ".img" name keeps the probe from
    // accepting it.
    std::string mar300Bytes(1200, '\0');
    const int32_t word = 1200;
    memcpy(&mar300Bytes[0], &word, 4);

    // The mar345 size-0, negative and huge cases carry only a header, so the size checks must fail
    // before any stream is read. A count of 20 needs three 64-byte records but one is given. The
    // oversize cases announce 8 x 9 and 8 x 5 against 8 x 8 and 8 x 4 headers.
    const BrokenCase cases[] = {
        {"garbage", "garbage.bin", std::string(2000, 'g'), false, ", not a proper MAR image"},
        {"garbage, full load", "garbage.bin", std::string(2000, 'g'), true, ", not a proper MAR image"},
        {"too short for the probe", "tiny.bin", std::string(1031, 'g'), false, ", not a proper MAR image"},
        {"mar300 word without .pck", "plate.img", mar300Bytes, false, ", not a proper MAR image"},
        {"CCD header cut short", "cut.mccd", ccdBytes(CcdLayout()).substr(0, 2000), false,
         "Error reading Mar CCD image header"},
        {"CCD byte order unknown", "order.mccd", ccdBytes(badOrder), false, "Error byte swapping CCD header"},
        {"CCD axis 7", "axis.mccd", ccdBytes(badAxis), false, "MARCCD rotation axis out of range"},
        {"CCD axis -1", "axis.mccd", ccdBytes(negativeAxis), false, "MARCCD rotation axis out of range"},
        {"CCD pixels cut short", "short.mccd", ccdBytes(shortPixels), true, "error reading raw image"},
        {"CCD huge size, small file", "huge.mccd", ccdBytes(hugeCcd), true, "error reading raw image"},
        {"CCD zero width", "zero.mccd", ccdBytes(zeroCcd), true, "bad size"},
        {"mar345 size 0", "size0.mar2300", mar345Header(mar345Records(0, 64)), true, "bad size"},
        {"mar345 negative size", "sizeneg.mar2300", mar345Header(mar345Records(-8, 64)), true, "bad size"},
        {"mar345 huge size", "huge.mar2300", mar345Header(mar345Records(30000, 900000000)), true,
         "image size larger than the file can hold"},
        {"mar345 overflow records cut short", "high.mar2300",
         mar345Header(mar345Records(8, 64), {{2, 20}}) + std::string(64, '\0'), true,
         "error reading mar345 overflow records"},
        {"mar345 huge overflow count", "highhuge.mar2300",
         mar345Header(mar345Records(8, 64), {{2, 2000000000}}) + std::string(8000, '\0'), true,
         "error reading mar345 overflow records"},
        {"mar345 oversize identification line", "over.mar2300", mar345File(8, 8, square, true, 8, 9), true,
         "packed image larger than header size"},
        {"mar345 oversize line, 32-bit cells", "over32.mar2300", mar345File(8, 4, square, false, 8, 5), true,
         "packed image larger than header size"},
    };
    for (const BrokenCase& c : cases) {
        const std::string path = qtest::writeFile(c.file, c.bytes);
        std::vector<std::string> args;
        if (c.gain)
            args.push_back("-gain");
        args.push_back(path);
        const qtest::RunResult r = qtest::runQuorbin(args);
        // Messages starting with ", not" are prefixed with the file's path; rfind with position 0
        // acts as a starts-with test.
        const std::string first = c.firstLine.rfind(", not", 0) == 0 ? path + c.firstLine : c.firstLine;
        // The reader's exception comes first, then the driver's fallback "unknown image format",
        // each followed by a space and a newline.
        EXPECT_EQ(r.out, "Exception: " + first + " \nException: unknown image format \n") << c.name;
        EXPECT_EQ(r.status, 2) << c.name;
    }
}

TEST(MarReader, SizeZeroHeaderStillPrints)
{
    // The same size-0 header that fails a -gain run with "bad size" still prints, with status 0,
    // when only the header is read.
    const std::string path = qtest::writeFile("size0.mar2300", mar345Header(mar345Records(0, 64)));
    const qtest::RunResult r = qtest::runQuorbin({path});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Image Size : (0 px, 0 px)\n"), std::string::npos) << r.out;
}

TEST(MarReader, ProbeCodes)
{
    // -1 marks a file that cannot be opened; 0 would mean not MAR.
    EXPECT_EQ(is_mar(qtest::scratchDir() + "/does-not-exist"), -1);
    std::string swapped345(2000, '\0');
    // The order word 1234 stored big-endian also yields probe code 1.
    const unsigned char be1234[4] = {0x00, 0x00, 0x04, 0xD2};
    memcpy(&swapped345[0], be1234, 4);
    EXPECT_EQ(is_mar(qtest::writeFile("be.mar2300", swapped345)), 1);
    std::string marccd(2000, '\0');
    // The text at 1028 yields code 9 whatever the file's name.
    memcpy(&marccd[1028], "MARCCD", 6);
    EXPECT_EQ(is_mar(qtest::writeFile("name.any", marccd)), 9);
    std::string swapped300(2000, '\0');
    // The big-endian word 1200 counts as mar300 only under ".pck"; under ".img" the probe returns
    // 0.
    const unsigned char be1200[4] = {0x00, 0x00, 0x04, 0xB0};
    memcpy(&swapped300[0], be1200, 4);
    EXPECT_EQ(is_mar(qtest::writeFile("be.pck", swapped300)), 2);
    EXPECT_EQ(is_mar(qtest::writeFile("be.img", swapped300)), 0);

    // A file gone before the reader opens it: the reader's own message.
    QX::Tarvex t;
    const std::string missing = qtest::scratchDir() + "/gone.mar2300";
    // Setting the name directly and calling loadMARHeader bypasses the probe, so the header
    // reader's own open error surfaces, with no space after the colon.
    QX::TarvexTestAccess::setFilename(t, missing);
    EXPECT_EQ(qtest::thrownMessage([&] { t.loadMARHeader(); }), "Error opening file :" + missing);
}

// ---- real samples -------------------------------------------------------------

// The pixel figures were derived once from an independent reader of the
// format (a general Python image library, run on copies of the files whose
// identification line carries that reader's own four-letter word; all other
// bytes as here): the sum of all pixels, the sum of pixel value times its
// row-major position counted from 1, the number of pixels in 32768 ... 65535
// and above 65535, and single pixels (x, y, value). Both readers agree on
// every pixel of both files.
TEST(MarReader, SampleMar345)
{
    struct Pixel {
        int x, y;
        uint32_t value;
    };
    struct Sample {
        const char* file;
        int size;
        float wavelength, distance, time;
        const char* serial;
        const char* date;
        const char* axis;
        float oscEnd;
        uint64_t sum, weightedSum;
        long above16Bits, upper16BitHalf;
        std::vector<Pixel> pixels;
    };
    // Per file: size, header values, pixel sum, position-weighted sum, count above 65535, count in
    // 32768 to 65535, and single pixels as (x, y, value).
    const Sample samples[] = {
        {"mar345/example.mar2300", 2300, 1.08f, 240, 20, "26", "Thu Dec  4 10:23:48 1997", "phi", 1,
         953017572ull, 2542329150279295ull, 155, 273,
         {{1218, 651, 52170}, {1172, 779, 86709}, {1348, 828, 999999}, {800, 800, 385}, {1150, 1150, 36},
          {0, 0, 0}}},
        {"mar345/testdata.mar1600", 1600, 0.09918f, 1000, 8, "303", "Sun Nov 30 23:39:34 2008", "omega", 0,
         91011723ull, 116299730471107ull, 0, 0,
         {{1218, 651, 42}, {1172, 779, 30}, {1348, 828, 19}, {800, 800, 332}, {1150, 1150, 35}, {0, 0, 0}}},
    };
    for (const Sample& s : samples) {
        const std::string path = qtest::samplePath(s.file);
        // GTEST_SKIP returns from the test, so a missing first sample also skips the second.
        if (path.empty())
            GTEST_SKIP() << "sample folder absent";
        QX::Tarvex header;
        header.loadHeader(path.c_str());
        EXPECT_EQ(header.getWidth(), s.size);
        EXPECT_EQ(header.getHeight(), s.size);
        EXPECT_FLOAT_EQ(header.getWavelength(), s.wavelength);
        EXPECT_FLOAT_EQ(header.getDistance(), s.distance);
        EXPECT_FLOAT_EQ(header.getExposureTime(), s.time);
        EXPECT_FLOAT_EQ(header.getPixelX(), 0.15f);
        // Integer division comes first: 2300 / 2 = 1150 px times 0.15 mm is 172.5 mm, and 1600
        // gives 120 mm.
        EXPECT_FLOAT_EQ(header.getBeamX(), s.size / 2 * 0.15f);
        EXPECT_STREQ(header.getSerialNo(), s.serial);
        EXPECT_STREQ(header.getDate(), s.date);
        EXPECT_STREQ(header.getOscAxis(), s.axis);
        EXPECT_FLOAT_EQ(header.getOscEnd(), s.oscEnd);

        QX::Tarvex full;
        full.load(path.c_str());
        // An exposed plate: the centre area is not empty.
        long nonzero = 0;
        // A 100 x 100 box around the centre, 10000 pixels, of which more than 1000 must be
        // nonzero.
        for (int y = s.size / 2 - 50; y < s.size / 2 + 50; ++y)
            for (int x = s.size / 2 - 50; x < s.size / 2 + 50; ++x)
                nonzero += full.getPixelAt(x, y) != 0;
        EXPECT_GT(nonzero, 1000) << s.file;

        const std::vector<uint32_t> cells = qtest::cellsOf(full);
        uint64_t sum = 0, weighted = 0;
        long above = 0, upperHalf = 0;
        for (size_t i = 0; i < cells.size(); ++i) {
            sum += cells[i];
            // Positions count from 1. The cast makes the product 64-bit, so 999999 at a late
            // position cannot wrap.
            weighted += cells[i] * static_cast<uint64_t>(i + 1);
            above += cells[i] > 65535;
            // The two ranges do not overlap: above counts values past 16 bits, and upperHalf
            // counts values that would be negative if read as signed 16-bit.
            upperHalf += cells[i] >= 32768 && cells[i] <= 65535;
        }
        EXPECT_EQ(sum, s.sum) << s.file;
        EXPECT_EQ(weighted, s.weightedSum) << s.file;
        EXPECT_EQ(above, s.above16Bits) << s.file;
        EXPECT_EQ(upperHalf, s.upper16BitHalf) << s.file;
        for (const Pixel& p : s.pixels)
            EXPECT_EQ(static_cast<uint32_t>(full.getPixelAt(p.x, p.y)), p.value)
                << s.file << " pixel x " << p.x << ", y " << p.y;
    }
}

TEST(MarReader, SampleMarCcd)
{
    // Expects distance 0 and a beam X of 522.549 px times 0.15788 mm.
    const std::string path = qtest::samplePath("marccd/somedata_0001.mccd");
    if (path.empty())
        GTEST_SKIP() << "sample folder absent";
    QX::Tarvex t;
    t.loadHeader(path.c_str());
    EXPECT_EQ(t.getWidth(), 1024);
    EXPECT_EQ(t.getHeight(), 1024);
    EXPECT_FLOAT_EQ(t.getWavelength(), 1.03318f);
    EXPECT_FLOAT_EQ(t.getPixelX(), 0.15788f);
    EXPECT_NEAR(t.getBeamX(), 522.549 * 0.15788, 1e-4);
    EXPECT_FLOAT_EQ(t.getDistance(), 0);
    EXPECT_STREQ(t.getOscAxis(), "phi");
    EXPECT_STREQ(t.getDate(), "041621332005.17");

    QX::Tarvex full;
    full.load(path.c_str());
    EXPECT_EQ(full.getWidth(), 1024);
    // A full load must leave nonzero pixels at two well-separated points.
    EXPECT_NE(full.getPixelAt(512, 512) + full.getPixelAt(300, 700), 0);
}

}  // namespace
