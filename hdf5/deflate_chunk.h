// Decoder for chunks written by the HDF5 deflate filter (id 1): one zlib
// stream per chunk. libdeflate inflates a whole chunk held in memory several
// times faster than the zlib the library's own filter calls, which is what a
// series of gzip-compressed detector frames is read for.
#ifndef QUORBIN_DEFLATE_CHUNK_H
#define QUORBIN_DEFLATE_CHUNK_H

#include <cstddef>
#include <cstdint>

namespace QH5 {

enum DeflateStatus {
    DEFLATE_OK = 0,
    DEFLATE_NO_LIBRARY,  // libdeflate could not be loaded: use the library's filter
    DEFLATE_BAD_STREAM,  // not a zlib stream, or not exactly `bytes` bytes long once inflated
};

// Whether libdeflate can be loaded (opened on the first call).
bool deflateAvailable();

// Inflates the zlib stream `chunk` into exactly `bytes` bytes at `out`.
DeflateStatus inflateChunk(const uint8_t* chunk, size_t chunkBytes, uint8_t* out, size_t bytes);

}  // namespace QH5

#endif
