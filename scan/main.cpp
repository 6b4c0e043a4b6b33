// quorbin-scan: summarises every detector image of a dataset in one process,
// as a table, CSV or JSON Lines, optionally with gain estimates and previews.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "Console.h"
#include "Options.h"
#include "OrderedPool.h"
#include "Output.h"
#include "Progress.h"
#include "QuorbinVersion.h"
#include "Scan.h"
#include "Walk.h"

namespace {

// Exit status 0 covers help, version and a run where no record failed; skipped entries never
// change it.
const int kAllRead = 0;
const int kSomeFailed = 1;
const int kUsageError = 2;

// Also handed to walkPaths as its report callback, so walk problems come out with the same prefix.
void complain(const std::string& message)
{
    fprintf(stderr, "quorbin-scan: %s\n", message.c_str());
}

// Creates the path one prefix at a time, then stats the result. For "a/b/c" the loop tries "a",
// "a/b" and finally "a/b/c" when find returns npos. Starting each search at pos + 1 means a
// leading slash never yields an empty or root prefix: "/x/y" tries "/x", then "/x/y". EEXIST is
// tolerated for every prefix, including an existing plain file, which is why the closing stat must
// confirm a folder.
bool makeFolders(const std::string& path, std::string& error)
{
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            error = partial + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + ": not a folder";
        return false;
    }
    return true;
}

// Flat preview names from the found paths ("run1/sub/f.img" gives
// "run1_sub_f.img.png"), made unique in input order.
std::vector<std::string> thumbnailPaths(const std::vector<scan::FileEntry>& files, const std::string& dir)
{
    std::vector<std::string> paths;
    paths.reserve(files.size());
    std::set<std::string> taken;
    for (const scan::FileEntry& f : files) {
        std::string stem = f.label;
        for (char& c : stem)
            if (c == '/')
                c = '_';
        std::string name = stem + ".png";
        // A name already taken gets "~2", then "~3", and so on. For example, "run1/sub/f.img" and
        // "run1_sub/f.img" both flatten to "run1_sub_f.img", so the second becomes
        // "run1_sub_f.img~2.png".
        for (int n = 2; !taken.insert(name).second; ++n)
            name = stem + "~" + std::to_string(n) + ".png";
        // Only called with a non-empty dir, so back() is valid. A slash is inserted only when dir
        // lacks a trailing one.
        paths.push_back(dir + (dir.back() == '/' ? "" : "/") + name);
    }
    return paths;
}

}  // namespace

