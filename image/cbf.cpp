// CBF and mini-CBF reader. Mini-CBF header values come from the "# key value"
// comment lines and the MIME size lines of the binary section; general CBF
// header values come from the CIF/CBF library's geometry calls. The pixels of
// both kinds are decoded by the library.
#include "Tarvex.h"

#include <cbf.h>
#include <cbf_simple.h>
#include <cbf_string.h>

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

namespace QX {

namespace {

const int kLineSize = 256;
const int kMiniItems = 13;  // header items counted in a complete mini-CBF header

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DetectorFree {
    void operator()(cbf_detector d) const { cbf_free_detector(d); }
};
using DetectorPtr = std::unique_ptr<std::remove_pointer_t<cbf_detector>, DetectorFree>;

// The record fields a CBF reader fills.
struct CbfFields {
    int& width;
    int& height;
    float& beamX;
    float& beamY;
    float& distance;
    float& wavelength;
    float& twoTheta;
    float& oscStart;
    float& oscEnd;
    float& pixelX;
    float& pixelY;
    float& exposureTime;
    std::string& date;
    std::string& oscAxis;
    std::string& format;
};

// Reads one line of any length, line end dropped; false at the end of the file.
bool readWholeLine(FILE* f, std::string& line)
{
    line.clear();
    int c;
    while ((c = getc(f)) != EOF && c != '\n')
        line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return c != EOF || !line.empty();
}

// The CIF/CBF library reads past its buffers when a binary-section marker does
// not follow a MIME header (it then formats values it never set). So every
// marker must come right after a section header that gives the section's
// size; the section's bytes are skipped, since data may hold the marker bytes.
bool binarySectionsFramed(FILE* f)
{
    static const std::string kMarker("\x0c\x1a\x04\xd5", 4);
    static const std::string kBoundary("--CIF-BINARY-FORMAT-SECTION--");
    static const std::string kSizeKey("X-Binary-Size:");
    std::string line;
    bool inHeader = false;
    long long size = -1;
    while (readWholeLine(f, line)) {
        if (line.find(kMarker) != std::string::npos)
            return false;
        if (!inHeader) {
            if (line == kBoundary) {
                inHeader = true;
                size = -1;
            }
            continue;
        }
        if (line.compare(0, kSizeKey.size(), kSizeKey) == 0) {
            char* end = nullptr;
            size = strtoll(line.c_str() + kSizeKey.size(), &end, 10);
            if (end == line.c_str() + kSizeKey.size())
                size = -1;
        } else if (line.empty()) {
            char marker[4];
            if (size < 0 || fread(marker, 1, 4, f) != 4 || kMarker.compare(0, 4, marker, 4) != 0 ||
                fseeko(f, static_cast<off_t>(size), SEEK_CUR) != 0)
                return false;
            inHeader = false;
        }
    }
    return !inHeader;
}

// A parsed CBF file. The library owns the stream from cbf_read_file on (it
// closes it itself, also when parsing fails), so only the handle is ours.
class CbfFile {
public:
    CbfFile() = default;
    CbfFile(const CbfFile&) = delete;
    CbfFile& operator=(const CbfFile&) = delete;
    ~CbfFile()
    {
        if (handle)
            cbf_free_handle(handle);
    }

    void read(const std::string& name)
    {
        FILE* stream = fopen(name.c_str(), "rb");
        if (!stream)
            throw TarvexException("error opening CBF file: " + name);
        if (!binarySectionsFramed(stream) || fseek(stream, 0L, SEEK_SET) != 0) {
            fclose(stream);
            throw TarvexException("error reading CBF file: " + name);
        }
        cbf_handle made = nullptr;
        if (cbf_make_handle(&made) != 0 || !made) {
            fclose(stream);
            throw TarvexException("error reading CBF file: " + name);
        }
        handle = made;
        if (cbf_read_file(handle, stream, MSG_DIGEST) != 0)
            throw TarvexException("error reading CBF file: " + name);
    }

