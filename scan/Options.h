// Command line of the dataset scanner.
#ifndef QUORBIN_SCAN_OPTIONS_H
#define QUORBIN_SCAN_OPTIONS_H

#include <string>
#include <vector>

namespace scan {

enum class OutputFormat { Table, Csv, JsonLines };

struct Options {
    std::vector<std::string> paths;
    OutputFormat format = OutputFormat::JsonLines;
    bool formatGiven = false;
    int jobs = 0;                // 0: one per hardware thread
    bool gain = false;
    bool quiet = false;
    bool mask = false;
    bool eachFrame = false;      // one record per frame of a series
    std::string thumbnailDir;    // empty: no thumbnails
    bool follow = false;         // watch the folders for new files
    double idleSeconds = -1;     // --follow ends after this long without a new file; below 0: never
    double settleSeconds = 2.0;  // a file without a stated length is whole once unchanged this long
    double pollSeconds = 0;      // above 0: scan the folders this often instead of inotify
    bool help = false;
    bool version = false;
};

// Parses argv; on a usage error returns false with a one-line reason.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

const char* usageText();

}  // namespace scan

#endif
