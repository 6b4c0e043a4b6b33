// Loaded frames, kept while they fit in a memory budget (least recently used
// leave first). A frame asked for by several requests at once is read once;
// a read-ahead thread loads the next frame in the direction the page travels
// (forwards after a jump), and hands it to a hook that may prepare answers.
#ifndef QUORBIN_VIEW_FRAME_CACHE_H
#define QUORBIN_VIEW_FRAME_CACHE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Catalog.h"
#include "Geometry.h"
#include "Region.h"
#include "RecordFields.h"

namespace QX {
class Tarvex;
}

namespace view {

struct Frame {
    std::string error;                  // the library's message when the frame could not be read
    std::shared_ptr<QX::Tarvex> record;  // header and pixels
    CellView cells;
    Geometry geometry;
    std::vector<QX::FieldValue> fields;
    size_t bytes() const;

    // The beam-stop outline found by the masking analysis, worked out on the
    // first request: its options text ("-circlemask x y r ..."), or why none.
    void beamStop(std::string& options, std::string& error) const;

private:
    mutable std::mutex maskLock_;
    mutable bool maskDone_ = false;
    mutable std::string maskOptions_, maskError_;
};

// Reads frame `frame` (from 0) of the entry's file; never throws.
std::shared_ptr<const Frame> loadFrame(const ImageEntry& entry, int frame);

class FrameCache {
public:
    FrameCache(const Catalog& catalog, size_t budgetBytes);
    ~FrameCache();
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;

    // The frame, read now unless cached or being read; null for an unknown
    // id or a frame out of the entry's range. With travel, the page is taken
    // to be on this frame now and the next one is read ahead; without, the
    // caller says so with travelled() when its own work is done.
    std::shared_ptr<const Frame> get(int id, int frame, bool travel = true);
    void travelled(int id, int frame);

    // Reads the frame on the read-ahead thread (the first one a page will ask
    // for, while the browser is still starting).
    void readAheadOf(int id, int frame);

    // Called on the read-ahead thread with each frame it has read (or found
    // cached). Set before the first request.
    using AheadHook = std::function<void(int id, int frame, const std::shared_ptr<const Frame>&)>;
    void onReadAhead(AheadHook hook);
    // Ends the read-ahead thread (before what its hook uses goes away).
    void stopReadAhead();

    size_t cachedBytes() const;
    size_t loads() const;  // frames read from files so far

private:
    using Key = std::pair<int, int>;
    struct Slot {
        std::shared_future<std::shared_ptr<const Frame>> future;
        std::list<Key>::iterator age;
        size_t bytes = 0;  // once loaded
    };
    std::shared_ptr<const Frame> obtain(const Key& key, const ImageEntry& entry);
    void noteTravel(const Key& key);
    void wishLocked(const Key& key);
    bool neighbour(const Key& key, int step, Key& next) const;
    void evict();
    void readAhead();

    const Catalog& catalog_;
    const size_t budget_;
    mutable std::mutex lock_;
    std::map<Key, Slot> slots_;
    std::list<Key> ages_;  // most recent first
    size_t bytes_ = 0;
    size_t loads_ = 0;
    Key last_{-1, -1};
    bool haveWish_ = false;
    Key wish_{-1, -1};
    AheadHook hook_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread ahead_;
};

}  // namespace view

#endif
