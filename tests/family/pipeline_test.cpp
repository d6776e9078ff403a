// The ordered block pipeline: items come out in order whatever the workers'
// timing, and a failing stage stops the run cleanly.
#include "family/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace ruk {
namespace {

// Runs the ordered pipeline with small integer items and checks order, completeness and stopping.
// Each item passes through a slot: produce stores its number, work writes the square, and consume
// compares the two. The work takes a different time per item, so an ordering mistake has a chance
// to show.
struct Item {
    uint64_t in = 0;
    uint64_t out = 0;
};

std::atomic<uint64_t> g_sink{0};

// Work whose length depends on the item, so that workers finish out of order.
uint64_t uneven_work(uint64_t v) {
    uint64_t x = v;
    // Item 6 loops 120000 times and item 7 not at all, so 7 can finish before 6. Unsigned overflow
    // simply wraps here.
    for (uint64_t i = 0; i < (v % 7) * 20000; ++i) x = x * 6364136223846793005ull + 1;
    g_sink.fetch_add(x, std::memory_order_relaxed);  // keeps the loop
    return v * v;
}

TEST(Pipeline, ConsumesEveryItemOnceAndInOrder) {
    for (unsigned threads : {1u, 3u, 8u}) {
        // Count 0 must succeed without consuming anything; the larger counts give the workers a
        // chance to overtake each other.
        for (uint64_t count : {0ull, 1ull, 17ull, 200ull}) {
            std::vector<Item> slots(pipeline_slot_count(threads));
            std::vector<uint64_t> seen;
            bool ok = run_ordered(
                count, threads, slots,
                [](uint64_t i, Item& s) {
                    s.in = i;
                    return true;
                },
                [](Item& s) { s.out = uneven_work(s.in); },
                [&](uint64_t i, Item& s) {
                    EXPECT_EQ(s.in, i);
                    EXPECT_EQ(s.out, i * i);
                    seen.push_back(i);
                    return true;
                });
            EXPECT_TRUE(ok);
            ASSERT_EQ(seen.size(), count) << threads << " threads";
            for (uint64_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], i);
        }
    }
}

TEST(Pipeline, AFailingStageStopsTheRunAfterFinishingQueuedWork) {
    constexpr uint64_t kFailAt = 5;
    for (bool fail_in_produce : {true, false}) {
        std::vector<Item> slots(pipeline_slot_count(4));
        // Atomic because several workers add to it, while the produce and consume callbacks use
        // plain variables and so rely on their own calls not overlapping.
        std::atomic<uint64_t> worked{0};
        uint64_t produced = 0;
        std::vector<uint64_t> consumed;
        bool ok = run_ordered(
            100, 4, slots,
            [&](uint64_t i, Item& s) {
                // Returns before the counter goes up, so the refused item is not expected to be
                // worked on: produced stays at 5, for items 0 to 4.
                if (fail_in_produce && i == kFailAt) return false;
                s.in = i;
                ++produced;
                return true;
            },
            [&](Item& s) {
                s.out = uneven_work(s.in);
                ++worked;
            },
            [&](uint64_t i, Item&) {
                // Recorded before the failure is returned, so item 5 itself counts and the limit
                // below is 6.
                consumed.push_back(i);
                return fail_in_produce || i != kFailAt;
            });
        EXPECT_FALSE(ok);
        EXPECT_EQ(worked.load(), produced) << "every produced item was worked on before the run returned";
        EXPECT_LE(consumed.size(), kFailAt + 1);  // nothing after the failing item
        for (std::size_t i = 0; i < consumed.size(); ++i) EXPECT_EQ(consumed[i], i);
    }
}

}  // namespace
}  // namespace ruk
