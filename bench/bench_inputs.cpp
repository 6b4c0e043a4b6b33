// Writers of the benchmark inputs. The image-plate, Oxford and Bruker files
// come from the encoders the tests use and from the frame module's own writer;
// the raw formats are assembled here.
#include "bench_inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "FRM_LIB.h"
#include "RigakuHeader.h"
#include "frm_testutil.h"
#include "oxford_writer.h"
#include "pck_encoder.h"

namespace qbench {

namespace {

// Only a regular file counts, so a directory of the same name is not taken for a finished input.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Written under a temporary name and renamed, so an interrupted run never
// leaves a half file that a later run would take as done.
void writeWhole(const std::string& path, const std::string& bytes)
{
    // The temporary file sits next to the target, in the same directory, for the rename that
    // follows.
    const std::string tmp = path + ".part";
    FILE* f = fopen(tmp.c_str(), "wb");
    // The checks stop at the first failure among open, write and close, and any of them ends the
    // process with status 1.
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        fprintf(stderr, "bench: cannot write %s\n", tmp.c_str());
        exit(1);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "bench: cannot rename %s\n", tmp.c_str());
        exit(1);
    }
}

Input done(const std::string& path, int width, int height)
{
    // The size comes from stat of the finished file, so a reused file reports its real length.
    return Input{path, width, height, fileSize(path)};
}

