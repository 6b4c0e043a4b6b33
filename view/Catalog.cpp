/*
 * Keeps a growing list of image files with their header information, guarded by one mutex. scan
 * walks the roots and reports walk problems; poll walks again quietly and admits a new file only
 * after its size has stayed the same for the settle time. Both hand new paths to addFiles, which
 * reads headers on a small pool of threads outside the lock, then appends the entries under the
 * lock and bumps the generation. seen_ keeps a path from being taken twice, and readers get copies
 * taken under the same lock.
 */
#include "Catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "ImageFile.h"
#include "Tarvex.h"
#include "Walk.h"

namespace view {

// Any failure lands in error instead of escaping, so one bad file never stops a batch. A reported
// frame count of 0 or less becomes 1, so every entry has at least frame 0.
void readEntry(ImageEntry& entry)
{
    try {
        QX::Tarvex record;
        record.loadHeader(entry.path.c_str());
        entry.format = record.getFormat();
        entry.frames = std::max(1, record.frameCount());
    } catch (QX::TarvexException& e) {
        entry.error = e.getMessage();
    } catch (const std::exception& e) {
        entry.error = e.what();
    }
}

Catalog::Catalog(std::vector<std::string> roots, std::function<void(const std::string&)> report)
    : roots_(std::move(roots)), report_(std::move(report))
{
}

void Catalog::addFiles(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::vector<ImageEntry> found;
    for (const auto& [path, label] : files) {
        std::string message;
        // Other files are dropped. Unreadable ones stay listed with the message as their error,
        // and their header is never read.
        const QX::FileKind kind = QX::classifyFile(path, message);
        if (kind == QX::FileKind::Other)
            continue;
        ImageEntry e;
        e.path = path;
        e.label = label;
        if (kind == QX::FileKind::Unreadable)
            e.error = message;
        found.push_back(std::move(e));
    }
    // Headers are read on a few threads: a folder of thousands of frames
    // opens in the time of a dataset scan.
    std::atomic<size_t> next{0};
    auto work = [&] {
        // Each thread claims the next index from the shared counter, so every entry is read by
        // exactly one thread, and threads that finish early take more.
        for (size_t i = next++; i < found.size(); i = next++)
            if (found[i].error.empty())
                readEntry(found[i]);
    };
    // Example: 8 hardware threads and 3 files give 3 threads. 0 files give 0, so no thread starts
    // and work() returns at once. A hardware count of 0 counts as 1.
    const unsigned threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), found.size());
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    // The calling thread is one of the workers, which is why the pool loop starts at 1.
    work();
    for (std::thread& t : pool)
        t.join();

    // Entries appear only after every header is read, so readers never see a half-filled one. An
    // id is its position in images_, which only grows, so an id stays valid.
    std::lock_guard<std::mutex> hold(lock_);
    for (ImageEntry& e : found) {
        e.id = static_cast<int>(images_.size());
        images_.push_back(std::move(e));
    }
    if (!found.empty())
        ++generation_;
}

void Catalog::scan()
{
    // The walk runs without the lock. Paths already in seen_ are skipped, so a second scan adds
    // nothing.
    const scan::WalkResult walked = scan::walkPaths(roots_, report_);
    std::vector<std::pair<std::string, std::string>> files;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const scan::FileEntry& f : walked.files)
            if (seen_.insert(f.path).second)
                files.emplace_back(f.path, f.label);
    }
    addFiles(files);
}

int Catalog::poll(std::chrono::steady_clock::duration settle)
{
    const auto now = std::chrono::steady_clock::now();
    // The walk's complaints were reported by the first scan.
    const scan::WalkResult walked = scan::walkPaths(roots_, [](const std::string&) {});
    std::vector<std::pair<std::string, std::string>> ready;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const scan::FileEntry& f : walked.files) {
            if (seen_.count(f.path))
                continue;
            struct stat st {};
            // A file that cannot be stat'ed now is skipped this round and tried again on the next
            // poll.
            if (stat(f.path.c_str(), &st) != 0)
                continue;
            const long long size = st.st_size;
            auto it = pending_.find(f.path);
            // A new path or a changed size restarts the clock. With settle 800 ms, a file seen at
            // 0 ms and 500 ms with the same size is taken at the first poll at or after 800 ms. A
            // size change at 500 ms restarts the wait from there.
            if (it == pending_.end() || it->second.size != size) {
                pending_[f.path] = Pending{size, now};
            } else if (now - it->second.since >= settle && size > 0) {
                pending_.erase(it);
                seen_.insert(f.path);
                ready.emplace_back(f.path, f.label);
            }
        }
    }
    // The count comes from the list's size rather than from ready, because addFiles drops files
    // classified as Other.
    const size_t before = size();
    addFiles(ready);
    return static_cast<int>(size() - before);
}

std::vector<ImageEntry> Catalog::images() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return images_;
}

bool Catalog::find(int id, ImageEntry& entry) const
{
    std::lock_guard<std::mutex> hold(lock_);
    // Negative and past-the-end ids are refused, and entry is left untouched.
    if (id < 0 || static_cast<size_t>(id) >= images_.size())
        return false;
    entry = images_[static_cast<size_t>(id)];
    return true;
}

size_t Catalog::size() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return images_.size();
}

long Catalog::generation() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return generation_;
}

}  // namespace view
