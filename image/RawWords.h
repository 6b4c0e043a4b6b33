// Unsigned 16-bit pixel words stored in a file, widened into 32-bit cells:
// shared by every reader of raw 16-bit frames.
#ifndef QUORBIN_RAWWORDS_H
#define QUORBIN_RAWWORDS_H

#include <cstddef>
#include <cstdint>

namespace QX {

// Widens count words starting at byte offset of the open file fd into
// cells[0, count), swapping their two bytes when swap is set. False when the
// file does not hold them all (cells are then unspecified).
bool widenFileWords(int fd, long long offset, size_t count, bool swap, uint32_t* cells);

}  // namespace QX

#endif
