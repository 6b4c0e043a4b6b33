// Writing frames and reading them back: the five format-100 schemes, the
// format-86 overflow table and range compression, and the header utilities.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "frm_testutil.h"
#include "testutil.h"

using namespace frmtest;

namespace {

// Returns -1 when stat fails, so a file that was never written shows up as a size mismatch.
long long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// One write-and-read-back result; stored and readBackHeader are filled only when the writer
// returned 0, and readBack only when the reader returned an array.
struct Written {
    std::string path;
    int status;
    FRM_HEADER stored;  // header as found in the file
    FRM_HEADER readBackHeader;  // header as the reader returns it
    std::vector<uint32_t> readBack;
    std::string out;
};

// Writes pixels with the writer given, then reads the file back.
Written roundTrip(int (*writer)(const char*, FRM_HEADER*, int32_t*), FRM_HEADER frm,
                  std::vector<int32_t> pixels, const std::string& name)
{
    Written w;
    w.path = qtest::scratchDir() + "/" + name;
    // Stdout is captured around both the writer and the reader, so out collects what either
    // prints, and the capture is ended even when writing fails.
    testing::internal::CaptureStdout();
    // frm and pixels arrive as copies: the writer edits the header and may overwrite the pixel
    // array with its narrow data, while the caller's case data must stay intact for the
    // comparison.
    w.status = writer(w.path.c_str(), &frm, pixels.data());
    // Holds the reader's array and releases it with delete[] on return.
    std::unique_ptr<uint32_t[]> data;
    if (w.status == 0)
        data.reset(ReadFrameFile(w.path.c_str(), &w.readBackHeader));
    // Capture ends before headerOfFile runs, so out holds only what the writer and the reader
    // print.
    w.out = testing::internal::GetCapturedStdout();
    if (w.status == 0)
        w.stored = headerOfFile(w.path);
    // Copies exactly as many values as were written, so the comparison covers the frame's pixels
    // and nothing after them.
    if (data)
        w.readBack.assign(data.get(), data.get() + pixels.size());
    return w;
}

// The reader gives unsigned 32-bit pixels; converting the expected values the same way turns -5
// into 4294967291, the bit pattern a 4-byte frame keeps.
std::vector<uint32_t> asUnsigned(const std::vector<int32_t>& v) { return std::vector<uint32_t>(v.begin(), v.end()); }

std::vector<int32_t> filled(size_t n, int32_t value) { return std::vector<int32_t>(n, value); }

}  // namespace

