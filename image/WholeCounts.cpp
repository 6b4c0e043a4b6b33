/*
 * Decodes half, single or double precision pixel values, swapping bytes when the stored order
 * differs from the machine's, and accepts each value only when it is a whole number within the
 * signed 32-bit range, storing its two's complement bit pattern as the cell. wholeCountsToCells
 * stops at the first value it refuses, so earlier cells stay written; notWholeCountsMessage builds
 * the reported text from floatKindName's label.
 */
#include "WholeCounts.h"

#include <cmath>
#include <cstring>

#include "ByteOrder.h"

namespace QX {

namespace {

// IEEE binary16: exponent 0 gives subnormals mantissa x 2^-24, exponent 31 gives infinity or NaN,
// others (mantissa | 0x400) x 2^(exponent - 25); for 0x3C00, exponent 15 gives 1024 x 2^-10 = 1.
double halfToDouble(uint16_t h)
{
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    double value;
    if (exponent == 0)
        value = std::ldexp(static_cast<double>(mantissa), -24);
    else if (exponent == 31)
        value = mantissa ? NAN : INFINITY;
    else
        value = std::ldexp(static_cast<double>(mantissa | 0x400), exponent - 25);
    return (h & 0x8000) ? -value : value;
}

bool wholeCell(double v, uint32_t& cell)
{
    // NaN fails every comparison, so it is refused with the fractions.
    if (!(v >= -2147483648.0 && v <= 2147483647.0) || std::floor(v) != v)
        return false;
    // Going through int32_t keeps negative counts, so -1 becomes 0xFFFFFFFF.
    cell = static_cast<uint32_t>(static_cast<int32_t>(v));
    return true;
}

}  // namespace

const char* floatKindName(FloatKind kind)
{
    switch (kind) {
    case FloatKind::Float16: return "float16";
    case FloatKind::Float32: return "float32";
    case FloatKind::Float64: return "float64";
    }
    // Reached only by a value outside the three enumerators.
    return "float";
}

bool wholeCountsToCells(const unsigned char* data, size_t count, FloatKind kind, bool bigEndian, uint32_t* cells)
{
    // Swap exactly when the stored order and the machine order differ.
    const bool swap = bigEndian != (machineBigEndian() != 0);
    for (size_t i = 0; i < count; ++i) {
        double v;
        if (kind == FloatKind::Float16) {
            uint16_t h;
            memcpy(&h, data + 2 * i, 2);
            v = halfToDouble(swap ? swap16(h) : h);
        } else if (kind == FloatKind::Float32) {
            uint32_t w;
            memcpy(&w, data + 4 * i, 4);
            if (swap)
                w = swap32(w);
            float f;
            memcpy(&f, &w, 4);
            v = f;
        } else {
            uint64_t w;
            memcpy(&w, data + 8 * i, 8);
            if (swap)
                w = swap64(w);
            memcpy(&v, &w, 8);
        }
        if (!wholeCell(v, cells[i]))
            return false;
    }
    return true;
}

std::string notWholeCountsMessage(FloatKind kind, const std::string& filename)
{
    return std::string("pixel values are not whole counts (") + floatKindName(kind) + "): " + filename;
}

}  // namespace QX
