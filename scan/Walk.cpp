/*
 * Expands the given paths into a list of regular files, each with its path, a label beginning with
 * the root's own name and the path relative to the root. root sends a non-folder straight to the
 * list and a folder to folder, which reads and sorts the entries before recursing. stat follows
 * symbolic links, so a stack of the device and inode pairs of open folders catches loops. Problems
 * go to the report callback, which Walker holds by reference for the whole walk.
 */
#include "Walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace scan {

namespace {

using DirId = std::pair<dev_t, ino_t>;

// Trailing slashes go first, so "data/" gives "data". ".", ".." and "/" are resolved through
// realpath to the folder's real name; "/" has none and gives "root".
std::string lastComponent(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.find_last_of('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last == "." || last == ".." || last.empty() || last == "/") {
        // "." or "..": the folder's own name says more.
        char* real = realpath(path.c_str(), nullptr);
        if (real) {
            const std::string resolved = real;
            free(real);
            const size_t s = resolved.find_last_of('/');
            last = s == std::string::npos || s + 1 >= resolved.size() ? "" : resolved.substr(s + 1);
        }
        if (last.empty() || last == "." || last == "..")
            last = "root";
    }
    return last;
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

class Walker {
public:
    explicit Walker(const std::function<void(const std::string&)>& report) : report_(report) {}

    void root(const std::string& path)
    {
        struct stat st;
        // A path that cannot be examined is still handed on as a file, so that
        // the reader's own message tells the user why it was not read.
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // The second stat separates a path that cannot be examined, which is handed on, from
            // one that exists but is neither a folder nor a regular file, which is counted and
            // dropped.
            if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
                ++result.notRegular;
                return;
            }
            result.files.push_back({path, lastComponent(path), path, true});
            return;
        }
        folder(path, lastComponent(path), "", st);
    }

    WalkResult result;

private:
    void folder(const std::string& path, const std::string& label, const std::string& relative,
                const struct stat& st)
    {
        const DirId id{st.st_dev, st.st_ino};
        // A link back to a folder being walked would never end.
        if (std::find(open_.begin(), open_.end(), id) != open_.end()) {
            report_(path + ": symbolic link loop, not followed");
            return;
        }
        DIR* dir = opendir(path.c_str());
        if (!dir) {
            report_(path + ": cannot open folder: " + strerror(errno));
            return;
        }
        std::vector<std::string> names;
        // readdir returns null both at the end and on failure; only a set errno tells them apart.
        errno = 0;
        while (struct dirent* e = readdir(dir)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        if (errno != 0)
            report_(path + ": error reading folder: " + strerror(errno));
        closedir(dir);
        std::sort(names.begin(), names.end());

        // The id is pushed only after the listing is read and popped after the children, so open_
        // holds just the chain of folders from the root down.
        open_.push_back(id);
        for (const std::string& name : names) {
            const std::string child = joinPath(path, name);
            // Walking "./data" into "a/b.h5" gives the label "data/a/b.h5" and the relative path
            // "a/b.h5".
            const std::string childLabel = label + "/" + name;
            const std::string childRelative = relative.empty() ? name : relative + "/" + name;
            struct stat cst;
            // A dangling link fails here too, and is counted as not regular.
            if (stat(child.c_str(), &cst) != 0) {
                if (errno == ELOOP)
                    report_(child + ": symbolic link loop, not followed");
                else
                    report_(child + ": " + strerror(errno));
                ++result.notRegular;
                continue;
            }
            if (S_ISDIR(cst.st_mode))
                folder(child, childLabel, childRelative, cst);
            else if (S_ISREG(cst.st_mode))
                result.files.push_back({child, childLabel, childRelative, false});
            else
                ++result.notRegular;
        }
        open_.pop_back();
    }

    const std::function<void(const std::string&)>& report_;
    std::vector<DirId> open_;
};

}  // namespace

WalkResult walkPaths(const std::vector<std::string>& roots, const std::function<void(const std::string&)>& report)
{
    Walker walker(report);
    for (const std::string& root : roots)
        walker.root(root);
    return std::move(walker.result);
}

}  // namespace scan
