// The images the viewer serves: the files named on the command line and those
// found below its folders, each with an id (its place in the list), the path
// shown relative to its argument and the number of frames. Only these files
// are ever opened; requests name them by id.
#ifndef QUORBIN_VIEW_CATALOG_H
#define QUORBIN_VIEW_CATALOG_H

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace view {

struct ImageEntry {
    int id = 0;
    std::string path;    // as opened
    std::string label;   // from its argument on, as shown
    int frames = 1;
    std::string format;  // the reader's display name; empty when not read
    std::string error;   // the library's message when the header cannot be read
};

class Catalog {
public:
    // Problems met while walking (loops, unreadable folders) go to report.
    Catalog(std::vector<std::string> roots, std::function<void(const std::string&)> report);

    // Walks the roots and reads every image's header (on a few threads).
    void scan();

    // Walks again and adds the files that appeared since, once their size has
    // not changed for settle: a file still being written is not read half done.
    // Returns the number of images added.
    int poll(std::chrono::steady_clock::duration settle = std::chrono::milliseconds(800));

    std::vector<ImageEntry> images() const;
    // False when no image has that id.
    bool find(int id, ImageEntry& entry) const;
    size_t size() const;
    // Counts the changes of the list (a page polls it to follow a dataset).
    long generation() const;

private:
    struct Pending {
        long long size;
        std::chrono::steady_clock::time_point since;
    };
    void addFiles(const std::vector<std::pair<std::string, std::string>>& files);

    std::vector<std::string> roots_;
    std::function<void(const std::string&)> report_;
    mutable std::mutex lock_;
    std::vector<ImageEntry> images_;
    std::set<std::string> seen_;  // paths already taken or skipped
    std::map<std::string, Pending> pending_;
    long generation_ = 0;
};

// The header of one file: frames, format or error (used for each new entry).
void readEntry(ImageEntry& entry);

}  // namespace view

#endif
