// Scratch file and scratch directory of one fuzzing process, made once and reused
// for every input, and the log threshold that keeps the runs quiet.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/log.h"

namespace ruk::fuzz {

// Above every level: parsers that log (the scan's WARN lines, the option warnings)
// still format their messages for the system log, but nothing floods stderr.
inline constexpr unsigned kSilentThreshold = Error + 1;

inline void quiet_logs(const char* program) { log_init(program, kSilentThreshold); }

// TMPDIR when set, else /dev/shm: every input rewrites the scratch files, and on a
// disk file system the truncations alone would slow the runs tenfold.
inline std::string scratch_template(const char* stem) {
    const char* dir = getenv("TMPDIR");
    struct stat st {};
    std::string path = dir != nullptr && *dir != '\0'                     ? dir
                       : stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                                                                            : "/tmp";
    return path + "/" + stem + ".XXXXXX";
}

// A regular file whose whole content is replaced by each input.
class ScratchFile {
public:
    explicit ScratchFile(const char* stem) : path_(scratch_template(stem)) {
        fd_ = mkostemp(path_.data(), O_CLOEXEC);
        if (fd_ < 0) {
            perror("mkostemp");
            abort();
        }
    }
    ~ScratchFile() {
        close(fd_);
        unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    void replace(const uint8_t* data, std::size_t size) const {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) {
            perror("scratch file");
            abort();
        }
    }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
    int fd_ = -1;
};

// A directory emptied before each input; its entries are flat (files, FIFOs,
// symbolic links, empty directories).
class ScratchDir {
public:
    explicit ScratchDir(const char* stem) : path_(scratch_template(stem)) {
        if (mkdtemp(path_.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
    }
    ~ScratchDir() {
        clear();
        rmdir(path_.c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    void clear() const {
        DIR* dir = opendir(path_.c_str());
        if (dir == nullptr) abort();
        while (const dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (unlinkat(dirfd(dir), name.c_str(), 0) != 0) unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR);
        }
        closedir(dir);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

}  // namespace ruk::fuzz
