// Binary-section codec: the byte-offset decoder against a small encoder of the
// test's own, the MIME header parser and the layout scan on small texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binary_section.h"

namespace {

// Four bytes given with an explicit length, so the string holds exactly these bytes and stops at
// no terminator.
const std::string kMarker("\x0c\x1a\x04\xd5", 4);

// Writes the low `bytes` bytes of value, least significant first; 0x8000 with 2 gives 00 then 80.
void appendLE(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Steps of the given widths (1, 2, 4 or 8 bytes) with their escapes.
std::string step(int64_t delta, int width)
{
    std::string out;
    // Each wider step is preceded by the escapes of all narrower widths. Delta 5 at width 4, for
    // example, gives 80, then 00 80, then 05 00 00 00.
    if (width >= 2)
        out += '\x80';
    if (width >= 4)
        appendLE(out, 0x8000, 2);
    if (width == 8)
        appendLE(out, 0x80000000u, 4);
    if (width == 1)
        appendLE(out, static_cast<uint64_t>(delta), 1);
    else
        appendLE(out, static_cast<uint64_t>(delta), width);
    return out;
}

// The narrowest encoding of each value's difference to the previous one.
std::string encode(const std::vector<int32_t>& values)
{
    std::string out;
    // The first value is encoded as its difference from zero.
    int64_t previous = 0;
    for (int32_t v : values) {
        const int64_t d = static_cast<int64_t>(v) - previous;
        // The ranges leave out -128 and -32768, and INT32_MIN at width 4, because those are the
        // escape patterns. So d = -128 needs two bytes (80, 80 FF). INT32_MIN after INT32_MAX
        // gives d = -4294967295, which needs eight.
        out += step(d, d > -128 && d < 128 ? 1 : d > -32768 && d < 32768 ? 2 : d >= INT32_MIN + 1 && d <= INT32_MAX ? 4 : 8);
        previous = v;
    }
    return out;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Status, bytes consumed and the decoded cells of one decoder call.
struct Decoded {
    int status;
    size_t used;
    std::vector<uint32_t> cells;
};

// Decodes into a buffer of exactly count cells (a sanitizer build sees any
// write past it).
Decoded decode(const std::string& data, size_t count)
{
    // Allocates one cell when count is 0, so the decoder always gets a valid pointer while still
    // being told the true count.
    std::unique_ptr<uint32_t[]> out(new uint32_t[count + (count == 0)]);
    Decoded d;
    d.used = 0;
    d.status = bsec_decode_byte_offset(bytes(data), data.size(), out.get(), count, &d.used);
    // Cells are kept only on success, so failing cases compare no cells.
    d.cells.assign(out.get(), out.get() + (d.status == BSEC_OK ? count : 0));
    return d;
}

std::vector<uint32_t> asCells(const std::vector<int32_t>& v)
{
    return std::vector<uint32_t>(v.begin(), v.end());
}

TEST(ByteOffset, RoundTripsEveryStepWidth)
{
    std::vector<int32_t> long_run;
    for (int i = 0; i < 1000; ++i)  // one-byte runs of every alignment, escapes between
        long_run.push_back(i % 37 == 0 ? i * 1000 : (i % 5) - 2 + (i / 37) * 1000);
    const std::vector<std::vector<int32_t>> cases = {
        {},
        {0},
        {-1, -1, -1},
        {127, 0, -127, -128, 127},
        {128, -32767, 32767, -32768, 32768},
        {INT32_MAX, INT32_MIN, INT32_MAX, 0, INT32_MIN, -1},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 200, 18, 19, 20, 21, 22, 23, 24, 25},
        long_run,
    };
    for (const auto& values : cases) {
        SCOPED_TRACE(values.size());
        const std::string data = encode(values);
        const Decoded d = decode(data, values.size());
        EXPECT_EQ(d.status, BSEC_OK);
        // A full decode must consume the whole encoding, not just enough bytes for the values.
        EXPECT_EQ(d.used, data.size());
        EXPECT_EQ(d.cells, asCells(values));
    }
}

TEST(ByteOffset, WideStepsAndTheirLimits)
{
    struct Case {
        const char* what;
        std::string data;
        int status;
        std::vector<int32_t> cells;
    };
    const Case cases[] = {
        {"32-bit step wraps like the stored value", step(INT32_MAX, 4) + step(2, 1), BSEC_OK, {INT32_MAX, INT32_MIN + 1}},
        {"64-bit step inside the range", step(5, 1) + step(INT64_C(-2147483641), 8) + step(INT64_C(4294967282), 8),
         BSEC_OK, {5, INT32_MIN + 12, INT32_MAX - 1}},
        {"64-bit step past the largest value", step(INT32_MAX, 4) + step(1, 8), BSEC_RANGE, {}},
        {"64-bit step below the smallest value", step(-5, 8) + step(INT64_C(-2147483644), 8), BSEC_RANGE, {}},
        {"64-bit step far outside", step(INT64_MIN, 8), BSEC_RANGE, {}},
        {"cut after the 16-bit escape", std::string("\x05\x80", 2), BSEC_SHORT, {}},
        {"cut inside a 16-bit step", std::string("\x80\x01", 2), BSEC_SHORT, {}},
        {"cut inside a 32-bit step", std::string("\x80\x00\x80\x01\x02\x03", 6), BSEC_SHORT, {}},
        {"cut inside a 64-bit step", step(0, 8).substr(0, 14), BSEC_SHORT, {}},
        {"fewer steps than elements", std::string(20, '\x01'), BSEC_SHORT, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Failing cases ask for two cells, so a cut in the second step is reached. The 20 one-byte
        // steps ask for 21, so the last cell has no step left.
        const size_t count = c.cells.empty() ? (c.status == BSEC_SHORT && c.data.size() == 20 ? 21 : 2) : c.cells.size();
        const Decoded d = decode(c.data, count);
        EXPECT_EQ(d.status, c.status);
        // Even on failure, the reported count never exceeds the input.
        EXPECT_LE(d.used, c.data.size());
        if (c.status == BSEC_OK) {
            EXPECT_EQ(d.cells, asCells(c.cells));
            EXPECT_EQ(d.used, c.data.size());
        }
    }
}

TEST(ByteOffset, StopsAtTheElementCount)
{
    // Bytes for 40 elements, 13 asked for: the rest is neither read nor written.
    std::vector<int32_t> values;
    for (int i = 0; i < 40; ++i)
        values.push_back(i * (i % 3 == 0 ? 300 : 1));
    const std::string data = encode(values);
    const Decoded d = decode(data, 13);
    ASSERT_EQ(d.status, BSEC_OK);
    EXPECT_EQ(d.cells, asCells(std::vector<int32_t>(values.begin(), values.begin() + 13)));
    // The decoder stops right after the 13th step: the byte count equals the encoding of those 13
    // values alone.
    EXPECT_EQ(d.used, encode(std::vector<int32_t>(values.begin(), values.begin() + 13)).size());
}

// A section: boundary line, header lines, blank line, marker, data.
std::string section(const std::vector<std::string>& header, const std::string& data, const std::string& eol = "\r\n")
{
    // The eol parameter lets the same section be built with CRLF or bare LF. The header ends with
    // an empty line, and the marker and data follow it directly.
    std::string s = "--CIF-BINARY-FORMAT-SECTION--" + eol;
    for (const std::string& line : header)
        s += line + eol;
    return s + eol + kMarker + data;
}

std::vector<std::string> miniHeader(size_t size)
{
    // The conversions line starts with spaces, continuing Content-Type. Size is the only
    // parameter, so tests can point it past the end of the text; the element count is 6, laid out
    // as 3 by 2.
    return {"Content-Type: application/octet-stream;",
            "     conversions=\"x-CBF_BYTE_OFFSET\"",
            "Content-Transfer-Encoding: BINARY",
            "X-Binary-Size: " + std::to_string(size),
            "X-Binary-ID: 1",
            "X-Binary-Element-Type: \"signed 32-bit integer\"",
            "X-Binary-Element-Byte-Order: LITTLE_ENDIAN",
            "Content-MD5: 3VNlvI3DPi84/iMr0EfPeg==",
            "X-Binary-Number-of-Elements: 6",
            "X-Binary-Size-Fastest-Dimension: 3",
            "X-Binary-Size-Second-Dimension: 2",
            "X-Binary-Size-Padding: 4095"};
}

TEST(MimeHeader, ReadsTheMiniCbfHeader)
{
    const std::string data = encode({1, 2, 3, 4, 5, 6});
    for (const char* eol : {"\r\n", "\n"}) {
        // The prefix "prefix\n" is 7 bytes and is passed as the start offset, which comes back as
        // s.boundary. The data are followed by "\r\n--tail", which the parser must not take as
        // data.
        const std::string text = "prefix\n" + section(miniHeader(data.size()), data, eol) + "\r\n--tail";
        binary_section s;
        ASSERT_EQ(bsec_parse_header(bytes(text), text.size(), 7, &s), BSEC_OK);
        EXPECT_EQ(s.boundary, 7u);
        // s.data is the offset of the first byte after the marker.
        EXPECT_EQ(text.substr(s.data, data.size()), data);
        EXPECT_EQ(s.size, data.size());
        EXPECT_EQ(s.elements, 6);
        EXPECT_EQ(s.fastest, 3);
        EXPECT_EQ(s.second, 2);
        EXPECT_TRUE(s.byte_offset && s.binary_encoding && s.signed_int32 && s.little_endian && s.has_md5);
        EXPECT_STREQ(s.md5, "3VNlvI3DPi84/iMr0EfPeg==");
    }

    std::vector<std::string> other = miniHeader(data.size());
    other[1] = "     conversions=\"x-CBF_PACKED\"";
    other[5] = "X-Binary-Element-Type: \"unsigned 16-bit integer\"";
    other[6] = "X-Binary-Element-Byte-Order: BIG_ENDIAN";
    // Without X-Binary-Number-of-Elements, elements reads -1. The other changed lines turn the
    // byte-offset, signed 32-bit and little-endian flags off.
    other.erase(other.begin() + 8);  // no element count
    const std::string text = section(other, data);
    binary_section s;
    ASSERT_EQ(bsec_parse_header(bytes(text), text.size(), 0, &s), BSEC_OK);
    EXPECT_FALSE(s.byte_offset || s.signed_int32 || s.little_endian);
    EXPECT_EQ(s.elements, -1);
}

TEST(MimeHeader, RefusesIncompleteOrOversizedHeaders)
{
    const std::string data = "\x01\x01\x01";
    // Removes the first header line that starts with key, leaving the rest in order.
    auto without = [&](const std::string& key) {
        std::vector<std::string> h = miniHeader(data.size());
        for (auto it = h.begin(); it != h.end(); ++it)
            if (it->compare(0, key.size(), key) == 0) {
                h.erase(it);
                break;
            }
        return section(h, data);
    };
    std::vector<std::string> junk = miniHeader(data.size());
    // A line with no "Key: value" form inside the header makes it unreadable.
    junk.insert(junk.begin() + 4, "_array_data.header_contents");
    std::vector<std::string> markerInside = miniHeader(data.size());
    markerInside[4] = "X-Binary-ID: 1" + kMarker;
    std::vector<std::string> badSize = miniHeader(data.size());
    badSize[3] = "X-Binary-Size: 12x";
    const std::string good = section(miniHeader(data.size()), data);
    struct Case {
        const char* what;
        std::string text;
        int status;
    };
    // A cut inside the marker counts as an incomplete header, a short data part as BEYOND_FILE. A
    // size of half the largest size_t counts as incomplete, while 6225215 counts as BEYOND_FILE.
    const Case cases[] = {
        {"no size", without("X-Binary-Size:"), BSEC_INCOMPLETE},
        {"size that is not a number", section(badSize, data), BSEC_INCOMPLETE},
        {"line that is no header line", section(junk, data), BSEC_INCOMPLETE},
        {"marker inside the header", section(markerInside, data), BSEC_INCOMPLETE},
        {"no blank line before the end", "--CIF-BINARY-FORMAT-SECTION--\r\nX-Binary-Size: 0\r\n", BSEC_INCOMPLETE},
        {"no marker after the blank line", "--CIF-BINARY-FORMAT-SECTION--\nX-Binary-Size: 0\n\nabcd", BSEC_INCOMPLETE},
        {"marker cut short", good.substr(0, good.size() - data.size() - 2), BSEC_INCOMPLETE},
        {"size one byte past the file", good.substr(0, good.size() - 1), BSEC_BEYOND_FILE},
        {"size far past the file", section(miniHeader(6225215), data), BSEC_BEYOND_FILE},
        {"size beyond any file", section(miniHeader(static_cast<size_t>(-1) / 2), data), BSEC_INCOMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        binary_section s;
        EXPECT_EQ(bsec_parse_header(bytes(c.text), c.text.size(), 0, &s), c.status);
    }
}

// A mini-CBF-like file around the given sections.
std::string cifFile(const std::vector<std::string>& sections, const std::string& text = "_array_data.data")
{
    // Each section sits in a text field opened by ";" and closed by the boundary with a trailing
    // "--" and then ";".
    std::string s = "###CBF: VERSION 1.5\r\ndata_x\r\n_array_data.header_contents\r\n;\r\n# Wavelength 1.0 A\r\n;\r\n" +
                    text + "\r\n";
    for (const std::string& section : sections)
        s += ";\r\n" + section + "\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n";
    return s;
}

TEST(Layout, ChecksTextFieldsAndSections)
{
    // Data that hold the marker, a ';' at a line start and a boundary line.
    const std::string tricky = "\x01\n;\n" + kMarker + "\n--CIF-BINARY-FORMAT-SECTION--\n";
    const std::string one = section(miniHeader(tricky.size()), tricky);
    std::string unclosed = cifFile({one});
    // Cutting at the last ';' leaves the final text field open.
    unclosed.resize(unclosed.rfind(";"));
    std::string outside = cifFile({}) + "--CIF-BINARY-FORMAT-SECTION--\r\n";
    std::string mangled = cifFile({one});
    // Adds a line inside the field that starts like the boundary but ends differently, before the
    // real closing boundary.
    mangled.insert(mangled.find("--CIF-BINARY-FORMAT-SECTION----"), "--CIF-BINARY-FORMAT-SECTION-est\r\n");
    std::string strayMarker = cifFile({one}) + "# " + kMarker + "\r\n";
    std::string oversized = cifFile({section(miniHeader(tricky.size() + 100), tricky)});
    // 4095 NULs after the data, the padding the header names, are accepted.
    const std::string padded = one + std::string(4095, '\0');
    // Bytes that the CIF library takes for a start marker although they are not one.
    const std::string partialMarker = std::string("###\n;\n\x0c\r\x04\xd5\x00\x84\xd7\x17", 14) + "\n;\n";

    struct Case {
        const char* what;
        std::string text;
        int status;
        int sections;
        int arrayStructure;
    };
    const Case cases[] = {
        {"text only", cifFile({}), BSEC_OK, 0, 0},
        {"one section", cifFile({one}), BSEC_OK, 1, 0},
        {"two sections", cifFile({one, one}), BSEC_OK, 2, 0},
        {"NUL padding after the data", cifFile({padded}), BSEC_OK, 1, 0},
        {"control byte in the text", cifFile({one}, "_x a\x01b"), BSEC_CONTROL_BYTE, 0, 0},
        {"partial marker in a text field", partialMarker, BSEC_CONTROL_BYTE, 0, 0},
        {"array structure named", cifFile({one}, "_array_structure_list.index 1"), BSEC_OK, 1, 1},
        {"text field left open", unclosed, BSEC_UNCLOSED_TEXT, 0, 0},
        {"boundary outside a text field", outside, BSEC_STRAY_SECTION, 0, 0},
        {"mangled boundary in a text field", mangled, BSEC_STRAY_SECTION, 0, 0},
        {"marker outside a section", strayMarker, BSEC_STRAY_MARKER, 0, 0},
        {"section larger than the file", oversized, BSEC_BEYOND_FILE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cbf_layout layout;
        EXPECT_EQ(bsec_scan_layout(bytes(c.text), c.text.size(), &layout), c.status);
        // The section and array-structure counts are checked only when the scan succeeds.
        if (c.status == BSEC_OK) {
            EXPECT_EQ(layout.sections, c.sections);
            EXPECT_EQ(layout.array_structure, c.arrayStructure);
        }
    }
}

}  // namespace
