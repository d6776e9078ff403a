// Writes handed to a thread of their own and run there in order, so that the thread
// handing them over goes on with its own work meanwhile: the restore's direct writes
// each wait until their data has reached the target.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ruk {

class WriteBehind {
public:
    // One write: 0, or the errno value it failed with.
    using Write = std::function<int()>;

    WriteBehind();
    ~WriteBehind();  // runs what was handed over, then stops the thread
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Hands a write over and returns its ticket (1, 2, ...). Once one write has
    // failed, the later ones are not run.
    uint64_t submit(Write write);

    // Waits until the write of ticket, and so every earlier one, is over (0: no wait).
    void wait_for(uint64_t ticket);

    // The errno value of the first failed write so far, or 0; does not wait.
    int failed() const;

    // Waits for every write handed over; failed() then.
    int finish();

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable handed_over_;
    std::condition_variable written_;
    std::deque<Write> queue_;
    uint64_t submitted_ = 0;
    uint64_t done_ = 0;
    int error_ = 0;
    bool stopping_ = false;
    std::thread thread_;  // last: started once everything it uses is there
};

}  // namespace ruk
