// NeXus (NXmx) reader: the master file of a photon-counting detector series
// names its metadata by path and reaches its frames through a virtual
// dataset or through external links to data files. Writers differ in which of
// the optional paths they fill, so each field has an ordered list of places.
#include "Tarvex.h"
#include "NarrowFloat.h"

#include "h5access.h"
#include "nexus_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <vector>

namespace QX {

namespace {

using QH5::File;

// Unit names and their factor to the record's unit.
struct Unit {
    const char* name;
    double factor;
};

// Spelled-out names and the micro sign (both code points) as writers use them.
const Unit kToMillimetre[] = {
    {"m", 1000.0},      {"meter", 1000.0},     {"meters", 1000.0},  {"metre", 1000.0},      {"metres", 1000.0},
    {"mm", 1.0},        {"millimeter", 1.0},   {"millimeters", 1.0}, {"millimetre", 1.0},   {"millimetres", 1.0},
    {"cm", 10.0},       {"um", 1e-3},          {"\xc2\xb5m", 1e-3}, {"\xce\xbcm", 1e-3},    {"micron", 1e-3},
    {"microns", 1e-3},  {"micrometer", 1e-3},  {"micrometers", 1e-3}, {"micrometre", 1e-3}, {"micrometres", 1e-3},
    {"nm", 1e-6}};
const Unit kToAngstrom[] = {{"angstrom", 1.0}, {"angstroms", 1.0}, {"a", 1.0}, {"\xc3\x85", 1.0}, {"nm", 10.0},
                            {"m", 1e10},       {"pm", 0.01}};
const Unit kToSecond[] = {{"s", 1.0},           {"sec", 1.0},           {"second", 1.0},       {"seconds", 1.0},
                          {"ms", 1e-3},         {"millisecond", 1e-3},  {"milliseconds", 1e-3}, {"us", 1e-6},
                          {"\xc2\xb5s", 1e-6}, {"microsecond", 1e-6}, {"microseconds", 1e-6}};
const Unit kToDegree[] = {{"deg", 1.0}, {"degree", 1.0}, {"degrees", 1.0},
                          {"rad", 57.29577951308232}, {"radian", 57.29577951308232},
                          {"radians", 57.29577951308232}};
const Unit kToKiloElectronVolt[] = {{"ev", 1e-3}, {"kev", 1.0}, {"electronvolt", 1e-3}, {"kiloelectronvolt", 1.0}};

template <size_t N>
double unitFactor(const Unit (&table)[N], const std::string& units, double missing)
{
    std::string key;
    for (char c : units)
        if (!isspace(static_cast<unsigned char>(c)))
            key += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const Unit& u : table)
        if (key == u.name)
            return u.factor;
    return missing;
}

const double kKeVAngstrom = 12.3984198;  // lambda [A] = 12.3984198 / E [keV]


// The first of the paths whose element `index` reads as a number, in the
// record's unit (its "units" attribute, else the NeXus default unit).
template <size_t N>
bool firstNumber(const File& file, std::initializer_list<std::string> paths, long long index,
                 const Unit (&table)[N], double defaultFactor, double& value)
{
    for (const std::string& path : paths) {
        double v;
        std::string units;
        if (QH5::readNumber(file, path, index, v, &units) == QH5::H5_OK && std::isfinite(v)) {
            value = v * unitFactor(table, units, defaultFactor);
            return true;
        }
    }
    return false;
}

bool firstText(const File& file, std::initializer_list<std::string> paths, std::string& text)
{
    for (const std::string& path : paths)
        if (QH5::readText(file, path, text) == QH5::H5_OK)
            return true;
    return false;
}

bool plainNumber(const File& file, const std::string& path, double& value)
{
    std::string units;
    return QH5::readNumber(file, path, 0, value, &units) == QH5::H5_OK && std::isfinite(value);
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where the library finds a file a link or mapping names: beside the master
// first, then as written.
std::string resolveDataFile(const std::string& master, const std::string& name)
{
    if (name == ".")
        return master;
    if (!name.empty() && name[0] == '/')
        return name;
    const size_t slash = master.rfind('/');
    const std::string beside = slash == std::string::npos ? name : master.substr(0, slash + 1) + name;
    if (fileExists(beside) || !fileExists(name))
        return beside;
    return name;
}

// The goniometer axes a series may turn, in the order preferred when none turns.
const char* const kAxes[] = {"omega", "phi", "chi", "kappa"};

struct AxisReading {
    std::string name;
    double start = 0;
    double increment = 0;
};

// Finds the axis dataset under /entry/sample; its folder is where the
// increment and end datasets of the same axis live.
bool findAxis(const File& file, const std::string& axis, std::string& folder)
{
    const std::string candidates[] = {"/entry/sample/goniometer/", "/entry/sample/transformations/",
                                      "/entry/sample/sample_" + axis + "/", "/entry/sample/"};
    for (const std::string& c : candidates)
        if (QH5::linkExists(file, c + axis)) {
            long long n = 0;
            if (QH5::elementCount(file, c + axis, n) == QH5::H5_OK && n > 0) {
                folder = c;
                return true;
            }
        }
    return false;
}

bool readAxis(const File& file, const std::string& axis, long long frame, AxisReading& reading)
{
    std::string folder;
    if (!findAxis(file, axis, folder))
        return false;
    const std::string path = folder + axis;
    long long n = 0;
    QH5::elementCount(file, path, n);
    auto at = [&](const std::string& p, long long i, double& v) {
        return firstNumber(file, {p}, i, kToDegree, 1.0, v);
    };
    const long long here = frame < n ? frame : n - 1;
    double value = 0;
    if (!at(path, here, value))
        return false;
    double increment = 0;
    bool known = at(folder + axis + "_increment", 0, increment) || at(folder + axis + "_range_average", 0, increment);
    if (!known && n > 1) {
        const long long i = here + 1 < n ? here : here - 1;
        double a = 0, b = 0;
        known = at(path, i, a) && at(path, i + 1, b);
        increment = b - a;
    }
    if (!known) {
        double end = 0;
        long long ends = 0;
        if (QH5::elementCount(file, folder + axis + "_end", ends) == QH5::H5_OK && ends > 0 &&
            at(folder + axis + "_end", frame < ends ? frame : ends - 1, end))
            increment = end - value;
    }
    // A single recorded position stands for the first frame of the sweep.
    if (frame >= n)
        value += static_cast<double>(frame - here) * increment;
    reading.name = axis;
    reading.start = value;
    reading.increment = increment;
    return true;
}

std::string dataLinkName(int n)
{
    char name[32];
    snprintf(name, sizeof(name), "/entry/data/data_%06d", n);
    return name;
}

// Frames in the series: the shape of the dataset holding them or the image
// count of the master, else the image numbers of the data files.
long long seriesLength(const File& file, const nexusparts::ImageSource& source, const std::string& specific)
{
    std::vector<long long> dims;
    if (source.kind == nexusparts::ImageSource::Dataset && QH5::datasetShape(file, source.path, dims) == QH5::H5_OK &&
        dims.size() >= 2)
        return dims.size() == 3 ? std::min(dims[0], 2147483647LL) : 1;
    double images = 0, triggers = 1;
    if (plainNumber(file, specific + "nimages", images) && images >= 1) {
        if (!plainNumber(file, specific + "ntrigger", triggers) || triggers < 1)
            triggers = 1;
        const double total = images * triggers;
        return total > 2147483647.0 ? 2147483647LL : static_cast<long long>(total);
    }
    if (source.kind != nexusparts::ImageSource::NumberedLinks)
        return 1;
    // Else the highest image number of the data files that can be opened.
    double last = 0;
    for (int n = 1; n <= 999999; ++n) {
        const std::string link = dataLinkName(n);
        double high = 0;
        if (!QH5::linkExists(file, link) ||
            QH5::readNumberAttribute(file, link, "image_nr_high", high) != QH5::H5_OK || !(high > last))
            break;
        last = high;
    }
    return last >= 1 ? (last > 2147483647.0 ? 2147483647LL : static_cast<long long>(last)) : 1;
}

// A length as the file stores it.
struct StoredLength {
    bool found = false;
    double value = 0;
    std::string units;  // empty when the file gives none
};

StoredLength storedLength(const File& file, std::initializer_list<std::string> paths)
{
    StoredLength length;
    for (const std::string& path : paths)
        if (QH5::readNumber(file, path, 0, length.value, &length.units) == QH5::H5_OK && std::isfinite(length.value)) {
            length.found = true;
            return length;
        }
    return length;
}

// The unit of a detector group's lengths stored without one. NeXus says
// metres, but some writers (areaDetector's NeXus files among them) mean
// millimetres. No detector has pixels of 5 micrometres or less, so a
// unit-less pixel size of 0.005 or more is in millimetres, and the group's
// other unit-less lengths with it; without such a pixel size, a distance
// under 10 is in metres (no detector sits within 10 mm of the sample).
class UnitlessLengths {
public:
    explicit UnitlessLengths(std::initializer_list<const StoredLength*> pixelSizes)
    {
        for (const StoredLength* p : pixelSizes)
            if (p->found && p->units.empty()) {
                judged = true;
                groupInMm = p->value >= 0.005;
                return;
            }
    }

    // The length in mm; one without units is noted under `key`, the record
    // field it fills.
    double millimetres(const StoredLength& length, const char* key)
    {
        if (!length.units.empty())
            return length.value * unitFactor(kToMillimetre, length.units, 1000.0);
        const bool mm = judged ? groupInMm : length.value >= 10;
        (mm ? inMm : inM).push_back(key);
        return mm ? length.value : length.value * 1000.0;
    }

    // One sentence per unit assumed: "distance_mm: no units in the file, taken as mm".
    std::vector<std::string> notes() const
    {
        std::vector<std::string> out;
        for (const auto* keys : {&inMm, &inM}) {
            if (keys->empty())
                continue;
            std::string text;
            for (const std::string& key : *keys)
                text += (text.empty() ? "" : ", ") + key;
            out.push_back(text + ": no units in the file, taken as " + (keys == &inMm ? "mm" : "m"));
        }
        return out;
    }

private:
    bool judged = false;
    bool groupInMm = false;
    std::vector<std::string> inMm, inM;
};

// The file that the object at `path` of the master lives in: the target of
// an external link, else the master. A missing data file is reported by name.
std::string linkedFile(const File& master, const std::string& path)
{
    std::string targetFile, targetObject;
    if (QH5::externalLink(master, path, targetFile, targetObject) != QH5::H5_OK)
        return master.path();
    const std::string resolved = resolveDataFile(master.path(), targetFile);
    if (!fileExists(resolved))
        throw TarvexException("HDF5 data file not found: " + resolved);
    return resolved;
}

}  // namespace

void Tarvex::loadNexusHeader()
{
    File file;
    std::string why;
    const QH5::Status opened = QH5::openFile(filename, file, &why);
    if (opened == QH5::H5_NO_LIBRARY)
        throw TarvexException("HDF5 library not available: " + why);
    if (opened != QH5::H5_OK)
        throw TarvexException("error opening HDF5 file: " + filename);
    format = "NEXUS";
    warning = 0;
    message.clear();
    const std::string detector = nexusparts::detectorGroup(file);
    const std::string specific = detector + "detectorSpecific/";

    double v = 0;
    if (firstNumber(file, {"/entry/instrument/beam/incident_wavelength", "/entry/sample/beam/incident_wavelength",
                           "/entry/instrument/monochromator/wavelength"},
                    0, kToAngstrom, 1.0, v) &&
        v > 0)
        wavelength = narrowToFloat(v);
    else if (firstNumber(file, {specific + "photon_energy", detector + "photon_energy",
                                "/entry/instrument/beam/incident_energy", detector + "collection/beam_energy"},
                         0, kToKiloElectronVolt, 1e-3, v) &&
             v > 0)
        wavelength = narrowToFloat(kKeVAngstrom / v);

    const StoredLength pixelXStored = storedLength(file, {detector + "x_pixel_size"});
    const StoredLength pixelYStored = storedLength(file, {detector + "y_pixel_size"});
    const StoredLength distanceStored = storedLength(file, {detector + "detector_distance", detector + "distance"});
    UnitlessLengths lengths({&pixelXStored, &pixelYStored});
    double pixelXmm = 0, pixelYmm = 0;
    if (pixelXStored.found)
        pixelX = narrowToFloat(pixelXmm = lengths.millimetres(pixelXStored, "pixel_size_x_mm"));
    if (pixelYStored.found)
        pixelY = narrowToFloat(pixelYmm = lengths.millimetres(pixelYStored, "pixel_size_y_mm"));
    if (distanceStored.found)
        distance = narrowToFloat(lengths.millimetres(distanceStored, "distance_mm"));
    for (const std::string& note : lengths.notes()) {
        warning = 1;
        message += (message.empty() ? "" : "; ") + note;
    }
    // Beam centre in pixels (the usual case, and the reading of one without
    // units) or in a length unit.
    for (int axis = 0; axis < 2; ++axis) {
        const std::string path = detector + (axis == 0 ? "beam_center_x" : "beam_center_y");
        std::string units;
        if (QH5::readNumber(file, path, 0, v, &units) != QH5::H5_OK || !std::isfinite(v))
            continue;
        const double lengthFactor = unitFactor(kToMillimetre, units, 0.0);
        const double mm = lengthFactor > 0 ? v * lengthFactor : v * (axis == 0 ? pixelXmm : pixelYmm);
        (axis == 0 ? beamX : beamY) = narrowToFloat(mm);
    }

    if (firstNumber(file, {detector + "count_time", detector + "frame_time"}, 0, kToSecond, 1.0, v))
        exposureTime = narrowToFloat(v);
    std::string text;
    if (firstText(file, {detector + "detector_number", specific + "detector_number", detector + "serial_number",
                         detector + "collection/module_id"},
                  text) &&
        !text.empty())
        serialNo = text;
    if (firstText(file, {"/entry/start_time", specific + "data_collection_date"}, text) ||
        QH5::readTextAttribute(file, "/", "file_time", text) == QH5::H5_OK)
        date = text;

    const nexusparts::ImageSource source = nexusparts::findImage(file, detector);
    double columns = 0, rows = 0;
    std::vector<long long> dims;
    if (plainNumber(file, specific + "x_pixels_in_detector", columns) &&
        plainNumber(file, specific + "y_pixels_in_detector", rows) && columns >= 0 && rows >= 0 &&
        columns < 2147483647.0 && rows < 2147483647.0) {
        width = static_cast<int>(columns);
        height = static_cast<int>(rows);
    } else if (source.kind == nexusparts::ImageSource::Dataset &&
               QH5::datasetShape(file, source.path, dims) == QH5::H5_OK && dims.size() >= 2 &&
               dims[dims.size() - 1] < 2147483647LL && dims[dims.size() - 2] < 2147483647LL) {
        width = static_cast<int>(dims[dims.size() - 1]);
        height = static_cast<int>(dims[dims.size() - 2]);
    }

    const long long frame = frameIdx > 0 ? frameIdx : 0;
    AxisReading chosen, first;
    for (const char* axis : kAxes) {
        AxisReading r;
        if (!readAxis(file, axis, frame, r))
            continue;
        if (first.name.empty())
            first = r;
        if (r.increment != 0) {
            chosen = r;
            break;
        }
    }
    if (chosen.name.empty())
        chosen = first;
    if (!chosen.name.empty()) {
        oscAxis = chosen.name;
        oscStart = narrowToFloat(chosen.start);
        oscEnd = narrowToFloat(chosen.start + chosen.increment);
    }
    if (firstNumber(file, {detector + "goniometer/two_theta", detector + "two_theta"}, 0, kToDegree, 1.0, v))
        twoTheta = narrowToFloat(v);

    frames = static_cast<int>(seriesLength(file, source, specific));
}

void Tarvex::loadNexus()
{
    // Opened first, the file stays open in the library while the header is
    // read: the header reader's own opening then costs no second reading of
    // the file's superblock and root.
    File file;
    const bool opened = QH5::openFile(filename, file) == QH5::H5_OK;
    loadNexusHeader();
    requireFrameInRange();
    if (!opened)
        throw TarvexException("error opening HDF5 file: " + filename);
    const long long wanted = frameIdx;
    auto outOfRange = [&](long long total) {
        return TarvexException("HDF5 frame " + std::to_string(wanted) + " out of range (" + std::to_string(total) +
                               " frames): " + filename);
    };
    if (wanted < 0)
        throw outOfRange(frames);

    // The dataset holding the frame, and the frame's index in it.
    const nexusparts::ImageSource source = nexusparts::findImage(file, nexusparts::detectorGroup(file));
    std::string path;
    std::string holder = filename;  // the file named in messages
    long long local = wanted;
    if (source.kind == nexusparts::ImageSource::None)
        throw TarvexException("HDF5 image data not found: " + filename);
    if (source.kind == nexusparts::ImageSource::Ambiguous) {
        std::string names;
        for (const std::string& candidate : source.candidates)
            names += (names.empty() ? "" : ", ") + candidate;
        throw TarvexException("HDF5 image data ambiguous (" + names + "): " + filename);
    }
    if (source.kind == nexusparts::ImageSource::Dataset) {
        path = source.path;
        holder = linkedFile(file, path);
        // The library reads a missing source of a virtual dataset as fill
        // values; it is reported instead. A source in the master itself is
        // often an external link to a data file.
        std::vector<QH5::VirtualSource> sources;
        if (QH5::virtualSources(file, path, wanted, sources) == QH5::H5_OK)
            for (const QH5::VirtualSource& virtualSource : sources) {
                const std::string resolved = resolveDataFile(filename, virtualSource.file);
                if (!fileExists(resolved))
                    throw TarvexException("HDF5 data file not found: " + resolved);
                if (resolved == filename)
                    linkedFile(file, virtualSource.dataset);
            }
    } else {
        // Data files data_000001, ... each hold image numbers low to high (from 1).
        long long nextImage = 1;
        bool any = false;
        for (int n = 1; n <= 999999 && path.empty(); ++n) {
            const std::string link = dataLinkName(n);
            if (!QH5::linkExists(file, link))
                break;
            any = true;
            const std::string where = linkedFile(file, link);
            std::vector<long long> dims;
            if (QH5::datasetShape(file, link, dims) != QH5::H5_OK || dims.empty())
                throw TarvexException("HDF5 image data not readable: " + where);
            double low = 0, high = 0;
            if (QH5::readNumberAttribute(file, link, "image_nr_low", low) != QH5::H5_OK || !std::isfinite(low))
                low = static_cast<double>(nextImage);
            if (QH5::readNumberAttribute(file, link, "image_nr_high", high) != QH5::H5_OK || !std::isfinite(high))
                high = low + static_cast<double>(dims.size() == 3 ? dims[0] : 1) - 1;
            const double image = static_cast<double>(wanted) + 1;
            if (image >= low && image <= high) {
                path = link;
                holder = where;
                local = static_cast<long long>(image - low);
            } else if (high >= low && high < 9.0e15) {
                nextImage = static_cast<long long>(high) + 1;
            }
        }
        if (!any)
            throw TarvexException("HDF5 image data not found: " + filename);
        if (path.empty())
            throw outOfRange(nextImage - 1 > frames ? nextImage - 1 : frames);
    }

    std::vector<long long> dims;
    if (QH5::datasetShape(file, path, dims) != QH5::H5_OK)
        throw TarvexException("HDF5 image data not readable: " + holder);
    if (dims.size() < 2 || dims.size() > 3)
        throw TarvexException("HDF5 image data is not a stack of frames: " + holder);
    const long long rowsInData = dims[dims.size() - 2];
    const long long columnsInData = dims[dims.size() - 1];
    if (rowsInData <= 0 || columnsInData <= 0 || rowsInData > 2147483647LL || columnsInData > 2147483647LL)
        throw TarvexException("bad size");
    width = static_cast<int>(columnsInData);
    height = static_cast<int>(rowsInData);
    const long long inData = dims.size() == 3 ? dims[0] : 1;
    if (local >= inData)
        throw outOfRange(source.kind == nexusparts::ImageSource::Dataset ? inData : frames);
    allocateImage();

    std::string detail;
    switch (QH5::readFrame(file, path, local, width, height, image, &detail)) {
    case QH5::H5_OK:
        return;
    case QH5::H5_NO_FILTER:
        throw TarvexException("HDF5 filter " + detail + " not available");
    case QH5::H5_OUT_OF_RANGE:
        throw outOfRange(inData);
    case QH5::H5_BAD_TYPE:
        throw TarvexException("HDF5 pixel type not supported: " + holder);
    case QH5::H5_BAD_CHUNK:
        throw TarvexException("HDF5 compressed frame " + std::to_string(wanted) + " does not decode: " + holder);
    default:
        throw TarvexException("HDF5 error reading frame " + std::to_string(wanted) + ": " + holder);
    }
}

}  // namespace QX
