// The write-behind thread: a queue of writes run one after the other.
#include "family/write_behind.h"

#include <utility>

namespace ruk {

// Runs submitted writes one at a time on a single thread, in the order handed over. submit()
// numbers them through submitted_, run() raises done_ after each, and waiters compare the two
// under mutex_. Since order is kept, done_ reaching a ticket means the earlier writes are over
// too.
WriteBehind::WriteBehind() : thread_([this] { run(); }) {}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    handed_over_.notify_one();
    thread_.join();
}

uint64_t WriteBehind::submit(Write write) {
    uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(write));
        ticket = ++submitted_;
    }
    handed_over_.notify_one();
    return ticket;
}

void WriteBehind::wait_for(uint64_t ticket) {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return done_ >= ticket; });
}

int WriteBehind::failed() const {
    std::lock_guard lock(mutex_);
    return error_;
}

int WriteBehind::finish() {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return done_ == submitted_; });
    return error_;
}

void WriteBehind::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        handed_over_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything handed over is written
        Write write = std::move(queue_.front());
        queue_.pop_front();
        const bool skip = error_ != 0;
        // Released so that submit() and failed() need not wait for a running write.
        lock.unlock();
        const int rc = skip ? 0 : write();
        lock.lock();
        if (rc != 0 && error_ == 0) error_ = rc;
        // Skipped writes count too, or wait_for() and finish() would hang after an error.
        ++done_;
        written_.notify_all();
    }
}

}  // namespace ruk
