#include "FileStamp.h"

#include <sys/stat.h>

#include <atomic>

namespace QX {

namespace {

std::atomic<PixelReadHook> gPixelReadHook{nullptr};

}  // namespace

FileStamp stampOf(const std::string& path)
{
    FileStamp s;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return s;
    s.valid = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = st.st_mtim;
    return s;
}

bool changedBetween(const FileStamp& before, const FileStamp& after)
{
    if (!before.valid || !after.valid)
        return false;
    return before.device != after.device || before.inode != after.inode || before.size != after.size ||
           before.modified.tv_sec != after.modified.tv_sec || before.modified.tv_nsec != after.modified.tv_nsec;
}

void setPixelReadHook(PixelReadHook hook) { gPixelReadHook.store(hook); }

void beforePixelRead(const char* path)
{
    if (const PixelReadHook hook = gPixelReadHook.load(std::memory_order_relaxed))
        hook(path);
}

}  // namespace QX
