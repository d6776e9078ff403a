// Small helpers for the runtime's tests: a temporary directory removed with its
// contents, a capture of standard error, and file writing and reading.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ruk::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = std::string(tmp_root()) + "/ruk_common_test.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempDir() {
        if (!path_.empty())
            nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); },
                 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    static const char* tmp_root() {
        const char* t = getenv("TMPDIR");
        return t != nullptr && *t != '\0' ? t : "/tmp";
    }
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Redirects fd 2 into a temporary file for its lifetime; text() gives what was written.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        std::string path = dir_.file("stderr");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() {
        restore();
        return read_file(dir_.file("stderr"));
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    TempDir dir_;
    int saved_ = -1;
};

// Splits a log line into its UTC time stamp ("%Y-%m-%dT%H:%M:%SZ") and what follows
// the one space after it; an empty stamp when the line does not start with one.
inline std::pair<std::string, std::string> split_log_line(const std::string& line) {
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ ";
    if (line.size() < shape.size()) return {};
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) return {};
    }
    return {line.substr(0, shape.size() - 1), line.substr(shape.size())};
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

}  // namespace ruk::test
