// CBF and mini-CBF reader: files written here with a small byte-offset encoder,
// run end to end and loaded in process; real samples when they are present.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Tarvex.h"
#include "testutil.h"

namespace {

using qtest::cellsOf;
using qtest::lines;
using qtest::slurp;

using QX::Tarvex;
using QX::TarvexTestAccess;

const char kBinaryStart[] = "\x0c\x1a\x04\xd5";

// Writes the lowest `bytes` bytes of value, least significant first; a negative difference cast to
// uint64_t keeps its two's-complement bits, so -1 written with two bytes gives 0xFF 0xFF.
void appendLE(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Byte-offset compression: each value as its difference to the previous one,
// in one byte, or escaped to two or four bytes.
std::string byteOffset(const std::vector<int32_t>& values)
{
    std::string out;
    // The decoder also starts from zero, so the first pixel is written as its own difference.
    int64_t previous = 0;
    for (int32_t v : values) {
        // The difference is taken in 64 bits because INT32_MIN after INT32_MAX gives -4294967295,
        // which fits no 32-bit type; only its low four bytes (0x00000001) are written, and the
        // decoder's 32-bit wraparound turns 2147483647 + 1 back into -2147483648.
        int64_t d = static_cast<int64_t>(v) - previous;
        // The open bounds keep -128 out of the one-byte form, because that byte is the escape; for
        // example 127 stays one byte while 128 takes the three-byte form.
        if (d > -128 && d < 128) {
            appendLE(out, static_cast<uint64_t>(d), 1);
        } else if (d > -32768 && d < 32768) {
            // This escape byte tells the reader that a two-byte difference follows.
            out += '\x80';
            appendLE(out, static_cast<uint64_t>(d), 2);
        } else {
            // The one-byte escape followed by the two-byte escape moves the reader on to a
            // four-byte difference, so each such step costs seven bytes.
            out += std::string("\x80\x00\x80", 3);
            appendLE(out, static_cast<uint64_t>(d), 4);
        }
        // The actual value is stored rather than a running sum, so the truncated four-byte steps
        // never make later differences drift.
        previous = v;
    }
    return out;
}

// Decodes a byte-offset section independently of the reader.
std::vector<uint32_t> decodeByteOffset(const std::string& data, size_t start, size_t count)
{
    std::vector<uint32_t> cells;
    // The running value is kept as int32_t, and each cell is the sum of all the differences read
    // so far.
    int32_t value = 0;
    // p is the read cursor shared with the lambda below, which advances it after every read.
    size_t p = start;
    // Reads `bytes` bytes at p as little-endian, advances p, then sign-extends according to the
    // width; data.at throws std::out_of_range if the section ends before count cells are read.
    auto signedAt = [&](int bytes) {
        uint32_t raw = 0;
        for (int i = 0; i < bytes; ++i)
            raw |= static_cast<uint32_t>(static_cast<unsigned char>(data.at(p + i))) << (8 * i);
        p += bytes;
        if (bytes == 1)
            return static_cast<int32_t>(static_cast<int8_t>(raw));
        if (bytes == 2)
            return static_cast<int32_t>(static_cast<int16_t>(raw));
        return static_cast<int32_t>(raw);
    };
    // Decoding stops after exactly count cells, so any trailing bytes such as the section's line
    // end and boundary are never read.
    while (cells.size() < count) {
        int32_t d = signedAt(1);
        // -128 is the one-byte escape; inside the two-byte form, -32768 escapes again to four
        // bytes.
        if (d == -128) {
            d = signedAt(2);
            if (d == -32768)
                d = signedAt(4);
        }
        // The addition is done in uint32_t so an overflow wraps modulo 2^32 instead of being
        // signed overflow, which matches the encoder's truncated four-byte steps.
        value = static_cast<int32_t>(static_cast<uint32_t>(value) + static_cast<uint32_t>(d));
        // Cells are kept as bit patterns, so a stored -1 becomes 4294967295, just as the reader's
        // cells hold it.
        cells.push_back(static_cast<uint32_t>(value));
    }
    return cells;
}

// A mini-CBF file: first line, "# " header lines, then the binary section.
struct MiniCbf {
    // The detector name in this first line is what FirstLineDecidesTheKind and the loader test
    // rely on to have the file read as mini-CBF.
    std::string firstLine = "###CBF: VERSION 1.5, CBFlib v0.7.8 - PILATUS detectors";
    // The lines the reader parses for header items; header[6] is the Beam_xy line, which badUnit
    // replaces.
    std::vector<std::string> header = {
        "# Detector: PILATUS 6M, S/N 60-0100",
        "# 2009/Mar/12 10:11:12.123",
        "# Pixel_size 172e-6 m x 172e-6 m",
        "# Exposure_time 0.2500000 s",
        "# Wavelength 0.97950 A",
        "# Detector_distance 0.30000 m",
        "# Beam_xy (1231.00, 1263.00) pixels",
        "# Start_angle 10.0000 deg.",
        "# Angle_increment 0.5000 deg.",
        "# Detector_2theta 0.0000 deg.",
        "# Oscillation_axis X, CW",
        "# N_oscillations 1",
    };
    // Width 4 and height 3 give the twelve pixels below.
    int width = 4;
    int height = 3;
    // The values cover every step width the encoder uses: 0, 1 and -1 take one byte, 127 to 128
    // crosses the one-byte bound, -129 needs two bytes, ±40000 need four, and the two int32
    // extremes make a difference that overflows 32 bits.
    std::vector<int32_t> pixels = {0, 1, -1, 127, 128, -129, 40000, -40000, 2147483647, -2147483647 - 1, 7, 6};
    long elements = -1;        // X-Binary-Number-of-Elements; -1: as many as pixels
    bool binary = true;        // false: array_data.data holds text
    bool truncatedCif = false; // stop after a data name that has no value
    std::string data;          // compressed bytes; empty: the encoded pixels
    long binarySize = -1;      // X-Binary-Size; -1: the data's size
    std::string extraText;     // CIF text before the binary section
    bool openTextField = true; // false: the section starts outside a text field

    // Builds the file with CRLF line ends: a header_contents text field holding the comment lines,
    // then the array_data.data item; the flags stop the file early or replace or reshape the
    // binary section.
    std::string bytes() const
    {
        const std::string eol = "\r\n";
        std::string s = firstLine + eol + "data_test" + eol + "_array_data.header_convention \"PILATUS_1.2\"" +
                        eol + "_array_data.header_contents" + eol + ";" + eol;
        for (const std::string& line : header)
            s += line + eol;
        s += ";" + eol + extraText + "_array_data.data" + eol;
        // The file ends right after the data name, so the item has no value.
        if (truncatedCif)
            return s;
        if (!binary)
            return s + ";" + eol + "no binary section here" + eol + ";" + eol;
        const std::string stream = data.empty() ? byteOffset(pixels) : data;
        // Element count and section size default to the real stream, but they can be overridden to
        // disagree with it for the broken-input cases.
        long count = elements >= 0 ? elements : static_cast<long>(pixels.size());
        long size = binarySize >= 0 ? binarySize : static_cast<long>(stream.size());
        // Without openTextField the leading ";" line is left out, but the closing ";" after the
        // boundary is still written; the stream follows the marker directly and is followed by a
        // line end.
        s += (openTextField ? ";" + eol : "") + "--CIF-BINARY-FORMAT-SECTION--" + eol +
             "Content-Type: application/octet-stream;" + eol + "     conversions=\"x-CBF_BYTE_OFFSET\"" + eol +
             "Content-Transfer-Encoding: BINARY" + eol + "X-Binary-Size: " + std::to_string(size) + eol +
             "X-Binary-ID: 1" + eol +
             "X-Binary-Element-Type: \"signed 32-bit integer\"" + eol +
             "X-Binary-Element-Byte-Order: LITTLE_ENDIAN" + eol +
             "X-Binary-Number-of-Elements: " + std::to_string(count) + eol +
             "X-Binary-Size-Fastest-Dimension: " + std::to_string(width) + eol +
             "X-Binary-Size-Second-Dimension: " + std::to_string(height) + eol + "X-Binary-Size-Padding: 0" +
             eol + eol + std::string(kBinaryStart, 4) + stream + eol + "--CIF-BINARY-FORMAT-SECTION----" + eol +
             ";" + eol;
        return s;
    }
};

// A general imgCIF file with a wavelength, an array structure and an
// uncompressed signed 32-bit binary section.
std::string generalCbf(int fast, int slow, const std::vector<int32_t>& pixels,
                       const std::string& elementDetector = "Generic")
{
    // Plain LF line ends, unlike the CRLF of the mini-CBF writer.
    const std::string eol = "\n";
    std::string data;
    // Four raw little-endian bytes per value and no compression, matching the x-CBF_NONE
    // conversion declared below.
    for (int32_t v : pixels)
        appendLE(data, static_cast<uint32_t>(v), 4);
    std::string s = "###CBF: VERSION 1.5" + eol + "data_general" + eol;
    // The loops link to each other by id: radiation DS1 uses wavelength L1 (1.5418), detector
    // Generic belongs to DS1, and the frame ties element 1, detector Generic, array image_1 and
    // binary 1 together.
    s += "loop_\n_diffrn_radiation.diffrn_id\n_diffrn_radiation.wavelength_id\n DS1 L1\n";
    s += "loop_\n_diffrn_radiation_wavelength.id\n_diffrn_radiation_wavelength.wavelength\n"
         "_diffrn_radiation_wavelength.wt\n L1 1.5418 1.0\n";
    s += "loop_\n_diffrn_detector.id\n_diffrn_detector.diffrn_id\n Generic DS1\n";
    // Any name other than Generic leaves element 1 pointing at a detector that is not defined;
    // BrokenInputs expects "bad size" for that case.
    s += "loop_\n_diffrn_detector_element.id\n_diffrn_detector_element.detector_id\n 1 " +
         elementDetector + "\n";
    s += "loop_\n_diffrn_data_frame.id\n_diffrn_data_frame.detector_element_id\n"
         "_diffrn_data_frame.detector_id\n_diffrn_data_frame.array_id\n_diffrn_data_frame.binary_id\n"
         " frame_1 1 Generic image_1 1\n";
    s += "loop_\n_array_structure_list.array_id\n_array_structure_list.index\n"
         "_array_structure_list.dimension\n_array_structure_list.precedence\n"
         "_array_structure_list.direction\n";
    // The fast dimension has precedence 1 and the slow one precedence 2; the frame size comes from
    // these rows, because this section has no dimension lines.
    s += " image_1 1 " + std::to_string(fast) + " 1 increasing\n";
    s += " image_1 2 " + std::to_string(slow) + " 2 increasing\n";
    s += "loop_\n_array_data.array_id\n_array_data.binary_id\n_array_data.data\n image_1 1\n";
    s += ";\n--CIF-BINARY-FORMAT-SECTION--\nContent-Type: application/octet-stream;\n"
         "     conversions=\"x-CBF_NONE\"\nContent-Transfer-Encoding: BINARY\n"
         "X-Binary-Size: " + std::to_string(data.size()) + "\nX-Binary-ID: 1\n"
         "X-Binary-Element-Type: \"signed 32-bit integer\"\n"
         "X-Binary-Element-Byte-Order: LITTLE_ENDIAN\n"
         "X-Binary-Number-of-Elements: " + std::to_string(pixels.size()) + "\n\n" +
         std::string(kBinaryStart, 4) + data + "\n--CIF-BINARY-FORMAT-SECTION----\n;\n";
    return s;
}

// Reinterprets each signed value as its bit pattern (-1 becomes 4294967295) so it can be compared
// with cellsOf.
std::vector<uint32_t> asCells(const std::vector<int32_t>& v)
{
    std::vector<uint32_t> out;
    for (int32_t x : v)
        out.push_back(static_cast<uint32_t>(x));
    return out;
}

TEST(CbfMini, SummaryEndToEnd)
{
    // The default MiniCbf is a 4 x 3 frame with the full header.
    std::string path = qtest::writeFile("mini.cbf", MiniCbf().bytes());
    // Beam 1231 px × 0.172 mm gives 211.732 mm, and 1263 px gives 217.236 mm; the 0.3 m distance
    // becomes 300 mm; the oscillation runs from 10 to 10 + 0.5 × 1 = 10.5; the axis keeps only
    // "X," from "X, CW"; and the S/N line still yields "unknown".
    const std::vector<std::string> expected = {
        "Image type : MINI-CBF",
        "Collection date : 2009/Mar/12 10:11:12.123",
        "Exposure time : 0.250000 s",
        "Detector S/N : unknown",
        "Wavelength : 0.979500 Ang",
        "Beam center : (211.732010 mm,217.236008 mm)",
        "Distance to detector : 300.000000 mm",
        "Image Size : (4 px, 3 px)",
        "Pixel Size : (0.172000 mm, 0.172000 mm)",
        "Oscillation (X,) : 10.000000 -> 10.500000 deg",
        "Two Theta value: 0.000000 deg",
    };
    // A run with only the path prints the 11-line header summary and exits 0.
    qtest::RunResult header = qtest::runQuorbin({path});
    EXPECT_EQ(header.status, 0);
    EXPECT_EQ(lines(header.out), expected);

    // The full load decodes the pixels too; the gain lines follow the summary.
    qtest::RunResult full = qtest::runQuorbin({"-gain", path});
    // The -gain run exits with status 1 here; the test checks only that its output starts with the
    // same 11 lines.
    EXPECT_EQ(full.status, 1);
    std::vector<std::string> fullLines = lines(full.out);
    ASSERT_GE(fullLines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(fullLines.begin(), fullLines.begin() + expected.size()), expected);
}

TEST(CbfMini, PixelsKeepTheStoredBitPattern)
{
    MiniCbf mini;
    std::string path = qtest::writeFile("pixels.cbf", mini.bytes());
    Tarvex t;
    // load decodes the pixels as well as the header, in process.
    t.load(path.c_str());
    EXPECT_EQ(std::string(t.getFormat()), "MINI-CBF");
    ASSERT_EQ(t.getWidth(), 4);
    ASSERT_EQ(t.getHeight(), 3);
    std::vector<uint32_t> cells = cellsOf(t);
    EXPECT_EQ(cells, asCells(mini.pixels));
    // Cell 2 holds the stored -1 as its unsigned bit pattern.
    EXPECT_EQ(cells[2], 4294967295u);
}

TEST(CbfMini, HeaderItems)
{
    struct Case {
        const char* what;
        std::vector<std::string> header;
        std::string date;
        float beamX, beamY, oscStart, oscEnd;
        const char* axis;
    };
    // Case 1: the beam in mm is taken as is, and the end is 10 + 0.5 × 2 = 11. Case 2: pixel sizes
    // of 0.1 and 0.2 mm turn the beam of (10, 20) px into (1, 4) mm, and the end is 5 + 0.25 =
    // 5.25. Case 3: everything stays at zero or empty.
    const Case cases[] = {
        {"two-word date, beam in mm, two oscillations",
         {"# 2009/Mar/12 10:11:12.123", "# Pixel_size 172e-6 m x 172e-6 m", "# Beam_xy (1231.00, 1263.00) mm",
          "# Start_angle 10.0 deg.", "# Angle_increment 0.5 deg.", "# N_oscillations 2",
          "# Oscillation_axis PHI"},
         "2009/Mar/12 10:11:12.123", 1231, 1263, 10, 11, "PHI"},
        {"one-word ISO date, keys in another case, no N_oscillations (one oscillation)",
         {"# 2019-11-26T10:57:25.516", "# PIXEL_SIZE 100e-6 m x 200e-6 m", "# beam_xy (10.0, 20.0) PIXELS",
          "# START_ANGLE 5.0 deg.", "# angle_increment 0.25 deg."},
         "2019-11-26T10:57:25.516", 1, 4, 5, 5.25, ""},
        {"no comment lines at all", {}, "", 0, 0, 0, 0, ""},
        // Only the first 255 characters of a line count; the rest is not a new line.
        {"a long comment line whose tail looks like an item",
         {"# 2009/Mar/12 10:11:12", "# Start_angle 1.0 deg.", "# Angle_increment 1.0 deg.",
          "# Comment: " + std::string(244, 'x') + "# Start_angle 99.0 deg.", "# Beam_xy (1.5, 2.5) mm"},
         "2009/Mar/12 10:11:12", 1.5, 2.5, 1, 2, ""},
    };
    // Every case rewrites the same file name and reads it back with a new Tarvex.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MiniCbf mini;
        mini.header = c.header;
        std::string path = qtest::writeFile("items.cbf", mini.bytes());
        Tarvex t;
        // Only the header is read; the pixels are not decoded.
        t.loadHeader(path.c_str());
        EXPECT_EQ(std::string(t.getDate()), c.date);
        EXPECT_NEAR(t.getBeamX(), c.beamX, 1e-4);
        EXPECT_NEAR(t.getBeamY(), c.beamY, 1e-4);
        EXPECT_FLOAT_EQ(t.getOscStart(), c.oscStart);
        EXPECT_FLOAT_EQ(t.getOscEnd(), c.oscEnd);
        EXPECT_EQ(std::string(t.getOscAxis()), c.axis);
        // The size lines are found even when items are missing.
        EXPECT_EQ(t.getWidth(), 4);
        EXPECT_EQ(t.getHeight(), 3);
    }
}

TEST(CbfMini, FirstLineDecidesTheKind)
{
    // The same file without PILATUS in the first line is read as general CBF:
    // the comment lines then count for nothing.
    MiniCbf mini;
    // This first line lacks the detector name, which makes the difference for the reader.
    mini.firstLine = "###CBF: VERSION 1.5";
    std::string path = qtest::writeFile("notmini.cbf", mini.bytes());
    Tarvex t;
    t.loadHeader(path.c_str());
    EXPECT_EQ(std::string(t.getFormat()), "CBF");
    // With the general reading, this file has no wavelength category, so the wavelength stays 0
    // and the axis reads "unknown" where a mini-CBF without an axis line gives "".
    EXPECT_FLOAT_EQ(t.getWavelength(), 0);
    EXPECT_EQ(std::string(t.getOscAxis()), "unknown");
}

// The dynamic loader reports every library it opens (LD_DEBUG=files): a plain
// mini-CBF frame is read without the CIF/CBF library, anything else with it.
TEST(CbfMini, PlainFramesNeverOpenTheCifLibrary)
{
    MiniCbf arrayStructure;
    // Adds an array_structure_list data name to the CIF text before the binary section.
    arrayStructure.extraText = "_array_structure_list.index 1\r\n";
    MiniCbf twoLines;  // a header-only run of a general file needs the library too
    twoLines.firstLine = "###CBF: VERSION 1.5";
    const struct {
        const char* what;
        std::string bytes;
        bool library;
    } cases[] = {
        {"plain mini-CBF", MiniCbf().bytes(), false},
        {"mini-CBF naming array-structure categories", arrayStructure.bytes(), true},
        {"general CBF", generalCbf(3, 2, {1, 2, 3, 4, 5, 6}), true},
        {"mini-CBF without the detector in the first line", twoLines.bytes(), true},
    };
    // LD_DEBUG=files makes the dynamic loader print each shared object it loads to stderr, and the
    // runs started below inherit that setting.
    setenv("LD_DEBUG", "files", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = qtest::writeFile("loader.cbf", c.bytes);
        // "" runs the header-only summary, and "-gain" runs the full load.
        for (const char* mode : {"", "-gain"}) {
            qtest::RunResult run = qtest::runQuorbin(*mode ? std::vector<std::string>{mode, path}
                                                          : std::vector<std::string>{path});
            // The library counts as opened when its name appears in the loader's trace on stderr.
            const bool opened = run.err.find("libcbf") != std::string::npos;
            // A plain mini-CBF header is read as text; so is its frame.
            EXPECT_EQ(opened, c.library && (*mode || c.bytes.compare(0, 20, MiniCbf().firstLine, 0, 20) != 0))
                << mode;
        }
    }
    // The variable is cleared so later tests do not produce loader traces.
    unsetenv("LD_DEBUG");
}

TEST(CbfGeneral, HeaderAndPixels)
{
    // The values include both int32 extremes, stored uncompressed.
    std::vector<int32_t> pixels = {3, -1, 0, 2147483647, -2147483647 - 1, 5};
    std::string path = qtest::writeFile("general.cbf", generalCbf(3, 2, pixels));
    qtest::RunResult run = qtest::runQuorbin({path});
    EXPECT_EQ(run.status, 0);
    // Only the wavelength and the size come from this file; the other fields keep their defaults
    // of zero, an empty date and an "unknown" axis.
    EXPECT_EQ(lines(run.out), (std::vector<std::string>{
                                  "Image type : CBF",
                                  "Collection date : ",
                                  "Exposure time : 0.000000 s",
                                  "Detector S/N : unknown",
                                  "Wavelength : 1.541800 Ang",
                                  "Beam center : (0.000000 mm,0.000000 mm)",
                                  "Distance to detector : 0.000000 mm",
                                  "Image Size : (3 px, 2 px)",
                                  "Pixel Size : (0.000000 mm, 0.000000 mm)",
                                  "Oscillation (unknown) : 0.000000 -> 0.000000 deg",
                                  "Two Theta value: 0.000000 deg",
                              }));

    Tarvex t;
    t.load(path.c_str());
    EXPECT_EQ(cellsOf(t), asCells(pixels));
}

TEST(CbfGeneral, SingleRowIsTakenAsSquare)
{
    std::vector<int32_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // A 9 × 1 frame is declared.
    std::string path = qtest::writeFile("row.cbf", generalCbf(9, 1, pixels));
    Tarvex t;
    t.load(path.c_str());
    // Nine cells in one row are loaded as a 3 × 3 frame, and the cell order stays the same.
    EXPECT_EQ(t.getWidth(), 3);
    EXPECT_EQ(t.getHeight(), 3);
    EXPECT_EQ(cellsOf(t), asCells(pixels));
}

TEST(CbfErrors, BrokenInputs)
{
    MiniCbf shortCount;
    shortCount.pixels.pop_back();  // 11 elements for a 4 x 3 frame
    MiniCbf longCount;
    longCount.pixels.push_back(9);  // 13 elements for a 4 x 3 frame
    MiniCbf hugeSize;
    hugeSize.width = 30000;
    // 30000 × 30000 is 900 million cells, but the stream holds only 12.
    hugeSize.height = 30000;
    MiniCbf hugeClaim;  // claimed elements far beyond what the file holds
    hugeClaim.width = 20000;
    hugeClaim.height = 20000;
    hugeClaim.elements = 400000000;
    MiniCbf overlongStream;  // the compressed bytes hold 20 elements, the header claims 12
    // Twenty fives encode as one byte of 5 followed by nineteen zero steps.
    overlongStream.pixels.assign(20, 5);
    overlongStream.elements = 12;
    MiniCbf noBinary;
    noBinary.binary = false;
    MiniCbf cutCif;
    cutCif.truncatedCif = true;
    MiniCbf badUnit;
    badUnit.header[6] = "# Beam_xy (1.0, 2.0) inches";
    MiniCbf sizePastFile;
    sizePastFile.binarySize = 100000;
    MiniCbf sectionOutsideText;  // the shape that led the CIF library to a wild pointer
    sectionOutsideText.openTextField = false;
    MiniCbf streamShorterThanSize;  // the 12 elements end before the section's bytes
    // The section claims five bytes more than the twelve elements use.
    streamShorterThanSize.binarySize = static_cast<long>(byteOffset(streamShorterThanSize.pixels).size()) + 5;
    MiniCbf streamCut;  // the section ends inside a 32-bit step
    // The encoded steps end after 1, 2, 3, 6, 7, 10, 17 and 24 bytes, so a cut at 20 falls after
    // the three escape bytes of the step to -40000 and before its four value bytes.
    streamCut.data = byteOffset(streamCut.pixels).substr(0, 20);
    MiniCbf wideStep;  // a 64-bit step past the largest 32-bit value
    wideStep.pixels.assign(12, 0);
    // Eleven one-byte zero steps, then a chain of escapes leading to an eight-byte step for the
    // twelfth cell.
    wideStep.data = std::string(11, '\0') + std::string("\x80\x00\x80\x00\x00\x00\x80", 7) +
                    std::string("\x00\x00\x00\x80\x00\x00\x00\x00", 8);
    MiniCbf markerInText;
    // Puts the marker bytes into a comment line, so their first occurrence comes before the real
    // binary section.
    markerInText.header.push_back("# " + std::string(kBinaryStart, 4));
    // One size line: the size scan runs on through the binary section to the end.
    std::string oneSizeLine = MiniCbf().bytes();
    const std::string secondSize = "X-Binary-Size-Second-Dimension: 3\r\n";
    // Removes the second-dimension line from the default file.
    oneSizeLine.erase(oneSizeLine.find(secondSize), secondSize.size());

    struct Case {
        const char* what;
        std::string bytes;
        int headerStatus;       // header-only run
        std::string message;    // of the failing run: full load, or the header run when it fails
    };
    // Messages ending in a space get the file's path appended; headerStatus 2 means the
    // header-only run fails as well.
    const Case cases[] = {
        // The library divides by the detector's element count when it looks an element up;
        // without an element there is no image size.
        {"detector element of an unknown detector", generalCbf(3, 2, {1, 2, 3, 4, 5, 6}, "Other"), 0,
         "bad size"},
        {"general file the library cannot parse",
         "###CBF: VERSION 1.5\ndata_x\n_array_data.header_convention\n", 2, "error reading CBF file: "},
        // Without size lines the frame has no size.
        {"mini-CBF whose CIF text is cut short", cutCif.bytes(), 0, "bad size"},
        {"no binary section", noBinary.bytes(), 0, "bad size"},
        {"one size line", oneSizeLine, 0, "bad size"},
        {"fewer elements than the frame", shortCount.bytes(), 0, "error reading CBF image: "},
        {"more elements than the frame", longCount.bytes(), 0, "error reading CBF image: "},
        {"compressed bytes holding more elements than claimed", overlongStream.bytes(), 0,
         "error reading CBF image: "},
        {"size lines larger than the binary section", hugeSize.bytes(), 0, "error reading CBF image: "},
        {"element count beyond the file length", hugeClaim.bytes(), 0, "error reading CBF image: "},
        {"beam centre in an unknown unit", badUnit.bytes(), 2,
         "MiniCBF Beam centre unit is neither pixel nor mm"},
        {"section larger than the file", sizePastFile.bytes(), 0, "error reading CBF file: "},
        {"section outside a text field", sectionOutsideText.bytes(), 0, "error reading CBF file: "},
        {"marker bytes in the header text", markerInText.bytes(), 0, "error reading CBF file: "},
        {"elements ending before the section", streamShorterThanSize.bytes(), 0, "error reading CBF image: "},
        {"section ending inside a step", streamCut.bytes(), 0, "error reading CBF image: "},
        {"64-bit step leaving the 32-bit range", wideStep.bytes(), 0, "error reading CBF image: "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own numbered file name.
        std::string path = qtest::writeFile("broken" + std::to_string(++n) + ".cbf", c.bytes);
        bool withName = c.message.back() == ' ';
        // The expected stdout is the message, the optional path and a trailing " \n".
        std::string expected = "Exception: " + c.message + (withName ? path : "") + " \n";

        qtest::RunResult header = qtest::runQuorbin({path});
        EXPECT_EQ(header.status, c.headerStatus) << header.out << header.err;
        qtest::RunResult full = qtest::runQuorbin({"-gain", path});
        // In every case here the full load exits with status 2.
        EXPECT_EQ(full.status, 2) << full.out << full.err;
        EXPECT_EQ(full.out, expected);
        if (c.headerStatus == 2) {
            EXPECT_EQ(header.out, expected);
        }
    }
}

TEST(CbfErrors, FileThatCannotBeOpened)
{
    // The scratch directory holds no file of this name, so opening it fails.
    std::string path = qtest::scratchDir() + "/absent.cbf";
    for (bool full : {false, true}) {
        Tarvex t;
        // Setting the name and format directly lets the no-argument calls reach the CBF path for a
        // file that is not there.
        TarvexTestAccess::setFilename(t, path);
        TarvexTestAccess::setFormat(t, "cbf");
        try {
            // Both the header-only call and the full call must throw the same message.
            full ? t.load() : t.loadHeader();
            ADD_FAILURE() << "no exception";
        } catch (QX::TarvexException& e) {
            EXPECT_EQ(e.getMessage(), "error opening CBF file: " + path);
        }
    }
}

// Real samples.

struct SampleCase {
    const char* file;
    const char* format;
    int width, height;
};
// Three mini-CBF samples and one general imgCIF sample, each with its expected size.
const SampleCase kSamples[] = {
    {"cbf/run2_1_00148.cbf", "MINI-CBF", 2463, 2527},
    {"cbf/thau_3_2_0001.cbf", "MINI-CBF", 2463, 2527},
    {"cbf/phi_scan_001.cbf", "MINI-CBF", 487, 619},
    {"cbf/fit2d_data.cbf", "CBF", 263, 236},
};

TEST(CbfSamples, HeaderAndFullLoads)
{
    int seen = 0;
    for (const SampleCase& s : kSamples) {
        std::string path = qtest::samplePath(s.file);
        // samplePath returns empty when a sample is absent; that sample is then skipped, and the
        // whole test is skipped only when none is found.
        if (path.empty())
            continue;
        ++seen;
        SCOPED_TRACE(s.file);
        qtest::RunResult run = qtest::runQuorbin({path});
        EXPECT_EQ(run.status, 0);
        std::vector<std::string> summary = lines(run.out);
        // Index 0 of the summary is the image type and index 7 is the size line.
        ASSERT_EQ(summary.size(), 11u) << run.out;
        EXPECT_EQ(summary[0], std::string("Image type : ") + s.format);
        EXPECT_EQ(summary[7], "Image Size : (" + std::to_string(s.width) + " px, " + std::to_string(s.height) + " px)");

        Tarvex header;
        header.loadHeader(path.c_str());
        EXPECT_EQ(std::string(header.getFormat()), s.format);
        EXPECT_EQ(header.getWidth(), s.width);
        EXPECT_EQ(header.getHeight(), s.height);
        Tarvex full;
        full.load(path.c_str());
        EXPECT_EQ(full.getWidth(), s.width);
        EXPECT_EQ(full.getHeight(), s.height);
        EXPECT_NE(full.getImage(), nullptr);
    }
    if (seen == 0)
        GTEST_SKIP() << "real CBF samples absent";
}

TEST(CbfSamples, MiniHeaderValues)
{
    std::string run2 = qtest::samplePath("cbf/run2_1_00148.cbf");
    std::string thau = qtest::samplePath("cbf/thau_3_2_0001.cbf");
    std::string phi = qtest::samplePath("cbf/phi_scan_001.cbf");
    if (run2.empty() || thau.empty() || phi.empty())
        GTEST_SKIP() << "real CBF samples absent";

    Tarvex a;
    a.loadHeader(run2.c_str());
    EXPECT_EQ(std::string(a.getDate()), "2007/Oct/22 15:32:16.289");
    EXPECT_FLOAT_EQ(a.getWavelength(), 1.0332f);
    EXPECT_FLOAT_EQ(a.getDistance(), 300);
    // This sample's beam is given in pixels; it is multiplied by the 0.172 mm pixel size.
    EXPECT_NEAR(a.getBeamX(), 1230.10 * 0.172, 1e-3);
    EXPECT_NEAR(a.getBeamY(), 1310.50 * 0.172, 1e-3);
    // The oscillation spans 0.2 degrees, from start to end.
    EXPECT_NEAR(a.getOscStart(), 74.3999, 1e-4);
    EXPECT_NEAR(a.getOscEnd(), 74.5999, 1e-4);
    EXPECT_EQ(std::string(a.getOscAxis()), "X,");

    Tarvex b;
    b.loadHeader(thau.c_str());
    EXPECT_EQ(std::string(b.getDate()), "2019-09-11T13:20:28.989");
    EXPECT_FLOAT_EQ(b.getExposureTime(), 0.019f);
    EXPECT_FLOAT_EQ(b.getDistance(), 351);
    // This sample is expected to have a zero-width oscillation.
    EXPECT_EQ(b.getOscStart(), b.getOscEnd());

    // No N_oscillations and no Oscillation_axis line: one oscillation.
    Tarvex c;
    c.loadHeader(phi.c_str());
    EXPECT_FLOAT_EQ(c.getTwoTheta(), 20);
    EXPECT_FLOAT_EQ(c.getOscStart(), 9.5);
    EXPECT_FLOAT_EQ(c.getOscEnd(), 10);
    EXPECT_FLOAT_EQ(c.getBeamX(), 344);
}

TEST(CbfSamples, MiniPixelsMatchAnIndependentDecode)
{
    for (const SampleCase& s : kSamples) {
        if (std::string(s.format) != "MINI-CBF")
            continue;
        std::string path = qtest::samplePath(s.file);
        // GTEST_SKIP ends the whole test at the first missing mini sample.
        if (path.empty())
            GTEST_SKIP() << "real CBF samples absent";
        SCOPED_TRACE(s.file);
        std::string bytes = slurp(path);
        // The first occurrence of the marker is taken as the start of the data.
        size_t start = bytes.find(std::string(kBinaryStart, 4));
        ASSERT_NE(start, std::string::npos);
        // The independent decode reads width × height cells from the table's size.
        std::vector<uint32_t> expected =
            decodeByteOffset(bytes, start + 4, static_cast<size_t>(s.width) * s.height);

        Tarvex t;
        t.load(path.c_str());
        std::vector<uint32_t> cells = cellsOf(t);
        // The comparison uses == inside EXPECT_TRUE, so a failure does not print millions of
        // cells.
        EXPECT_TRUE(cells == expected);
        // Gaps between the detector modules are stored as -1.
        EXPECT_EQ(cells.size(), expected.size());
        EXPECT_GT(std::count(cells.begin(), cells.end(), 4294967295u), 0);
    }
}

// Check values of the real samples' frames as decoded by an independent CBF
// reader (the general Python image library, python3-fabio 0.14.0, run on
// the samples once): the sum of (index + 1) x cell over the frame modulo 2^64,
// the number of -1 cells and the extremes of the stored signed values. The
// full-CBF sample goes through the CIF library, the others through the
// reader's own decoder.
TEST(CbfSamples, PixelsMatchAnIndependentDecoder)
{
    const struct {
        const char* file;
        uint64_t weightedSum;
        long minusOnes;
        int32_t min, max;
    } cases[] = {
        {"cbf/run2_1_00148.cbf", 14087828123983558510ull, 526101, -2, 664762},
        {"cbf/thau_3_2_0001.cbf", 12307910644476056398ull, 526101, -2, 114000},
        {"cbf/phi_scan_001.cbf", 10743176860926055059ull, 16558, -2, 1},
    };
    int seen = 0;
    for (const auto& c : cases) {
        const std::string path = qtest::samplePath(c.file);
        if (path.empty())
            continue;
        ++seen;
        SCOPED_TRACE(c.file);
        Tarvex t;
        t.load(path.c_str());
        const std::vector<uint32_t> cells = cellsOf(t);
        uint64_t weighted = 0;
        long minusOnes = 0;
        // lo and hi start at the opposite extremes, so the first cell replaces both.
        int32_t lo = INT32_MAX, hi = INT32_MIN;
        for (size_t i = 0; i < cells.size(); ++i) {
            // Unsigned arithmetic wraps the sum modulo 2^64; the weight is index + 1 so the first
            // cell counts too. For example, cells {5, 4294967295} give 1 × 5 + 2 × 4294967295 =
            // 8589934595.
            weighted += (i + 1) * static_cast<uint64_t>(cells[i]);
            minusOnes += cells[i] == 4294967295u;
            // The extremes are taken over the signed reading of each cell, so a -1 cell counts as
            // -1 and not as 4294967295.
            lo = std::min(lo, static_cast<int32_t>(cells[i]));
            hi = std::max(hi, static_cast<int32_t>(cells[i]));
        }
        EXPECT_EQ(weighted, c.weightedSum);
        EXPECT_EQ(minusOnes, c.minusOnes);
        EXPECT_EQ(lo, c.min);
        EXPECT_EQ(hi, c.max);
    }
    if (seen == 0)
        GTEST_SKIP() << "real CBF samples absent";
}

TEST(CbfSamples, GeneralImgCifPixels)
{
    std::string path = qtest::samplePath("cbf/fit2d_data.cbf");
    if (path.empty())
        GTEST_SKIP() << "real CBF samples absent";
    Tarvex t;
    t.load(path.c_str());
    EXPECT_FLOAT_EQ(t.getWavelength(), 1.7712f);
    EXPECT_EQ(std::string(t.getOscAxis()), "unknown");

    // Uncompressed little-endian signed 32-bit values after the binary marker.
    std::string bytes = slurp(path);
    size_t start = bytes.find(std::string(kBinaryStart, 4));
    ASSERT_NE(start, std::string::npos);
    // 263 × 236 = 62068 cells, four bytes each.
    const size_t cells = 263u * 236u;
    // The file must hold all of the cells after the marker before they are copied.
    ASSERT_GE(bytes.size(), start + 4 + 4 * cells);
    std::vector<uint32_t> expected(cells);
    // The raw bytes are copied into the uint32_t cells, which give the file's little-endian values
    // on a little-endian host.
    memcpy(expected.data(), bytes.data() + start + 4, 4 * cells);
    EXPECT_TRUE(cellsOf(t) == expected);
}

TEST(CbfSamples, PilatusFileReadAsGeneralCbf)
{
    // Without PILATUS in its first line the full-CBF sample goes through the
    // library's geometry calls.
    std::string path = qtest::samplePath("cbf/phi_scan_001.cbf");
    if (path.empty())
        GTEST_SKIP() << "real CBF samples absent";
    std::string bytes = slurp(path);
    // Only the first line's text is replaced; its line end stays.
    bytes.replace(0, bytes.find('\n'), "###CBF: VERSION 1.5");
    std::string copy = qtest::writeFile("phi_general.cbf", bytes);
    Tarvex t;
    t.load(copy.c_str());
    EXPECT_EQ(std::string(t.getFormat()), "CBF");
    EXPECT_EQ(t.getWidth(), 487);
    EXPECT_EQ(t.getHeight(), 619);
    EXPECT_FLOAT_EQ(t.getWavelength(), 0.68937f);
    EXPECT_NEAR(t.getBeamX(), 17.853125, 1e-4);
    EXPECT_NEAR(t.getBeamY(), 41.8, 1e-4);
    // The detector distance read this way is 105 mm, and the pixel size 0.172 mm.
    EXPECT_FLOAT_EQ(t.getDistance(), 105);
    EXPECT_FLOAT_EQ(t.getPixelX(), 0.172f);
    EXPECT_EQ(std::string(t.getOscAxis()), "phi");
    EXPECT_FLOAT_EQ(t.getOscStart(), 20);
    EXPECT_FLOAT_EQ(t.getOscEnd(), 20.5);
    EXPECT_EQ(std::string(t.getDate()), "14/7/2011 12:45:19.719000");
    EXPECT_FLOAT_EQ(t.getExposureTime(), 0.5);
    EXPECT_FLOAT_EQ(t.getTwoTheta(), 0);

    // The first goniometer axis that moves names the oscillation.
    const std::string phiScan = "SCAN1 GONIOMETER_PHI 20.0000 0.5000 0.5000";
    const std::string omegaScan = "SCAN1 GONIOMETER_OMEGA -10.0000 0.0000 0.0000";
    // These checks make sure the sample's text matches, so the replacements below land on the
    // intended lines.
    ASSERT_NE(bytes.find(phiScan), std::string::npos);
    ASSERT_NE(bytes.find(omegaScan), std::string::npos);
    struct Case {
        const char* phi;
        const char* omega;
        const char* axis;
        float start, end;
    };
    // When only omega moves, its start of -10 and step of 0.25 give -10 → -9.75; when no axis
    // moves, the axis is "unknown" and the range stays at 30.
    const Case cases[] = {
        {"SCAN1 GONIOMETER_PHI 20.0000 0.0000 0.0000", "SCAN1 GONIOMETER_OMEGA -10.0000 0.2500 0.2500", "omega",
         -10, -9.75},
        {"SCAN1 GONIOMETER_PHI 20.0000 0.0000 0.0000", "SCAN1 GONIOMETER_OMEGA -10.0000 0.0000 0.0000",
         "unknown", 30, 30},  // the kappa values stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.axis);
        std::string edited = bytes;
        // Only the first occurrence of each scan line is replaced, in a fresh copy for each case.
        edited.replace(edited.find(phiScan), phiScan.size(), c.phi);
        edited.replace(edited.find(omegaScan), omegaScan.size(), c.omega);
        std::string file = qtest::writeFile("phi_axes.cbf", edited);
        Tarvex e;
        e.loadHeader(file.c_str());
        EXPECT_EQ(std::string(e.getOscAxis()), c.axis);
        EXPECT_FLOAT_EQ(e.getOscStart(), c.start);
        EXPECT_FLOAT_EQ(e.getOscEnd(), c.end);
    }
}

}  // namespace
