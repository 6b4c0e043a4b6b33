// Decoder for chunks written by the HDF5 bitshuffle filter (id 32008) in its
// LZ4 mode, the compression of photon-counting detector frames. A chunk is a
// 12-byte header (total bytes, 64-bit big-endian; block bytes, 32-bit
// big-endian) and a run of LZ4 blocks, each a 32-bit big-endian length and
// the compressed bit planes of one block of elements; the elements after the
// last whole group of eight are stored as they are.
#ifndef QUORBIN_BITSHUFFLE_LZ4_H
#define QUORBIN_BITSHUFFLE_LZ4_H

#include <cstddef>
#include <cstdint>

namespace QH5 {

enum BitshuffleStatus {
    BITSHUFFLE_OK = 0,
    BITSHUFFLE_NO_LZ4,      // the LZ4 library could not be loaded
    BITSHUFFLE_BAD_HEADER,  // sizes in the chunk header do not fit the frame
    BITSHUFFLE_BAD_BLOCK,   // a block runs past the chunk or does not decompress
};

// Decodes one chunk of `cells` little-endian elements of elementBytes (1, 2
// or 4) bytes into `cells` 32-bit values: unsigned elements are zero-extended,
// signed ones sign-extended to 32 bits (so -1 keeps all bits set). Uses up to
// `threads` threads.
BitshuffleStatus decodeBitshuffleLz4(const uint8_t* chunk, size_t chunkBytes, size_t elementBytes,
                                     bool isSigned, uint32_t* cells, size_t cellCount, int threads);

// Turns the bit planes of one block back into `count` values (a multiple of
// 8), widened as above: `planes` holds 8 * elementBytes rows of count / 8
// bytes, and bit b of byte k of element i is bit i % 8 of byte i / 8 of row
// 8k + b.
void unshuffleBlock(const uint8_t* planes, size_t count, size_t elementBytes, bool isSigned, uint32_t* cells);

}  // namespace QH5

#endif
