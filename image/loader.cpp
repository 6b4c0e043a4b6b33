// Load driver: format dispatch, pixel buffer sizing and raw 16-bit pixel reading.
#include "FileIO.h"
#include "FileStamp.h"
#include "RawWords.h"
#include "Tarvex.h"
#include "formats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <algorithm>
#include <system_error>
#include <thread>

namespace QX {

namespace {

// Far above any detector built (the largest hold a few tens of millions of
// pixels): a header asking for more is corrupt, and must not drive a
// multi-gigabyte allocation.
const long long kMaxCells = 1LL << 28;

// Below this many cells a second thread costs more than it saves.
const size_t kParallelCells = size_t(1) << 20;
// From this many cells on, the frame is far larger than the caches.
const size_t kStreamingCells = size_t(1) << 18;

// streaming: the frame is far larger than the caches.
void widenRange(const unsigned char* words, size_t begin, size_t end, bool swap, uint32_t* cells, bool streaming)
{
#ifdef __SSE2__
    // Large frames are written with streaming stores: a frame far larger than
    // the caches is not read into them before each line is written, which
    // saves a third of the memory traffic. Eight words at a time, from the
    // first 16-byte boundary of the cells on.
    if (streaming) {
        while (begin < end && reinterpret_cast<uintptr_t>(cells + begin) % 16 != 0) {
            uint16_t v;
            memcpy(&v, words + 2 * begin, 2);
            cells[begin++] = swap ? __builtin_bswap16(v) : v;
        }
        const __m128i zero = _mm_setzero_si128();
        for (; begin + 8 <= end; begin += 8) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 2 * begin));
            if (swap)
                v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
            _mm_stream_si128(reinterpret_cast<__m128i*>(cells + begin), _mm_unpacklo_epi16(v, zero));
            _mm_stream_si128(reinterpret_cast<__m128i*>(cells + begin + 4), _mm_unpackhi_epi16(v, zero));
        }
        _mm_sfence();  // the stores are visible before the frame is handed on
    }
#endif
    // Two loops rather than a test per word, so that each one vectorises.
    if (swap) {
        for (size_t i = begin; i < end; ++i) {
            uint16_t v;
            memcpy(&v, words + 2 * i, 2);
            cells[i] = __builtin_bswap16(v);
        }
    } else {
        for (size_t i = begin; i < end; ++i) {
            uint16_t v;
            memcpy(&v, words + 2 * i, 2);
            cells[i] = v;
        }
    }
}

// Words are read a block at a time into a buffer that stays in the cache and
// widened from there, rather than from a mapping of the file: a file cut by
// another process while it is read then gives a short read, not a signal.
const size_t kBlockWords = size_t(1) << 15;

bool widenFromFile(int fd, long long offset, size_t begin, size_t end, bool swap, uint32_t* cells, bool streaming)
{
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[2 * kBlockWords]);
    if (!block)
        return false;
    for (size_t at = begin; at < end; at += kBlockWords) {
        const size_t n = std::min(kBlockWords, end - at);
        // Fewer bytes than asked for: the file was cut after it was measured.
        if (preadFully(fd, block.get(), 2 * n, offset + 2 * static_cast<long long>(at)) != 2 * n)
            return false;
        widenRange(block.get(), 0, n, swap, cells + at, streaming);
    }
    return true;
}

}  // namespace

bool widenFileWords(int fd, long long offset, size_t count, bool swap, uint32_t* cells)
{
    struct stat st;
    if (offset < 0 || fstat(fd, &st) != 0 || st.st_size < offset ||
        static_cast<unsigned long long>(st.st_size - offset) / 2 < count)
        return false;
    const bool streaming = count >= kStreamingCells;
    if (count < kParallelCells)
        return widenFromFile(fd, offset, 0, count, swap, cells, streaming);
    // Large frames are read and widened in two halves at once: the first
    // touch of the frame's pages (the kernel zeroes each one) is shared by
    // both cores too. Halves split on a 4 KiB boundary of the frame.
    const size_t half = count / 2 & ~size_t(1023);
    bool secondRead = false;
    std::thread second;
    try {
        second = std::thread([&] { secondRead = widenFromFile(fd, offset, half, count, swap, cells, streaming); });
    } catch (const std::system_error&) {
        return widenFromFile(fd, offset, 0, count, swap, cells, streaming);  // no thread to be had: one core does it all
    }
    const bool firstRead = widenFromFile(fd, offset, 0, half, swap, cells, streaming);
    second.join();
    return firstRead && secondRead;
}

void Tarvex::readAs(bool withPixels)
{
    // A file written to, cut or replaced while it was read gives a record
    // that is none of its versions: the load fails rather than pass it on.
    const FileStamp before = stampOf(filename);
    dispatch(withPixels);
    if (changedBetween(before, stampOf(filename))) {
        releaseImage();
        throw TarvexException("file changed while reading: " + filename);
    }
}

