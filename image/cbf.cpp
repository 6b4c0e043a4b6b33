// CBF and mini-CBF reader. Mini-CBF header values come from the "# key value"
// comment lines and the MIME size lines of the binary section, and a mini-CBF
// frame in its usual form (one byte-offset section of signed 32-bit values) is
// decoded here; every other CBF file goes to the CIF/CBF library
// (cbf_library.cpp) once its layout has been checked.
#include "FileIO.h"
#include "FileStamp.h"
#include "PilatusHeader.h"
#include "Tarvex.h"
#include "binary_section.h"
#include "cbf_parts.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <functional>
#include <new>
#include <string>

namespace QX {

using cbfparts::Fields;
using cbfparts::FileBytes;
using cbfparts::LibraryFile;

namespace {

const int kLineSize = 256;
const int kMiniItems = 13;  // header items counted in a complete mini-CBF header

using FilePtr = StdioFile;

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

using MiniHandler = int (*)(const char* line, Fields& f, MiniExtras& x);

// One row per header item: key, handler; the handler returns the item count.
const struct {
    const char* key;
    MiniHandler apply;
} kMiniItemsTable[] = {
    {"Pixel_size",
     [](const char* line, Fields& f, MiniExtras&) {
         float x, y;
         int got = sscanf(line, "# %*s %f m x %f m", &x, &y);
         if (got >= 1)
             f.pixelX = x * 1000;  // m -> mm
         if (got == 2)
             f.pixelY = y * 1000;
         return 2;
     }},
    {"Exposure_time",
     [](const char* line, Fields& f, MiniExtras&) {
         sscanf(line, "# %*s %f", &f.exposureTime);
         return 1;
     }},
    {"Wavelength",
     [](const char* line, Fields& f, MiniExtras&) {
         sscanf(line, "# %*s %f", &f.wavelength);
         return 1;
     }},
    {"Detector_distance",
     [](const char* line, Fields& f, MiniExtras&) {
         float metres;
         if (sscanf(line, "# %*s %f", &metres) == 1)
             f.distance = metres * 1000;
         return 1;
     }},
    {"Start_angle",
     [](const char* line, Fields& f, MiniExtras&) {
         sscanf(line, "# %*s %f", &f.oscStart);
         return 1;
     }},
    {"Angle_increment",
     [](const char* line, Fields&, MiniExtras& x) {
         sscanf(line, "# %*s %f", &x.angleIncrement);
         return 1;
     }},
    {"Detector_2theta",
     [](const char* line, Fields& f, MiniExtras&) {
         sscanf(line, "# %*s %f", &f.twoTheta);
         return 1;
     }},
    {"N_oscillations",
     [](const char* line, Fields&, MiniExtras& x) {
         sscanf(line, "# %*s %d", &x.oscillations);
         return 1;
     }},
    {"Oscillation_axis",
     [](const char* line, Fields& f, MiniExtras&) {
         char axis[20];
         if (sscanf(line, "# %*s %19s", axis) == 1)
             f.oscAxis = axis;
         return 1;
     }},
    {"Beam_xy",
     [](const char* line, Fields& f, MiniExtras& x) {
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
int applyDateLine(const char* line, Fields& f)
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

// A source of header lines, each read as readLine reads it; false at the end.
using LineSource = std::function<bool(char (&)[kLineSize])>;

// The "# key value" items from the first comment line on, up to the binary
// section or the item count of a complete header. Leaves line on the line
// where it stopped; false when the lines ran out.
bool readPilatusItems(const LineSource& nextLine, char (&line)[kLineSize], Fields& f)
{
    // Items are taken from comment lines only, and never from the binary
    // section, so that a header with fewer items still finds the size lines.
    const char* const binarySection = "--CIF-BINARY-FORMAT-SECTION--";
    bool have = false;
    while ((have = nextLine(line)))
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
                if (strcasecmp(key, item.key) == 0)
                    count += item.apply(line, f, extras);
        }
        have = nextLine(line);
    }

    f.oscEnd = f.oscStart + static_cast<float>(extras.oscillations) * extras.angleIncrement;

    if (extras.beamSeen) {
        if (strcasecmp(extras.beamUnit, "pixels") == 0) {
            f.beamX *= f.pixelX;
            f.beamY *= f.pixelY;
        } else if (strcasecmp(extras.beamUnit, "mm") != 0) {
            throw TarvexException("MiniCBF Beam centre unit is neither pixel nor mm");
        }
    }
    return have;
}

void readMiniHeader(const std::string& name, Fields& f)
{
    f.format = "MINI-CBF";
    FilePtr file = openOrThrow(name);
    FILE* in = file.get();
    char line[kLineSize];
    bool have = readPilatusItems([in](char (&l)[kLineSize]) { return readLine(in, l); }, line, f);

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

// A frame the reader decodes itself: one binary section in a text field,
// byte-offset signed 32-bit little-endian values in plain binary, and no
// array-structure categories that could reorder the frame.
bool isPlainFrame(const cbf_layout& layout)
{
    const binary_section& s = layout.first;
    return layout.sections == 1 && !layout.array_structure && s.byte_offset && s.binary_encoding &&
           s.signed_int32 && s.little_endian;
}

// The frame of a plain mini-CBF section into the buffer frameOf(cells) gives
// (null when there is no memory for it). The element count must be the frame's
// cell count and backed by the section's bytes, and the bytes must hold exactly
// those elements, before and after decoding.
void decodePlainFrame(const std::string& name, const FileBytes& bytes, const binary_section& s, int width,
                      int height, const std::function<uint32_t*(size_t)>& frameOf)
{
    const std::string failed = "error reading CBF image: " + name;
    if (static_cast<long long>(width) * height > INT_MAX)
        throw TarvexException(failed);
    const size_t cells = static_cast<size_t>(width) * static_cast<size_t>(height);
    // One byte at least an element.
    if (s.elements < 0 || static_cast<uint64_t>(s.elements) != cells || cells > s.size)
        throw TarvexException(failed);

    uint32_t* image = frameOf(cells);
    if (!image)
        throw TarvexException("error allocating image");
    size_t used = 0;
    if (bsec_decode_byte_offset(bytes.data.get() + s.data, static_cast<size_t>(s.size), image, cells, &used) !=
            BSEC_OK ||
        used != s.size)
        throw TarvexException(failed);
}

}  // namespace

namespace cbfparts {

FileBytes readFileBytes(const std::string& name)
{
    FilePtr f = openOrThrow(name);
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || st.st_size < 0)
        throw TarvexException("error reading CBF file: " + name);
    FileBytes bytes;
    bytes.size = static_cast<size_t>(st.st_size);
    try {
        bytes.data.reset(new unsigned char[bytes.size + 1]);
    } catch (std::bad_alloc&) {
        throw TarvexException("error reading CBF file: " + name);
    }
    beforePixelRead(name.c_str());
    if (fread(bytes.data.get(), 1, bytes.size, f.get()) != bytes.size)
        throw TarvexException("error reading CBF file: " + name);
    return bytes;
}

}  // namespace cbfparts

void Tarvex::loadCBFHeader()
{
    Fields fields = cbfparts::fieldsOf(*this);
    if (isMiniCbf(filename)) {
        readMiniHeader(filename, fields);
    } else {
        LibraryFile cbf;
        cbf.read(filename);
        cbf.readHeader(fields);
    }
    cbfparts::store(fields, RecordWriter(*this));
}

void Tarvex::loadCBF()
{
    Fields fields = cbfparts::fieldsOf(*this);
    LibraryFile cbf;
    const bool mini = isMiniCbf(filename);
    if (mini) {
        readMiniHeader(filename, fields);
    } else {
        cbf.read(filename);
        cbf.readHeader(fields);
    }
    cbfparts::store(fields, RecordWriter(*this));
    // A header without a size (no size lines, no array structure) fails as
    // allocateImage reports it.
    if (width <= 0 || height <= 0)
        throw TarvexException("bad size");

    // The frame is the record's own buffer, reused when it has the size.
    const auto frameOf = [this](size_t cells) { return reserveImage(cells) ? image : nullptr; };
    if (mini) {
        const FileBytes bytes = cbfparts::readFileBytes(filename);
        cbf_layout layout;
        if (bsec_scan_layout(bytes.data.get(), bytes.size, &layout) != BSEC_OK)
            throw TarvexException("error reading CBF file: " + filename);
        if (isPlainFrame(layout)) {
            decodePlainFrame(filename, bytes, layout.first, width, height, frameOf);
            return;
        }
        cbf.read(filename);
    }
    cbf.readPixels(filename, width, height, frameOf);
}

bool isPilatusHeaderText(const std::string& text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        char key[20];
        const std::string line = text.substr(start, std::min<size_t>(end - start, kLineSize - 1));
        if (line.size() > 2 && line[0] == '#' && line[1] == ' ' && sscanf(line.c_str(), "# %19s", key) == 1)
            for (const auto& item : kMiniItemsTable)
                if (strcasecmp(key, item.key) == 0)
                    return true;
        start = end + 1;
    }
    return false;
}

void readPilatusHeaderText(const std::string& text, PilatusHeader& values)
{
    Fields fields{0,
                  0,
                  values.beamX,
                  values.beamY,
                  values.distance,
                  values.wavelength,
                  values.twoTheta,
                  values.oscStart,
                  values.oscEnd,
                  values.pixelX,
                  values.pixelY,
                  values.exposureTime,
                  values.date,
                  values.oscAxis,
                  ""};
    // Lines as readLine gives them from a file: at most kLineSize - 1
    // characters, the newline kept when it fits, the rest of a longer line
    // dropped.
    size_t at = 0;
    const LineSource nextLine = [&text, &at](char (&line)[kLineSize]) {
        if (at >= text.size())
            return false;
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const size_t kept = std::min<size_t>(end - at, kLineSize - 1);
        memcpy(line, text.data() + at, kept);
        line[kept] = '\0';
        at = end;
        return true;
    };
    char line[kLineSize];
    readPilatusItems(nextLine, line, fields);
    values.beamX = fields.beamX;
    values.beamY = fields.beamY;
    values.distance = fields.distance;
    values.wavelength = fields.wavelength;
    values.twoTheta = fields.twoTheta;
    values.oscStart = fields.oscStart;
    values.oscEnd = fields.oscEnd;
    values.pixelX = fields.pixelX;
    values.pixelY = fields.pixelY;
    values.exposureTime = fields.exposureTime;
    values.date = fields.date;
    values.oscAxis = fields.oscAxis;
}

}  // namespace QX
