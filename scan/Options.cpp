/*
 * Parses the scanner's command line into Options. Arguments without a leading '-', a lone "-", and
 * everything after "--" are paths. Flags set booleans, and --format, --jobs/-j and --thumbnails
 * take a value. The first error stops parsing with a message. Help or version skip the checks made
 * after the loop.
 */
#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace scan {

namespace {

bool parseJobs(const std::string& text, int& jobs)
{
    // An empty text is refused before strtol is called.
    if (text.empty())
        return false;
    char* end = nullptr;
    // errno is cleared so that an ERANGE from this call alone is detected.
    errno = 0;
    const long n = strtol(text.c_str(), &end, 10);
    // "8" passes. "8x" fails the end check, and "0" and "2000" fail the range.
    if (errno != 0 || *end != '\0' || n < 1 || n > 1024)
        return false;
    jobs = static_cast<int>(n);
    return true;
}

bool parseFormat(const std::string& text, OutputFormat& format)
{
    // Names match exactly and are case-sensitive.
    if (text == "table")
        format = OutputFormat::Table;
    else if (text == "csv")
        format = OutputFormat::Csv;
    else if (text == "jsonl")
        format = OutputFormat::JsonLines;
    else
        return false;
    return true;
}

}  // namespace

const char* usageText()
{
    return "Usage: quorbin-scan [options] PATH...\n"
           "Summarises every detector image found in the files and folders given\n"
           "(folders are walked recursively, files of other kinds are skipped).\n"
           "\n"
           "  --format table|csv|jsonl  output form (default: table on a terminal, jsonl otherwise)\n"
           "  -j, --jobs N              worker threads (default: the machine's cores)\n"
           "  --each-frame              one record per frame of a series (default: its first)\n"
           "  --gain                    read the pixels and add a gain estimate\n"
           "  --thumbnails DIR          write one PNG preview per image into DIR\n"
           "  --mask                    outline the beam stop on the previews\n"
           "  -q, --quiet               no progress line\n"
           "  -h, --help                this text\n"
           "  --version                 the version of quorbin-scan\n"
           "\n"
           "Exit status: 0 every image read, 1 some could not be read, 2 usage error.\n";
}

bool parseOptions(int argc, char** argv, Options& options, std::string& error)
{
    bool onlyPaths = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" and an empty argument are taken as paths.
        if (onlyPaths || arg.empty() || arg[0] != '-' || arg == "-") {
            options.paths.push_back(arg);
            continue;
        }
        // Options taking a value accept "--opt value", "--opt=value" and "-jN".
        auto value = [&](const std::string& name, std::string& out) -> bool {
            // "--format=csv" yields "csv". "--format=" yields an empty value, which the branch
            // then judges.
            if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0) {
                out = arg.substr(name.size() + 1);
                return true;
            }
            if (arg != name)
                return false;
            // A missing value sets error but still returns true. The matching branch runs, which
            // is why each branch checks error first.
            if (i + 1 >= argc) {
                error = "option " + name + " needs a value";
                out.clear();
                return true;
            }
            // The next argument is taken as the value even if it starts with '-'.
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--") {
            onlyPaths = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--each-frame") {
            options.eachFrame = true;
        } else if (arg == "--gain") {
            options.gain = true;
        } else if (arg == "--mask") {
            options.mask = true;
        } else if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
        } else if (value("--format", v)) {
            if (!error.empty())
                return false;
            if (!parseFormat(v, options.format)) {
                error = "unknown output format '" + v + "' (table, csv or jsonl)";
                return false;
            }
            options.formatGiven = true;
        } else if (value("--jobs", v) || value("-j", v) ||
                   (arg.size() > 2 && arg.compare(0, 2, "-j") == 0 && (v = arg.substr(2), true))) {
            if (!error.empty())
                return false;
            if (!parseJobs(v, options.jobs)) {
                error = "the number of jobs must be a whole number from 1 to 1024, not '" + v + "'";
                return false;
            }
        } else if (value("--thumbnails", v)) {
            if (!error.empty())
                return false;
            // "--thumbnails=" gives an empty folder and is refused here.
            if (v.empty()) {
                error = "--thumbnails needs a folder";
                return false;
            }
            options.thumbnailDir = v;
        } else {
            error = "unknown option '" + arg + "'";
            return false;
        }
    }
    // "--help" or "--version" succeeds even with no paths and with an unpaired --mask.
    if (options.help || options.version)
        return true;
    if (options.mask && options.thumbnailDir.empty()) {
        error = "--mask draws on the previews: it needs --thumbnails DIR";
        return false;
    }
    if (options.paths.empty()) {
        error = "no file or folder given";
        return false;
    }
    return true;
}

}  // namespace scan
