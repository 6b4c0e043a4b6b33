/*
 * Finds the host's byte order from the first stored byte of a probe word, and reverses 16- and
 * 32-bit words in place.
 */
#include "ByteOrder.h"

#include <cstring>

namespace QX {

int machineBigEndian()
{
    unsigned short probe = 0xFF00;
    unsigned char first;
    memcpy(&first, &probe, 1);
    // 0xFF00 stores 0xFF first only on a big-endian host, so that case gives 1.
    return first < 255 ? 0 : 1;
}

void byteSwap(unsigned short* value)
{
    *value = static_cast<unsigned short>((*value >> 8) | (*value << 8));
}

void byteSwap(unsigned int* value)
{
    unsigned int v = *value;
    *value = (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

}  // namespace QX
