// Runs a task on each of count items with a number of worker threads and
// hands the results back in item order on the calling thread. At most
// `window` results are held at any time (finished ahead of an item still in
// work, or in work), so memory does not grow with the number of items.
#ifndef QUORBIN_SCAN_ORDERED_POOL_H
#define QUORBIN_SCAN_ORDERED_POOL_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace scan {

template <typename Result>
class OrderedPool {
public:
    using Task = std::function<Result(size_t)>;
    using Sink = std::function<void(size_t, Result&&)>;
    // Called on the calling thread about every tick while it waits.
    using Tick = std::function<void()>;

    static void run(size_t count, int threads, size_t window, const Task& task, const Sink& sink, const Tick& tick,
                    std::chrono::milliseconds tickEvery)
    {
        OrderedPool pool(count, window);
        std::vector<std::thread> workers;
        const int n = threads < 1 ? 1 : threads;
        for (int i = 0; i < n; ++i)
            workers.emplace_back([&pool, &task] { pool.work(task); });
        pool.drain(sink, tick, tickEvery);
        for (std::thread& t : workers)
            t.join();
    }

private:
    OrderedPool(size_t count, size_t window) : count_(count), slots_(window < 1 ? 1 : window) {}

    void work(const Task& task)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // An item may start only while its slot is free: the window
            // ahead of the next result to hand back is full otherwise.
            roomForMore_.wait(lock, [&] { return next_ >= count_ || next_ < delivered_ + slots_.size(); });
            if (next_ >= count_)
                return;
            const size_t item = next_++;
            lock.unlock();
            Result result = task(item);
            lock.lock();
            slots_[item % slots_.size()] = std::move(result);
            if (item == delivered_)
                resultReady_.notify_one();
        }
    }

    void drain(const Sink& sink, const Tick& tick, std::chrono::milliseconds tickEvery)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (delivered_ < count_) {
            std::optional<Result>& slot = slots_[delivered_ % slots_.size()];
            if (!slot) {
                resultReady_.wait_for(lock, tickEvery);
                if (!slot) {
                    lock.unlock();
                    tick();
                    lock.lock();
                }
                continue;
            }
            Result result = std::move(*slot);
            slot.reset();
            const size_t item = delivered_;
            lock.unlock();
            sink(item, std::move(result));
            lock.lock();
            // Only now is the result gone: the window counts it until here.
            ++delivered_;
            roomForMore_.notify_all();
            lock.unlock();
            tick();
            lock.lock();
        }
    }

    const size_t count_;
    std::vector<std::optional<Result>> slots_;
    size_t next_ = 0;
    size_t delivered_ = 0;
    std::mutex mutex_;
    std::condition_variable roomForMore_;
    std::condition_variable resultReady_;
};

}  // namespace scan

#endif