// Format 100: pixels come back equal and the smallest scheme is chosen.
TEST(FrmWriteNew, RoundTripChoosesTheSmallestScheme)
{
    // INT32_MAX, the widest value a pixel can hold.
    const int32_t big = 2147483647;
    struct Case {
        const char* name;
        int rows, cols;
        long baseline;
        std::vector<int32_t> pixels;
        // The first count is -1 in every case whose baseline is 0.
        const char* noverfl;  // counts written, as read back from line 20
        int bytesPerPixel;
        // Bytes after the header: pixel data plus each table padded to 16 bytes, so three 2-byte
        // entries (6 bytes) still take 16.
        long long dataAndTables;
    };
    // A byte of 255 marks a value continued in the 2-byte table, so 255 and 300 go there and 70000
    // goes to both tables: three 2-byte entries and one 4-byte entry.
    std::vector<int32_t> mostlySmall = filled(64, 3);
    mostlySmall[5] = 70000;
    mostlySmall[9] = 300;
    mostlySmall[10] = 255;
    // 1000 needs two bytes; 65535 is the 2-byte marker, so it and INT32_MAX both land in the
    // 4-byte table, giving "-1 0 2".
    std::vector<int32_t> medium = filled(64, 1000);
    medium[0] = 65535;
    medium[1] = big;
    // Above baseline 500 the values 501 to 507 store as 1 to 7 in one byte; 90000 stores as 89500,
    // too big for two bytes.
    std::vector<int32_t> nearBaseline(64);
    for (int i = 0; i < 64; ++i)
        nearBaseline[i] = 501 + i % 7;
    nearBaseline[3] = 12;    // underflow
    nearBaseline[4] = 500;   // at the baseline: underflow too
    nearBaseline[8] = 90000; // both overflow tables
    // Stored as 1 + 200 * i above baseline 100000, at most 12601, so two bytes; the 5 is the only
    // underflow.
    std::vector<int32_t> wideBaseline(64);
    for (int i = 0; i < 64; ++i)
        wideBaseline[i] = 100001 + 200 * i;
    wideBaseline[2] = 5;
    // Narrow values come back zero-extended: negative pixels need 4 bytes,
    // in the data or as 4-byte underflow entries below a baseline above 65353.
    std::vector<int32_t> withNegative = filled(64, 3);
    withNegative[6] = -5;
    // 70010 stores as 10 in one byte; -5 and 70000 are the two underflows, held in one 16-byte
    // table.
    std::vector<int32_t> negativeBelowBaseline = filled(64, 70010);
    negativeBelowBaseline[6] = -5;
    negativeBelowBaseline[7] = 70000;
    // "single huge pixel" shows the size rule: one byte plus two 16-byte tables would be 33 bytes,
    // so the 4-byte scheme at 4 bytes wins.
    const Case cases[] = {
        {"all zero", 8, 8, 0, filled(64, 0), "-1 0 0", 1, 64},
        {"single huge pixel", 1, 1, 0, {big}, "-1 0 0", 4, 4},
        {"one byte with both tables", 8, 8, 0, mostlySmall, "-1 3 1", 1, 64 + 16 + 16},
        {"two bytes with the 4-byte table", 8, 8, 0, medium, "-1 0 2", 2, 128 + 16},
        {"baseline, one byte", 8, 8, 500, nearBaseline, "2 1 1", 1, 64 + 16 + 16 + 16},
        {"baseline, two bytes", 8, 8, 100000, wideBaseline, "1 0 0", 2, 128 + 16},
        {"negative pixel", 8, 8, 0, withNegative, "-1 0 0", 4, 256},
        {"negative pixel below the baseline", 8, 8, 70000, negativeBelowBaseline, "2 0 0", 1, 64 + 16},
    };
    for (const Case& c : cases) {
        FRM_HEADER frm = makeHeader(100, 18, c.rows, c.cols, 4);
        setLine(frm, 79, "NEXP   :1 0 " + std::to_string(c.baseline));
        Written w = roundTrip(SaveFrameFile_New, frm, c.pixels, "new.sfrm");
        ASSERT_EQ(w.status, 0) << c.name << w.out;
        EXPECT_EQ(w.out, "") << c.name;
        EXPECT_EQ(w.readBack, asUnsigned(c.pixels)) << c.name;
        int under = 0, over2 = 0, over4 = 0, bpp = 0;
        // Offset 8 skips the "NOVERFL:" key; the three counts follow it.
        sscanf(lineText(w.stored, 20).c_str() + 8, "%d %d %d", &under, &over2, &over4);
        sscanf(lineText(w.stored, 39).c_str() + 8, "%d", &bpp);
        EXPECT_EQ(std::to_string(under) + " " + std::to_string(over2) + " " + std::to_string(over4), c.noverfl)
            << c.name;
        EXPECT_EQ(bpp, c.bytesPerPixel) << c.name;
        // Every file has a 7680-byte header, so "baseline, one byte" must be 7680 + 64 + 48 = 7792
        // bytes.
        EXPECT_EQ(fileSize(w.path), 7680 + c.dataAndTables) << c.name;
        // The reader describes its 32-bit array; a 4-byte file keeps the writer's line.
        EXPECT_EQ(line80(w.readBackHeader, 39),
                  c.bytesPerPixel == 4 ? line80(w.stored, 39)
                                       : "NPIXELB:4" + std::string(34, ' ') + "0" + std::string(36, ' '))
            << c.name;
    }
}

