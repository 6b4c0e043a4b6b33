// Load driver: format dispatch, pixel buffer sizing and raw 16-bit pixel reading.
#include "Tarvex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace QX {

namespace {

// Reads up to count bytes, retrying short reads; returns the number read.
size_t readFully(int fd, void* buffer, size_t count)
{
    unsigned char* p = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, p + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Closes the descriptor on every path out of a scope.
struct FileCloser {
    int fd;
    ~FileCloser() { if (fd >= 0) close(fd); }
};

// Far above any detector built (the largest hold a few tens of millions of
// pixels): a header asking for more is corrupt, and must not drive a
// multi-gigabyte allocation.
const long long kMaxCells = 1LL << 28;

}  // namespace

// Readers by format keyword: header only, header and pixels. Keywords not
// listed (MAR files and unknown signatures) go to the MAR reader.
struct ReaderEntry {
    const char* keyword;
    void (Tarvex::*header)();
    void (Tarvex::*full)();
};

void Tarvex::readAs(bool withPixels)
{
    static const ReaderEntry readers[] = {
        {"adsc", &Tarvex::loadADSCHeader, &Tarvex::loadADSC},
        {"raxis", &Tarvex::loadRaxisHeader, &Tarvex::loadRaxis},
        {"cbf", &Tarvex::loadCBFHeader, &Tarvex::loadCBF},
        {"bruker", &Tarvex::loadBrukerHeader, &Tarvex::loadBruker},
        {"oxford", &Tarvex::loadOxfordHeader, &Tarvex::loadOxford},
        {"nexus", &Tarvex::loadNexusHeader, &Tarvex::loadNexus},
    };
    // The keyword headers of Saturn and d*TREK-style R-AXIS images are parsed
    // by the ADSC reader, which relabels the format for these; no other reader
    // leaves these keywords behind.
    static const ReaderEntry keywordHeaderReaders[] = {
        {"saturn", &Tarvex::loadSaturnHeader, &Tarvex::loadSaturn},
        {"raxisd", &Tarvex::loadRAXISDtrekHeader, &Tarvex::loadRAXISDtrek},
    };
    for (const ReaderEntry& r : readers) {
        if (format != r.keyword)
            continue;
        (this->*(withPixels ? r.full : r.header))();
        for (const ReaderEntry& k : keywordHeaderReaders)
            if (format == k.keyword) {
                (this->*(withPixels ? k.full : k.header))();
                return;
            }
        return;
    }
    try {
        if (withPixels)
            loadMAR();
        else
            loadMARHeader();
    } catch (TarvexException&) {
        throw TarvexException("unknown image format");
    }
}

void Tarvex::load() { readAs(true); }

void Tarvex::loadHeader() { readAs(false); }

void Tarvex::readFile(const char* name, bool withPixels)
{
    filename = name ? name : "";
    format = guessFormat(filename);
    frames = 1;
    // A reader's exception propagates as is: its message was announced once.
    readAs(withPixels);
    if (format == "unknown")
        format = "mar";
}

void Tarvex::load(const char* name) { readFile(name, true); }

void Tarvex::loadHeader(const char* name) { readFile(name, false); }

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
    delete[] image;
    image = nullptr;
    checkFrameSize();
    try {
        image = new uint32_t[static_cast<size_t>(width) * height];
    } catch (std::bad_alloc&) {
        image = nullptr;
        throw TarvexException("error allocating image");
    }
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
    FileCloser closer{fd};

    // The first 4096 header bytes are kept; the rest are skipped so that the
    // pixels start at offset headerBytes.
    struct stat st;
    if (headerBytes < 0 || fstat(fd, &st) != 0 || st.st_size < headerBytes)
        throw TarvexException("error reading header");
    size_t kept = headerBytes < static_cast<int>(sizeof(rawHeader)) ? static_cast<size_t>(headerBytes)
                                                                     : sizeof(rawHeader);
    if (readFully(fd, rawHeader, kept) < kept)
        throw TarvexException("error reading header");
    if (static_cast<size_t>(headerBytes) > kept && lseek(fd, headerBytes, SEEK_SET) != headerBytes)
        throw TarvexException("error reading header");

    if (width <= 0 || height <= 0)
        throw TarvexException("bad size");
    const size_t cells = static_cast<size_t>(width) * height;
    if (!image) {
        if (static_cast<long long>(cells) > kMaxCells)
            throw TarvexException("error allocating image");
        try {
            image = new uint32_t[cells];
        } catch (std::bad_alloc&) {
            throw TarvexException("error allocating image");
        }
    }

    // Read the 16-bit values into the upper half of the 32-bit buffer and widen
    // them forwards in place: cell i never overwrites a value not yet widened.
    unsigned char* upper = reinterpret_cast<unsigned char*>(image) + 2 * cells;
    if (readFully(fd, upper, 2 * cells) < 2 * cells)
        throw TarvexException("error reading raw image");

    const bool swap = bigEndian != machineBigEndian();
    for (size_t i = 0; i < cells; ++i) {
        unsigned short v;
        memcpy(&v, upper + 2 * i, 2);
        if (swap)
            v = static_cast<unsigned short>((v >> 8) | (v << 8));
        image[i] = v;
    }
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
