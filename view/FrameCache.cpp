/*
 * Loads frames and keeps them in a least-recently-used map bounded by a byte budget. obtain is the
 * only way into the map: the first caller for a key inserts a slot holding a shared future and
 * reads the frame outside the lock, while later callers wait on that future. The bytes are charged
 * and eviction runs once the read ends. get reads the requested frame first, then noteTravel posts
 * its neighbour in the direction of travel as the single wish for the read-ahead thread, which
 * loads the neighbour through obtain and passes it to the hook. One mutex guards the map, the
 * recency list, the counters, the wish and the hook.
 */
#include "FrameCache.h"

#include <exception>

#include "FamilyRules.h"
#include "Tarvex.h"

namespace view {

size_t Frame::bytes() const
{
    // Counts the cells as 4-byte values plus the struct and the error text. A 1000×1000 frame is
    // 4,000,000 bytes plus those.
    return sizeof(Frame) + static_cast<size_t>(cells.width) * cells.height * sizeof(uint32_t) + error.size();
}

void Frame::beamStop(std::string& options, std::string& error) const
{
    std::lock_guard<std::mutex> hold(maskLock_);
    // The analysis runs at most once per frame under maskLock_. Concurrent and later callers get
    // the stored outcome, error included. A frame without a record reports its read error.
    if (!maskDone_) {
        maskDone_ = true;
        if (!record) {
            maskError_ = this->error;
        } else {
            try {
                // The unique_ptr owns the returned array and frees it with delete[]. A null result
                // means empty options and no error.
                const std::unique_ptr<char[]> text(record->autoMask(0, 0));
                maskOptions_ = text ? text.get() : "";
            } catch (QX::TarvexException& e) {
                maskError_ = e.getMessage();
            } catch (const std::exception& e) {
                maskError_ = e.what();
            }
        }
    }
    options = maskOptions_;
    error = maskError_;
}

std::shared_ptr<const Frame> loadFrame(const ImageEntry& entry, int frame)
{
    auto out = std::make_shared<Frame>();
    // An entry whose header failed is not opened again: the frame carries the catalog's message.
    if (!entry.error.empty()) {
        out->error = entry.error;
        return out;
    }
    try {
        auto record = std::make_shared<QX::Tarvex>();
        record->load(entry.path.c_str(), frame);
        CellView& v = out->cells;
        v.cells = record->getImage();
        v.width = record->getWidth();
        v.height = record->getHeight();
        v.signedCounts = negativeCellsAreCounts(*record);
        // As int32 for both kinds (an unsigned frame's no-data markers are the
        // negative cells, its counts stay below 2^31): a loop without branches,
        // which matters on a frame of tens of millions of cells.
        int32_t top = INT32_MIN;
        const size_t count = static_cast<size_t>(v.width) * v.height;
        const int32_t* cells = reinterpret_cast<const int32_t*>(v.cells);
        for (size_t i = 0; i < count; ++i)
            top = std::max(top, cells[i]);
        // For unsigned data, a top below 0 means every cell was a no-data marker, so largest
        // becomes INT64_MIN. Example: all cells at -1 gives INT64_MIN, while a signed frame whose
        // largest cell is -3 keeps -3.
        const int64_t largest = v.signedCounts || top >= 0 ? top : INT64_MIN;
        v.saturation = saturationLevel(*record, largest);
        out->geometry = geometryOf(*record);
        out->fields = QX::recordFields(*record);
        // The record is stored last. Both catch branches also clear the record and the cells, so a
        // failed frame holds only its error.
        out->record = std::move(record);
    } catch (QX::TarvexException& e) {
        out->error = e.getMessage();
        out->record.reset();
        out->cells = CellView{};
    } catch (const std::exception& e) {
        out->error = e.what();
        out->record.reset();
        out->cells = CellView{};
    }
    return out;
}

// ahead_ is declared last, so the thread starts only after every other member is built.
FrameCache::FrameCache(const Catalog& catalog, size_t budgetBytes)
    : catalog_(catalog), budget_(budgetBytes), ahead_([this] { readAhead(); })
{
}

FrameCache::~FrameCache()
{
    stopReadAhead();
}

void FrameCache::stopReadAhead()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (ahead_.joinable())
        ahead_.join();
}

