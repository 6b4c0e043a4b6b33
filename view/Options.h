// Command line of quorbin-view.
#ifndef QUORBIN_VIEW_OPTIONS_H
#define QUORBIN_VIEW_OPTIONS_H

#include <cstddef>
#include <string>
#include <vector>

namespace view {

struct Options {
    int port = 0;                    // 0: a free port
    std::string bind = "127.0.0.1";
    bool bindGiven = false;
    bool open = false;               // start the desktop's browser on the URL
    bool follow = false;             // add files as they are completed
    size_t cacheBytes = size_t(1) << 30;
    std::vector<std::string> paths;
};

extern const char* const kUsage;

// False with a message on a bad command line; help is set for --help.
bool parseOptions(const std::vector<std::string>& args, Options& options, bool& help, std::string& error);

}  // namespace view

#endif
