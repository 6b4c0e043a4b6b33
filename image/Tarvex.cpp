// Image record: construction, reset, assignment and pixel access.
#include "Tarvex.h"
#include "Console.h"
#include "ShownPath.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace QX {

namespace {

// Frames from 4 MiB on start on a 2 MiB boundary and ask for transparent huge
// pages: the first touch of a 64 MiB frame then costs 32 faults instead of
// 16 384.
const size_t kHugePageBytes = size_t(2) << 20;
const size_t kLargeFrameBytes = size_t(4) << 20;

bool isLarge(size_t cells) { return cells * sizeof(uint32_t) >= kLargeFrameBytes; }

// Even in huge pages, most of the time of a fresh large frame goes to the
// kernel zeroing its pages. A loop over files that makes a record per file
// would pay that on every file, so the large frame released last is kept
// (one at most, process-wide) for the next record that asks for the same size;
// a request for another size lets it go first, so it never adds to the memory
// of a load.
struct SpareFrame {
    std::mutex lock;
    uint32_t* pixels = nullptr;
    size_t cells = 0;
};

SpareFrame& spareFrame()
{
    static SpareFrame* spare = new SpareFrame;  // never destroyed: records may outlive statics
    return *spare;
}

uint32_t* allocatePixels(size_t cells)
{
    const size_t bytes = cells * sizeof(uint32_t);
    if (!isLarge(cells))
        return static_cast<uint32_t*>(malloc(bytes));
    {
        SpareFrame& spare = spareFrame();
        std::lock_guard<std::mutex> hold(spare.lock);
        uint32_t* kept = spare.pixels;
        const bool fits = spare.cells == cells;
        spare.pixels = nullptr;
        spare.cells = 0;
        if (fits)
            return kept;
        free(kept);
    }
    // aligned_alloc wants a whole number of alignment units.
    const size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    void* p = aligned_alloc(kHugePageBytes, rounded);
    if (p)
        madvise(p, rounded, MADV_HUGEPAGE);  // only advice: ignored where unsupported
    return static_cast<uint32_t*>(p);
}

void freePixels(uint32_t* pixels, size_t cells)
{
    if (pixels && isLarge(cells)) {
        SpareFrame& spare = spareFrame();
        std::lock_guard<std::mutex> hold(spare.lock);
        std::swap(pixels, spare.pixels);
        spare.cells = cells;
    }
    free(pixels);
}

}  // namespace

TarvexException::TarvexException() {}

TarvexException::TarvexException(std::string msg) : message(withShownPaths(std::move(msg)))
{
    // Other hosts carry the message in the exception alone.
    if (consoleMode() == ConsoleMode::Stdout) {
        printf("Exception: %s \n", message.c_str());
        fflush(stdout);
    }
}

TarvexException::TarvexException(const TarvexException& other) : message(other.message) {}

TarvexException::~TarvexException() {}

std::string TarvexException::getMessage() const { return message; }

Tarvex::Tarvex() { constructor(); }

Tarvex::Tarvex(const char* name) { constructor(name); }

Tarvex::~Tarvex() { destructor(); }

void Tarvex::constructor()
{
    memset(rawHeader, 0, sizeof(rawHeader));
    headerSize = 0;
    bigEndian = 0;
    width = 0;
    height = 0;
    beamX = beamY = 0;
    distance = 0;
    wavelength = 0;
    twoTheta = 0;
    oscStart = oscEnd = 0;
    pixelX = pixelY = 0;
    exposureTime = 0;
    warning = 0;
    message.clear();
    oscAxis.clear();
    format.clear();
    filename.clear();
    date.clear();
    serialNo = "unknown";
    image = nullptr;
    imageFromFile = 1;
}

void Tarvex::constructor(const char* name)
{
    constructor();
    load(name);
}

void Tarvex::destructor()
{
    releaseImage();
    constructor();
}

bool Tarvex::reserveImage(size_t cells)
{
    if (image && imageCells == cells)
        return true;
    releaseImage();
    image = allocatePixels(cells);
    if (!image)
        return false;
    imageCells = cells;
    return true;
}

void Tarvex::releaseImage()
{
    freePixels(image, imageCells);
    image = nullptr;
    imageCells = 0;
}

Tarvex& Tarvex::operator=(Tarvex& other)
{
    if (&other == this)
        return *this;
    // A frame of the same size is copied into the buffer this record has.
    uint32_t* kept = image;
    const size_t keptCells = imageCells;
    image = nullptr;
    destructor();
    image = kept;
    imageCells = keptCells;
    width = other.getWidth();
    height = other.getHeight();
    beamX = other.getBeamX();
    beamY = other.getBeamY();
    distance = other.getDistance();
    wavelength = other.getWavelength();
    twoTheta = other.getTwoTheta();
    oscStart = other.getOscStart();
    oscEnd = other.getOscEnd();
    pixelX = other.getPixelX();
    pixelY = other.getPixelY();
    oscAxis = other.getOscAxis();
    if (!other.image)
        releaseImage();
    imageFromFile = other.isOriginalImg();
    const uint32_t* pixels = nullptr;
    try {
        pixels = other.getImage();
        allocateImage();
    } catch (TarvexException&) {
        releaseImage();
        return *this;
    }
    memcpy(image, pixels, sizeof(uint32_t) * static_cast<size_t>(width) * height);
    return *this;
}

uint32_t* Tarvex::getImage()
{
    if (!image)
        throw TarvexException("image is NULL");
    return image;
}

int Tarvex::isOriginalImg()
{
    if (!image)
        throw TarvexException("image is NULL");
    return imageFromFile;
}

void Tarvex::setImage(const uint32_t* pixels)
{
    allocateImage();
    // The buffer is kept, so pixels may be the record's own.
    memmove(image, pixels, sizeof(uint32_t) * static_cast<size_t>(width) * height);
    imageFromFile = 0;
}

int Tarvex::getPixelAt(int x, int y)
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        throw TarvexException("getPixelAt: Wrong coordinates");
    if (!image)
        throw TarvexException("image is NULL");
    return static_cast<int>(image[static_cast<size_t>(y) * width + x]);
}

uint32_t& Tarvex::operator[](int i)
{
    if (!image)
        throw TarvexException("NULL image");
    if (i < 0 || static_cast<long long>(i) >= static_cast<long long>(width) * height)
        throw TarvexException("out of range");
    return image[i];
}

}  // namespace QX