void putLE16(std::string& s, uint16_t v)
{
    // Little-endian, low byte first: 0x1234 becomes 0x34 then 0x12.
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void putWord(std::string& s, size_t at, uint32_t v)
{
    // Overwrites four existing bytes at `at` with v in little-endian order; the string must
    // already be at least at + 4 bytes long.
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// Pins a value to the 16-bit unsigned range: -3 gives 0 and 70000 gives 65535.
uint16_t clamp16(int32_t v) { return static_cast<uint16_t>(std::min<int32_t>(std::max<int32_t>(v, 0), 65535)); }

}  // namespace

std::string benchDir()
{
    // Made once per process; a mkdir that fails because the directory already exists is ignored.
    static const std::string dir = [] {
        std::string d = "/tmp/quorbin-bench-v3";  // bumped whenever the content changes
        mkdir(d.c_str(), 0755);
        return d;
    }();
    return dir;
}

long long fileSize(const std::string& path)
{
    struct stat st;
    // A path that stat cannot examine gives -1.
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<int32_t> syntheticFrame(int width, int height, double background, int32_t maxValue, uint32_t seed)
{
    const size_t cells = static_cast<size_t>(width) * height;
    std::vector<int32_t> v(cells);
    std::mt19937 rng(seed);
    // The background is Poisson noise whose mean is `background`, one draw per pixel.
    std::poisson_distribution<int> noise(background);
    for (int32_t& p : v)
        p = noise(rng);

    // Spots: sigma 1.2 px over a 9 x 9 box.
    std::uniform_int_distribution<int> x(4, width - 5), y(4, height - 5);
    // Peaks are drawn uniformly in log space between 50 and maxValue, so weak spots are far more
    // common than strong ones.
    std::uniform_real_distribution<double> logPeak(std::log(50.0), std::log(static_cast<double>(maxValue)));
    // One spot per 4000 cells: a 4096 x 4096 frame gets 4194 spots.
    const size_t spots = cells / 4000;
    for (size_t s = 0; s < spots; ++s) {
        const int cx = x(rng), cy = y(rng);
        const double peak = std::exp(logPeak(rng));
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx) {
                int32_t& p = v[static_cast<size_t>(cy + dy) * width + (cx + dx)];
                // A Gaussian of sigma 1.2: the centre gets the full peak, and a pixel one step to
                // the side gets exp(-1/2.88), about 0.71 of it.
                const double add = peak * std::exp(-(dx * dx + dy * dy) / (2 * 1.2 * 1.2));
                // Overlapping spots add up, but the result is capped at maxValue.
                p = static_cast<int32_t>(std::min<double>(p + add, maxValue));
            }
    }
    return v;
}

Input adscInput(int side)
{
    const std::string path = benchDir() + "/adsc-" + std::to_string(side) + ".img";
    if (exists(path))
        return done(path, side, side);
    char header[512];
    memset(header, ' ', sizeof(header));
    int n = snprintf(header, sizeof(header),
                     "{\nHEADER_BYTES=512;\nDIM=2;\nBYTE_ORDER=little_endian;\nTYPE=unsigned_short;\n"
                     "SIZE1=%d;\nSIZE2=%d;\nPIXEL_SIZE=0.1;\nTIME=1.0;\nDISTANCE=100.0;\nOSC_RANGE=1.0;\n"
                     "OSC_START=0.0;\nWAVELENGTH=1.0;\nBEAM_CENTER_X=100.0;\nBEAM_CENTER_Y=100.0;\n"
                     "DETECTOR_SN=1;\n}\n",
                     side, side);
    // The NUL that snprintf leaves after the text is turned back into a space, so the 512-byte
    // block is the keyword text followed only by spaces.
    header[n] = ' ';
    std::string bytes(header, sizeof(header));
    // Each format uses its own seed (1 to 7), so no two inputs hold the same pixels.
    for (int32_t v : syntheticFrame(side, side, 300, 65535, 1))
        putLE16(bytes, clamp16(v));
    writeWhole(path, bytes);
    return done(path, side, side);
}

Input marccdInput(int side)
{
    const std::string path = benchDir() + "/marccd-" + std::to_string(side) + ".mccd";
    if (exists(path))
        return done(path, side, side);
    // A zeroed 4096-byte header comes before the pixels, with fixed signatures at bytes 0 and
    // 1028.
    std::string s(4096, '\0');
    memcpy(&s[0], "II*\0", 4);
    memcpy(&s[1028], "MMX", 3);
    // Keys are offsets from byte 1024, each value stored as a little-endian 32-bit word; key 80,
    // for example, lands at byte 1104.
    const std::map<int, int32_t> words = {
        {28, 1234},   {80, side},   {84, side},   {640, 150250}, {644, side * 500},    {648, side * 500},
        {656, 1500},  {684, 10000}, {716, 11000}, {732, 4},      {772, 79000},       {776, 79000},
        {908, 97950},
    };
    for (const auto& w : words)
        putWord(s, 1024 + static_cast<size_t>(w.first), static_cast<uint32_t>(w.second));
    // 1024 + 1344 puts the date text at byte 2368.
    memcpy(&s[1024 + 1344], "2006-06-13 21:04", 16);
    s.reserve(s.size() + 2 * static_cast<size_t>(side) * side);
    for (int32_t v : syntheticFrame(side, side, 200, 65535, 2))
        putLE16(s, clamp16(v));
    writeWhole(path, s);
    return done(path, side, side);
}

Input mar345Input(int side)
{
    const std::string path = benchDir() + "/mar345-" + std::to_string(side) + ".mar" + std::to_string(side);
    if (exists(path))
        return done(path, side, side);
    // Header: the byte-order word, then 64-byte text records.
    std::vector<int32_t> binary(32, 0);
    // Stored in the host's own byte order, like the other 31 zero words; the 32 ints make the
    // first 128 bytes.
    binary[0] = 1234;
    std::string s(reinterpret_cast<const char*>(binary.data()), 128);
    const std::string records[] = {
        "mar research",
        "PROGRAM        scan345 Version 2.0",
        "DATE           Fri Jun 13 10:00:00 2003",
        "SCANNER        26",
        "FORMAT         " + std::to_string(side) + "  PCK " + std::to_string(side * side),
        "PIXEL          LENGTH 150  HEIGHT 150",
        "WAVELENGTH     1.08000",
        "DISTANCE       240.000",
        "CENTER         X " + std::to_string(side / 2) + ".000  Y " + std::to_string(side / 2) + ".000",
        "PHI            START 0.000  END 1.000  OSC 1",
        "OMEGA          START 5.000  END 6.000  OSC 0",
        "TIME           20.00",
        "END OF HEADER",
    };
    for (std::string r : records) {
        // Each record is cut or padded to 63 characters, so with its newline it takes exactly 64
        // bytes.
        r.resize(63, ' ');
        s += r + "\n";
    }
    // 128 bytes plus 13 records of 64 make 960; spaces fill the rest of the 4096-byte header.
    s.resize(4096, ' ');
    s += "\n" + pcktest::idLine(side, side);
    s += pcktest::encode(syntheticFrame(side, side, 150, 65535, 3), side, true, {4});
    writeWhole(path, s);
    return done(path, side, side);
}

Input minicbfInput()
{
    const int w = 2463, h = 2527;
    const std::string path = benchDir() + "/minicbf-2463x2527.cbf";
    if (exists(path))
        return done(path, w, h);
    std::string data;
    int64_t previous = 0;
    for (int32_t v : syntheticFrame(w, h, 250, 1000000, 4)) {
        // Each pixel is stored as its difference from the previous one: 50 fits one byte; -128 is
        // kept out of that range because the byte 0x80 marks a wider value; a difference of 39750
        // takes 7 bytes (the two escapes, then 4 bytes).
        const int64_t d = v - previous;
        if (d > -128 && d < 128) {
            data += static_cast<char>(static_cast<int8_t>(d));
        } else if (d > -32768 && d < 32768) {
            data += '\x80';
            putLE16(data, static_cast<uint16_t>(static_cast<int16_t>(d)));
        } else {
            data += std::string("\x80\x00\x80", 3);
            const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(d));
            putLE16(data, static_cast<uint16_t>(u & 0xFFFF));
            putLE16(data, static_cast<uint16_t>(u >> 16));
        }
        previous = v;
    }
    // Header lines end with CR LF.
    const std::string eol = "\r\n";
    std::string s = "###CBF: VERSION 1.5, CBFlib v0.7.8 - PILATUS detectors" + eol + "data_bench" + eol +
                    "_array_data.header_convention \"PILATUS_1.2\"" + eol + "_array_data.header_contents" + eol +
                    ";" + eol;
    for (const char* line : {"# Detector: PILATUS 6M, S/N 60-0100", "# 2009/Mar/12 10:11:12.123",
                             "# Pixel_size 172e-6 m x 172e-6 m", "# Exposure_time 0.2500000 s",
                             "# Wavelength 0.97950 A", "# Detector_distance 0.30000 m",
                             "# Beam_xy (1231.00, 1263.00) pixels", "# Start_angle 10.0000 deg.",
                             "# Angle_increment 0.5000 deg.", "# Detector_2theta 0.0000 deg.",
                             "# Oscillation_axis X, CW", "# N_oscillations 1"})
        s += std::string(line) + eol;
    // The section gives the encoded length and w * h elements, and a fixed four-byte marker comes
    // just before the encoded data.
    s += ";" + eol + "_array_data.data" + eol + ";" + eol + "--CIF-BINARY-FORMAT-SECTION--" + eol +
         "Content-Type: application/octet-stream;" + eol + "     conversions=\"x-CBF_BYTE_OFFSET\"" + eol +
         "Content-Transfer-Encoding: BINARY" + eol + "X-Binary-Size: " + std::to_string(data.size()) + eol +
         "X-Binary-ID: 1" + eol + "X-Binary-Element-Type: \"signed 32-bit integer\"" + eol +
         "X-Binary-Element-Byte-Order: LITTLE_ENDIAN" + eol +
         "X-Binary-Number-of-Elements: " + std::to_string(static_cast<long>(w) * h) + eol +
         "X-Binary-Size-Fastest-Dimension: " + std::to_string(w) + eol +
         "X-Binary-Size-Second-Dimension: " + std::to_string(h) + eol + "X-Binary-Size-Padding: 0" + eol + eol +
         std::string("\x0c\x1a\x04\xd5", 4) + data + eol + "--CIF-BINARY-FORMAT-SECTION----" + eol + ";" + eol;
    writeWhole(path, s);
    return done(path, w, h);
}