// Checks the byte layout for pixels 1, 70000, 2 and 3, one of which needs the whole overflow
// chain.
TEST(FrmWriteNew, OverflowChainLayout)
{
    FRM_HEADER frm = makeHeader(100, 18, 8, 8, 4);
    std::vector<int32_t> pixels = filled(64, 2);
    pixels[0] = 1;
    pixels[1] = 70000;
    pixels[3] = 3;
    std::string path = qtest::scratchDir() + "/chain.sfrm";
    ASSERT_EQ(SaveFrameFile_New(path.c_str(), &frm, pixels.data()), 0);
    std::string bytes = slurp(path);
    // 64 data bytes, then one 16-byte 2-byte table and one 16-byte 4-byte table.
    ASSERT_EQ(bytes.size(), 7680u + 64 + 16 + 16);
    // 70000 appears in the data only as the 0xff marker.
    EXPECT_EQ(bytes.substr(7680, 4), std::string("\x01\xff\x02\x03", 4));
    uint16_t entry2;
    uint32_t entry4;
    // The 2-byte table starts at 7680 + 64 = 7744 and the 4-byte table 16 bytes later at 7760.
    memcpy(&entry2, bytes.data() + 7744, 2);
    memcpy(&entry4, bytes.data() + 7760, 4);
    // 65535 in the 2-byte table forwards to the 4-byte table, which holds the real value.
    EXPECT_EQ(entry2, 65535);
    EXPECT_EQ(entry4, 70000u);
    EXPECT_EQ(line80(frm, 0), "FORMAT :100" + std::string(69, ' '));
    // Each count is left-aligned in a 24-character field after the 8-character key, filling 80
    // characters.
    EXPECT_EQ(line80(frm, 20), "NOVERFL:-1" + std::string(22, ' ') + "1" + std::string(23, ' ') + "1" +
                                   std::string(23, ' '));
    // The caller's array now holds the narrow data.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pixels.data()), 4), std::string("\x01\xff\x02\x03", 4));
}

// Below header version 9 a reader adds no baseline, so none is used for writing.
TEST(FrmWriteNew, BaselineIgnoredBeforeVersion9)
{
    // Header version 8, one below the version from which a baseline counts.
    FRM_HEADER frm = makeHeader(100, 8, 4, 4, 4);
    setLine(frm, 79, "NEXP   :1 0 500");
    std::vector<int32_t> pixels = filled(16, 505);
    pixels[0] = 3;
    Written w = roundTrip(SaveFrameFile_New, frm, pixels, "v8.sfrm");
    ASSERT_EQ(w.status, 0);
    EXPECT_EQ(w.readBack, asUnsigned(pixels));
    // "NOVERFL:-1" shows that no underflow table was written, although pixel 3 lies below the
    // baseline 500.
    EXPECT_EQ(lineText(w.stored, 20).substr(0, 10), "NOVERFL:-1");
}

// Format 86: one or two bytes with an overflow table, or four bytes.
TEST(FrmWriteOld, RoundTripPicksTheNarrowestUsableWidth)
{
    // 256 and 999999999 are the two overflows; 255 still fits one byte, and a single 512-byte
    // table block holds both entries.
    std::vector<int32_t> fewOver255 = filled(64 * 64, 17);
    fewOver255[0] = 256;
    fewOver255[77] = 999999999;
    fewOver255[4095] = 255;
    // With every pixel above 255 the 2-byte form is used; only 65536 overflows, while 65535 fits.
    std::vector<int32_t> manyOver255 = filled(64 * 64, 300);  // 4096 above 255
    manyOver255[12] = 65536;
    manyOver255[13] = 65535;
    std::vector<int32_t> manyOver65535 = filled(64 * 64, 70000);  // no baseline word: no range compression
    std::vector<int32_t> tooWideForTable = filled(64 * 64, 1);
    tooWideForTable[3] = 1000000000;  // does not fit "%9d"
    std::vector<int32_t> negativeAmongSmall = filled(64 * 64, 1);
    negativeAmongSmall[9] = -1;  // would come back as 255 or 65535 from narrow data
    struct Case {
        const char* name;
        std::vector<int32_t> pixels;
        int bytesPerPixel;
        int overflows;
        long long tableBytes;
    };
    // tableBytes is a whole number of 512-byte blocks; the 1-byte case with no overflow still
    // writes one block.
    const Case cases[] = {
        {"few above 255", fewOver255, 1, 2, 512},
        {"4096 above 255", manyOver255, 2, 1, 512},
        {"4096 above 65535", manyOver65535, 4, 0, 0},
        {"value wider than the table field", tooWideForTable, 4, 0, 0},
        {"no overflow at all", filled(64 * 64, 0), 1, 0, 512},
        {"negative pixel", negativeAmongSmall, 4, 0, 0},
    };
    for (const Case& c : cases) {
        FRM_HEADER frm = makeHeader(86, 9, 64, 64, 4);
        Written w = roundTrip(SaveFrameFile_Old, frm, c.pixels, "old.frm");
        ASSERT_EQ(w.status, 0) << c.name;
        EXPECT_EQ(w.readBack, asUnsigned(c.pixels)) << c.name;
        EXPECT_EQ(lineText(w.stored, 39), "NPIXELB:         " + std::to_string(c.bytesPerPixel)) << c.name;
        // The reader always describes its own 32-bit array, whatever width the file used.
        EXPECT_EQ(lineText(w.readBackHeader, 39), "NPIXELB:         4") << c.name;
        int count = -1;
        sscanf(lineText(w.stored, 20).c_str() + 8, "%d", &count);
        EXPECT_EQ(count, c.overflows) << c.name;
        // For "4096 above 255": 7680 + 4096 * 2 + 512 = 16384 bytes.
        EXPECT_EQ(fileSize(w.path), 7680 + 4096LL * c.bytesPerPixel + c.tableBytes) << c.name;
    }
}

