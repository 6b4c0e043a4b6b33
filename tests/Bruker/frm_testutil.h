// Small frame builders for the Bruker tests: a header with the lines the
// module reads, and raw frame files assembled byte by byte.
#ifndef QUORBIN_FRM_TESTUTIL_H
#define QUORBIN_FRM_TESTUTIL_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FRM_LIB.h"

namespace frmtest {

// Per the ModifyHeaderLine test, frm_modify_header fills all 80 columns: text ends at a newline,
// is cut at 80 characters and is padded with blanks.
inline void setLine(FRM_HEADER& frm, int index, const std::string& text)
{
    frm_modify_header(frm.line[index], text.c_str());
}

// Line text without its trailing blanks.
inline std::string lineText(const FRM_HEADER& frm, int index)
{
    // For an all-blank line find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is
    // "".
    std::string text(frm.line[index], FRM_LINELEN);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Keeps the padding, for tests that compare whole 80-column lines.
inline std::string line80(const FRM_HEADER& frm, int index)
{
    return std::string(frm.line[index], FRM_LINELEN);
}

// A header in the style of the given format: keys in columns 0-7, fixed
// columns for 86 and left-aligned values for 100.
inline FRM_HEADER makeHeader(int format, int version, int rows, int cols, int bytesPerPixel = 1)
{
    FRM_HEADER frm;
    // Blank-filled so every line the builder does not set reads as empty through lineText.
    memset(&frm, ' ', sizeof frm);
    char text[128];
    auto put = [&](int index, const char* key, const std::string& value) { setLine(frm, index, std::string(key) + value); };
    auto num = [&](long v) {
        // Format 86 right-aligns numbers in ten columns (15 becomes "        15"); format 100
        // writes them bare ("15").
        snprintf(text, sizeof text, format == 86 ? "%10ld" : "%ld", v);
        return std::string(text);
    };
    put(0, "FORMAT :", num(format));
    put(1, "VERSION:", num(version));
    put(2, "HDRBLKS:", num(15));
    put(20, "NOVERFL:", format == 86 ? num(0) : "-1 0 0");
    put(26, "CREATED:", "01/02/03   04:05:06");
    put(27, "CUMULAT:", "     1.5000000");
    put(33, "START  :", "    10.0000000");
    put(34, "INCREME:", "     0.5000000");
    put(37, "ANGLES :", "     2.0000000     0.0000000    10.0000000     0.0000000");
    // Format 100 carries a second number here, which the tests vary as the underflow entry size.
    put(39, "NPIXELB:", format == 86 ? num(bytesPerPixel) : std::to_string(bytesPerPixel) + " 1");
    put(40, "NROWS  :", num(rows));
    put(41, "NCOLS  :", num(cols));
    put(42, "WORDORD:", num(0));
    put(54, "CENTER :", "   100.0000000   200.0000000");
    put(55, "DISTANC:", "     6.0000000");
    put(58, "LINEAR :", "     1.0000000     0.0000000");
    put(63, "WAVELEN:", "     0.7107300     0.0000000     0.0000000");
    put(65, "AXIS   :", num(2));
    put(78, "DETTYPE:", "CCD-PXL-KAF2 81.92 1.6");
    put(79, "NEXP   :", "1 0 0");
    return frm;
}

inline std::string headerBytes(const FRM_HEADER& frm)
{
    return std::string(reinterpret_cast<const char*>(&frm), sizeof frm);
}

template <typename T>
std::string binary(const std::vector<T>& values)
{
    // Bytes in host order, exactly as the vector holds them.
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

inline std::string padTo16(std::string bytes)
{
    // Pads to the next multiple of 16: 4 bytes gain 12, while 16 bytes gain none because (16 - 0)
    // % 16 is 0.
    bytes.append((16 - bytes.size() % 16) % 16, '\0');
    return bytes;
}

inline std::string overflowEntry86(int value, int index)
{
    char text[32];
    // Sixteen characters: the value right-aligned in nine columns and the index in seven, e.g.
    // 70000 and 1234 give "    70000   1234".
    snprintf(text, sizeof text, "%9d%7d", value, index);
    return std::string(text, 16);
}

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline FRM_HEADER headerOfFile(const std::string& path)
{
    FRM_HEADER frm;
    std::string bytes = slurp(path);
    // Zero-filled first, so a file shorter than the header leaves the remaining bytes zero; a
    // longer file contributes only its first sizeof frm bytes.
    memset(&frm, 0, sizeof frm);
    memcpy(&frm, bytes.data(), bytes.size() < sizeof frm ? bytes.size() : sizeof frm);
    return frm;
}

}  // namespace frmtest

#endif
