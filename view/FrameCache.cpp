#include "FrameCache.h"

#include <exception>

#include "FamilyRules.h"
#include "Tarvex.h"

namespace view {

size_t Frame::bytes() const
{
    return sizeof(Frame) + static_cast<size_t>(cells.width) * cells.height * sizeof(uint32_t) + error.size();
}

void Frame::beamStop(std::string& options, std::string& error) const
{
    std::lock_guard<std::mutex> hold(maskLock_);
    if (!maskDone_) {
        maskDone_ = true;
        if (!record) {
            maskError_ = this->error;
        } else {
            try {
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
        int64_t largest = INT64_MIN;
        const size_t count = static_cast<size_t>(v.width) * v.height;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t c = v.cells[i];
            if (v.signedCounts)
                largest = std::max<int64_t>(largest, static_cast<int32_t>(c));
            else if (static_cast<int32_t>(c) >= 0)
                largest = std::max<int64_t>(largest, c);
        }
        v.saturation = saturationLevel(*record, largest);
        out->geometry = geometryOf(*record);
        out->fields = QX::recordFields(*record);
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

FrameCache::FrameCache(const Catalog& catalog, size_t budgetBytes)
    : catalog_(catalog), budget_(budgetBytes), ahead_([this] { readAhead(); })
{
}

FrameCache::~FrameCache()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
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
    if (!mine)
        return future.get();
    std::shared_ptr<const Frame> frame = loadFrame(entry, key.second);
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
        if (it->second.bytes == 0)
            break;  // still being read
        bytes_ -= it->second.bytes;
        ages_.pop_back();
        slots_.erase(it);
    }
}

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
    if (previous == key)
        return;
    for (int step : {1, -1}) {
        Key before;
        Key after;
        if (neighbour(key, -step, before) && before == previous && neighbour(key, step, after)) {
            if (!slots_.count(after)) {
                wish_ = after;
                haveWish_ = true;
                wake_.notify_all();
            }
            return;
        }
    }
}

void FrameCache::readAhead()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || haveWish_; });
        if (stopping_)
            return;
        const Key key = wish_;
        haveWish_ = false;
        hold.unlock();
        ImageEntry e;
        if (catalog_.find(key.first, e) && key.second < e.frames)
            obtain(key, e);
        hold.lock();
    }
}

std::shared_ptr<const Frame> FrameCache::get(int id, int frame)
{
    ImageEntry e;
    if (!catalog_.find(id, e) || frame < 0 || frame >= e.frames)
        return nullptr;
    const Key key{id, frame};
    noteTravel(key);
    return obtain(key, e);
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
