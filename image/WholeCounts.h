// Frames stored as floating-point numbers (float TIFFs and EDFs, MRC modes 2
// and 12, SER float elements) become the record's 32-bit cells only when every
// value is a whole count: a fraction, NaN or infinity means the file holds
// something other than counts (a processed map), and rounding it silently
// would print numbers the detector never recorded.
#ifndef QUORBIN_WHOLE_COUNTS_H
#define QUORBIN_WHOLE_COUNTS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace QX {

enum class FloatKind { Float16, Float32, Float64 };

// "float16", "float32", "float64".
const char* floatKindName(FloatKind kind);

// Converts count values of the kind (stored little-endian unless bigEndian)
// into cells; negative whole values become negative cells (two's complement).
// False, with cells partly written, when a value is not a whole number within
// the 32-bit signed range.
bool wholeCountsToCells(const unsigned char* data, size_t count, FloatKind kind, bool bigEndian, uint32_t* cells);

// The message of a frame that is not whole counts:
// "pixel values are not whole counts (float32): <file>".
std::string notWholeCountsMessage(FloatKind kind, const std::string& filename);

}  // namespace QX

#endif
