// Format detection from the first four bytes, and byte-order helpers.
#include "Tarvex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace QX {

std::string guessFormat(std::string filename)
{
    int fd = open(filename.c_str(), O_RDONLY);
    if (fd < 0)
        throw TarvexException("guessFormat had an error opening file: " + filename);
    unsigned char b[4];
    size_t got = 0;
    while (got < sizeof(b)) {
        ssize_t n = read(fd, b + got, sizeof(b) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < sizeof(b))
        throw TarvexException("guessFormat had an error reading file: " + filename);

    if (b[0] == 'I' && b[1] == 'I')
        return "mar";
    if ((b[0] == '\n' && b[1] == '{') || (b[0] == '{' && b[1] == '\n'))
        return "adsc";
    if (memcmp(b, "RAXI", 4) == 0 || memcmp(b, "R-AX", 4) == 0)
        return "raxis";
    if (memcmp(b, "###", 3) == 0)
        return "cbf";
    if (memcmp(b, "FORM", 4) == 0)
        return "bruker";
    if (memcmp(b, "OD ", 3) == 0)
        return "oxford";
    return "unknown";
}

int machineBigEndian()
{
    unsigned short probe = 0xFF00;
    unsigned char first;
    memcpy(&first, &probe, 1);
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