Input raxisInput(int side)
{
    const std::string path = benchDir() + "/raxis-" + std::to_string(side) + ".osc";
    if (exists(path))
        return done(path, side, side);
    RigakuHeader h{};
    strcpy(h.instrumentName, "R-AXIS IV++");
    strcpy(h.dateText, "2004-07-15 12:00:00");
    h.xrayWavelength = 1.5418f;
    h.cameraDistance = 150.25f;
    h.exposure = 12.5f;
    h.directBeamX = side / 2.0f;
    h.directBeamY = side / 2.0f;
    h.pixelCountX = side;
    h.pixelCountY = side;
    h.pixelSizeX = 0.1f;
    h.pixelSizeY = 0.1f;
    h.recordLength = 2 * side;  // one image row per record
    h.lineCount = side;
    h.highValueRatio = 8;
    h.scanStart = 3;
    h.scanEnd = 4;
    h.extendedAxes = 1;
    h.axisCount = 3;
    h.scanAxisIndex = 2;
    strcpy(h.axisNames, "omega,chi phi");
    h.axisStart[2] = 10;
    h.axisEnd[2] = 11;
    // Only the stored copy is swapped; h keeps native values, since recordLength is used again
    // below.
    RigakuHeader stored = h;
    int one = 1;
    unsigned char first;
    // On a little-endian host the int 1 stores 1 first.
    memcpy(&first, &one, 1);
    if (first == 1)
        Swap(stored);  // the header is stored big-endian
    std::string s(reinterpret_cast<const char*>(&stored), sizeof(stored));
    // The header takes exactly one record of 2 * side bytes, padded with zeros: 6000 bytes for
    // side 3000.
    s.resize(static_cast<size_t>(h.recordLength), '\0');
    s.reserve(s.size() + 2 * static_cast<size_t>(side) * side);
    for (int32_t v : syntheticFrame(side, side, 150, 65535, 5)) {
        const uint16_t w = clamp16(v);
        // Pixels are written big-endian, high byte first.
        s += static_cast<char>(w >> 8);
        s += static_cast<char>(w & 0xFF);
    }
    writeWhole(path, s);
    return done(path, side, side);
}

