// Load driver: format dispatch, pixel buffer sizing and raw 16-bit pixel reading.
#include "FileIO.h"
#include "RawWords.h"
#include "Tarvex.h"
#include "formats.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>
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

void widenRange(const unsigned char* words, size_t begin, size_t end, bool swap, uint32_t* cells)
{
#ifdef __SSE2__
    // Large frames are written with streaming stores: a frame far larger than
    // the caches is not read into them before each line is written, which
    // saves a third of the memory traffic. Eight words at a time, from the
    // first 16-byte boundary of the cells on.
    if (end - begin >= kStreamingCells) {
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

// Large frames are widened in two halves at once: the first touch of the
// frame's pages (the kernel zeroes each one) is shared by both cores too.
void widen(const unsigned char* words, size_t count, bool swap, uint32_t* cells)
{
    if (count < kParallelCells) {
        widenRange(words, 0, count, swap, cells);
        return;
    }
    // Halves split on a 4 KiB boundary of the frame.
    const size_t half = count / 2 & ~size_t(1023);
    std::thread second;
    try {
        second = std::thread(widenRange, words, half, count, swap, cells);
    } catch (const std::system_error&) {
        widenRange(words, 0, count, swap, cells);  // no thread to be had: one core does it all
        return;
    }
    widenRange(words, 0, half, swap, cells);
    second.join();
}

// Without a mapping (a file system that cannot map files) the words are read
// into the upper half of the cells and widened forwards in place: cell i
// never overwrites a word not yet widened.
bool widenByReading(int fd, long long offset, size_t count, bool swap, uint32_t* cells)
{
    if (lseek(fd, offset, SEEK_SET) != offset)
        return false;
    unsigned char* upper = reinterpret_cast<unsigned char*>(cells) + 2 * count;
    if (readFully(fd, upper, 2 * count) < 2 * count)
        return false;
    widenRange(upper, 0, count, swap, cells);
    return true;
}

}  // namespace

bool widenFileWords(int fd, long long offset, size_t count, bool swap, uint32_t* cells)
{
    struct stat st;
    if (offset < 0 || fstat(fd, &st) != 0 || st.st_size < offset ||
        static_cast<unsigned long long>(st.st_size - offset) / 2 < count)
        return false;
    if (count == 0)
        return true;
    // Widening straight from a mapping of the file saves the copy that read()
    // makes; the page tables of the mapping are filled in one call rather than
    // fault by fault.
    const long long page = sysconf(_SC_PAGESIZE);
    const long long start = offset / page * page;
    const size_t lead = static_cast<size_t>(offset - start);
    const size_t length = lead + 2 * count;
    void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, start);
    if (map == MAP_FAILED)
        return widenByReading(fd, offset, count, swap, cells);
    widen(static_cast<const unsigned char*>(map) + lead, count, swap, cells);
    munmap(map, length);
    return true;
}

void Tarvex::readAs(bool withPixels)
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
