// Whole-file compressed images (.cbf.gz, .img.bz2, .edf.gz): the row of the
// table of formats for gzip and bzip2 files, and the decompression under it.
//
// The content is decompressed in memory, into an anonymous memory file, and
// read by the load driver like any file, through that file's
// /proc/self/fd/N path, so every family reads it with no code of its own.
// Messages raised meanwhile name the compressed file, not that path
// (ShownPath.h), and the record's filename is the compressed file's
// afterwards. The content is detected as a file would be; a compressed file
// inside a compressed file is refused. Content beyond decompressedLimit()
// bytes is refused as a decompression bomb.
#ifndef QUORBIN_COMPRESSED_H
#define QUORBIN_COMPRESSED_H

#include <cstddef>
#include <functional>
#include <string>

#include "formats.h"

namespace QX {

enum class Compression { None, Gzip, Bzip2 };

// From the first bytes: gzip's 1f 8b, bzip2's "BZh" and block size digit.
Compression compressionOf(const unsigned char* bytes, size_t size);

// The most content bytes a compressed file may expand to (512 MiB unless set
// otherwise); process-wide.
size_t decompressedLimit();
void setDecompressedLimit(size_t bytes);

enum class Decompression {
    Done,       // the whole content went to the sink
    Stopped,    // the sink asked to stop
    TooLarge,   // the content would pass the limit
    Corrupt,    // the compressed data is damaged (detail says how)
    CutShort,   // the data ends inside a stream
    NoLibrary   // zlib or libbz2 could not be opened (detail says why)
};

// Receives the content piece by piece; false stops the decompression.
using ContentSink = std::function<bool(const unsigned char* bytes, size_t count)>;

// Decompresses the gzip members or bzip2 streams of data, one after the
// other, into the sink, handing it at most limit bytes in all. Bytes after
// the last member that do not start another are ignored, as gzip does.
Decompression decompress(Compression kind, const unsigned char* data, size_t size, size_t limit,
                         const ContentSink& sink, std::string& detail);

// A gzip or bzip2 file whose first content bytes a row of the table
// identifies (the content's own first bytes are decompressed for that).
bool identifyCompressed(const Probe& probe);
void readCompressedHeader(Tarvex& record);
void readCompressed(Tarvex& record);

}  // namespace QX

#endif
