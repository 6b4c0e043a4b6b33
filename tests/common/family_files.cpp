/*
 * Builds one small whole file for each detector family, with the offset where its pixels begin and
 * whether its header states the file's length. Some files are assembled byte by byte here: the
 * marccd header words, the mar345 records and the miniCBF text with its byte-offset stream. Others
 * come from a module's fixture builder, or from the module's own writer through writtenBy, which
 * writes into the scratch directory and reads the result back. Pixel values come from noisy, whose
 * generator restarts from a fixed seed on every call, so every build yields the same bytes.
 * familyFiles gathers all nine files in a fixed order.
 */
#include "family_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "../Bruker/frm_testutil.h"
#include "../MAR/pck_encoder.h"
#include "../oxford/oxford_writer.h"
#include "FRM_LIB.h"
#include "RigakuHeader.h"
#include "mar300_header.h"
#include "testutil.h"

namespace qtest {

namespace {

// Each call restarts the linear congruential generator at 2024, so equal arguments give equal
// sequences. The upper 16 bits of the state, taken modulo spread, give values from base to base +
// spread - 1. spread must be positive, or the modulo divides by zero.
std::vector<int32_t> noisy(size_t n, int base, int spread)
{
    std::vector<int32_t> v(n);
    uint32_t state = 2024;
    for (int32_t& p : v) {
        state = state * 1664525u + 1013904223u;
        p = base + static_cast<int32_t>((state >> 16) % static_cast<uint32_t>(spread));
    }
    return v;
}

// noisy(n, 100, 60000) returns values from 100 to 60099. All of them are below 65536, so the
// narrowing cast keeps each value unchanged.
std::vector<uint16_t> noisyWords(size_t n)
{
    std::vector<uint16_t> w;
    for (int32_t v : noisy(n, 100, 60000))
        w.push_back(static_cast<uint16_t>(v));
    return w;
}

// Overwrites four bytes in place rather than appending, so s must already hold at + 4 bytes. For
// example, 0x01020304 is stored as 04 03 02 01 by default and as 01 02 03 04 when big is set.
void putWord(std::string& s, size_t at, uint32_t v, bool big = false)
{
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<size_t>(i)] = static_cast<char>(big ? v >> (24 - 8 * i) : v >> (8 * i));
}

// A file written by a module's own writer, read back.
std::string writtenBy(const std::string& name, const std::function<void(const std::string&)>& write)
{
    // Writing an empty file first makes the path exist and be empty. mar300's writer then opens it
    // with O_RDWR without O_CREAT, which needs an existing file.
    const std::string path = writeFile(name, "");
    write(path);
    return slurp(path);
}

FamilyFile adsc()
{
    AdscFixture s;
    s.width = 64;
    s.height = 48;
    // 64 × 48 = 3072 words, or 6144 pixel bytes after the header.
    s.pixels = noisyWords(64 * 48);
    return {"adsc", "motion.img", adscBytes(s), 512, true};
}

FamilyFile saturn()
{
    AdscFixture s;
    s.width = 64;
    s.height = 48;
    s.headerBytes = 1024;
    s.bigEndian = true;
    s.pixels = noisyWords(64 * 48);
    // The standard ADSC keys are dropped and the values are given instead by the CCD_ and ROTATION
    // lines below, with a 1024-byte big-endian header.
    s.omitKeys = {"PIXEL_SIZE", "TIME", "DISTANCE", "OSC_RANGE", "OSC_START", "TWOTHETA", "WAVELENGTH",
                  "BEAM_CENTER_X", "BEAM_CENTER_Y", "DETECTOR_SN", "DATE"};
    s.extraLines = {"CCD_DETECTOR_DESCRIPTION=Saturn 92 CCD;", "SCAN_WAVELENGTH=1.5418;",
                    "CCD_SPATIAL_BEAM_POSITION=2.0 1.5;", "CCD_DETECTOR_SIZE=0.4 0.3;",
                    "CCD_GONIO_NAMES=Omega Chi Phi 2Theta Distance;", "CCD_GONIO_VALUES=0.0 0.0 10.0 20.0 100.0;",
                    "ROTATION=10.0 11.0 1.0 60.0;", "ROTATION_AXIS_NAME=Phi;", "CCD_SERIAL_NUMBER=S0042;"};
    return {"saturn", "motion_saturn.img", adscBytes(s), 1024, true};
}

FamilyFile raxis()
{
    // The header describes 8 lines of 700 pixels. The record length of 1400 is 700 two-byte
    // pixels, and it is also the pixelStart returned below.
    RigakuHeader h{};
    strcpy(h.instrumentName, "R-AXIS IV++");
    h.xrayWavelength = 1.5418f;
    h.cameraDistance = 150.25f;
    h.pixelCountX = 700;
    h.pixelCountY = 8;
    h.pixelSizeX = h.pixelSizeY = 0.1f;
    h.recordLength = 1400;
    h.lineCount = 8;
    h.highValueRatio = 8;
    RigakuHeader stored = h;
    // The header is stored big-endian. When the first byte of the int 1 is 1, the host is
    // little-endian, so Swap reverses the fields of the copy and leaves h as set.
    const int one = 1;
    if (*reinterpret_cast<const char*>(&one) == 1)
        Swap(stored);
    std::string s(reinterpret_cast<const char*>(&stored), sizeof(stored));
    // Pixels are written high byte first, matching the big-endian header.
    for (uint16_t w : noisyWords(700 * 8)) {
        s += static_cast<char>(w >> 8);
        s += static_cast<char>(w & 0xFF);
    }
    return {"raxis", "motion.osc", s, 1400, true};
}

FamilyFile marccd()
{
    const int width = 64, height = 48;
    // A 4096-byte zero header holds a little-endian TIFF signature at 0, "MMX" at 1028, and the
    // words below at 1024 plus each key. Width and height go at 80 and 84.
    std::string s(4096, '\0');
    memcpy(&s[0], "II*\0", 4);
    memcpy(&s[1028], "MMX", 3);
    const std::map<int, int32_t> words = {{28, 1234},   {80, width},   {84, height}, {640, 150250},
                                          {644, 800000}, {648, 820000}, {656, 1500},  {732, 4},
                                          {772, 125000}, {776, 125000}, {908, 97950}};
    for (const auto& w : words)
        putWord(s, 1024 + static_cast<size_t>(w.first), static_cast<uint32_t>(w.second));
    // Pixels follow the header, low byte first.
    for (uint16_t v : noisyWords(width * height)) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    }
    return {"marccd", "motion.mccd", s, 4096, true};
}