    cbf_handle get() const { return handle; }

private:
    cbf_handle handle = nullptr;
};

FilePtr openOrThrow(const std::string& name)
{
    FilePtr f(fopen(name.c_str(), "rb"));
    if (!f)
        throw TarvexException("error opening CBF file: " + name);
    return f;
}

// Reads one line into line (at most kLineSize - 1 characters, newline kept when
// it fits); the rest of a longer line is skipped. False at the end of the file.
bool readLine(FILE* f, char (&line)[kLineSize])
{
    int n = 0;
    int c;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (n < kLineSize - 1)
            line[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    return any;
}

bool isMiniCbf(const std::string& name)
{
    FilePtr f = openOrThrow(name);
    char line[kLineSize];
    return readLine(f.get(), line) && strstr(line, "PILATUS") != nullptr;
}

// Locals of the mini-CBF header scan that are not record fields.
struct MiniExtras {
    float angleIncrement = 0;
    int oscillations = 1;  // a frame without the item is one oscillation
    bool beamSeen = false;
    char beamUnit[10] = "";
};

using MiniHandler = int (*)(const char* line, CbfFields& f, MiniExtras& x);

// One row per header item: key, handler; the handler returns the item count.
const struct {
    const char* key;
    MiniHandler apply;
} kMiniItemsTable[] = {
    {"Pixel_size",
     [](const char* line, CbfFields& f, MiniExtras&) {
         float x, y;
         int got = sscanf(line, "# %*s %f m x %f m", &x, &y);
         if (got >= 1)
             f.pixelX = x * 1000;  // m -> mm
         if (got == 2)
             f.pixelY = y * 1000;
         return 2;
     }},
    {"Exposure_time",
     [](const char* line, CbfFields& f, MiniExtras&) {
         sscanf(line, "# %*s %f", &f.exposureTime);
         return 1;
     }},
    {"Wavelength",
     [](const char* line, CbfFields& f, MiniExtras&) {
         sscanf(line, "# %*s %f", &f.wavelength);
         return 1;
     }},
    {"Detector_distance",
     [](const char* line, CbfFields& f, MiniExtras&) {
         float metres;
         if (sscanf(line, "# %*s %f", &metres) == 1)
             f.distance = metres * 1000;
         return 1;
     }},
    {"Start_angle",
     [](const char* line, CbfFields& f, MiniExtras&) {
         sscanf(line, "# %*s %f", &f.oscStart);
         return 1;
     }},
    {"Angle_increment",
     [](const char* line, CbfFields&, MiniExtras& x) {
         sscanf(line, "# %*s %f", &x.angleIncrement);
         return 1;
     }},
    {"Detector_2theta",
     [](const char* line, CbfFields& f, MiniExtras&) {
         sscanf(line, "# %*s %f", &f.twoTheta);
         return 1;
     }},
    {"N_oscillations",
     [](const char* line, CbfFields&, MiniExtras& x) {
         sscanf(line, "# %*s %d", &x.oscillations);
         return 1;
     }},
    {"Oscillation_axis",
     [](const char* line, CbfFields& f, MiniExtras&) {
         char axis[20];
         if (sscanf(line, "# %*s %19s", axis) == 1)
             f.oscAxis = axis;
         return 1;
     }},
    {"Beam_xy",
     [](const char* line, CbfFields& f, MiniExtras& x) {
         x.beamSeen = true;
         x.beamUnit[0] = '\0';
         float bx, by;
         int got = sscanf(line, "# %*s (%f, %f) %9s", &bx, &by, x.beamUnit);
         if (got >= 1)
             f.beamX = bx;
         if (got >= 2)
             f.beamY = by;
         return 2;
     }},
};

// The date line: "# " then a date word, and with older detectors a time word.
int applyDateLine(const char* line, CbfFields& f)
{
    char day[kLineSize];
    char time[kLineSize];
    int got = sscanf(line, "# %255s %255s", day, time);
    if (got == 2)
        f.date = std::string(day) + " " + time;
    else if (got == 1)
        f.date = day;
    return 1;
}

void readMiniHeader(const std::string& name, CbfFields& f)
{
    f.format = "MINI-CBF";
    FilePtr file = openOrThrow(name);
    FILE* in = file.get();
    char line[kLineSize];

    // Items are taken from comment lines only, and never from the binary
    // section, so that a header with fewer items still finds the size lines.
    const char* const binarySection = "--CIF-BINARY-FORMAT-SECTION--";
    bool have = false;
    while ((have = readLine(in, line)))
        if ((line[0] == '#' && line[1] == ' ') || strstr(line, binarySection))
            break;

    MiniExtras extras;
    int count = 0;
    while (have && count < kMiniItems && !strstr(line, binarySection)) {
        char key[20];
        if (line[0] == '#' && line[1] == ' ' && sscanf(line, "# %19s", key) == 1) {
            if (line[2] == '2')
                count += applyDateLine(line, f);
            for (const auto& item : kMiniItemsTable)
                if (cbf_cistrcmp(key, item.key) == 0)
                    count += item.apply(line, f, extras);
        }
        have = readLine(in, line);
    }

    f.oscEnd = f.oscStart + static_cast<float>(extras.oscillations) * extras.angleIncrement;

    if (extras.beamSeen) {
        if (cbf_cistrcmp(extras.beamUnit, "pixels") == 0) {
            f.beamX *= f.pixelX;
            f.beamY *= f.pixelY;
        } else if (cbf_cistrcmp(extras.beamUnit, "mm") != 0) {
            throw TarvexException("MiniCBF Beam centre unit is neither pixel nor mm");
        }
    }

    while (have && !strstr(line, "X-Binary-Size-"))
        have = readLine(in, line);
    static const struct {
        const char* marker;
        bool isWidth;
    } kSizeLines[] = {
        {"Fastest-Dimension", true},
        {"Second-Dimension", false},
        {"First-Dimension", true},
        {"Slowest-Dimension", false},
    };
    int sizes = 0;
    while (have && sizes < 2) {
        for (const auto& s : kSizeLines) {
            if (!strstr(line, s.marker))
                continue;
            sscanf(line, "%*s %d", s.isWidth ? &f.width : &f.height);
            ++sizes;
        }
        have = readLine(in, line);
    }
}

// The library looks detector element 0 up modulo the number of elements of
// the detector and divides by zero when there is none (a detector element
// naming an unknown detector), so calls that go through that look-up are made
// only when the detector has an element.
bool hasDetectorElement(cbf_handle h)
{
    unsigned int elements = 0;
    return cbf_count_elements(h, &elements) == 0 && elements > 0;
}

// Out-of-range values become infinities instead of undefined conversions.
float narrow(double value)
{
    if (value > FLT_MAX)
        return HUGE_VALF;
    if (value < -FLT_MAX)
        return -HUGE_VALF;
    return static_cast<float>(value);
}

// Header values from the geometry calls; a call that fails leaves its field.
void readGeneralHeader(cbf_handle h, CbfFields& f)
{
    f.format = "CBF";
    const bool element = hasDetectorElement(h);

    // Every out starts at the field's value: the library may report success
    // and leave an out untouched.
    double wavelength = f.wavelength;
    if (cbf_get_wavelength(h, &wavelength) == 0)
        f.wavelength = narrow(wavelength);

    size_t slow = static_cast<size_t>(std::max(f.height, 0));
    size_t fast = static_cast<size_t>(std::max(f.width, 0));
    if (element && cbf_get_image_size(h, 0, 0, &slow, &fast) == 0 && slow <= INT_MAX &&
        fast <= INT_MAX) {
        f.height = static_cast<int>(slow);
        f.width = static_cast<int>(fast);
        // A single row is taken as a square image.
        if (f.height == 1)
            f.width = f.height = static_cast<int>(std::sqrt(static_cast<double>(f.width)));
    }

    cbf_detector made = nullptr;
    if (element && cbf_construct_detector(h, &made, 0) == 0 && made) {
        DetectorPtr detector(made);
        double index1 = 0, index2 = 0;
        double centre1 = f.beamY, centre2 = f.beamX;
        if (cbf_get_beam_center(detector.get(), &index1, &index2, &centre1, &centre2) == 0) {
            f.beamX = narrow(std::fabs(centre2));
            f.beamY = narrow(std::fabs(centre1));
        }
        double distance = f.distance;
        if (cbf_get_detector_distance(detector.get(), &distance) == 0)
            f.distance = narrow(distance);
    }

    double pixel = f.pixelX;
    if (element && cbf_get_pixel_size(h, 0, 1, &pixel) == 0)
        f.pixelX = narrow(pixel);
    pixel = f.pixelY;
    if (element && cbf_get_pixel_size(h, 0, 2, &pixel) == 0)
        f.pixelY = narrow(pixel);

    // The first goniometer axis that moves during the exposure.
    static const struct {
        const char* id;
        const char* name;
    } kAxes[] = {{"GONIOMETER_PHI", "phi"}, {"GONIOMETER_OMEGA", "omega"}, {"GONIOMETER_KAPPA", "kappa"}};
    f.oscAxis = "unknown";
    for (const auto& axis : kAxes) {
        double start = f.oscStart;
        double increment = static_cast<double>(f.oscEnd) - f.oscStart;
        if (cbf_get_axis_setting(h, 0, axis.id, &start, &increment) != 0)
            continue;
        f.oscStart = narrow(start);
        f.oscEnd = narrow(start + increment);
        if (f.oscStart != f.oscEnd) {
            f.oscAxis = axis.name;
            break;
        }
    }

    int year = 0, month = 0, day = 0, hour = 0, minute = 0, zone = 0;
    double second = 0;
    if (cbf_get_datestamp(h, 0, &year, &month, &day, &hour, &minute, &second, &zone) == 0) {
        char text[512];  // room for any int and double in these formats
        snprintf(text, sizeof(text), "%d/%d/%d %d:%d:%f", day, month, year, hour, minute, second);
        f.date = text;
    }

    double exposure = f.exposureTime;
    if (cbf_get_integration_time(h, 0, &exposure) == 0)
        f.exposureTime = narrow(exposure);
    f.twoTheta = 0;
}

// Fills the header fields; a general file is parsed into cbf, which the caller
// may then use for the pixels. A mini-CBF header is read as text and leaves cbf
// untouched.
void readHeader(const std::string& name, CbfFields& f, CbfFile& cbf)
{
    if (isMiniCbf(name)) {
        readMiniHeader(name, f);
    } else {
        cbf.read(name);
        readGeneralHeader(cbf.get(), f);
    }
}

// The binary section of array_data.data, where the library's cursor is left.
struct BinaryArray {
    unsigned int compression = 0;
    size_t elementSize = 0;
    int isSigned = 0;
    size_t elements = 0;
};

bool findBinaryArray(cbf_handle h, BinaryArray& a)
{
    int id, isUnsigned, minElement, maxElement;
    return cbf_rewind_datablock(h) == 0 && cbf_find_category(h, "array_data") == 0 &&
           cbf_find_column(h, "data") == 0 && cbf_rewind_row(h) == 0 &&
           cbf_get_integerarrayparameters(h, &a.compression, &id, &a.elementSize, &a.isSigned,
                                          &isUnsigned, &a.elements, &minElement,
                                          &maxElement) == 0;
}

// Most elements a binary section in fileBytes bytes can hold. The packed
// codings spend at least 6 bits on a block of at most 128 elements, the
// others at least one bit an element.
size_t maxElementsFor(const BinaryArray& a, size_t fileBytes)
{
    switch (a.compression & CBF_COMPRESSION_MASK) {
    case CBF_NONE:
        return fileBytes / a.elementSize;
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
size_t decodeCapacity(const BinaryArray& a, size_t cells, size_t fileBytes)
{
    if ((a.compression & CBF_COMPRESSION_MASK) == CBF_BYTE_OFFSET)
        return std::max(cells, fileBytes);
    return cells;
}

}  // namespace

void Tarvex::loadCBFHeader()
{
    CbfFields fields{width,  height, beamX,  beamY,        distance, wavelength, twoTheta, oscStart,
                     oscEnd, pixelX, pixelY, exposureTime, date,     oscAxis,    format};
    CbfFile cbf;
    readHeader(filename, fields, cbf);
}

void Tarvex::loadCBF()
{
    CbfFields fields{width,  height, beamX,  beamY,        distance, wavelength, twoTheta, oscStart,
                     oscEnd, pixelX, pixelY, exposureTime, date,     oscAxis,    format};
    CbfFile cbf;
    readHeader(filename, fields, cbf);
    // A header without a size (no size lines, no array structure) fails as
    // allocateImage reports it.
    if (width <= 0 || height <= 0)
        throw TarvexException("bad size");
    if (!cbf.get())
        cbf.read(filename);
    cbf_handle h = cbf.get();
    const std::string failed = "error reading CBF image: " + filename;

    // The header size must be backed by the binary section before the frame
    // is allocated.
    BinaryArray array;
    struct stat st;
    if (!findBinaryArray(h, array) || array.elementSize == 0 || array.elementSize > 4 ||
        stat(filename.c_str(), &st) != 0 || st.st_size <= 0)
        throw TarvexException(failed);
    const size_t fileBytes = static_cast<size_t>(st.st_size);
    if (static_cast<long long>(width) * height > INT_MAX)
        throw TarvexException(failed);
    const size_t cells = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (cells > array.elements || array.elements > maxElementsFor(array, fileBytes))
        throw TarvexException(failed);

    if (!reserveImage(decodeCapacity(array, cells, fileBytes)))
        throw TarvexException("error allocating image");

    // Elements are requested with their stored signedness so that each cell
    // keeps the stored bit pattern (a stored -1 becomes 4294967295); asking a
    // signed array for unsigned values would shift them by 2^31.
    const int sign = array.isSigned ? 1 : 0;
    if (hasDetectorElement(h) &&
        cbf_get_image(h, 0, 0, image, sizeof(uint32_t), sign, static_cast<size_t>(height),
                      static_cast<size_t>(width)) == 0)
        return;

    // Mini-CBF files have no array-structure categories for cbf_get_image:
    // read the binary section itself, which must hold exactly the frame.
    size_t got = 0;
    int id;
    if (cells != array.elements || !findBinaryArray(h, array) ||
        cbf_get_integerarray(h, &id, image, sizeof(uint32_t), sign, cells, &got) != 0 || got != cells)
        throw TarvexException(failed);
}

}  // namespace QX
