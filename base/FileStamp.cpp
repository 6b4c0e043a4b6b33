/*
 * Takes stat snapshots of a path and compares them, so a reader can tell whether the file was
 * written to or replaced while it was read. A failed stat gives a stamp with valid false.
 * changedBetween counts such a stamp as unchanged, while sameRegularFile counts it as no match.
 * The file also holds a process-wide pointer to a test hook, which beforePixelRead calls when one
 * is set.
 */
#include "FileStamp.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

namespace QX {

namespace {

std::atomic<PixelReadHook> gPixelReadHook{nullptr};

}  // namespace

FileStamp stampOf(const std::string& path)
{
    FileStamp s;
    struct stat st;
    // On failure the default stamp is returned, with valid false and every other field zero.
    if (stat(path.c_str(), &st) != 0)
        return s;
    s.valid = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = st.st_mtim;
    s.regular = S_ISREG(st.st_mode);
    s.changed = st.st_ctim;
    return s;
}

bool changedBetween(const FileStamp& before, const FileStamp& after)
{
    if (!before.valid || !after.valid)
        return false;
    return before.device != after.device || before.inode != after.inode || before.size != after.size ||
           before.modified.tv_sec != after.modified.tv_sec || before.modified.tv_nsec != after.modified.tv_nsec;
}

bool sameRegularFile(const FileStamp& a, const FileStamp& b)
{
    return a.valid && b.valid && a.regular && b.regular && !changedBetween(a, b) &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

bool settled(const FileStamp& stamp)
{
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    const auto ms = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
    // Both times are cut to whole milliseconds and the later of the two counts: modified at 10.000
    // s, changed at 10.050 s and now 10.120 s give 70 ms, under 100, so the file is not settled
    // yet.
    return ms(now) - std::max(ms(stamp.modified), ms(stamp.changed)) >= 100;
}

void setPixelReadHook(PixelReadHook hook) { gPixelReadHook.store(hook); }

void beforePixelRead(const char* path)
{
    if (const PixelReadHook hook = gPixelReadHook.load(std::memory_order_relaxed))
        hook(path);
}

}  // namespace QX
