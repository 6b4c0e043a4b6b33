/*
 * Runs follow mode. It builds a Follower from the options, scans each whole file it hands out, and
 * writes and flushes that file's record at once. Records are counted as read, failed or skipped
 * until the follower reports the idle end.
 */
#include "FollowCommand.h"

#include <set>

#include "Follow.h"

namespace scan {

FollowCounts followDataset(const Options& options, const ScanSettings& settings, RecordWriter& writer,
                           const std::function<void(const std::string&)>& complain)
{
    FollowSettings follow;
    follow.idleSeconds = options.idleSeconds;
    follow.settleSeconds = options.settleSeconds;
    follow.pollSeconds = options.pollSeconds;
    Follower follower(options.paths, follow, complain);

    FollowCounts counts;
    std::set<std::string> previews;
    FileEntry entry;
    // A Waiting step leaves entry empty, because it is reset after each scan, and the loop simply
    // asks again.
    while (follower.next(3600, entry) != Follower::Step::Finished) {
        if (entry.path.empty())
            continue;
        std::string preview;
        if (settings.thumbnails) {
            // Flat names from the found paths, made unique in arrival order.
            std::string stem = entry.label;
            for (char& c : stem)
                if (c == '/')
                    c = '_';
            std::string name = stem + ".png";
            // "a/b.cbf" and "a_b.cbf" both flatten to "a_b.cbf.png". The second to arrive gets
            // "a_b.cbf~2.png".
            for (int n = 2; !previews.insert(name).second; ++n)
                name = stem + "~" + std::to_string(n) + ".png";
            const std::string& dir = options.thumbnailDir;
            preview = dir + (dir.back() == '/' ? "" : "/") + name;
        }
        ScanRecord r = scanFile(entry.path, preview, settings);
        // The entry is cleared so that a following Waiting step is seen as an empty path.
        entry = FileEntry{};
        if (r.status == ScanRecord::Status::Skipped) {
            ++counts.skipped;
            continue;
        }
        (r.status == ScanRecord::Status::Read ? counts.read : counts.failed) += 1;
        if (!r.warning.empty())
            complain(r.warning);
        writer.write(r);
        // Flushing after each record lets a reader see the record at once. With the table writer,
        // the first flush fixes the column widths from that record.
        writer.finish();
    }
    return counts;
}

}  // namespace scan
