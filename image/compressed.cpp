#include "compressed.h"

#include <bzlib.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "FileIO.h"
#include "RecordWriter.h"
#include "SharedLibrary.h"
#include "ShownPath.h"
#include "Tarvex.h"

namespace QX {

namespace {

// The largest frames read (a 16-megapixel detector, 32-bit cells) are near
// 70 MB, series of a few frames some hundreds; a compressed file expanding
// past this is taken for a decompression bomb.
std::atomic<size_t> contentLimit{size_t(512) << 20};

// Decompressed output is handed over in pieces of this size.
const size_t kPiece = size_t(1) << 20;

// zlib and libbz2 are opened on the first compressed file, like the other
// libraries only some files need.
#define QX_ZLIB_FUNCTIONS(X) X(inflateInit2_) X(inflate) X(inflateReset) X(inflateEnd)
#define QX_BZ2_FUNCTIONS(X) X(BZ2_bzDecompressInit) X(BZ2_bzDecompress) X(BZ2_bzDecompressEnd)

QX_BIND_SHARED_FUNCTIONS(Zlib, zlib, QX_ZLIB_FUNCTIONS, "libz.so.1", "libz.so")
QX_BIND_SHARED_FUNCTIONS(Bz2, bz2, QX_BZ2_FUNCTIONS, "libbz2.so.1.0", "libbz2.so.1", "libbz2.so")

// Hands out produced bytes, counting them against the limit.
class Output {
public:
    Output(size_t limit, const ContentSink& sink) : limit_(limit), sink_(sink) {}
    // False when the sink stopped or the limit was passed (result() says which).
    bool deliver(const unsigned char* bytes, size_t count)
    {
        if (count > limit_ - total_) {
            result_ = Decompression::TooLarge;
            return false;
        }
        total_ += count;
        if (count > 0 && !sink_(bytes, count)) {
            result_ = Decompression::Stopped;
            return false;
        }
        return true;
    }
    Decompression result() const { return result_; }

private:
    size_t limit_;
    size_t total_ = 0;
    const ContentSink& sink_;
    Decompression result_ = Decompression::Done;
};

// Inputs are fed in pieces that fit the libraries' 32-bit counters.
const size_t kMaxFeed = size_t(1) << 30;

Decompression gunzip(const unsigned char* data, size_t size, Output& out, std::string& detail)
{
    const Zlib& z = zlib();
    if (!z.error.empty()) {
        detail = z.error;
        return Decompression::NoLibrary;
    }
    z_stream s;
    memset(&s, 0, sizeof(s));
    if (z.inflateInit2_(&s, 16 + MAX_WBITS, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) {
        detail = "cannot start zlib";
        return Decompression::Corrupt;
    }
    std::unique_ptr<z_stream, void (*)(z_stream*)> end(&s, [](z_stream* p) { zlib().inflateEnd(p); });
    std::vector<unsigned char> piece(kPiece);
    size_t used = 0;
    for (;;) {
        if (s.avail_in == 0) {
            const size_t feed = std::min(size - used, kMaxFeed);
            s.next_in = const_cast<unsigned char*>(data + used);
            s.avail_in = static_cast<uInt>(feed);
            used += feed;
        }
        s.next_out = piece.data();
        s.avail_out = static_cast<uInt>(piece.size());
        const int status = z.inflate(&s, Z_NO_FLUSH);
        if (!out.deliver(piece.data(), piece.size() - s.avail_out))
            return out.result();
        if (status == Z_STREAM_END) {
            // Another member may follow; anything else after a member is
            // ignored, as gzip itself does.
            const size_t next = used - s.avail_in;
            if (size - next < 2 || data[next] != 0x1f || data[next + 1] != 0x8b)
                return Decompression::Done;
            z.inflateReset(&s);
            continue;
        }
        if (status == Z_OK)
            continue;
        if (status == Z_BUF_ERROR) {
            // No progress without more input: more is fed, or there is none.
            if (s.avail_in == 0 && used == size)
                return Decompression::CutShort;
            continue;
        }
        detail = s.msg ? s.msg : "damaged data";
        return Decompression::Corrupt;
    }
}

Decompression bunzip(const unsigned char* data, size_t size, Output& out, std::string& detail)
{
    const Bz2& b = bz2();
    if (!b.error.empty()) {
        detail = b.error;
        return Decompression::NoLibrary;
    }
    std::vector<unsigned char> piece(kPiece);
    size_t used = 0;
    for (;;) {
        bz_stream s;
        memset(&s, 0, sizeof(s));
        if (b.BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
            detail = "cannot start libbz2";
            return Decompression::Corrupt;
        }
        std::unique_ptr<bz_stream, void (*)(bz_stream*)> end(&s, [](bz_stream* p) { bz2().BZ2_bzDecompressEnd(p); });
        int status = BZ_OK;
        while (status == BZ_OK) {
            if (s.avail_in == 0 && used < size) {
                const size_t feed = std::min(size - used, kMaxFeed);
                s.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(data + used));
                s.avail_in = static_cast<unsigned int>(feed);
                used += feed;
            }
            s.next_out = reinterpret_cast<char*>(piece.data());
            s.avail_out = static_cast<unsigned int>(piece.size());
            status = b.BZ2_bzDecompress(&s);
            const size_t produced = piece.size() - s.avail_out;
            if (!out.deliver(piece.data(), produced))
                return out.result();
            // Output still held back is given without input; no output and
            // no input left means the stream was cut.
            if (status == BZ_OK && produced == 0 && s.avail_in == 0 && used == size)
                return Decompression::CutShort;
        }
        if (status != BZ_STREAM_END) {
            detail = status == BZ_DATA_ERROR_MAGIC ? "not bzip2 data" : "damaged data";
            return Decompression::Corrupt;
        }
        const size_t next = used - s.avail_in;
        if (compressionOf(data + next, size - next) != Compression::Bzip2)
            return Decompression::Done;
        used = next;
    }
}

std::vector<unsigned char> readWholeFile(const std::string& name)
{
    UniqueFd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0)
        throw TarvexException("error opening compressed file: " + name);
    // A compressed file larger than the content allowed cannot be one that
    // expands to less.
    if (static_cast<unsigned long long>(st.st_size) > decompressedLimit())
        throw TarvexException("compressed file larger than " + std::to_string(decompressedLimit() >> 20) +
                              " MiB: " + name);
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        throw TarvexException("error allocating image");
    }
    if (readFully(fd.get(), bytes.data(), bytes.size()) != bytes.size())
        throw TarvexException("error reading compressed file: " + name);
    return bytes;
}

