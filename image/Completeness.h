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

// The lengths the families' headers announce, which their rows in the table
// of formats point at (expectedBytes): bytes a whole file holds, from the
// record read from it (header at least) and the open file; -1 when the header
// states none (the packed image plates, HDF5 series) or cannot be read.
// Read with pread; nothing thrown, nothing printed.
long long keywordHeaderFileBytes(const Tarvex& record, int fd);  // ADSC and the keyword-header Rigaku formats
long long raxisFileBytes(const Tarvex& record, int fd);
long long marFileBytes(const Tarvex& record, int fd);            // MAR CCD frames; the plates state none
long long brukerFileBytes(const Tarvex& record, int fd);
long long oxfordFileBytes(const Tarvex& record, int fd);
long long cbfFileBytes(const Tarvex& record, int fd);            // to the end of the first binary section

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
