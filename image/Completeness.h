// Whether a file holds every byte its header announces. Detectors write a
// frame while it is being read, disks fill and copies are interrupted: a file
// cut inside its pixels still has an intact header, which a header-only read
// would take for a whole image. This check tells them apart without reading
// the pixels, and raises nothing.
#ifndef QUORBIN_COMPLETENESS_H
#define QUORBIN_COMPLETENESS_H

#include <string>

namespace QX {

class Tarvex;

// Bytes a whole file of a family holds, from its header: the record read from
// it (header at least) and the open file. -1 when the family's header states
// no length (packed image plates, HDF5 series) or it cannot be read. Reads
// with pread, never throws, prints nothing.
using ExpectedBytes = long long (*)(const Tarvex& record, int fd);

// The family's hook, by the format a load leaves in the record; null for a
// family that states no length.
ExpectedBytes expectedBytesOf(const Tarvex& record);

struct Completeness {
    bool stated = false;      // the header announces a length
    long long expected = 0;   // bytes announced
    long long present = 0;    // bytes in the file
    bool complete() const { return !stated || present >= expected; }
    // "" when complete, else "incomplete file: N of M bytes".
    std::string message() const;
};

// For a record whose header (or more) was read from its file: the file's
// length against what the header announces. A file that cannot be examined
// any more counts as stating nothing.
Completeness checkCompleteness(const Tarvex& record);

}  // namespace QX

#endif
