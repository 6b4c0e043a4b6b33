// Writes small Oxford Sapphire images for the tests. Values are put at literal
// byte offsets (not through the module's records), so a layout mistake in the
// module shows up as a wrong value read back. Two byte layouts: 64-bit values
// on 4-byte boundaries (packed) or on 8-byte boundaries (as the detector
// software writes them).
#ifndef QUORBIN_TEST_OXFORD_WRITER_H
#define QUORBIN_TEST_OXFORD_WRITER_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oxtest {

enum class Layout { Packed, Aligned };

struct OxfordFixture {
    int version = 3;                  // 2 or 3
    Layout layout = Layout::Packed;
    std::string versionText;          // overrides "3.0" / "2.0" at character 13
    char detectorLetter = 'S';        // character 3 of the ASCII header
    std::string compression = " NO";  // or "TY1"
    int nx = 4, ny = 3;               // ASCII NX and NY
    int ng = -1, nsp = -1, nk = -1, nstat = -1, nh = -1;  // -1: the version's sizes
    std::optional<int> oi, ol;        // unset: the counts the encoder produced

    // General parameters: window in unbinned pixels, binning, image count.
    int16_t ibx = 1, iby = 1, ixw = 4, iyw = 3, inx = 4, iny = 3;
    int16_t inoofimages = 1, iinttime = 20;

    // Goniometer: steps and radians per step for axes 0 to 5 (version 2: 0 to 3).
    int32_t start[6] = {0, 0, 0, 0, 0, 0};
    int32_t end[6] = {0, 0, 0, 0, 0, 0};
    double factor[6] = {0, 0, 0, 0, 0, 0};
    double originX = 2.0, originY = 1.5, distance = 60.0, wavelength = 0.71073;
    double beta1 = 0.632288;
    uint16_t stepTime[4] = {0, 0, 0, 0};
    uint16_t slow = 0;  // version 2 only
    double generalExtra = 0.0;  // dageneral[0] of the general parameters
    double exposure = 0.0;      // dexposuretimeinsec of the special parameters (version 3)
    // Bytes after "TIME=" on the sixth ASCII line, padding included (the rest
    // of the 256 bytes stays blank); empty: no time written.
    std::string time;
    // Raw 32-bit words put into the goniometer section last, at offsets from
    // its start: values that read differently in the two layouts.
    std::vector<std::pair<size_t, uint32_t>> gonioWords;

    std::vector<int32_t> pixels;  // written as is (uncompressed) or encoded
    bool allow16 = true;          // encoder may use 16-bit escapes
    long truncateTo = -1;         // cut the file to this many bytes
};

struct Encoded {
    std::vector<unsigned char> codes;
    std::vector<int16_t> values16;
    std::vector<int32_t> values32;
};

// TY1 encoding: one code per pixel, difference + 127 for -127..126, else an
// escape (254 with a 16-bit value, 255 with a 32-bit value). The first pixel
// is encoded as a difference from 0.
inline Encoded encodeTY1(const std::vector<int32_t>& pixels, bool allow16 = true)
{
    Encoded e;
    uint32_t previous = 0;
    for (int32_t p : pixels) {
        int64_t diff = static_cast<int32_t>(static_cast<uint32_t>(p) - previous);
        if (diff >= -127 && diff <= 126) {
            e.codes.push_back(static_cast<unsigned char>(diff + 127));
        } else if (allow16 && diff >= INT16_MIN && diff <= INT16_MAX) {
            e.codes.push_back(254);
            e.values16.push_back(static_cast<int16_t>(diff));
        } else {
            e.codes.push_back(255);
            e.values32.push_back(static_cast<int32_t>(diff));
        }
        previous = static_cast<uint32_t>(p);
    }
    return e;
}

template <typename T>
void put(std::vector<unsigned char>& bytes, size_t offset, T value)
{
    memcpy(bytes.data() + offset, &value, sizeof(T));
}

