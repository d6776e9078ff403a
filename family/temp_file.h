// TempFile: a file created under a temporary name beside its final place, owned
// until it is renamed; removed when it goes away and when a signal ends the program.
#pragma once

#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/text.h"

namespace ruk {

class TempFile {
public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates "<dir>/.<stem>.XXXXXX" (mode 0600, close-on-exec); 0, or -1 with a message.
    int create(const std::string& dir, std::string_view stem, MessageBuffer message);

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // fsync and close, reporting the first failure (0 or -1 with errno set).
    int sync_and_close();
    // The name has been renamed into place: forget it without removing anything.
    void release();

private:
    UniqueFd fd_;
    std::string path_;
    int slot_ = -1;
};

// Installs a handler for SIGINT, SIGTERM and SIGHUP (each one not ignored) that
// removes every live TempFile and then lets the signal end the program.
void install_temp_file_cleanup();

}  // namespace ruk
