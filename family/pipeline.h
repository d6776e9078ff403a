// An ordered block pipeline: the calling thread produces items in order (reads),
// worker threads transform them in any order (compress, check), and the calling
// thread consumes them in the original order (writes).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ruk {

inline constexpr unsigned kMaxThreads = 64;

// Slots in flight per worker: one being worked on, one waiting, so that the
// workers never starve while the calling thread reads or writes.
inline constexpr std::size_t kSlotsPerThread = 2;

inline std::size_t pipeline_slot_count(unsigned threads) { return threads * kSlotsPerThread + 1; }

// Runs items 0..count-1 through produce(i, slot), work(slot) and consume(i, slot).
// slots.size() items are in flight at most; item i uses slots[i % slots.size()].
// produce and consume return false to stop the run; items already handed to the
// workers are finished first, nothing further is produced or consumed. Returns
// true when every item was consumed.
template <class Slot, class Produce, class Work, class Consume>
bool run_ordered(uint64_t count, unsigned threads, std::vector<Slot>& slots, Produce produce, Work work,
                 Consume consume) {
    const std::size_t n = slots.size();
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    std::deque<std::size_t> queue;
    std::vector<char> done(n, 0);
    bool stopping = false;

    auto worker = [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) return;  // stopping, and nothing left to finish
            std::size_t s = queue.front();
            queue.pop_front();
            lock.unlock();
            work(slots[s]);
            lock.lock();
            done[s] = 1;
            work_done.notify_all();
        }
    };

    bool ok = true;
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);

        uint64_t produced = 0;
        for (uint64_t consumed = 0; ok && consumed < count; ++consumed) {
            while (ok && produced < count && produced - consumed < n) {
                std::size_t s = static_cast<std::size_t>(produced % n);
                if (!produce(produced, slots[s])) {
                    ok = false;
                    break;
                }
                std::lock_guard lock(mutex);
                done[s] = 0;
                queue.push_back(s);
                work_ready.notify_one();
                ++produced;
            }
            if (!ok) break;
            std::size_t s = static_cast<std::size_t>(consumed % n);
            {
                std::unique_lock lock(mutex);
                work_done.wait(lock, [&] { return done[s] != 0; });
            }
            if (!consume(consumed, slots[s])) ok = false;
        }
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        work_ready.notify_all();
    }  // the workers finish what was queued and are joined here
    return ok;
}

}  // namespace ruk
