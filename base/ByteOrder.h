// Byte order of the machine and of the words read from files.
#ifndef QUORBIN_BYTE_ORDER_H
#define QUORBIN_BYTE_ORDER_H

#include <cstdint>

namespace QX {

int machineBigEndian();
void byteSwap(unsigned short* value);
void byteSwap(unsigned int* value);

inline uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }

}  // namespace QX

#endif