inline std::vector<unsigned char> oxfordBytes(const OxfordFixture& s)
{
    const bool v2 = s.version == 2;
    const size_t generalAt = 256;
    const size_t specialAt = 768;
    const size_t gonioAt = v2 ? 1280 : 1536;
    const bool aligned = s.layout == Layout::Aligned;
    const size_t dataAt = v2 ? 4608 : 5120;

    Encoded enc;
    const bool compressed = s.compression == "TY1" || s.compression == "ty1";
    if (compressed)
        enc = encodeTY1(s.pixels, s.allow16);
    const int oi = s.oi ? *s.oi : static_cast<int>(enc.values16.size());
    const int ol = s.ol ? *s.ol : static_cast<int>(enc.values32.size());

    char ascii[512];
    snprintf(ascii, sizeof(ascii),
             "OD SAPPHIRE  %s\r\nCOMPRESSION=%s(100.0%%)\r\nNX=%4d NY=%4d OI=%7d OL=%7d \r\n"
             "NHEADER=%7d NG=%7d NS=%7d NK=%7d NS=%7d NH=%7d\r\nNSUPPLEMENT=%7d\r\n"
             "TIME=",
             s.versionText.empty() ? (v2 ? "2.0" : "3.0") : s.versionText.c_str(), s.compression.c_str(),
             s.nx, s.ny, oi, ol, static_cast<int>(dataAt), s.ng >= 0 ? s.ng : 512,
             s.nsp >= 0 ? s.nsp : (v2 ? 512 : 768), s.nk >= 0 ? s.nk : 1024,
             s.nstat >= 0 ? s.nstat : (v2 ? 256 : 512), s.nh >= 0 ? s.nh : 2048, 0);

    std::vector<unsigned char> bytes(dataAt, 0);
    memset(bytes.data(), ' ', 255);
    memcpy(bytes.data(), ascii, strlen(ascii));
    memcpy(bytes.data() + strlen(ascii), s.time.data(), std::min(s.time.size(), 256 - strlen(ascii)));
    bytes[3] = static_cast<unsigned char>(s.detectorLetter);

    put<int16_t>(bytes, generalAt + 0, s.ibx);
    put<int16_t>(bytes, generalAt + 2, s.iby);
    put<int16_t>(bytes, generalAt + 4, 1);  // ix1
    put<int16_t>(bytes, generalAt + 6, 1);  // iy1
    put<int16_t>(bytes, generalAt + 16, s.iinttime);
    put<int16_t>(bytes, generalAt + 22, s.ixw);
    put<int16_t>(bytes, generalAt + 24, s.iyw);
    put<int16_t>(bytes, generalAt + 26, s.inx);
    put<int16_t>(bytes, generalAt + 28, s.iny);
    put<int16_t>(bytes, generalAt + 40, s.inoofimages);
    put<double>(bytes, generalAt + (aligned ? 248 : 244), s.generalExtra);

    if (v2) {
        // Packed offsets first, aligned second.
        for (int a = 0; a < 4; ++a) {
            put<int32_t>(bytes, gonioAt + 284 + 4 * a, s.start[a]);
            put<int32_t>(bytes, gonioAt + 300 + 4 * a, s.end[a]);
            put<double>(bytes, gonioAt + (aligned ? 320 : 316) + 8 * a, s.factor[a]);
            put<uint16_t>(bytes, gonioAt + (aligned ? 354 : 350) + 2 * a, s.stepTime[a]);
        }
        put<uint16_t>(bytes, gonioAt + (aligned ? 352 : 348), s.slow);
        put<double>(bytes, gonioAt + (aligned ? 416 : 408), s.wavelength);
        put<float>(bytes, gonioAt + (aligned ? 440 : 432), static_cast<float>(s.beta1));
        put<double>(bytes, gonioAt + (aligned ? 472 : 464), s.originX);
        put<double>(bytes, gonioAt + (aligned ? 480 : 472), s.originY);
        put<double>(bytes, gonioAt + (aligned ? 504 : 496), s.distance);
    } else {
        put<double>(bytes, specialAt + (aligned ? 480 : 476), s.exposure);
        for (int a = 0; a < 6; ++a) {
            put<int32_t>(bytes, gonioAt + 284 + 4 * a, s.start[a]);
            put<int32_t>(bytes, gonioAt + 324 + 4 * a, s.end[a]);
            put<double>(bytes, gonioAt + (aligned ? 368 : 364) + 8 * a, s.factor[a]);
        }
        put<double>(bytes, gonioAt + (aligned ? 568 : 564), s.wavelength);
        put<double>(bytes, gonioAt + (aligned ? 592 : 588), s.beta1);
        put<double>(bytes, gonioAt + (aligned ? 664 : 660), s.originX);
        put<double>(bytes, gonioAt + (aligned ? 672 : 668), s.originY);
        put<double>(bytes, gonioAt + (aligned ? 712 : 708), s.distance);
    }
    for (const auto& word : s.gonioWords)
        put<uint32_t>(bytes, gonioAt + word.first, word.second);

    if (compressed) {
        bytes.insert(bytes.end(), enc.codes.begin(), enc.codes.end());
        const unsigned char* p16 = reinterpret_cast<const unsigned char*>(enc.values16.data());
        bytes.insert(bytes.end(), p16, p16 + 2 * enc.values16.size());
        const unsigned char* p32 = reinterpret_cast<const unsigned char*>(enc.values32.data());
        bytes.insert(bytes.end(), p32, p32 + 4 * enc.values32.size());
    } else {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(s.pixels.data());
        bytes.insert(bytes.end(), p, p + 4 * s.pixels.size());
    }
    if (s.truncateTo >= 0 && static_cast<size_t>(s.truncateTo) < bytes.size())
        bytes.resize(static_cast<size_t>(s.truncateTo));
    return bytes;
}

}  // namespace oxtest

#endif
