// What the electron-microscope families (MRC stacks, SER series) share: the
// wavelength of electrons from the accelerating voltage, and the reading of a
// frame of fixed-size samples into the record's cells.
#ifndef QUORBIN_ELECTRON_H
#define QUORBIN_ELECTRON_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace QX {

// Relativistic wavelength (Angstrom) of electrons accelerated through volts
// (200 kV gives 0.02508 A); 0 for a voltage that is not positive.
double electronWavelength(double volts);

enum class SampleType { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float16, Float32, Float64 };

// Bytes of one sample.
size_t sampleBytes(SampleType type);
// "int8", "uint16", "float32", ...
const char* sampleTypeName(SampleType type);

// Reads count samples of the type stored at offset of the open file fd into
// cells, in one pass: signed values become two's-complement cells, float
// values must be whole counts. Throws the record's exception with the
// message for file: "... cut short ..." when the file ends before the last
// sample, the whole-counts message for a float frame that is not counts.
void readSamples(int fd, long long offset, size_t count, SampleType type, bool bigEndian, uint32_t* cells,
                 const std::string& family, const std::string& file);

}  // namespace QX

#endif
