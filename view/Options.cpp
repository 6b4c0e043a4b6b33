/*
 * Turns the program's argument list into Options. Each argument is a path, the "--" marker that
 * makes all later arguments paths, or a flag; some flags take the next argument as their value.
 * Numbers are range-checked before they are stored. The first problem stops parsing and leaves a
 * message in error.
 */
#include "Options.h"

#include <cerrno>
#include <cstdlib>

namespace view {

const char* const kUsage =
    "usage: quorbin-view [--port N] [--bind ADDR] [--open] [--follow] [--cache-mb N] PATH...\n"
    "  Serves the images found in PATH (files and folders) to a browser, on\n"
    "  http://127.0.0.1:PORT/ with a token printed on standard output.\n"
    "  --port N      port to listen on (default: a free one)\n"
    "  --bind ADDR   address to listen on (default 127.0.0.1; others reach the\n"
    "                viewer from the network, anyone with the token can read the images)\n"
    "  --open        open the page in the desktop's browser\n"
    "  --follow      add files as they are completed; the page can track the newest frame\n"
    "  --cache-mb N  memory for decoded frames (default 1024)\n";

namespace {

// Accepts only plain decimal digits, at most nine of them, so strtol cannot overflow even a 32-bit
// long, and signs, spaces or suffixes are refused. For example, "8080" gives 8080, while "+80" or
// "80k" gives false. value is set even when it falls outside [lo, hi].
bool parseNumber(const std::string& text, long lo, long hi, long& value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= lo && value <= hi;
}

}  // namespace

// Options are filled in argument order, so a repeated flag keeps its last value and paths keep
// their order. --help returns true at once and leaves the remaining arguments unread.
bool parseOptions(const std::vector<std::string>& args, Options& options, bool& help, std::string& error)
{
    help = false;
    bool onlyPaths = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the following argument as this flag's value and advances i past it, so the loop
        // never treats it as a flag or path. At the end of the list it sets error and fails.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // A lone "-", an empty argument and anything not starting with '-' are paths.
        if (onlyPaths || a.empty() || a[0] != '-' || a == "-") {
            options.paths.push_back(a);
        } else if (a == "--") {
            onlyPaths = true;
        } else if (a == "-h" || a == "--help") {
            help = true;
            return true;
        } else if (a == "--port") {
            std::string v;
            long n = 0;
            if (!value(v))
                return false;
            if (!parseNumber(v, 0, 65535, n)) {
                error = "--port takes a number from 0 to 65535, not '" + v + "'";
                return false;
            }
            options.port = static_cast<int>(n);
        } else if (a == "--bind") {
            if (!value(options.bind))
                return false;
            if (options.bind.empty()) {
                error = "--bind needs an address";
                return false;
            }
            options.bindGiven = true;
        } else if (a == "--cache-mb") {
            std::string v;
            long n = 0;
            if (!value(v))
                return false;
            // The value is in mebibytes: shifting by 20 gives bytes, so 1024 becomes 1 << 30 and
            // the largest allowed, 1 << 20, becomes 2^40.
            if (!parseNumber(v, 16, 1 << 20, n)) {
                error = "--cache-mb takes a number from 16 to 1048576, not '" + v + "'";
                return false;
            }
            options.cacheBytes = static_cast<size_t>(n) << 20;
        } else if (a == "--open") {
            options.open = true;
        } else if (a == "--follow") {
            options.follow = true;
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    // A command line with flags only is an error, but --help returns before this check.
    if (options.paths.empty()) {
        error = "no PATH given";
        return false;
    }
    return true;
}

}  // namespace view
