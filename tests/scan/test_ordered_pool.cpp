// The worker pool behind -j: results in item order, and never more items
// started than the window allows ahead of the next result handed back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "OrderedPool.h"

TEST(OrderedPool, InOrderAndWithinTheWindow)
{
    struct Case {
        size_t count;
        int threads;
        size_t window;
    };
    for (const Case c : {Case{0, 2, 4}, Case{1, 4, 1}, Case{200, 1, 3}, Case{200, 4, 5}, Case{300, 8, 64}}) {
        std::atomic<size_t> delivered{0};
        std::atomic<size_t> maxAhead{0};
        std::vector<size_t> order;
        scan::OrderedPool<size_t>::run(
            c.count, c.threads, c.window,
            [&](size_t i) {
                const size_t ahead = i - delivered.load() + 1;
                size_t seen = maxAhead.load();
                while (ahead > seen && !maxAhead.compare_exchange_weak(seen, ahead)) {
                }
                // Early items slow, so that later ones finish first.
                std::this_thread::sleep_for(std::chrono::microseconds((i % 7 == 0) ? 2000 : 50));
                return i * 10;
            },
            [&](size_t i, size_t&& result) {
                EXPECT_EQ(result, i * 10);
                order.push_back(i);
                delivered.store(i + 1);
            },
            [] {}, std::chrono::milliseconds(5));
        ASSERT_EQ(order.size(), c.count);
        for (size_t i = 0; i < order.size(); ++i)
            ASSERT_EQ(order[i], i);
        EXPECT_LE(maxAhead.load(), c.window) << c.count << " items, " << c.threads << " threads";
    }
}
