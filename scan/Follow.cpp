/*
 * Follows a set of roots while a dataset is written and hands each file out once, in arrival
 * order, when it is whole or has stopped changing. The constructor sets inotify watches first,
 * falling back to scanning every second if inotify cannot start, and then walks the roots.
 * readEvents, rescan and the initial walk all feed addFile, which uses known_ to drop paths
 * already seen and queues the rest in pending_. next() drains events, rescans when polling, and
 * asks examine for a verdict on the front of the queue. lastActivity_ decides when an idle watch
 * ends.
 */
#include "Follow.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "Completeness.h"
#include "ImageFile.h"
#include "Tarvex.h"

namespace scan {

namespace {

// IN_ONLYDIR makes the watch fail on a path that is not a folder. IN_CREATE also reports new
// subfolders, which must be watched at once so that files written into them are not missed.
const uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR;
// A file still pending is looked at again this often: a writer that keeps it
// open gives no event when its last bytes arrive.
const std::chrono::milliseconds kRecheck(50);

std::string joinPath(const std::string& dir, const std::string& name)
{
    // A trailing slash is not doubled: "data/" and "a.cbf" give "data/a.cbf".
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // A path without a slash is its own base name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWith(const std::string& s, const char* suffix)
{
    const size_t n = strlen(suffix);
    // The size check comes first because compare with a start past the end would throw.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::chrono::steady_clock::duration seconds(double s)
{
    // Fractional seconds become clock ticks, so 0.5 becomes 500 ms.
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

bool temporaryName(const std::string& path)
{
    const std::string name = baseName(path);
    // Only the base name counts: "run/.x.cbf" and "a.part" are temporary, "a.partial" is not.
    return (!name.empty() && name[0] == '.') || endsWith(name, ".tmp") || endsWith(name, ".part");
}

Follower::Follower(const std::vector<std::string>& roots, const FollowSettings& settings,
                   std::function<void(const std::string&)> report)
    : settings_(settings), roots_(roots), report_(std::move(report))
{
    // A single clock reading is used, so the idle time and the first scan are both counted from
    // construction.
    const Clock::time_point now = Clock::now();
    lastActivity_ = now;
    nextScan_ = now + seconds(settings_.pollSeconds);
    // Watches are set before the folders are listed: a file that arrives in
    // between is then seen twice, never missed.
    if (settings_.pollSeconds <= 0) {
        // IN_NONBLOCK lets read in readEvents return when the queue is empty, which ends its loop.
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0) {
            // With pollSeconds set, next() rescans the folders instead of reading events.
            noteOnce(std::string("cannot watch folders (") + strerror(errno) + "): scanning them every second");
            settings_.pollSeconds = 1.0;
            nextScan_ = now + seconds(settings_.pollSeconds);
        }
        for (const std::string& root : roots_) {
            struct stat st;
            // Roots that are files are not watched; the walk below lists them.
            if (inotify_ >= 0 && stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                watchFolder(root, rootLabel(root), true);
        }
    }
    // Files found here are marked present, so they skip the settle wait unless their header shows
    // them short.
    const WalkResult walk = walkPaths(roots_, [this](const std::string& m) { noteOnce(m); });
    for (const FileEntry& f : walk.files)
        addFile(f, true);
}

Follower::~Follower()
{
    if (inotify_ >= 0)
        close(inotify_);
}

namespace {

// A file found below a watched folder: its label starts with the folder's
// argument; what a table shows is the part below that argument.
FileEntry entryFor(const std::string& path, const std::string& label)
{
    FileEntry e;
    e.path = path;
    e.label = label;
    const size_t slash = label.find('/');
    // A label "scan1/run/a.cbf" gives the relative path "run/a.cbf"; a label without a slash is
    // its own relative path.
    e.relative = slash == std::string::npos ? label : label.substr(slash + 1);
    return e;
}

}  // namespace

void Follower::noteOnce(const std::string& message)
{
    // A repeated message fails the insert and is not reported again; an empty report_ is skipped.
    if (reported_.insert(message).second && report_)
        report_(message);
}

void Follower::addFile(const FileEntry& entry, bool present)
{
    // Temporary names are kept out of known_, so a file renamed from "x.part" to "x" is queued
    // under its new name. The duplicate check absorbs the overlap between the watches and the
    // walk.
    if (temporaryName(entry.path) || !known_.insert(entry.path).second)
        return;
    Pending p;
    p.entry = entry;
    p.present = present;
    p.changed = Clock::now();
    pending_.push_back(std::move(p));
    // Only new files count as activity, so files present at the start do not delay the idle end.
    if (!present)
        lastActivity_ = Clock::now();
}

// Watches a folder and the folders below it. A folder that arrives while the
// dataset is watched may already hold files: they are new ones.
void Follower::watchFolder(const std::string& path, const std::string& label, bool present)
{
    struct stat st;
    // Folders are keyed by device and inode, and stat follows symlinks. A folder reached by two
    // paths, or through a symlink loop, is therefore watched only once.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !watchedFolders_.insert({st.st_dev, st.st_ino}).second)
        return;
    const int wd = inotify_add_watch(inotify_, path.c_str(), kFolderEvents);
    if (wd < 0) {
        noteOnce(path + ": cannot watch folder: " + strerror(errno));
        return;
    }
    // readEvents uses this map to turn a descriptor and an event name into a path and a label.
    watches_[wd] = {path, label};
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(dir);
    // readdir order is unspecified; sorting queues the files of a new folder in name order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string child = joinPath(path, name);
        struct stat cst;
        if (stat(child.c_str(), &cst) != 0)
            continue;
        // With present true, files are left to the constructor's walk. Only a folder that arrives
        // later has its files queued as new.
        if (S_ISDIR(cst.st_mode))
            watchFolder(child, label + "/" + name, present);
        else if (S_ISREG(cst.st_mode) && !present)
            addFile(entryFor(child, label + "/" + name), false);
    }
}

void Follower::readEvents(int timeoutMs)
{
    pollfd pfd{inotify_, POLLIN, 0};
    // A timeout of 0 only checks for events; a timeout or a poll error returns without reading.
    if (poll(&pfd, 1, timeoutMs) <= 0)
        return;
    // Events are read in place through inotify_event pointers, so the buffer needs that type's
    // alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = read(inotify_, buffer, sizeof(buffer));
        // Once drained, the non-blocking read fails and the loop ends.
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buffer + at);
            // Each event is its header followed by len bytes of name, padding included.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            // This event carries no folder. The full walk re-finds everything, and addFile skips
            // paths it already knows.
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: the folders themselves say what is there.
                const WalkResult walk = walkPaths(roots_, [this](const std::string& m) { noteOnce(m); });
                for (const FileEntry& f : walk.files)
                    addFile(f, false);
                continue;
            }
            const auto w = watches_.find(e->wd);
            // An event with no name concerns the watched folder itself.
            if (w == watches_.end() || e->len == 0)
                continue;
            const std::string path = joinPath(w->second.first, e->name);
            const std::string label = w->second.second + "/" + e->name;
            if (e->mask & IN_ISDIR) {
                // A new or moved-in folder is watched with present false, so any files it already
                // holds are queued.
                if (e->mask & (IN_CREATE | IN_MOVED_TO))
                    watchFolder(path, label, false);
                continue;
            }
            // A known path that is still pending is read again. A path already handed out or
            // dropped has no Pending entry, so the event changes nothing.
            if (known_.count(path)) {
                // Written to again: looked at afresh.
                for (Pending& p : pending_)
                    if (p.entry.path == path)
                        p.probed = false;
                continue;
            }
            addFile(entryFor(path, label), false);
        }
    }
}

