// One line on a terminal telling how far the scan is: files done of the
// total, files per second and the time left. Redrawn at most ten times a
// second; nothing at all when disabled.
#ifndef QUORBIN_SCAN_PROGRESS_H
#define QUORBIN_SCAN_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace scan {

class Progress {
public:
    using Clock = std::chrono::steady_clock;

    Progress(FILE* terminal, bool enabled, size_t total);
    // Redraws when the last drawing is at least a tenth of a second old.
    void update(size_t done);
    // Removes the line, e.g. before other output reaches the same terminal.
    void clear();

    // "12/40 files  3.1 files/s  ETA 0:10"
    static std::string text(size_t done, size_t total, double seconds);

private:
    FILE* terminal_;
    bool enabled_;
    bool shown_ = false;
    size_t total_;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
};

}  // namespace scan

#endif