int main(int argc, char** argv)
{
    // Standard output carries the records alone; failures travel in the
    // exceptions, and the codecs' diagnostics would only interleave.
    QX::setConsoleMode(QX::ConsoleMode::Silent);

    scan::Options options;
    std::string error;
    if (!scan::parseOptions(argc, argv, options, error)) {
        complain(error);
        fprintf(stderr, "Try 'quorbin-scan --help'.\n");
        return kUsageError;
    }
    if (options.help) {
        fputs(scan::usageText(), stdout);
        return kAllRead;
    }
    if (options.version) {
        printf("quorbin-scan %s\n", QUORBIN_VERSION);
        return kAllRead;
    }
    const bool stdoutIsTerminal = isatty(STDOUT_FILENO) != 0;
    const bool stderrIsTerminal = isatty(STDERR_FILENO) != 0;
    // With no format given, a terminal gets the table and a pipe or file gets JSON Lines.
    if (!options.formatGiven)
        options.format = stdoutIsTerminal ? scan::OutputFormat::Table : scan::OutputFormat::JsonLines;
    // Created before the walk, so an unusable folder stops the run before any file is read.
    if (!options.thumbnailDir.empty() && !makeFolders(options.thumbnailDir, error)) {
        complain("cannot create the preview folder " + error);
        return kUsageError;
    }
    // hardware_concurrency may report 0; the max keeps at least one worker.
    const int jobs = options.jobs > 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());

    const auto start = std::chrono::steady_clock::now();
    scan::WalkResult walk = scan::walkPaths(options.paths, complain);
    const std::vector<scan::FileEntry>& files = walk.files;
    // Sized like files even without previews, so previews[i] is valid for every index the pool
    // hands out.
    const std::vector<std::string> previews =
        options.thumbnailDir.empty() ? std::vector<std::string>(files.size())
                                     : thumbnailPaths(files, options.thumbnailDir);

    scan::ScanSettings settings;
    settings.gain = options.gain;
    settings.mask = options.mask;
    settings.thumbnails = !options.thumbnailDir.empty();
    settings.eachFrame = options.eachFrame;

    scan::Columns columns;
    columns.gain = options.gain;
    columns.thumbnail = settings.thumbnails;
    columns.frame = settings.eachFrame;
    auto writer = scan::makeWriter(options.format, columns, stdout);

    scan::Progress progress(stderr, stderrIsTerminal && !options.quiet, files.size());
    std::atomic<size_t> done{0};
    // skipped starts with the non-regular entries the walk counted and grows with records the scan
    // marks Skipped.
    long long read = 0, failed = 0, skipped = walk.notRegular;

    // A few results per worker may wait behind a slow file; frames never
    // wait, a worker drops its frame before it takes the next file.
    const size_t window = static_cast<size_t>(jobs) * 4 + 16;
    // Any status other than Read counts as failed. The progress line is cleared before a warning
    // so the two do not share a terminal line.
    auto emit = [&](scan::ScanRecord&& r) {
        (r.status == scan::ScanRecord::Status::Read ? read : failed) += 1;
        if (!r.warning.empty()) {
            progress.clear();
            complain(r.warning);
        }
        if (stdoutIsTerminal)
            progress.clear();
        writer->write(r);
    };
    const auto tick = [&] { progress.update(done.load()); };
    const auto tickEvery = std::chrono::milliseconds(100);
    scan::OrderedPool<scan::ScanRecord>::run(
        files.size(), jobs, window,
        [&](size_t i) {
            // Runs on worker threads, hence the atomic counter; tick reads it from the consuming
            // side.
            scan::ScanRecord r = scan::scanFile(files[i].path, previews[i], settings, files[i].named);
            done.fetch_add(1);
            return r;
        },
        [&](size_t i, scan::ScanRecord&& r) {
            // Skipped records are only counted; no output line is written for them.
            if (r.status == scan::ScanRecord::Status::Skipped) {
                ++skipped;
                return;
            }
            r.shownPath = files[i].relative;
            // Read before the move, because r is consumed by emit.
            const int frames = r.frames;
            emit(std::move(r));
            // The file's own record already stands for frame 0. The inner pool covers frames 1 to
            // frames - 1; frames = 5 gives 4 tasks, where k = 0..3 scans frames 1..4.
            if (!settings.eachFrame || frames < 2)
                return;
            // The rest of a series in its own pool, so that its records stream
            // out in order with the same bound on memory whatever its length.
            scan::OrderedPool<scan::ScanRecord>::run(
                static_cast<size_t>(frames - 1), jobs, window,
                [&](size_t k) {
                    return scan::scanFrame(files[i].path, static_cast<int>(k) + 1, frames, previews[i], settings);
                },
                [&](size_t, scan::ScanRecord&& f) {
                    f.shownPath = files[i].relative;
                    emit(std::move(f));
                },
                tick, tickEvery);
        },
        tick, tickEvery);
    // Cleared before finish so the writer's last output does not follow a half-drawn progress
    // line.
    progress.clear();
    writer->finish();

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fprintf(stderr, "quorbin-scan: %lld read, %lld failed, %lld skipped in %.2f s\n", read, failed, skipped, seconds);
    // Only failures raise the status; skipped entries still give 0.
    return failed > 0 ? kSomeFailed : kAllRead;
}
