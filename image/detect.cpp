// Format detection from the first bytes, and byte-order helpers.
#include "FileIO.h"
#include "Tarvex.h"
#include "formats.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QX {

// Fills probe with the file's first bytes, throwing when the file cannot be opened or yields fewer
// than four bytes, so the signature tests never run on a shorter head.
void probeFile(const std::string& filename, Probe& probe)
{
    if (!readProbe(filename, probe))
        throw TarvexException("guessFormat had an error opening file: " + filename);
    if (probe.bytes.size() < 4)
        throw TarvexException("guessFormat had an error reading file: " + filename);
}

std::string guessFormat(std::string filename)
{
    Probe probe;
    probeFile(filename, probe);
    return signatureKeyword(probe);
}

}  // namespace QX
