// One small whole file of every family whose pixels quorbin decodes itself,
// and where each may be cut with its header intact: the fixtures of the tests
// of files read while they change.
#ifndef QUORBIN_FAMILY_FILES_H
#define QUORBIN_FAMILY_FILES_H

#include <string>
#include <vector>

namespace qtest {

struct FamilyFile {
    std::string family;      // "adsc", "saturn", "raxis", "marccd", "mar345", "mar300", "bruker", "oxford", "minicbf"
    std::string name;        // file name, extension included
    std::string bytes;       // the whole file
    size_t pixelStart = 0;   // first byte after the header
    bool statesLength = true;  // the header announces the file's length
    size_t statedBytes = 0;    // that length, when not the whole file's (0)
    size_t announced() const { return statedBytes ? statedBytes : bytes.size(); }
    // A length inside the pixel data: the header stays whole.
    size_t cutLength() const { return pixelStart + (bytes.size() - pixelStart) / 2; }
};

std::vector<FamilyFile> familyFiles();

}  // namespace qtest

#endif
