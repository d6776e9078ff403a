// StderrCapture: this process's standard error (fd 2) into a temporary file for the
// capture's lifetime, for tests of what the runtime itself logs.
#pragma once

#include <string>

#include "tests/support/tempdir.h"

namespace ruk::test {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture and returns what was written meanwhile.
    std::string text();

private:
    void restore();
    TempDir dir_{"ruk_stderr"};
    int saved_ = -1;
};

}  // namespace ruk::test
