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
    bool help = false;
    bool version = false;
};

// Parses argv; on a usage error returns false with a one-line reason.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

const char* usageText();

}  // namespace scan

#endif
