// Fifo: a named pipe a test waits on for one line at a time, with a time limit; used to
// know that a stand-in tool or a hook has provably reached a phase.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace ruk::test {

inline constexpr std::chrono::milliseconds kFifoTimeout{30000};

class Fifo {
public:
    // Makes the FIFO at path (mode 0600) and keeps it open for reading and for writing,
    // so writers never block on open and a writer's close never ends the stream.
    explicit Fifo(std::string path);
    ~Fifo();
    Fifo(Fifo&&) noexcept = default;
    Fifo& operator=(Fifo&&) = delete;

    const std::string& path() const { return path_; }
    // The next line without its newline, or nothing when none came within the timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = kFifoTimeout);

private:
    std::string path_;
    UniqueFd read_fd_, write_fd_;
    std::string buffered_;
};

// Writes line + "\n" to a FIFO that a stand-in keeps open for reading (the release FIFO
// of a blocked call). False when nobody has it open for reading (nothing is waiting).
bool write_to_fifo(const std::string& path, std::string_view line = "go");

}  // namespace ruk::test