void Follower::rescan()
{
    // Files found by polling count as new; known paths are skipped inside addFile.
    const WalkResult walk = walkPaths(roots_, [this](const std::string& m) { noteOnce(m); });
    for (const FileEntry& f : walk.files)
        addFile(f, false);
}

Follower::Verdict Follower::examine(Pending& p, Clock::time_point now)
{
    const QX::FileStamp stamp = QX::stampOf(p.entry.path);
    if (!stamp.valid)
        return Verdict::Drop;  // removed, or renamed away
    // The first stamp only sets a baseline. A later change counts as activity, restarts the settle
    // clock and forces the header to be read again.
    if (!p.stamp.valid || QX::changedBetween(p.stamp, stamp)) {
        if (p.stamp.valid)
            lastActivity_ = now;
        p.stamp = stamp;
        p.changed = now;
        p.probed = false;
    }
    bool statedShort = false;
    if (!p.probed) {
        p.probed = true;
        p.whole = false;
        std::string message;
        const QX::FileKind kind = QX::classifyFile(p.entry.path, message);
        // Every kind other than Other counts as an image, but only FileKind::Image has its header
        // checked. The other kinds rely on the settle time.
        p.image = kind != QX::FileKind::Other;
        if (kind == QX::FileKind::Image) {
            // The header is read as the scan reads it; the host keeps the
            // library's console quiet.
            try {
                QX::Tarvex header;
                header.loadHeader(p.entry.path.c_str());
                const QX::Completeness c = QX::checkCompleteness(header);
                p.whole = c.stated && c.complete();
                statedShort = !c.complete();
            } catch (QX::TarvexException&) {
                // Not readable yet: the settle time decides.
            }
        }
        // Once a header shows a present file short, the file loses its present status for good and
        // must become whole or settle.
        p.present = p.present && !statedShort;
    }
    // With a settle time of 2.0 and a last change at t=10, the file is settled from t=12 on.
    const bool settled = p.present || now - p.changed >= seconds(settings_.settleSeconds);
    if (!p.image)
        return settled ? Verdict::Drop : Verdict::Wait;
    return p.whole || settled ? Verdict::Ready : Verdict::Wait;
}