std::shared_ptr<const Frame> FrameCache::obtain(const Key& key, const ImageEntry& entry)
{
    std::promise<std::shared_ptr<const Frame>> promise;
    std::shared_future<std::shared_ptr<const Frame>> future;
    bool mine = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = slots_.find(key);
        if (it != slots_.end()) {
            // splice moves the key to the front without invalidating the iterator kept in the
            // slot.
            ages_.splice(ages_.begin(), ages_, it->second.age);
            future = it->second.future;
        } else {
            ages_.push_front(key);
            Slot slot;
            slot.future = promise.get_future().share();
            slot.age = ages_.begin();
            future = slot.future;
            slots_.emplace(key, std::move(slot));
            mine = true;
            ++loads_;
        }
    }
    // A second requester waits outside the lock for the first one's read.
    if (!mine)
        return future.get();
    std::shared_ptr<const Frame> frame = loadFrame(entry, key.second);
    // loadFrame never throws, so the promise is always set and no waiter is left hanging. The
    // waiters are released before the bytes are charged.
    promise.set_value(frame);
    std::lock_guard<std::mutex> hold(lock_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
        it->second.bytes = frame->bytes();
        bytes_ += it->second.bytes;
        evict();
    }
    return frame;
}

void FrameCache::evict()
{
    // The newest frame stays even when it alone is over the budget.
    while (bytes_ > budget_ && ages_.size() > 1) {
        const Key oldest = ages_.back();
        auto it = slots_.find(oldest);
        // Until its read ends a slot has 0 bytes, so a loading frame at the tail halts eviction.
        // bytes_ may then stay over budget until a later call.
        if (it->second.bytes == 0)
            break;  // still being read
        bytes_ -= it->second.bytes;
        ages_.pop_back();
        slots_.erase(it);
    }
}

// Moves within the image's frames, and otherwise to the adjacent id. Example: from (3, 9) in a
// 10-frame image, step +1 gives (4, 0); from (3, 0), step -1 gives (2, last frame). This runs with
// lock_ held and takes only the catalog's lock.
bool FrameCache::neighbour(const Key& key, int step, Key& next) const
{
    ImageEntry e;
    if (!catalog_.find(key.first, e))
        return false;
    const int frame = key.second + step;
    if (frame >= 0 && frame < e.frames) {
        next = {key.first, frame};
        return true;
    }
    ImageEntry other;
    if (!catalog_.find(key.first + step, other))
        return false;
    next = {other.id, step > 0 ? 0 : other.frames - 1};
    return true;
}

void FrameCache::noteTravel(const Key& key)
{
    std::lock_guard<std::mutex> hold(lock_);
    const Key previous = last_;
    last_ = key;
    // Asking for the same frame again posts no wish.
    if (previous == key)
        return;
    // Onwards in the direction of the last step; after a jump (or the first
    // frame) forwards, the way a person mostly steps through a series.
    int direction = 1;
    Key before;
    // If stepping forward from key lands on the previous frame, the page moved backwards. Example:
    // previous (5, 4), now (5, 3) gives direction -1 and a wish for (5, 2).
    if (neighbour(key, 1, before) && before == previous)
        direction = -1;
    Key after;
    if (neighbour(key, direction, after))
        wishLocked(after);
}

void FrameCache::wishLocked(const Key& key)
{
    // Only the latest wish is kept, and an unserved earlier one is overwritten.
    wish_ = key;
    haveWish_ = true;
    wake_.notify_all();
}

void FrameCache::readAheadOf(int id, int frame)
{
    std::lock_guard<std::mutex> hold(lock_);
    wishLocked({id, frame});
}

void FrameCache::onReadAhead(AheadHook hook)
{
    std::lock_guard<std::mutex> hold(lock_);
    hook_ = std::move(hook);
}

void FrameCache::readAhead()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // The predicate covers spurious wakes and a wish posted before the thread began waiting.
        wake_.wait(hold, [this] { return stopping_ || haveWish_; });
        if (stopping_)
            return;
        const Key key = wish_;
        haveWish_ = false;
        // The lock is released for the read, because obtain takes it itself and requests must not
        // stall behind it.
        hold.unlock();
        ImageEntry e;
        // A wish for an unknown id or an out-of-range frame is dropped.
        if (catalog_.find(key.first, e) && key.second >= 0 && key.second < e.frames) {
            const std::shared_ptr<const Frame> frame = obtain(key, e);
            hold.lock();
            // The hook is copied under the lock and called outside it, so it may call back into
            // the cache.
            const AheadHook hook = hook_;
            hold.unlock();
            if (hook)
                hook(key.first, key.second, frame);
        }
        hold.lock();
    }
}

std::shared_ptr<const Frame> FrameCache::get(int id, int frame, bool travel)
{
    ImageEntry e;
    if (!catalog_.find(id, e) || frame < 0 || frame >= e.frames)
        return nullptr;
    const Key key{id, frame};
    // The frame asked for first: a read-ahead started now would take the
    // cores (and the HDF5 library's lock) from the read that is waited for.
    std::shared_ptr<const Frame> f = obtain(key, e);
    if (travel)
        noteTravel(key);
    return f;
}

void FrameCache::travelled(int id, int frame)
{
    noteTravel({id, frame});
}

size_t FrameCache::cachedBytes() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return bytes_;
}

size_t FrameCache::loads() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return loads_;
}

}  // namespace view
