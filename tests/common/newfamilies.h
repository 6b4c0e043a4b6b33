// Small TIFF and EDF files written by the tests, byte by byte, so that each
// field (byte order, sample kind, sizes, offsets) can be set or broken.
#ifndef QUORBIN_TEST_NEWFAMILIES_H
#define QUORBIN_TEST_NEWFAMILIES_H

#include <cstdint>
#include <string>
#include <vector>

namespace qtest {

// How a value is stored: unsigned or signed integer, or IEEE float, of bits bits.
enum class Stored { Unsigned, Signed, Float };

// The values, each stored as kind/bits in the byte order asked for.
std::string encodeValues(const std::vector<double>& values, Stored kind, int bits, bool bigEndian);

struct TiffPage {
    int width = 4;
    int height = 3;
    Stored kind = Stored::Signed;
    int bits = 32;
    int samplesPerPixel = 1;
    int photometric = 1;  // min-is-black
    std::vector<double> values;  // width * height * samplesPerPixel
    int rowsPerStrip = 0;        // 0: the whole page in one strip
    std::string description;     // ImageDescription, when not empty
    std::string model;           // Model
    std::string dateTime;        // DateTime
    bool omitSampleFormat = false;
};

// Classic TIFF: each page's strips, then its directory; directories chained.
std::string tiffBytes(const std::vector<TiffPage>& pages, bool bigEndian = false);

struct EdfBlock {
    int width = 4;
    int height = 3;
    std::string dataType = "UnsignedShort";
    std::string byteOrder = "LowByteFirst";  // "" leaves the key out
    std::vector<double> values;              // width * height
    std::vector<std::string> extraLines;     // "key = value ;" lines
    long long size = -1;                     // the Size key; -1: the frame's bytes, -2: no key
    std::string trailing;                    // bytes after the frame, inside the block (Size counts them)
};

// Header blocks padded to multiples of 512 bytes, each followed by its frame.
std::string edfBytes(const std::vector<EdfBlock>& blocks);

// The stored kind and bit size of an EDF data type name.
void edfStored(const std::string& dataType, Stored& kind, int& bits);

}  // namespace qtest

#endif