const char* kindName(Compression kind) { return kind == Compression::Gzip ? "gzip" : "bzip2"; }

// Gives the record its own filename back when the content's load ends.
class FilenameBack {
public:
    FilenameBack(Tarvex& record, std::string name) : record_(record), name_(std::move(name)) {}
    ~FilenameBack() { record_.setFilename(name_); }

private:
    Tarvex& record_;
    std::string name_;
};

void readContent(Tarvex& record, bool withPixels)
{
    RecordWriter out(record);
    const std::string name = out.filename();
    const int frame = out.frameIndex();

    UniqueFd content(memfd_create("quorbin-content", MFD_CLOEXEC));
    if (!content.valid())
        throw TarvexException("cannot hold the content of " + name + " in memory: " + strerror(errno));
    Compression kind;
    Decompression result;
    std::string detail;
    bool nested = false;
    bool written = true;
    {
        const std::vector<unsigned char> packed = readWholeFile(name);
        kind = compressionOf(packed.data(), packed.size());
        bool first = true;
        const ContentSink sink = [&](const unsigned char* bytes, size_t count) {
            if (first && compressionOf(bytes, count) != Compression::None) {
                nested = true;
                return false;
            }
            first = false;
            written = writeFully(content.get(), bytes, count) == count;
            return written;
        };
        result = decompress(kind, packed.data(), packed.size(), decompressedLimit(), sink, detail);
    }
    const std::string what = std::string(kindName(kind)) + " file";
    if (nested)
        throw TarvexException("compressed file inside a " + what + " is not read: " + name);
    if (!written)
        throw TarvexException("cannot hold the content of " + name + " in memory: " + strerror(errno));
    switch (result) {
    case Decompression::Done:
    case Decompression::Stopped:
        break;
    case Decompression::TooLarge:
        throw TarvexException(what + " expands to more than " + std::to_string(decompressedLimit() >> 20) +
                              " MiB (refused as a decompression bomb): " + name);
    case Decompression::CutShort:
        throw TarvexException("error reading " + what + ": " + name + " (cut short)");
    case Decompression::Corrupt:
        throw TarvexException("error reading " + what + ": " + name + " (" + detail + ")");
    case Decompression::NoLibrary:
        throw TarvexException("cannot read " + what + " " + name + " (" + detail + ")");
    }

    const std::string path = "/proc/self/fd/" + std::to_string(content.get());
    ShownPathScope shown(path, name);
    FilenameBack back(record, name);
    if (withPixels)
        record.load(path.c_str(), frame);
    else
        record.loadHeader(path.c_str(), frame);
}

