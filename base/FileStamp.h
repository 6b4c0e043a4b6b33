// What a file is while it is read: a file still being written, cut by a full
// disk or rewritten under the same name must not pass for the file that was
// there when the read began.
#ifndef QUORBIN_FILE_STAMP_H
#define QUORBIN_FILE_STAMP_H

#include <sys/types.h>

#include <ctime>
#include <string>

namespace QX {

// Device, inode, length and modification time of the file a path names.
struct FileStamp {
    bool valid = false;  // false when the path could not be examined
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool regular = false;  // a regular file rather than a directory, device or pipe
    timespec changed{};    // status change: moves also when a rewrite restores `modified`
};

FileStamp stampOf(const std::string& path);
// True when both stamps are valid and any of the four differ: the path now
// names another file, or the file was written to.
bool changedBetween(const FileStamp& before, const FileStamp& after);
// True when both stamps are of a regular file and agree in all of their
// fields, the status change included: for what is kept open or kept known
// across loads, where a false match costs more than a needless reopening.
bool sameRegularFile(const FileStamp& a, const FileStamp& b);
// True when the file was last written to or changed long enough ago that a
// further write would fall in a later tick of the file system's clock, and
// so show in its stamp.
bool settled(const FileStamp& stamp);

// Called by the library's own readers after their size checks and before
// their pixel reads; a hook set by a test changes the file there, which a
// racing writer would only do by chance. Nothing happens without a hook.
using PixelReadHook = void (*)(const char* path);
void setPixelReadHook(PixelReadHook hook);
void beforePixelRead(const char* path);

}  // namespace QX

#endif
