// Oxford Diffraction reader: maps the Sapphire header records of the Oxford
// module onto the image record, and loads the pixels through it.
#include "Tarvex.h"
#include "NarrowFloat.h"

#include "Mivo.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace QX {

namespace {

const double kDegPerRad = 57.295779507462534;

// Scan axis names by goniometer axis index.
const char* const kAxisNames[] = {"omega", "theta", "kappa / chi", "phi", "omega'", "theta'"};
const int kAxisCount = 6;

// Unbinned pixel size in mm, from the detector letter (character 3) and the
// header version digit (character 13) of the ASCII header.
float basePixelSize(const char* asciiHeader)
{
    if (asciiHeader[3] == 'R')
        return 0.048f;
    if (asciiHeader[3] == 'S' && asciiHeader[13] == '3')
        return 0.06f * 0.5f;
    return 0.06f;
}

// Steps to degrees in single precision: the steps, the product with the
// degree factor and the product with the conversion factor are each rounded
// to float.
float stepsToDegrees(int32_t steps, double radPerStep)
{
    float s = static_cast<float>(steps);
    float deg = static_cast<float>(s * kDegPerRad);
    return narrowToFloat(deg * radPerStep);
}

// Collection time: the text after "TIME=" on the sixth line of the ASCII
// header, without the blanks, line ends, zero bytes and end-of-text marks
// (0x1A) that pad it; empty when the line holds no time.
std::string collectionTime(const iformats_header_tag& header)
{
    const char* text = header.cimageasciiheader;
    const size_t size = sizeof(header.cimageasciiheader);
    size_t line = 0;
    for (int breaks = 0; breaks < 5; ++breaks) {
        const void* lf = memchr(text + line, '\n', size - line);
        if (!lf)
            return "";
        line = static_cast<size_t>(static_cast<const char*>(lf) - text) + 1;
    }
    const char kKey[] = "TIME=";
    const size_t keyLength = sizeof(kKey) - 1;
    if (size - line < keyLength || memcmp(text + line, kKey, keyLength) != 0)
        return "";
    size_t begin = line + keyLength;
    size_t end = begin;
    while (end < size && !strchr("\r\n\x1a", text[end]) && text[end] != '\0')
        ++end;
    while (begin < end && text[begin] == ' ')
        ++begin;
    while (end > begin && text[end - 1] == ' ')
        --end;
    return std::string(text + begin, end - begin);
}

// The module's records, kept off the stack (the image record is about 90 KB).
struct OxfordRecords {
    iformats_header_tag header;
    std::unique_ptr<image_tag> image;
};

// Reads the header records; on failure the module has printed its message.
bool readRecords(const std::string& filename, OxfordRecords& records)
{
    records.image.reset(new (std::nothrow) image_tag());
    if (!records.image)
        return false;
    return ireadimageheadermivo(filename.c_str(), &records.header, records.image.get()) == 1;
}

}  // namespace

void Tarvex::loadOxfordHeader()
{
    OxfordRecords records;
    if (!readRecords(filename, records))
        throw TarvexException("error reading Oxford file: " + filename);
    const campar_general_tag& general = records.image->sgeneralpar;
    const campar_gonio_tag& gonio = records.image->sgoniopar;

    width = general.inx;
    height = general.iny;
    const float base = basePixelSize(records.header.cimageasciiheader);
    pixelX = base * general.ibx;
    pixelY = base * general.iby;
    beamX = narrowToFloat(gonio.dxorigininpix) * pixelX;
    beamY = narrowToFloat(gonio.dyorigininpix) * pixelY;
    distance = narrowToFloat(gonio.ddistanceinmm);
    wavelength = narrowToFloat(gonio.swavelength.dalpha1);
    // The general section's integration time is whole seconds and need not be
    // the exposure (real frames of 30 s carry 200 there); the special
    // section's exposure is used whenever it holds one.
    const double exposure = records.image->sspecialpar.dexposuretimeinsec;
    if (std::isfinite(exposure) && exposure > 0.0)
        exposureTime = narrowToFloat(exposure);
    else
        exposureTime = general.iinttime;
    const std::string time = collectionTime(records.header);
    if (!time.empty())
        date = time;

    int scanAxis = -1;
    for (int axis = 0; axis < kAxisCount; ++axis)
        if (gonio.lastartanglesinsteps_qq[axis] != gonio.laendanglesinsteps_qq[axis])
            scanAxis = axis;
    if (scanAxis >= 0) {
        const double factor = gonio.daconversionfactorsteptorad_qq[scanAxis];
        oscStart = stepsToDegrees(gonio.lastartanglesinsteps_qq[scanAxis], factor);
        oscEnd = stepsToDegrees(gonio.laendanglesinsteps_qq[scanAxis], factor);
        oscAxis = kAxisNames[scanAxis];
    } else {
        oscAxis = "unknown";
    }

    serialNo = "N/A";
    format = "OXFORD-DIFFRACTION";
}

void Tarvex::loadOxford()
{
    loadOxfordHeader();

    OxfordRecords records;
    if (!readRecords(filename, records))
        throw TarvexException("error reading Oxford file: " + filename);
    // The pixel count comes from the file: make sure the file holds that many
    // values before sizing the buffer for them.
    if (!icheckimagedatamivo(filename.c_str(), &records.header, records.image.get()))
        throw TarvexException("error reading Oxford file: " + filename);
    const uint64_t n = ipixelcountmivo(records.image.get());
    // Never copy more than is decoded.
    if (width > 0 && height > 0 && n < static_cast<uint64_t>(width) * static_cast<uint64_t>(height))
        throw TarvexException("error reading Oxford file: " + filename);
    allocateImage();
    const size_t cells = static_cast<size_t>(width) * static_cast<size_t>(height);

    // The usual file holds exactly the frame: decode straight into it. A file
    // with more pixels than the frame decodes into a scratch buffer first.
    std::vector<int32_t> surplus;
    if (n > cells) {
        try {
            surplus.resize(static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            throw TarvexException("error allocating image");
        }
        records.image->plpixel = surplus.data();
    } else {
        records.image->plpixel = reinterpret_cast<int32_t*>(image);
    }
    if (!ireadimage(filename.c_str(), &records.header, records.image.get())) {
        // No pixels from a file that could not be read.
        releaseImage();
        throw TarvexException("error reading Oxford file: " + filename);
    }
    if (!surplus.empty())
        memcpy(image, surplus.data(), cells * sizeof(uint32_t));
}

}  // namespace QX
