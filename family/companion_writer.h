// The agent's companion file as it grows: the stored blocks are gathered into large
// aligned chunks, which a thread of their own writes behind the pipeline, past the
// page cache where the file system allows it. A backup of a whole disk then neither
// pushes the host's cached data out nor leaves its dirty pages for the final fsync,
// and --verify reads back what reached the disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "family/file_io.h"
#include "family/write_behind.h"

namespace ruk {

class CompanionWriter {
public:
    explicit CompanionWriter(int fd);

    // Appends length bytes at the end of what was appended before; 0, or -1 with
    // errno set once an earlier chunk failed to be written.
    int append(const unsigned char* data, std::size_t length);

    // Writes what is left and waits for every write; 0, or -1 with errno set.
    int finish();

private:
    static constexpr std::size_t kChunkBytes = 8u << 20;  // a multiple of kDirectAlignment
    static constexpr std::size_t kChunks = 3;             // one filling, two on their way

    int hand_over();
    int failure();

    TargetWriter writer_;         // used by the write-behind thread only
    WritebackWindow writeback_;   // likewise
    std::array<AlignedBuffer, kChunks> chunks_;
    std::array<uint64_t, kChunks> tickets_{};
    std::size_t current_ = 0;     // the chunk being filled
    std::size_t filled_ = 0;
    uint64_t offset_ = 0;         // where the chunk being filled goes
    WriteBehind behind_;          // last: its writes are over before the chunks go
};

}  // namespace ruk