TEST(FrmWriteOld, OverflowLimitFromTheEnvironment)
{
    std::vector<int32_t> pixels = filled(64 * 64, 1);
    // 600 pixels from 1000 to 1599, every fifth one, each above 255.
    for (int i = 0; i < 600; ++i)
        pixels[i * 5] = 1000 + i;
    FRM_HEADER frm = makeHeader(86, 9, 64, 64, 4);
    Written plain = roundTrip(SaveFrameFile_Old, frm, pixels, "lim.frm");
    EXPECT_EQ(lineText(plain.stored, 39), "NPIXELB:         1");
    EXPECT_EQ(fileSize(plain.path), 7680 + 4096 + 9728);  // 600 entries of 16 bytes in 512-byte blocks
    // Setting the variable, even to an empty value, makes the writer drop the 600-entry table and
    // switch to 2 bytes per pixel.
    setenv("VOVO$512MAXOVF", "", 1);
    Written limited = roundTrip(SaveFrameFile_Old, frm, pixels, "lim512.frm");
    // Unset at once so that later tests write with the default limit.
    unsetenv("VOVO$512MAXOVF");
    EXPECT_EQ(lineText(limited.stored, 39), "NPIXELB:         2");
    EXPECT_EQ(limited.readBack, asUnsigned(pixels));
}

// Four bytes with a baseline word: values up to 524287 are shifted into 16
// bits and the LINEAR line scales them back.
TEST(FrmWriteOld, RangeCompression)
{
    struct Case {
        int32_t maximum;
        int shift;
    };
    // Each shift is the smallest that brings the maximum into 16 bits: 524287 >> 3 = 65535; 131072
    // >> 1 = 65536 is one too many, so it needs 2 (32768); 65536 >> 1 = 32768.
    for (const Case& c : {Case{524287, 3}, Case{131072, 2}, Case{65536, 1}}) {
        // Every pixel above 65535, so that no overflow table can hold them.
        std::vector<int32_t> pixels = filled(64 * 64, c.maximum < 66000 ? c.maximum : 66000);
        pixels[100] = c.maximum;
        FRM_HEADER frm = makeHeader(86, 9, 64, 64, 4);
        setLine(frm, 79, "NEXP   :         1         0        64");
        Written w = roundTrip(SaveFrameFile_Old, frm, pixels, "range.frm");
        ASSERT_EQ(w.status, 0);
        EXPECT_EQ(lineText(w.stored, 39), "NPIXELB:         2") << c.maximum;
        char linear[64];
        // The stored LINEAR line carries the factor 2^shift, for example 8.0000000 for a shift of
        // 3.
        snprintf(linear, sizeof linear, "LINEAR :%14.7f%14.7f", static_cast<double>(1 << c.shift), 0.0);
        EXPECT_EQ(lineText(w.stored, 58), linear) << c.maximum;
        // The reader multiplies the values back and then reports a factor of 1.
        EXPECT_EQ(lineText(w.readBackHeader, 58), "LINEAR :     1.0000000     0.0000000") << c.maximum;
        EXPECT_EQ(lineText(w.readBackHeader, 39), "NPIXELB:         4") << c.maximum;
        ASSERT_EQ(w.readBack.size(), pixels.size());
        for (size_t i = 0; i < pixels.size(); ++i)
            ASSERT_EQ(w.readBack[i], static_cast<uint32_t>(pixels[i] >> c.shift << c.shift)) << c.maximum << " " << i;
        EXPECT_EQ(w.readBack[100], static_cast<uint32_t>(c.maximum >> c.shift << c.shift));
    }

    // A negative pixel cannot be shifted into 16 unsigned bits: the frame stays at 4 bytes.
    std::vector<int32_t> pixels = filled(64 * 64, 70000);
    pixels[5] = -70000;
    FRM_HEADER frm = makeHeader(86, 9, 64, 64, 4);
    setLine(frm, 79, "NEXP   :         1         0        64");
    Written w = roundTrip(SaveFrameFile_Old, frm, pixels, "range.frm");
    ASSERT_EQ(w.status, 0);
    EXPECT_EQ(lineText(w.stored, 39), "NPIXELB:         4");
    EXPECT_EQ(w.readBack, asUnsigned(pixels));
}

