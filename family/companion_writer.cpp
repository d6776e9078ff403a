// Chunks of the companion file, filled on the calling thread and written behind it.
#include "family/companion_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ruk {

CompanionWriter::CompanionWriter(int fd) : writer_(fd), writeback_(fd) {}

int CompanionWriter::failure() {
    if (int err = behind_.failed()) {
        errno = err;
        return -1;
    }
    return 0;
}

int CompanionWriter::hand_over() {
    const unsigned char* data = chunks_[current_].get();
    const std::size_t length = filled_;
    const uint64_t offset = offset_;
    tickets_[current_] = behind_.submit([this, data, length, offset] {
        if (writer_.write(data, length, offset) != 0) return errno != 0 ? errno : EIO;
        if (!writer_.direct()) writeback_.written(offset + length);  // only the page cache needs it
        return 0;
    });
    offset_ += length;
    filled_ = 0;
    current_ = (current_ + 1) % kChunks;
    behind_.wait_for(tickets_[current_]);  // the next chunk is free once its last write is over
    return failure();
}

int CompanionWriter::append(const unsigned char* data, std::size_t length) {
    while (length > 0) {
        // A chunk is made when it is first filled: a small backup needs but one.
        if (!chunks_[current_]) chunks_[current_] = make_aligned_buffer(kChunkBytes);
        const std::size_t n = std::min(length, kChunkBytes - filled_);
        std::memcpy(chunks_[current_].get() + filled_, data, n);
        filled_ += n;
        data += n;
        length -= n;
        if (filled_ == kChunkBytes && hand_over() != 0) return -1;
    }
    return failure();
}

int CompanionWriter::finish() {
    if (filled_ > 0 && hand_over() != 0) return -1;
    if (int err = behind_.finish()) {
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace ruk
