// Standard error captured into a file of a temporary directory.
#include "tests/support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace ruk::test {

StderrCapture::StderrCapture() {
    // Flushed before the switch, so that text still buffered goes to the old standard error and
    // not into the file.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

std::string StderrCapture::text() {
    restore();
    return read_file(dir_.file("stderr"));
}

void StderrCapture::restore() {
    // Makes a second call harmless: text() restores, and the destructor calls this again.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
}

}  // namespace ruk::test