FamilyFile mar345()
{
    const int n = 96;
    // The first 128 bytes start with the little-endian word 1234.
    std::string s(128, '\0');
    putWord(s, 0, 1234);
    const std::vector<std::string> records = {
        "mar research", "PROGRAM        scan345 Version 2.0", "SCANNER        26",
        "FORMAT         " + std::to_string(n) + "  PCK " + std::to_string(n * n),
        "PIXEL          LENGTH 150  HEIGHT 150", "WAVELENGTH     1.08000", "DISTANCE       240.000",
        "CENTER         X 48.000  Y 48.000", "PHI            START 0.000  END 1.000  OSC 1", "TIME           20.00",
        "END OF HEADER"};
    // Each record becomes 63 characters padded with spaces plus a newline, 64 bytes in all. The
    // header is then padded with spaces to 4096 bytes, and the id line follows.
    for (std::string r : records) {
        r.resize(63, ' ');
        s += r + "\n";
    }
    s.resize(4096, ' ');
    s += "\n" + pcktest::idLine(n, n);
    // The pixels start after the id line, so pixelStart is measured here rather than fixed.
    // statesLength is false for this family.
    const size_t start = s.size();
    s += pcktest::encode(noisy(n * n, 100, 3000), n, true, {3, 5, 0});
    return {"mar345", "motion.mar2300", s, start, false};
}

FamilyFile mar300()
{
    // 120 × 120 pixels are packed with parameter set {7}, after the header that Putmar300Header
    // writes.
    const int n = 120;  // the first header word, the width, tells the plate from other files
    const std::string bytes = writtenBy("motion_source.pck", [&](const std::string& path) {
        MAR300_HEADER h = Setmar300Header();
        h.pixels_x = n;
        h.pixels_y = n;
        h.exptime_sec = 30;
        h.distance = 150000;
        h.lambda = 0.918f;
        h.p_x = 150;
        h.p_y = 150;
        const int fd = open(path.c_str(), O_RDWR);
        Putmar300Header(fd, 7, h);
        const std::string tail = "\n" + pcktest::idLine(n, n) + pcktest::encode(noisy(n * n, 100, 3000), n, true, {7});
        // A short write aborts the test run rather than leaving a partial fixture.
        if (write(fd, tail.data(), tail.size()) != static_cast<ssize_t>(tail.size()))
            abort();
        close(fd);
    });
    // The pixel data starts 64 bytes past the "KORB" marker in the written header.
    return {"mar300", "motion.pck", bytes, bytes.find("KORB") + 64, false};
}

