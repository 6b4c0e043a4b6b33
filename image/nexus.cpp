// NeXus (NXmx) reader: the master file of a photon-counting detector series
// names its metadata by path and reaches its frames through a virtual
// dataset or through external links to data files. Writers differ in which of
// the optional paths they fill, so each field has an ordered list of places.
#include "Tarvex.h"
#include "FileStamp.h"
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
#include <memory>
#include <mutex>
#include <optional>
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

bool readAxis(const File& file, const std::string& axis, const std::string& folder, long long frame,
              AxisReading& reading)
{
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

// What a file's header and layout tell, apart from the frame asked for. A
// field the file lacks is left empty, so that the record keeps its value.
struct NexusFacts {
    std::optional<float> wavelength, pixelX, pixelY, distance, beamX, beamY, exposureTime, twoTheta;
    std::optional<std::string> serialNo, date;
    std::optional<int> width, height;
    int warning = 0;
    std::string message;
    long long frames = 1;
    // The goniometer axes the file has, in the order of preference, with the
    // folder of each; their positions are read for each frame.
    std::vector<std::pair<std::string, std::string>> axes;
    // Set when every frame lies in one dataset of the file itself, whose
    // dimensions are `dims`: the frame needs no search of its own.
    bool frameInFile = false;
    std::string framePath;
    std::vector<long long> dims;
};

NexusFacts discoverFacts(const File& file)
{
    NexusFacts facts;
    const std::string detector = nexusparts::detectorGroup(file);
    const std::string specific = detector + "detectorSpecific/";

    double v = 0;
    if (firstNumber(file, {"/entry/instrument/beam/incident_wavelength", "/entry/sample/beam/incident_wavelength",
                           "/entry/instrument/monochromator/wavelength"},
                    0, kToAngstrom, 1.0, v) &&
        v > 0)
        facts.wavelength = narrowToFloat(v);
    else if (firstNumber(file, {specific + "photon_energy", detector + "photon_energy",
                                "/entry/instrument/beam/incident_energy", detector + "collection/beam_energy"},
                         0, kToKiloElectronVolt, 1e-3, v) &&
             v > 0)
        facts.wavelength = narrowToFloat(kKeVAngstrom / v);

    const StoredLength pixelXStored = storedLength(file, {detector + "x_pixel_size"});
    const StoredLength pixelYStored = storedLength(file, {detector + "y_pixel_size"});
    const StoredLength distanceStored = storedLength(file, {detector + "detector_distance", detector + "distance"});
    UnitlessLengths lengths({&pixelXStored, &pixelYStored});
    double pixelXmm = 0, pixelYmm = 0;
    if (pixelXStored.found)
        facts.pixelX = narrowToFloat(pixelXmm = lengths.millimetres(pixelXStored, "pixel_size_x_mm"));
    if (pixelYStored.found)
        facts.pixelY = narrowToFloat(pixelYmm = lengths.millimetres(pixelYStored, "pixel_size_y_mm"));
    if (distanceStored.found)
        facts.distance = narrowToFloat(lengths.millimetres(distanceStored, "distance_mm"));
    for (const std::string& note : lengths.notes()) {
        facts.warning = 1;
        facts.message += (facts.message.empty() ? "" : "; ") + note;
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
        (axis == 0 ? facts.beamX : facts.beamY) = narrowToFloat(mm);
    }

    if (firstNumber(file, {detector + "count_time", detector + "frame_time"}, 0, kToSecond, 1.0, v))
        facts.exposureTime = narrowToFloat(v);
    std::string text;
    if (firstText(file, {detector + "detector_number", specific + "detector_number", detector + "serial_number",
                         detector + "collection/module_id"},
                  text) &&
        !text.empty())
        facts.serialNo = text;
    if (firstText(file, {"/entry/start_time", specific + "data_collection_date"}, text) ||
        QH5::readTextAttribute(file, "/", "file_time", text) == QH5::H5_OK)
        facts.date = text;

    const nexusparts::ImageSource source = nexusparts::findImage(file, detector);
    double columns = 0, rows = 0;
    std::vector<long long> dims;
    if (plainNumber(file, specific + "x_pixels_in_detector", columns) &&
        plainNumber(file, specific + "y_pixels_in_detector", rows) && columns >= 0 && rows >= 0 &&
        columns < 2147483647.0 && rows < 2147483647.0) {
        facts.width = static_cast<int>(columns);
        facts.height = static_cast<int>(rows);
    } else if (source.kind == nexusparts::ImageSource::Dataset &&
               QH5::datasetShape(file, source.path, dims) == QH5::H5_OK && dims.size() >= 2 &&
               dims[dims.size() - 1] < 2147483647LL && dims[dims.size() - 2] < 2147483647LL) {
        facts.width = static_cast<int>(dims[dims.size() - 1]);
        facts.height = static_cast<int>(dims[dims.size() - 2]);
    }

    for (const char* axis : kAxes) {
        std::string folder;
        if (findAxis(file, axis, folder))
            facts.axes.emplace_back(axis, folder);
    }
    if (firstNumber(file, {detector + "goniometer/two_theta", detector + "two_theta"}, 0, kToDegree, 1.0, v))
        facts.twoTheta = narrowToFloat(v);

    facts.frames = seriesLength(file, source, specific);

    bool inFile = false;
    dims.clear();
    if (source.kind == nexusparts::ImageSource::Dataset &&
        QH5::storedInFile(file, source.path, inFile) == QH5::H5_OK && inFile &&
        QH5::datasetShape(file, source.path, dims) == QH5::H5_OK) {
        facts.frameInFile = true;
        facts.framePath = source.path;
        facts.dims = dims;
    }
    return facts;
}

// A file as it is on disk: a rewritten or replaced file has another stamp.
struct FileKey {
    std::string path;
    FileStamp stamp;

    bool operator==(const FileKey& o) const { return path == o.path && sameRegularFile(stamp, o.stamp); }
};

bool keyOf(const std::string& path, FileKey& key)
{
    key.path = path;
    key.stamp = stampOf(path);
    return key.stamp.valid && key.stamp.regular;
}

// The facts of the files read last, so that reading a series frame by frame
// searches its layout and reads its header once. Only files whose links
// all stay inside them are kept: a stamp says nothing of other files.
class FactsCache {
public:
    std::shared_ptr<const NexusFacts> find(const FileKey& key)
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->first == key) {
                // The one found moves to the front: the last evicted is the least used.
                auto facts = it->second;
                if (it != entries.begin())
                    std::rotate(entries.begin(), it, it + 1);
                return facts;
            }
        return nullptr;
    }

    void keep(const FileKey& key, std::shared_ptr<const NexusFacts> facts)
    {
        std::lock_guard<std::mutex> hold(lock);
        // An older version of the file goes.
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const Entry& e) { return e.first.path == key.path; }),
                      entries.end());
        entries.emplace(entries.begin(), key, std::move(facts));
        if (entries.size() > kEntries)
            entries.pop_back();
    }