TEST(FrmWrite, SaveFrameFileCountsAndDispatches)
{
    FRM_HEADER frm = makeHeader(86, 9, 2, 2, 4);
    std::vector<int32_t> pixels = {2000000000, 2000000000, 5, -1};
    std::string path = qtest::scratchDir() + "/any.frm";
    ASSERT_EQ(SaveFrameFile(path.c_str(), &frm, pixels.data()), 0);
    // The sum is kept past 32 bits, 2000000000 + 2000000000 + 5 - 1 = 4000000004, and is written
    // into the caller's header.
    EXPECT_EQ(lineText(frm, 19), "NCOUNTS:  4000000004           0");
    // Format 86 goes to the old writer, which right-aligns numbers in 10-character fields.
    EXPECT_EQ(lineText(headerOfFile(path), 0), "FORMAT :        86");

    FRM_HEADER frm100 = makeHeader(100, 18, 2, 2, 4);
    std::vector<int32_t> small = {1, 2, 3, 4};
    ASSERT_EQ(SaveFrameFile(path.c_str(), &frm100, small.data()), 0);
    // Format 100 writes the count, here 1 + 2 + 3 + 4 = 10, left-aligned.
    EXPECT_EQ(lineText(frm100, 19), "NCOUNTS:10" + std::string(34, ' ') + "0");

    FRM_HEADER other = makeHeader(99, 18, 2, 2, 4);
    // Any other format is refused with status 1.
    EXPECT_EQ(SaveFrameFile(path.c_str(), &other, small.data()), 1);
}

TEST(FrmWrite, OpenFailureIsReported)
{
    FRM_HEADER frm = makeHeader(100, 18, 2, 2, 4);
    std::vector<int32_t> pixels = {1, 2, 3, 4};
    std::string path = qtest::scratchDir() + "/missing/dir.sfrm";
    testing::internal::CaptureStdout();
    int status = SaveFrameFile_New(path.c_str(), &frm, pixels.data());
    std::string out = testing::internal::GetCapturedStdout();
    // The missing directory makes the open fail; the error text goes to stdout, not stderr.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "ERROR:File or path not found\n\a\nFRM2FRM-F-out frm open: 2\n");
}

TEST(FrmHeader, ConvertBetweenFixedAndFreeStyle)
{
    FRM_HEADER frm = makeHeader(86, 9, 512, 512, 2);
    setLine(frm, 61, "CORRECT:");
    setLine(frm, 62, "WARPFIL:c:\\frames\\linear");
    setLine(frm, 70, "PROGRAM:E402l25keV");  // line 70 without numbers stays
    setLine(frm, 65, "AXIS   =         3");  // no colon: left alone
    setLine(frm, 88, "AUTORNG:6 -0.874 8 0 524280");
    // 1 converts to the format-100 style; 0 converts back to format 86.
    frm_convert_header(&frm, 1);
    EXPECT_EQ(line80(frm, 0), "FORMAT :100" + std::string(69, ' '));
    EXPECT_EQ(line80(frm, 1), "VERSION:9" + std::string(71, ' '));
    // Numbers are rewritten with six decimals, left-aligned in 18-character fields.
    EXPECT_EQ(lineText(frm, 54), "CENTER :100.000000" + std::string(26, ' ') + "200.000000");
    EXPECT_EQ(lineText(frm, 37), "ANGLES :2.000000          0.000000          10.000000         0.000000");
    // An empty correction name, like the warp file path below, becomes LINEAR.
    EXPECT_EQ(lineText(frm, 61), "CORRECT:LINEAR");
    EXPECT_EQ(lineText(frm, 62), "WARPFIL:LINEAR");
    EXPECT_EQ(lineText(frm, 65), "AXIS   =         3");
    EXPECT_EQ(lineText(frm, 70), "PROGRAM:E402l25keV");
    EXPECT_EQ(lineText(frm, 88), "AUTORNG:6.000000      -0.874000     8.000000      0.000000      524280.000000");

    setLine(frm, 61, "CORRECT:e402l25kev");  // a real correction file stays
    frm_convert_header(&frm, 0);
    EXPECT_EQ(lineText(frm, 0), "FORMAT :        86");
    EXPECT_EQ(lineText(frm, 61), "CORRECT:e402l25kev");
    EXPECT_EQ(lineText(frm, 1), "VERSION:         9");
    // The three format-100 counts collapse into the single format-86 count 0.
    EXPECT_EQ(lineText(frm, 20), "NOVERFL:         0");
    EXPECT_EQ(lineText(frm, 54), "CENTER :   100.0000000   200.0000000");
    EXPECT_EQ(lineText(frm, 88), "AUTORNG:     6.0000000    -0.8740000     8.0000000     0.0000000 524280.000000");
    // Integers on a converted NEXP line come out right-aligned in 12-character fields.
    setLine(frm, 79, "NEXP   :1 238 64");
    frm_convert_header(&frm, 0);
    EXPECT_EQ(lineText(frm, 79), "NEXP   :           1         238          64");
}

