/*
 * Turns camera samples of integer and float types into 32-bit cells, and computes an electron
 * wavelength from an accelerating voltage. readSamples first checks that the file holds count
 * samples after offset. Unsigned 16-bit samples go to widenFileWords; other types are read in
 * fixed chunks and passed through convert into consecutive cells. Integer samples are widened
 * after any byte swap; float samples must be whole counts, else the read throws. sampleBytes and
 * sampleTypeName give each type's size and name.
 */
#include "electron.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ByteOrder.h"
#include "FileIO.h"
#include "RawWords.h"
#include "Tarvex.h"
#include "WholeCounts.h"

namespace QX {

namespace {

// Exact SI values (2019) and CODATA 2018's electron rest mass.
const double kPlanck = 6.62607015e-34;        // J s
const double kElementaryCharge = 1.602176634e-19;  // C
const double kElectronMass = 9.1093837015e-31;    // kg
const double kLightSpeed = 299792458.0;           // m/s

// Samples converted per read: small enough to stay in the caches, large
// enough that the system calls do not count.
const size_t kChunkBytes = size_t(1) << 16;

// memcpy allows unaligned input. A swap reverses the bit pattern of 2- or 4-byte types; it is
// instantiated here only for 1-, 2- and 4-byte integers.
template <typename T>
T loadSample(const unsigned char* p, bool swap)
{
    T v;
    memcpy(&v, p, sizeof(T));
    if (!swap || sizeof(T) == 1)
        return v;
    if (sizeof(T) == 2) {
        uint16_t w;
        memcpy(&w, &v, 2);
        w = swap16(w);
        memcpy(&v, &w, 2);
    } else {
        uint32_t w;
        memcpy(&w, &v, 4);
        w = swap32(w);
        memcpy(&v, &w, 4);
    }
    return v;
}

// Signed samples keep their two's-complement bits: int16 -2 becomes 0xFFFFFFFE.
template <typename T>
void widenSamples(const unsigned char* data, size_t count, bool swap, uint32_t* cells)
{
    for (size_t i = 0; i < count; ++i)
        cells[i] = static_cast<uint32_t>(loadSample<T>(data + i * sizeof(T), swap));
}

// Every type but Float16 and Float32 maps to Float64; it is called only for float types.
FloatKind floatKind(SampleType type)
{
    return type == SampleType::Float16 ? FloatKind::Float16
           : type == SampleType::Float32 ? FloatKind::Float32
                                         : FloatKind::Float64;
}

// Converts one chunk; false when a float sample is not a whole count.
bool convert(const unsigned char* data, size_t count, SampleType type, bool bigEndian, uint32_t* cells)
{
    const bool swap = bigEndian != (machineBigEndian() != 0);
    switch (type) {
    case SampleType::Int8: widenSamples<int8_t>(data, count, swap, cells); return true;
    case SampleType::UInt8: widenSamples<uint8_t>(data, count, swap, cells); return true;
    case SampleType::Int16: widenSamples<int16_t>(data, count, swap, cells); return true;
    case SampleType::UInt16: widenSamples<uint16_t>(data, count, swap, cells); return true;
    case SampleType::Int32: widenSamples<int32_t>(data, count, swap, cells); return true;
    case SampleType::UInt32: widenSamples<uint32_t>(data, count, swap, cells); return true;
    // Float types pass the file's byte order itself, not swap, to wholeCountsToCells.
    default: return wholeCountsToCells(data, count, floatKind(type), bigEndian, cells);
    }
}

}  // namespace

// Relativistic de Broglie wavelength, h / sqrt(2mE(1 + E/2mc^2)), in Angstrom: 300 kV gives about
// 0.0197. Zero, negative, NaN or infinite volts return 0.
double electronWavelength(double volts)
{
    if (!(volts > 0) || !std::isfinite(volts))
        return 0;
    const double energy = kElementaryCharge * volts;  // J
    const double momentum =
        std::sqrt(2 * kElectronMass * energy * (1 + energy / (2 * kElectronMass * kLightSpeed * kLightSpeed)));
    return kPlanck / momentum * 1e10;
}

size_t sampleBytes(SampleType type)
{
    switch (type) {
    case SampleType::Int8:
    case SampleType::UInt8: return 1;
    case SampleType::Int16:
    case SampleType::UInt16:
    case SampleType::Float16: return 2;
    case SampleType::Int32:
    case SampleType::UInt32:
    case SampleType::Float32: return 4;
    case SampleType::Float64: return 8;
    }
    return 1;
}

const char* sampleTypeName(SampleType type)
{
    switch (type) {
    case SampleType::Int8: return "int8";
    case SampleType::UInt8: return "uint8";
    case SampleType::Int16: return "int16";
    case SampleType::UInt16: return "uint16";
    case SampleType::Int32: return "int32";
    case SampleType::UInt32: return "uint32";
    case SampleType::Float16: return "float16";
    case SampleType::Float32: return "float32";
    case SampleType::Float64: return "float64";
    }
    return "?";
}

// Dividing the bytes left by the sample size avoids overflowing count * bytes: a 1000-byte file at
// offset 100 holds 225 int32 samples, so asking 226 throws. A negative offset or one past the end
// throws too.
void readSamples(int fd, long long offset, size_t count, SampleType type, bool bigEndian, uint32_t* cells,
                 const std::string& family, const std::string& file)
{
    const size_t bytes = sampleBytes(type);
    struct stat st;
    if (offset < 0 || fstat(fd, &st) != 0 || st.st_size < offset ||
        static_cast<unsigned long long>(st.st_size - offset) / bytes < count)
        throw TarvexException(family + " file cut short: " + file);
    // Unsigned 16-bit frames, the cameras' usual output, take the raw
    // readers' mapped path.
    if (type == SampleType::UInt16) {
        if (!widenFileWords(fd, offset, count, bigEndian != (machineBigEndian() != 0), cells))
            throw TarvexException(family + " file cut short: " + file);
        return;
    }
    // perChunk is 32768 int16 or 8192 float64 samples; the last chunk takes what remains.
    std::vector<unsigned char> chunk(kChunkBytes);
    const size_t perChunk = kChunkBytes / bytes;
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(perChunk, count - done);
        if (preadFully(fd, chunk.data(), n * bytes, offset + static_cast<long long>(done * bytes)) < n * bytes)
            throw TarvexException(family + " file cut short: " + file);
        if (!convert(chunk.data(), n, type, bigEndian, cells + done))
            throw TarvexException(notWholeCountsMessage(floatKind(type), file));
        done += n;
    }
}

}  // namespace QX