Follower::Step Follower::next(double maxWaitSeconds, FileEntry& entry)
{
    // A negative wait counts as 0: one pass, then Waiting.
    const Clock::time_point deadline = Clock::now() + seconds(std::max(0.0, maxWaitSeconds));
    for (;;) {
        Clock::time_point now = Clock::now();
        if (inotify_ >= 0)
            readEvents(0);
        if (settings_.pollSeconds > 0 && now >= nextScan_) {
            rescan();
            nextScan_ = now + seconds(settings_.pollSeconds);
        }
        // Files are handed out in the order they arrived: one that is whole
        // waits for those before it.
        while (!pending_.empty()) {
            const Verdict v = examine(pending_.front(), now);
            if (v == Verdict::Wait)
                break;
            if (v == Verdict::Drop) {
                pending_.pop_front();
                continue;
            }
            entry = pending_.front().entry;
            pending_.pop_front();
            // Handing a file out counts as activity, so the idle time runs from the last file
            // handed out.
            lastActivity_ = now;
            return Step::Ready;
        }
        // Those behind it are still looked at: their changes keep the watch
        // from ending as idle, and their examination is then done.
        for (size_t i = 1; i < pending_.size(); ++i)
            examine(pending_[i], now);
        const bool idleEnds = settings_.idleSeconds >= 0;
        const Clock::time_point idleAt = lastActivity_ + seconds(std::max(0.0, settings_.idleSeconds));
        // With idleSeconds 30 and the last activity at t=100, next() finishes at t=130 at the
        // earliest, and only if the queue is empty.
        if (pending_.empty() && idleEnds && now >= idleAt)
            return Step::Finished;
        if (now >= deadline)
            return Step::Waiting;

        Clock::time_point wake = deadline;
        // A pending file is re-examined every kRecheck. Otherwise the loop sleeps until the idle
        // end, the deadline or the next scan, whichever comes first.
        if (!pending_.empty())
            wake = std::min(wake, now + kRecheck);
        else if (idleEnds)
            wake = std::min(wake, idleAt);
        if (settings_.pollSeconds > 0)
            wake = std::min(wake, nextScan_);
        // The added millisecond offsets the truncation, so a wait of 49.6 ms becomes 50 and does
        // not wake just early.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        // The wait is clamped to 0 at the bottom and to INT_MAX at the top, because poll takes an
        // int.
        const int timeoutMs = static_cast<int>(std::min<long long>(std::max<long long>(ms, 0), INT_MAX));
        if (inotify_ >= 0)
            readEvents(timeoutMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    }
}

}  // namespace scan