FamilyFile bruker()
{
    // Byte pixels with values beyond 255 and 65535: both overflow tables.
    const int rows = 48, cols = 64;
    // Base values 10 to 209 fit in a byte. Every 37th pixel is then raised above 255, and from
    // index 5 every 301st pixel above 65535, so each kind of overflow entry is written.
    std::vector<int32_t> pixels = noisy(rows * cols, 10, 200);
    for (size_t i = 0; i < pixels.size(); i += 37)
        pixels[i] = 1000 + static_cast<int32_t>(i);
    for (size_t i = 5; i < pixels.size(); i += 301)
        pixels[i] = 100000 + static_cast<int32_t>(i);
    const std::string bytes = writtenBy("motion_source.sfrm", [&](const std::string& path) {
        FRM_HEADER frm = frmtest::makeHeader(100, 18, rows, cols, 1);
        SaveFrameFile_New(path.c_str(), &frm, pixels.data());
    });
    // The header is 15 blocks of 512 bytes, so pixels start at 7680.
    return {"bruker", "motion.sfrm", bytes, 15 * 512, true};
}

FamilyFile oxford()
{
    oxtest::OxfordFixture s;
    s.compression = "TY1";
    s.nx = s.inx = s.ixw = 64;
    s.ny = s.iny = s.iyw = 48;
    // Values run from -50 to 349 and are packed with TY1. Every 53rd pixel is set to 70000 + i, so
    // large values also occur.
    s.pixels = noisy(64 * 48, -50, 400);
    for (size_t i = 0; i < s.pixels.size(); i += 53)
        s.pixels[i] = 70000 + static_cast<int32_t>(i);
    const std::vector<unsigned char> b = oxtest::oxfordBytes(s);
    return {"oxford", "motion_ox.img", std::string(b.begin(), b.end()), 5120, true};
}

FamilyFile minicbf()
{
    const int width = 64, height = 48;
    // Values run from 0 to 99, so each delta lies between -99 and 99. Each delta fits one signed
    // byte of the byte-offset stream, so no wider escape form is written.
    const std::vector<int32_t> pixels = noisy(width * height, 0, 100);
    std::string stream;
    int32_t previous = 0;
    for (int32_t v : pixels) {
        stream += static_cast<char>(static_cast<int8_t>(v - previous));
        previous = v;
    }
    const std::string eol = "\r\n";
    // Lines end in CR LF throughout the text part.
    std::string s = "###CBF: VERSION 1.5, CBFlib v0.7.8 - PILATUS detectors" + eol + "data_motion" + eol +
                    "_array_data.header_convention \"PILATUS_1.2\"" + eol + "_array_data.header_contents" + eol +
                    ";" + eol;
    for (const char* line : {"# Detector: PILATUS 6M, S/N 60-0100", "# 2009/Mar/12 10:11:12.123",
                             "# Pixel_size 172e-6 m x 172e-6 m", "# Exposure_time 0.2500000 s",
                             "# Wavelength 0.97950 A", "# Detector_distance 0.30000 m",
                             "# Beam_xy (31.00, 23.00) pixels", "# Start_angle 10.0000 deg.",
                             "# Angle_increment 0.5000 deg.", "# Detector_2theta 0.0000 deg.",
                             "# Oscillation_axis X, CW", "# N_oscillations 1"})
        s += line + eol;
    s += ";" + eol + "_array_data.data" + eol + ";" + eol + "--CIF-BINARY-FORMAT-SECTION--" + eol +
         "Content-Type: application/octet-stream;" + eol + "     conversions=\"x-CBF_BYTE_OFFSET\"" + eol +
         "Content-Transfer-Encoding: BINARY" + eol + "X-Binary-Size: " + std::to_string(stream.size()) + eol +
         "X-Binary-ID: 1" + eol + "X-Binary-Element-Type: \"signed 32-bit integer\"" + eol +
         "X-Binary-Element-Byte-Order: LITTLE_ENDIAN" + eol +
         "X-Binary-Number-of-Elements: " + std::to_string(pixels.size()) + eol +
         "X-Binary-Size-Fastest-Dimension: " + std::to_string(width) + eol +
         "X-Binary-Size-Second-Dimension: " + std::to_string(height) + eol + "X-Binary-Size-Padding: 0" + eol +
         eol + "\x0c\x1a\x04\xd5";
    // The binary stream begins right after the four marker bytes, so its offset is the text's
    // length at this point.
    const size_t start = s.size();
    s += stream + eol + "--CIF-BINARY-FORMAT-SECTION----" + eol + ";" + eol;
    // The section's end is announced; the CIF text after it is not counted.
    return {"minicbf", "motion.cbf", s, start, true, start + stream.size()};
}

}  // namespace

// Every call rebuilds all nine files; mar300 and bruker also rewrite their source files in the
// scratch directory.
std::vector<FamilyFile> familyFiles()
{
    return {adsc(), saturn(), raxis(), marccd(), mar345(), mar300(), bruker(), oxford(), minicbf()};
}

}  // namespace qtest
