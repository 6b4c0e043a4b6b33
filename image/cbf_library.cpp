// CBF files that are not plain mini-CBF frames, read through the CIF/CBF
// library. The library (and the HDF5 stack it pulls in) is opened on the first
// such file, so the command does not pay for it on every other format; cbf.h
// gives the functions' types, each is bound by name.
#include "Tarvex.h"
#include "NarrowFloat.h"
#include "SharedLibrary.h"
#include "binary_section.h"
#include "cbf_parts.h"

#include <cbf.h>
#include <cbf_simple.h>

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace QX {
namespace cbfparts {

namespace {

#define QX_CBF_FUNCTIONS(X)                                                                                  \
    X(cbf_make_handle)                                                                                       \
    X(cbf_free_handle)                                                                                       \
    X(cbf_read_file)                                                                                         \
    X(cbf_count_elements)                                                                                    \
    X(cbf_get_wavelength)                                                                                    \
    X(cbf_get_image_size)                                                                                    \
    X(cbf_construct_detector)                                                                                \
    X(cbf_free_detector)                                                                                     \
    X(cbf_get_beam_center)                                                                                   \
    X(cbf_get_detector_distance)                                                                             \
    X(cbf_get_pixel_size)                                                                                    \
    X(cbf_get_axis_setting)                                                                                  \
    X(cbf_get_datestamp)                                                                                     \
    X(cbf_get_integration_time)                                                                              \
    X(cbf_rewind_datablock)                                                                                  \
    X(cbf_find_category)                                                                                     \
    X(cbf_find_column)                                                                                       \
    X(cbf_rewind_row)                                                                                        \
    X(cbf_get_integerarrayparameters)                                                                        \
    X(cbf_get_image)                                                                                         \
    X(cbf_get_integerarray)

// The library's functions used here, bound once. Debian's runtime package
// names the library by its soname.
QX_BIND_SHARED_FUNCTIONS(Api, api, QX_CBF_FUNCTIONS, "libcbf.so.1", "libcbf.so.0", "libcbf.so")

const Api& apiFor(const std::string& name)
{
    const Api& a = api();
    if (!a.error.empty())
        throw TarvexException("cannot read CBF file " + name + " without the CIF/CBF library (" + a.error + ")");
    return a;
}

cbf_handle asHandle(void* h) { return static_cast<cbf_handle>(h); }

// The library looks detector element 0 up modulo the number of elements of
// the detector and divides by zero when there is none (a detector element
// naming an unknown detector), so calls that go through that look-up are made
// only when the detector has an element.
bool hasDetectorElement(const Api& a, cbf_handle h)
{
    unsigned int elements = 0;
    return a.cbf_count_elements(h, &elements) == 0 && elements > 0;
}

// The binary section of array_data.data, where the library's cursor is left.
struct BinaryArray {
    unsigned int compression = 0;
    size_t elementSize = 0;
    int isSigned = 0;
    size_t elements = 0;
};

bool findBinaryArray(const Api& a, cbf_handle h, BinaryArray& b)
{
    int id, isUnsigned, minElement, maxElement;
    return a.cbf_rewind_datablock(h) == 0 && a.cbf_find_category(h, "array_data") == 0 &&
           a.cbf_find_column(h, "data") == 0 && a.cbf_rewind_row(h) == 0 &&
           a.cbf_get_integerarrayparameters(h, &b.compression, &id, &b.elementSize, &b.isSigned, &isUnsigned,
                                            &b.elements, &minElement, &maxElement) == 0;
}

// Most elements a binary section in fileBytes bytes can hold. The packed
// codings spend at least 6 bits on a block of at most 128 elements, the
// others at least one bit an element.
size_t maxElementsFor(const BinaryArray& b, size_t fileBytes)
{
    switch (b.compression & CBF_COMPRESSION_MASK) {
    case CBF_NONE:
        return fileBytes / b.elementSize;
    case CBF_BYTE_OFFSET:
        return fileBytes;
    case CBF_NIBBLE_OFFSET:
        return 2 * fileBytes;
    default:
        return 171 * fileBytes;
    }
}

// Cells the decode buffer needs. The library's byte-offset decoder writes every
// element its compressed bytes hold, however many it was asked for, so the
// buffer must take one element per byte of the file.
size_t decodeCapacity(const BinaryArray& b, size_t cells, size_t fileBytes)
{
    if ((b.compression & CBF_COMPRESSION_MASK) == CBF_BYTE_OFFSET)
        return std::max(cells, fileBytes);
    return cells;
}

}  // namespace

LibraryFile::~LibraryFile()
{
    if (handle)
        api().cbf_free_handle(asHandle(handle));
}

// The library owns the stream from cbf_read_file on (it closes it itself, also
// when parsing fails), so only the handle is ours.
void LibraryFile::read(const std::string& name)
{
    const std::string failed = "error reading CBF file: " + name;
    {
        const FileBytes bytes = readFileBytes(name);
        cbf_layout layout;
        if (bsec_scan_layout(bytes.data.get(), bytes.size, &layout) != BSEC_OK)
            throw TarvexException(failed);
    }
    const Api& a = apiFor(name);
    FILE* stream = fopen(name.c_str(), "rb");
    if (!stream)
        throw TarvexException("error opening CBF file: " + name);
    cbf_handle made = nullptr;
    if (a.cbf_make_handle(&made) != 0 || !made) {
        fclose(stream);
        throw TarvexException(failed);
    }
    handle = made;
    if (a.cbf_read_file(made, stream, MSG_DIGEST) != 0)
        throw TarvexException(failed);
}

void LibraryFile::readHeader(Fields& f)
{
    const Api& a = api();
    cbf_handle h = asHandle(handle);
    f.format = "CBF";
    const bool element = hasDetectorElement(a, h);

    // Every out starts at the field's value: the library may report success
    // and leave an out untouched.
    double wavelength = f.wavelength;
    if (a.cbf_get_wavelength(h, &wavelength) == 0)
        f.wavelength = narrowToFloat(wavelength);

    size_t slow = static_cast<size_t>(std::max(f.height, 0));
    size_t fast = static_cast<size_t>(std::max(f.width, 0));
    if (element && a.cbf_get_image_size(h, 0, 0, &slow, &fast) == 0 && slow <= INT_MAX && fast <= INT_MAX) {
        f.height = static_cast<int>(slow);
        f.width = static_cast<int>(fast);
        // A single row is taken as a square image.
        if (f.height == 1)
            f.width = f.height = static_cast<int>(std::sqrt(static_cast<double>(f.width)));
    }

    cbf_detector detector = nullptr;
    if (element && a.cbf_construct_detector(h, &detector, 0) == 0 && detector) {
        double index1 = 0, index2 = 0;
        double centre1 = f.beamY, centre2 = f.beamX;
        if (a.cbf_get_beam_center(detector, &index1, &index2, &centre1, &centre2) == 0) {
            f.beamX = narrowToFloat(std::fabs(centre2));
            f.beamY = narrowToFloat(std::fabs(centre1));
        }
        double distance = f.distance;
        if (a.cbf_get_detector_distance(detector, &distance) == 0)
            f.distance = narrowToFloat(distance);
        a.cbf_free_detector(detector);
    }

    double pixel = f.pixelX;
    if (element && a.cbf_get_pixel_size(h, 0, 1, &pixel) == 0)
        f.pixelX = narrowToFloat(pixel);
    pixel = f.pixelY;
    if (element && a.cbf_get_pixel_size(h, 0, 2, &pixel) == 0)
        f.pixelY = narrowToFloat(pixel);

    // The first goniometer axis that moves during the exposure.
    static const struct {
        const char* id;
        const char* name;
    } kAxes[] = {{"GONIOMETER_PHI", "phi"}, {"GONIOMETER_OMEGA", "omega"}, {"GONIOMETER_KAPPA", "kappa"}};
    f.oscAxis = "unknown";
    for (const auto& axis : kAxes) {
        double start = f.oscStart;
        double increment = static_cast<double>(f.oscEnd) - f.oscStart;
        if (a.cbf_get_axis_setting(h, 0, axis.id, &start, &increment) != 0)
            continue;
        f.oscStart = narrowToFloat(start);
        f.oscEnd = narrowToFloat(start + increment);
        if (f.oscStart != f.oscEnd) {
            f.oscAxis = axis.name;
            break;
        }
    }

    int year = 0, month = 0, day = 0, hour = 0, minute = 0, zone = 0;
    double second = 0;
    if (a.cbf_get_datestamp(h, 0, &year, &month, &day, &hour, &minute, &second, &zone) == 0) {
        char text[512];  // room for any int and double in these formats
        snprintf(text, sizeof(text), "%d/%d/%d %d:%d:%f", day, month, year, hour, minute, second);
        f.date = text;
    }

    double exposure = f.exposureTime;
    if (a.cbf_get_integration_time(h, 0, &exposure) == 0)
        f.exposureTime = narrowToFloat(exposure);
    f.twoTheta = 0;
}

void LibraryFile::readPixels(const std::string& name, int width, int height,
                             const std::function<uint32_t*(size_t)>& frameOf)
{
    const Api& a = api();
    cbf_handle h = asHandle(handle);
    const std::string failed = "error reading CBF image: " + name;

    // The header size must be backed by the binary section before the frame
    // is allocated.
    BinaryArray array;
    struct stat st;
    if (!findBinaryArray(a, h, array) || array.elementSize == 0 || array.elementSize > 4 ||
        stat(name.c_str(), &st) != 0 || st.st_size <= 0)
        throw TarvexException(failed);
    const size_t fileBytes = static_cast<size_t>(st.st_size);
    if (static_cast<long long>(width) * height > INT_MAX)
        throw TarvexException(failed);
    const size_t cells = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (cells > array.elements || array.elements > maxElementsFor(array, fileBytes))
        throw TarvexException(failed);

    uint32_t* const image = frameOf(decodeCapacity(array, cells, fileBytes));
    if (!image)
        throw TarvexException("error allocating image");

    // Elements are requested with their stored signedness so that each cell
    // keeps the stored bit pattern (a stored -1 becomes 4294967295); asking a
    // signed array for unsigned values would shift them by 2^31.
    const int sign = array.isSigned ? 1 : 0;
    if (hasDetectorElement(a, h) && a.cbf_get_image(h, 0, 0, image, sizeof(uint32_t), sign,
                                                    static_cast<size_t>(height), static_cast<size_t>(width)) == 0)
        return;

    // Files without array-structure categories for cbf_get_image: read the
    // binary section itself, which must hold exactly the frame.
    size_t got = 0;
    int id;
    if (cells != array.elements || !findBinaryArray(a, h, array) ||
        a.cbf_get_integerarray(h, &id, image, sizeof(uint32_t), sign, cells, &got) != 0 || got != cells)
        throw TarvexException(failed);
}

}  // namespace cbfparts
}  // namespace QX