private:
    // A few series read side by side (a viewer's and a scan's) each keep theirs.
    static const size_t kEntries = 8;
    using Entry = std::pair<FileKey, std::shared_ptr<const NexusFacts>>;
    std::mutex lock;
    std::vector<Entry> entries;
};

FactsCache& factsCache()
{
    static FactsCache* cache = new FactsCache();  // never destroyed: loads may run while the process exits
    return *cache;
}

// Links beyond this many are not walked: such a file's facts are not kept.
const size_t kMaxWalkedLinks = 20000;

// The facts of the file `file` has open (named `name`), from the cache when
// the file on disk is the one they were found in.
std::shared_ptr<const NexusFacts> factsOf(const std::string& name, const File& file)
{
    FileKey before;
    const bool stamped = keyOf(name, before);
    if (stamped)
        if (auto known = factsCache().find(before))
            return known;
    auto facts = std::make_shared<NexusFacts>(discoverFacts(file));
    bool contained = false;
    FileKey after;
    // Kept only when the file read was the file on disk throughout.
    if (stamped && settled(before.stamp) && QH5::selfContained(file, kMaxWalkedLinks, contained) == QH5::H5_OK &&
        contained && QH5::unchangedSinceOpened(file) && keyOf(name, after) && after == before)
        factsCache().keep(before, facts);
    return facts;
}

