// Watching a dataset while it is collected: the files present, then each new
// file once it is whole, in the order the files arrived.
//
// A file is whole when it holds every byte its header announces; where its
// format announces none (packed image plates, HDF5 series) or its header is
// not readable yet, when it has not changed for the settle time. Files named
// as temporary (a leading ".", ".tmp" or ".part") are left alone until they
// are renamed. New files are seen through inotify (their writer closing
// them, or a rename into the folder), or by scanning the folders every poll
// interval where inotify does not see other hosts' writes (NFS, GPFS, Lustre).
#ifndef QUORBIN_SCAN_FOLLOW_H
#define QUORBIN_SCAN_FOLLOW_H

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FileStamp.h"
#include "Walk.h"

namespace scan {

struct FollowSettings {
    double idleSeconds = -1;     // end after this long with nothing new; below 0: never
    double settleSeconds = 2.0;  // unchanged this long, a file without a stated length is whole
    double pollSeconds = 0;      // above 0: scan the folders this often instead of inotify
};

// True for names a writer gives a file it has not finished: ".name",
// "name.tmp", "name.part".
bool temporaryName(const std::string& path);

class Follower {
public:
    // roots: folders (walked recursively, then watched) and files. Problems
    // met on the way go to report, once each.
    Follower(const std::vector<std::string>& roots, const FollowSettings& settings,
             std::function<void(const std::string&)> report);
    ~Follower();
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    enum class Step {
        Ready,    // entry holds the next whole file
        Waiting,  // nothing whole within the time asked for
        Finished  // the idle time passed with nothing new
    };
    // Waits at most maxWaitSeconds for the next whole file. Each file is
    // handed out once.
    Step next(double maxWaitSeconds, FileEntry& entry);

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        FileEntry entry;
        bool present;          // there when the watch began
        QX::FileStamp stamp;   // as last seen
        Clock::time_point changed;
        bool probed = false;   // stamp examined since it last changed
        bool whole = false;    // what that examination found
        bool image = true;
    };

    void addFile(const FileEntry& entry, bool present);
    void watchFolder(const std::string& path, const std::string& label, bool present);
    void readEvents(int timeoutMs);
    void rescan();
    // Ready, still waiting, or to be dropped (gone, or not an image).
    enum class Verdict { Ready, Wait, Drop };
    Verdict examine(Pending& p, Clock::time_point now);
    void noteOnce(const std::string& message);

    FollowSettings settings_;
    std::vector<std::string> roots_;
    std::function<void(const std::string&)> report_;
    int inotify_ = -1;
    std::map<int, std::pair<std::string, std::string>> watches_;  // descriptor -> folder path, label
    std::set<std::pair<dev_t, ino_t>> watchedFolders_;
    std::deque<Pending> pending_;
    std::set<std::string> known_;  // handed out, dropped or pending
    std::set<std::string> reported_;
    Clock::time_point lastActivity_;
    Clock::time_point nextScan_;
};

}  // namespace scan

#endif
