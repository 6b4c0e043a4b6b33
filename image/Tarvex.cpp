// Image record: construction, reset, assignment and pixel access.
#include "Tarvex.h"
#include "Console.h"

#include <cstdio>
#include <cstring>

namespace QX {

TarvexException::TarvexException() {}

TarvexException::TarvexException(std::string msg) : message(std::move(msg))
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
    delete[] image;
    image = nullptr;
    constructor();
}

Tarvex& Tarvex::operator=(Tarvex& other)
{
    if (&other == this)
        return *this;
    destructor();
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
    imageFromFile = other.isOriginalImg();
    const uint32_t* pixels = nullptr;
    try {
        pixels = other.getImage();
        allocateImage();
    } catch (TarvexException&) {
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
    memcpy(image, pixels, sizeof(uint32_t) * static_cast<size_t>(width) * height);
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