TEST(FrmHeader, UpdateWritesFilter2OnlyWhenCrossingVersion11)
{
    FRM_HEADER frm = makeHeader(100, 9, 1, 1, 1);
    // Going from version 9 to 11 writes FILTER2 with the values -1.
    frm_update_header(&frm, 11);
    EXPECT_EQ(line80(frm, 93), "FILTER2:-1.000000" + std::string(26, ' ') + " -1.000000" + std::string(27, ' '));
    FRM_HEADER newer = makeHeader(100, 11, 1, 1, 1);
    const std::string before = line80(newer, 93);
    frm_update_header(&newer, 12);
    EXPECT_EQ(line80(newer, 93), before);
}

TEST(FrmHeader, ShrinkBinsTwoByTwo)
{
    FRM_HEADER frm = makeHeader(86, 9, 4, 6, 4);
    setLine(frm, 64, "MAXXY  :     3.0000000     1.0000000");
    setLine(frm, 74, "OCTMASK:          15          30          15         481         497         993");
    setLine(frm, 75, "OCTMASK:         497         481");
    std::vector<int32_t> pixels(24);
    for (int i = 0; i < 24; ++i)
        pixels[i] = i;
    // 4 rows by 6 columns become 2 by 3, each pixel the sum of a 2-by-2 block, for example 0 + 1 +
    // 6 + 7 = 14; 0 means success.
    EXPECT_EQ(frm_shrink(&frm, pixels.data()), 0);
    // Block sums of rows 0-1 and 2-3, columns in pairs.
    EXPECT_EQ(std::vector<int32_t>(pixels.begin(), pixels.begin() + 6), (std::vector<int32_t>{14, 22, 30, 62, 70, 78}));
    EXPECT_EQ(lineText(frm, 40), "NROWS  :         2");
    EXPECT_EQ(lineText(frm, 41), "NCOLS  :         3");
    // The centre maps as (c - 0.5) / 2: 100 gives 49.75 and 200 gives 99.75.
    EXPECT_EQ(lineText(frm, 54), "CENTER :    49.7500000    99.7500000");
    // MAXXY follows the same rule: 3 gives 1.25 and 1 gives 0.25.
    EXPECT_EQ(lineText(frm, 64), "MAXXY  :     1.2500000     0.2500000");
    EXPECT_EQ(lineText(frm, 73), "BITMASK:$NULL");
    // Octant mask values are halved with truncation: 15 gives 7, 481 gives 240, 993 gives 496.
    EXPECT_EQ(lineText(frm, 74), "OCTMASK:           7          15           7         240         248         496");
    EXPECT_EQ(lineText(frm, 75), "OCTMASK:         248         240");

    FRM_HEADER wide = makeHeader(86, 9, 2, 512, 4);
    std::vector<int32_t> row(1024, 1);
    // 512 columns are refused with status 1, and the pixels are left as they were.
    EXPECT_EQ(frm_shrink(&wide, row.data()), 1);
    EXPECT_EQ(row[0], 1);
}

TEST(FrmHeader, SmallHelpers)
{
    // strupr returns a new upper-case array, which the caller frees with delete[].
    char* upper = strupr("Abc-x1");
    EXPECT_STREQ(upper, "ABC-X1");
    delete[] upper;
    EXPECT_EQ(min(3, -2), -2);
}