// Set while the content of a compressed file is being identified, so that a
// compressed file inside it is not opened in turn.
thread_local bool identifyingContent = false;

}  // namespace

Compression compressionOf(const unsigned char* bytes, size_t size)
{
    if (size >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b)
        return Compression::Gzip;
    if (size >= 4 && memcmp(bytes, "BZh", 3) == 0 && bytes[3] >= '1' && bytes[3] <= '9')
        return Compression::Bzip2;
    return Compression::None;
}

size_t decompressedLimit() { return contentLimit.load(); }

void setDecompressedLimit(size_t bytes) { contentLimit.store(bytes); }

Decompression decompress(Compression kind, const unsigned char* data, size_t size, size_t limit,
                         const ContentSink& sink, std::string& detail)
{
    Output out(limit, sink);
    if (kind == Compression::Gzip)
        return gunzip(data, size, out, detail);
    if (kind == Compression::Bzip2)
        return bunzip(data, size, out, detail);
    detail = "not compressed";
    return Decompression::Corrupt;
}

bool identifyCompressed(const Probe& probe)
{
    const Compression kind = compressionOf(probe.bytes.data(), probe.bytes.size());
    if (kind == Compression::None || identifyingContent)
        return false;
    // The content's first bytes, from the probe's compressed bytes or, when
    // they hold too few, from more of the file.
    Probe content;
    const ContentSink keep = [&content](const unsigned char* bytes, size_t count) {
        const size_t room = Probe::kBytes - content.bytes.size();
        content.bytes.insert(content.bytes.end(), bytes, bytes + std::min(count, room));
        return content.bytes.size() < Probe::kBytes;
    };
    std::string detail;
    Decompression result = decompress(kind, probe.bytes.data(), probe.bytes.size(), decompressedLimit(), keep, detail);
    if (content.bytes.size() < Probe::kBytes && probe.fileSize > static_cast<long long>(probe.bytes.size())) {
        std::vector<unsigned char> more(static_cast<size_t>(std::min<long long>(probe.fileSize, 256 << 10)));
        UniqueFd fd(open(probe.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid())
            return false;
        more.resize(preadFully(fd.get(), more.data(), more.size(), 0));
        content.bytes.clear();
        result = decompress(kind, more.data(), more.size(), decompressedLimit(), keep, detail);
    }
    // A damaged file is claimed, so that its reader says what is wrong with
    // it; readable content must be an image of its own.
    if (result == Decompression::Corrupt || result == Decompression::NoLibrary ||
        (result == Decompression::CutShort && content.bytes.size() < 4))
        return true;
    if (content.bytes.size() < 4)
        return false;
    // Compressed twice: claimed, so that the reader refuses it by name.
    if (compressionOf(content.bytes.data(), content.bytes.size()) != Compression::None)
        return true;
    // Rows that look at the file itself find no file by an empty path: the
    // content is known by its bytes alone.
    content.fileSize = static_cast<long long>(content.bytes.size());
    if (kind == Compression::Gzip && probe.bytes.size() == static_cast<size_t>(probe.fileSize) &&
        probe.bytes.size() >= 4) {
        // A single member's trailer gives the content's size (modulo 4 GiB).
        const unsigned char* t = probe.bytes.data() + probe.bytes.size() - 4;
        content.fileSize = std::max<long long>(content.fileSize, t[0] | t[1] << 8 | t[2] << 16 | static_cast<long long>(t[3]) << 24);
    }
    // Cleared however the identification ends: an identifier that throws
    // must not leave later compressed files on this thread unidentified.
    struct Identifying {
        Identifying() { identifyingContent = true; }
        ~Identifying() { identifyingContent = false; }
    } identifying;
    bool confirmed = false;
    chooseFormat(content, &confirmed);
    return confirmed;
}

void readCompressedHeader(Tarvex& record) { readContent(record, false); }

void readCompressed(Tarvex& record) { readContent(record, true); }

}  // namespace QX
