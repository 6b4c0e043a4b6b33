// The files named on the command line, and those found below the folders
// named there, in a stable order: arguments as given, and within a folder its
// entries sorted by name, each subfolder expanded in place.
#ifndef QUORBIN_SCAN_WALK_H
#define QUORBIN_SCAN_WALK_H

#include <functional>
#include <string>
#include <vector>

namespace scan {

struct FileEntry {
    std::string path;
    // The path from the argument it was found under, starting with that
    // argument's last component ("run1/sub/frame.img"): names a preview.
    std::string label;
    // The path below the argument it was found under ("sub/frame.img"), or
    // the argument itself for a file named directly: what a table shows.
    std::string relative;
    bool named = false;  // named on the command line rather than found in a folder
};

struct WalkResult {
    std::vector<FileEntry> files;
    long long notRegular = 0;  // devices, sockets, fifos, dangling links
};

// Problems met on the way (loops, unreadable folders) go to report, one line
// each, and never stop the walk.
WalkResult walkPaths(const std::vector<std::string>& roots, const std::function<void(const std::string&)>& report);

}  // namespace scan

#endif