Input brukerInput(int side)
{
    const std::string path = benchDir() + "/bruker-" + std::to_string(side) + ".sfrm";
    if (exists(path))
        return done(path, side, side);
    // Version 11 with a baseline of 64: most pixels fit one byte above the
    // baseline, spots go to the 2- and 4-byte overflow tables.
    FRM_HEADER frm = frmtest::makeHeader(100, 11, side, side, 1);
    frmtest::setLine(frm, 79, "NEXP   :1 0 64");
    // A maxValue of 2000000 pushes strong spots far past 16 bits, so some pixels need the wide
    // overflow entries.
    std::vector<int32_t> data = syntheticFrame(side, side, 200, 2000000, 6);
    const std::string tmp = path + ".part";
    // The frame writer makes the file itself, so it writes under the .part name, then renames it;
    // a failure at either step ends the process with status 1.
    if (SaveFrameFile_New(tmp.c_str(), &frm, data.data()) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "bench: cannot write %s\n", path.c_str());
        exit(1);
    }
    return done(path, side, side);
}

Input oxfordInput(int side)
{
    const std::string path = benchDir() + "/oxford-" + std::to_string(side) + ".img";
    if (exists(path))
        return done(path, side, side);
    oxtest::OxfordFixture fixture;
    fixture.compression = "TY1";
    fixture.nx = fixture.ny = side;
    // Every size field of the fixture is set to the side, and the origin is set to the frame's
    // centre.
    fixture.ixw = fixture.iyw = fixture.inx = fixture.iny = static_cast<int16_t>(side);
    fixture.originX = fixture.originY = side / 2.0;
    fixture.pixels = syntheticFrame(side, side, 200, 500000, 7);
    const std::vector<unsigned char> bytes = oxtest::oxfordBytes(fixture);
    writeWhole(path, std::string(bytes.begin(), bytes.end()));
    return done(path, side, side);
}

}  // namespace qbench
