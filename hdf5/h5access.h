// Reading of HDF5 files for the image readers: numbers, text and attributes
// by path, external-link and virtual-dataset sources, and one frame of a
// stack of detector frames widened to 32-bit cells. Plain functions returning
// a status; the library is opened on the first call.
#ifndef QUORBIN_H5ACCESS_H
#define QUORBIN_H5ACCESS_H

#include <cstdint>
#include <string>
#include <vector>

namespace QH5 {

enum Status {
    H5_OK = 0,
    H5_NO_LIBRARY,     // libhdf5 could not be loaded
    H5_NOT_OPEN,       // not an HDF5 file, or unreadable
    H5_MISSING,        // no such object, or a link whose target cannot be opened
    H5_BAD_SHAPE,      // wrong rank, size or element count
    H5_BAD_TYPE,       // a type this reader does not take
    H5_OUT_OF_RANGE,   // frame index beyond the frames held
    H5_NO_FILTER,      // a compression filter that cannot be loaded
    H5_READ_ERROR,     // the library failed while reading
    H5_BAD_CHUNK,      // a compressed chunk that does not decode
};

// An open file, closed when the handle goes away.
class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool isOpen() const { return id >= 0; }
    int64_t handle() const { return id; }
    const std::string& path() const { return name; }

private:
    friend Status openFile(const std::string& path, File& file, std::string* why);
    int64_t id = -1;
    std::string name;
};

Status openFile(const std::string& path, File& file, std::string* why = nullptr);

// Whether a link of that name exists (its target need not).
bool linkExists(const File& file, const std::string& path);

// Element `index` of a numeric dataset (scalar or any shape, taken flat) as a
// double, and its "units" attribute when it has one (else empty).
Status readNumber(const File& file, const std::string& path, long long index, double& value,
                  std::string* units = nullptr);

// The number of elements of a dataset.
Status elementCount(const File& file, const std::string& path, long long& count);

// A text dataset: fixed or variable length, scalar or one element.
Status readText(const File& file, const std::string& path, std::string& text);

// A numeric attribute of an object (scalar or one element).
Status readNumberAttribute(const File& file, const std::string& path, const char* name, double& value);

// A text attribute of an object (scalar or one element); path "/" is the
// file's root group.
Status readTextAttribute(const File& file, const std::string& path, const char* name, std::string& text);

// The names of the links of a group, in name order, at most `limit` of them.
Status groupMembers(const File& file, const std::string& path, size_t limit, std::vector<std::string>& names);

// What the elements of a dataset are.
struct ElementType {
    bool integer = false;  // else floating point, text or compound
    bool isSigned = false;
    size_t bytes = 0;
};
Status elementType(const File& file, const std::string& path, ElementType& type);

// The dimensions of a dataset.
Status datasetShape(const File& file, const std::string& path, std::vector<long long>& dims);

// The file and object an external link points to (H5_MISSING if the link is
// not an external link).
Status externalLink(const File& file, const std::string& path, std::string& targetFile, std::string& targetObject);

// A source of a virtual dataset: its file name as stored ("." for the same
// file) and the dataset path in it.
struct VirtualSource {
    std::string file;
    std::string dataset;
};

// For a virtual dataset: the sources of the mappings that cover index
// `frame` of the first dimension. Empty for other datasets.
Status virtualSources(const File& file, const std::string& path, long long frame, std::vector<VirtualSource>& sources);

// Reads frame `frame` (first index of a 3-D dataset; 0 for a 2-D one) of an
// integer dataset of height x width elements into `cells`, widened to 32 bits:
// unsigned values zero-extended, signed ones sign-extended (so -1 keeps all
// bits set), 64-bit values beyond the 32-bit range saturated. On H5_NO_FILTER
// `detail` names the filter ("32008 (bitshuffle/LZ4)").
Status readFrame(const File& file, const std::string& path, long long frame, long long width, long long height,
                 uint32_t* cells, std::string* detail = nullptr);

}  // namespace QH5

#endif
