// Finding the frames of a NeXus file. Writers place them differently:
// photon-counting detector masters at /entry/data, files following NeXus's
// own rules through the `default` and `signal` attributes, module files and
// areaDetector files in the detector group itself, under a name of their own.
#include "nexus_parts.h"

#include <cstring>

namespace QX {
namespace nexusparts {

namespace {

using QH5::File;

const char* const kEntry = "/entry";
const char* const kInstrument = "/entry/instrument";
const char* const kDetectorGroup = "/entry/instrument/detector";

// Members of a group looked at when searching it; a group holding more is no
// detector group a writer made.
const size_t kMaxMembers = 4096;

// Per-pixel integer arrays of a detector group that are not counts.
const char* const kNotImages[] = {"pixel_mask", "detector_mask", "flatfield", "flatfield_errors", "data_errors",
                                  "countrate_correction_lookup_table"};

bool isDataset(const File& file, const std::string& path)
{
    std::vector<long long> dims;
    return QH5::datasetShape(file, path, dims) == QH5::H5_OK;
}

bool hasClass(const File& file, const std::string& path, const char* nxClass)
{
    std::string value;
    return QH5::readTextAttribute(file, path, "NX_class", value) == QH5::H5_OK && value == nxClass;
}

// A member name used in a path: one plain name, nothing that climbs or descends.
bool plainName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

bool isImageShaped(const File& file, const std::string& path, size_t& rank)
{
    std::vector<long long> dims;
    QH5::ElementType type;
    if (QH5::datasetShape(file, path, dims) != QH5::H5_OK || (dims.size() != 2 && dims.size() != 3) ||
        QH5::elementType(file, path, type) != QH5::H5_OK || !type.integer)
        return false;
    for (long long d : dims)
        if (d <= 0)
            return false;
    rank = dims.size();
    return true;
}

// The dataset that /entry@default -> NXdata@signal names.
bool defaultSignal(const File& file, std::string& path)
{
    std::string group, signal;
    if (QH5::readTextAttribute(file, kEntry, "default", group) != QH5::H5_OK || !plainName(group))
        return false;
    const std::string data = std::string(kEntry) + "/" + group;
    if (QH5::readTextAttribute(file, data, "signal", signal) != QH5::H5_OK || !plainName(signal))
        return false;
    if (!isDataset(file, data + "/" + signal))
        return false;
    path = data + "/" + signal;
    return true;
}

}  // namespace

std::string detectorGroup(const File& file)
{
    if (QH5::linkExists(file, kDetectorGroup))
        return std::string(kDetectorGroup) + "/";
    std::vector<std::string> members;
    if (QH5::groupMembers(file, kInstrument, kMaxMembers, members) == QH5::H5_OK)
        for (const std::string& name : members)
            if (hasClass(file, std::string(kInstrument) + "/" + name, "NXdetector"))
                return std::string(kInstrument) + "/" + name + "/";
    return std::string(kDetectorGroup) + "/";
}

ImageSource findImage(const File& file, const std::string& detector)
{
    ImageSource found;
    if (QH5::linkExists(file, "/entry/data/data")) {
        found.kind = ImageSource::Dataset;
        found.path = "/entry/data/data";
        return found;
    }
    if (QH5::linkExists(file, "/entry/data/data_000001")) {
        found.kind = ImageSource::NumberedLinks;
        return found;
    }
    std::string path;
    if (defaultSignal(file, path) || isDataset(file, (path = std::string(kDetectorGroup) + "/data"))) {
        found.kind = ImageSource::Dataset;
        found.path = path;
        return found;
    }
    // A stack of frames is the image rather than a single 2-D array beside it.
    std::vector<std::string> members, stacks, images;
    if (QH5::groupMembers(file, detector.substr(0, detector.size() - 1), kMaxMembers, members) != QH5::H5_OK)
        return found;
    for (const std::string& name : members) {
        bool excluded = false;
        for (const char* other : kNotImages)
            excluded = excluded || name == other;
        size_t rank = 0;
        if (!excluded && isImageShaped(file, detector + name, rank))
            (rank == 3 ? stacks : images).push_back(detector + name);
    }
    const std::vector<std::string>& best = stacks.empty() ? images : stacks;
    if (best.size() == 1) {
        found.kind = ImageSource::Dataset;
        found.path = best[0];
    } else if (best.size() > 1) {
        found.kind = ImageSource::Ambiguous;
        found.candidates = best;
    }
    return found;
}

}  // namespace nexusparts
}  // namespace QX