void Tarvex::dispatch(bool withPixels)
{
    const Format* row = formatByKeyword(format);
    if (row && !row->fallback) {
        (withPixels ? row->readFull : row->readHeader)(*this);
        // A reader may hand the file over to another family by leaving that
        // family's keyword (the ADSC reader does so for the keyword-header
        // Rigaku images).
        if (format != row->keyword) {
            const Format* next = formatByKeyword(format);
            if (next && !next->fallback)
                (withPixels ? next->readFull : next->readHeader)(*this);
        }
        return;
    }
    // Files no reader claims go to the fallback reader; its failure is
    // followed by the general one.
    for (const Format& f : formats()) {
        if (!f.fallback)
            continue;
        try {
            (withPixels ? f.readFull : f.readHeader)(*this);
        } catch (TarvexException&) {
            throw TarvexException("unknown image format");
        }
        return;
    }
    throw TarvexException("unknown image format");
}

void Tarvex::load() { readAs(true); }

void Tarvex::loadHeader() { readAs(false); }

void Tarvex::requireFrameInRange()
{
    if (frameIdx < 0 || frameIdx >= frames)
        throw TarvexException("frame " + std::to_string(frameIdx) + " out of range (" + std::to_string(frames) +
                              " frames): " + filename);
}

void Tarvex::readFile(const char* name, bool withPixels, int frame, bool frameGiven)
{
    filename = name ? name : "";
    Probe probe;
    probeFile(filename, probe);
    format = signatureKeyword(probe);
    const Format* row = chooseFormat(probe);
    // Families recognised by their content rather than a signature.
    if (row && !row->signature)
        format = row->keyword;
    frames = 1;
    frameIdx = frame;
    // A frame index left by setFrameIndex counts for series only, as it
    // always has; one asked for by argument is checked for every family.
    const bool series = row && row->series;
    if (frameGiven && !series && frame != 0)
        requireFrameInRange();
    // A reader's exception propagates as is: its message was announced once.
    readAs(withPixels);
    if (frameGiven || series)
        requireFrameInRange();
    if (format == "unknown")
        format = "mar";
}

void Tarvex::load(const char* name) { readFile(name, true, frameIdx, false); }

void Tarvex::loadHeader(const char* name) { readFile(name, false, frameIdx, false); }

void Tarvex::load(const char* name, int frame) { readFile(name, true, frame, true); }

void Tarvex::loadHeader(const char* name, int frame) { readFile(name, false, frame, true); }

void Tarvex::checkFrameSize()
{
    if (width <= 0 || height <= 0)
        throw TarvexException("bad size");
    if (static_cast<long long>(width) * height > kMaxCells)
        throw TarvexException("error allocating image");
}

void Tarvex::allocateImage()
{
    if (width <= 0 || height <= 0)
        throw TarvexException("bad size");
    // A record asked for a frame beyond any detector keeps no pixels.
    if (static_cast<long long>(width) * height > kMaxCells) {
        releaseImage();
        throw TarvexException("error allocating image");
    }
    if (!reserveImage(static_cast<size_t>(width) * height))
        throw TarvexException("error allocating image");
}

void Tarvex::checkRawImageFile(const std::string& name, int headerBytes)
{
    checkFrameSize();
    struct stat st;
    if (stat(name.c_str(), &st) != 0)
        throw TarvexException("error opening raw image");
    long long fileBytes = st.st_size;
    if (headerBytes < 0 || fileBytes < headerBytes)
        throw TarvexException("error reading header");
    if (fileBytes - headerBytes < 2LL * width * height)
        throw TarvexException("error reading raw image");
}

void Tarvex::loadRawImage(std::string name, int headerBytes)
{
    int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0)
        throw TarvexException("error opening raw image");
    UniqueFd closer(fd);

    // The first 4096 header bytes are kept; the pixels start at offset headerBytes.
    struct stat st;
    if (headerBytes < 0 || fstat(fd, &st) != 0 || st.st_size < headerBytes)
        throw TarvexException("error reading header");
    size_t kept = headerBytes < static_cast<int>(sizeof(rawHeader)) ? static_cast<size_t>(headerBytes)
                                                                     : sizeof(rawHeader);
    if (readFully(fd, rawHeader, kept) < kept)
        throw TarvexException("error reading header");

    allocateImage();
    const size_t cells = static_cast<size_t>(width) * height;
    beforePixelRead(name.c_str());
    if (!widenFileWords(fd, headerBytes, cells, bigEndian != machineBigEndian(), image))
        throw TarvexException("error reading raw image");
}

void Tarvex::loadCompressed(std::string base)
{
    loadCompressed(base + ".hdr", base + ".jp2");
}

void Tarvex::loadCompressed(std::string headerFile, std::string imageFile)
{
    loadHeader(headerFile.c_str());
    loadCompressedImage(imageFile);
}

void Tarvex::loadCompressedImage(std::string)
{
    throw TarvexException("Jpeg2000 support not included");
}

}  // namespace QX
