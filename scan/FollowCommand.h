// quorbin-scan --follow: the records of the files present, then of each new
// file once it is whole, until interrupted or idle.
#ifndef QUORBIN_SCAN_FOLLOW_COMMAND_H
#define QUORBIN_SCAN_FOLLOW_COMMAND_H

#include <functional>
#include <string>

#include "Options.h"
#include "Output.h"
#include "Scan.h"

namespace scan {

struct FollowCounts {
    long long read = 0;
    long long failed = 0;
    long long skipped = 0;
};

// Writes one record per whole file to writer, flushed at once so that a
// reader of the output sees it; problems go to complain.
FollowCounts followDataset(const Options& options, const ScanSettings& settings, RecordWriter& writer,
                           const std::function<void(const std::string&)>& complain);

}  // namespace scan

#endif
