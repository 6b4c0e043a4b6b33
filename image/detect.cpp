// Format detection from the first bytes, and byte-order helpers.
#include "FileIO.h"
#include "Tarvex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QX {

namespace {

// HDF5 files start with this signature, at 0 or after a user block of 512,
// 1024 or 2048 bytes.
const unsigned char kHdf5Signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1A, '\n'};

bool hdf5SignatureAt(int fd, off_t offset)
{
    unsigned char b[sizeof(kHdf5Signature)];
    return preadFully(fd, b, sizeof(b), offset) == sizeof(b) && memcmp(b, kHdf5Signature, sizeof(b)) == 0;
}

// Format keyword of the signatures in the first four bytes.
std::string formatFromFirstBytes(const unsigned char* b)
{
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

}  // namespace

std::string guessFormat(std::string filename)
{
    int fd = open(filename.c_str(), O_RDONLY);
    if (fd < 0)
        throw TarvexException("guessFormat had an error opening file: " + filename);
    unsigned char b[4];
    const size_t got = readFully(fd, b, sizeof(b));
    if (got < sizeof(b)) {
        close(fd);
        throw TarvexException("guessFormat had an error reading file: " + filename);
    }
    // A signature after a user block is looked for only in files that no
    // other signature claims, so no file read before changes its reader.
    const std::string known = formatFromFirstBytes(b);
    std::string format = known;
    if (b[0] == kHdf5Signature[0] && hdf5SignatureAt(fd, 0))
        format = "nexus";
    else if (known == "unknown")
        for (off_t offset : {512, 1024, 2048})
            if (hdf5SignatureAt(fd, offset)) {
                format = "nexus";
                break;
            }
    close(fd);
    return format;
}

}  // namespace QX