// The cached facts of a file as it is on disk, or nothing.
std::shared_ptr<const NexusFacts> cachedFacts(const std::string& name)
{
    FileKey key;
    return keyOf(name, key) ? factsCache().find(key) : nullptr;
}

std::shared_ptr<const File> openOrThrow(const std::string& name)
{
    std::string why;
    std::shared_ptr<const File> file;
    const QH5::Status opened = QH5::openKept(name, file, &why);
    if (opened == QH5::H5_NO_LIBRARY)
        throw TarvexException("HDF5 library not available: " + why);
    if (opened != QH5::H5_OK)
        throw TarvexException("error opening HDF5 file: " + name);
    return file;
}

}  // namespace

void Tarvex::loadNexusHeader()
{
    std::shared_ptr<const File> file;
    std::shared_ptr<const NexusFacts> facts = cachedFacts(filename);
    if (!facts) {
        file = openOrThrow(filename);
        facts = factsOf(filename, *file);
    }
    format = "NEXUS";
    warning = facts->warning;
    message = facts->message;
    auto set = [](auto& field, const auto& known) {
        if (known)
            field = *known;
    };
    set(wavelength, facts->wavelength);
    set(pixelX, facts->pixelX);
    set(pixelY, facts->pixelY);
    set(distance, facts->distance);
    set(beamX, facts->beamX);
    set(beamY, facts->beamY);
    set(exposureTime, facts->exposureTime);
    set(serialNo, facts->serialNo);
    set(date, facts->date);
    set(width, facts->width);
    set(height, facts->height);

    // The axis positions are the frame's own.
    const long long frame = frameIdx > 0 ? frameIdx : 0;
    AxisReading chosen, first;
    for (const auto& [axis, folder] : facts->axes) {
        if (!file)
            file = openOrThrow(filename);
        AxisReading r;
        if (!readAxis(*file, axis, folder, frame, r))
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
    set(twoTheta, facts->twoTheta);

    frames = static_cast<int>(facts->frames);
}

void Tarvex::loadNexus()
{
    // Opened first, the file stays open in the library while the header is
    // read: the header reader's own opening then costs no second reading of
    // the file's superblock and root.
    std::shared_ptr<const File> kept;
    const bool opened = QH5::openKept(filename, kept) == QH5::H5_OK;
    loadNexusHeader();
    requireFrameInRange();
    if (!opened)
        throw TarvexException("error opening HDF5 file: " + filename);
    const File& file = *kept;
    const long long wanted = frameIdx;
    auto outOfRange = [&](long long total) {
        return TarvexException("HDF5 frame " + std::to_string(wanted) + " out of range (" + std::to_string(total) +
                               " frames): " + filename);
    };
    if (wanted < 0)
        throw outOfRange(frames);

    std::string path;
    std::string holder = filename;  // the file named in messages
    long long local = wanted;
    std::vector<long long> dims;
    // The dataset holding the frame, and the frame's index in it: known
    // beforehand when the file holds every frame in one dataset of its own.
    const std::shared_ptr<const NexusFacts> facts = cachedFacts(filename);
    bool oneDataset = true;
    if (facts && facts->frameInFile) {
        path = facts->framePath;
        dims = facts->dims;
    } else {
        const nexusparts::ImageSource source = nexusparts::findImage(file, nexusparts::detectorGroup(file));
        oneDataset = source.kind == nexusparts::ImageSource::Dataset;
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
                std::vector<long long> linkDims;
                if (QH5::datasetShape(file, link, linkDims) != QH5::H5_OK || linkDims.empty())
                    throw TarvexException("HDF5 image data not readable: " + where);
                double low = 0, high = 0;
                if (QH5::readNumberAttribute(file, link, "image_nr_low", low) != QH5::H5_OK || !std::isfinite(low))
                    low = static_cast<double>(nextImage);
                if (QH5::readNumberAttribute(file, link, "image_nr_high", high) != QH5::H5_OK ||
                    !std::isfinite(high))
                    high = low + static_cast<double>(linkDims.size() == 3 ? linkDims[0] : 1) - 1;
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

        if (QH5::datasetShape(file, path, dims) != QH5::H5_OK)
            throw TarvexException("HDF5 image data not readable: " + holder);
    }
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
        throw outOfRange(oneDataset ? inData : frames);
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
