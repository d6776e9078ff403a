// TempFile: a file under a temporary name, removed when its owner goes away and, through
// a fixed table of slots, by a signal handler (remove_registered_temp_files); plus the
// atomic install of such a file under its final name (flush, rename, flush of the
// directory), replacing what is there or never.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "common/fd.h"

namespace ruk {

inline constexpr std::size_t kTempFileSlots = 8;         // registered at the same time
inline constexpr std::size_t kTempFilePathSize = 4096;   // a path of at most 4095 bytes
inline constexpr mode_t kTempFileMode = 0600;

class TempFile {
public:
    TempFile() = default;
    ~TempFile() { remove(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates a file from path_template (ending in "XXXXXX"; mode 0600, close-on-exec)
    // and registers it, in one step with SIGINT, SIGTERM and SIGHUP held back, so no
    // handler can miss it. 0, or -1 with errno set (ENAMETOOLONG: the template does not
    // fit; EMFILE: every slot is taken, and no file is left).
    int create(const char* path_template);

    bool exists() const { return path_[0] != '\0'; }
    const char* path() const { return path_; }
    int fd() const { return fd_.get(); }
    // fsync and close, reporting the first failure (0 or -1 with errno set); the file
    // stays owned.
    int sync_and_close();
    // close only, reporting its failure (0 or -1 with errno set); the file stays owned.
    int close() { return fd_.close(); }
    // Closes and unlinks it now; nothing when there is none.
    void remove();
    // Renamed into place: forgotten without removing anything.
    void release();

private:
    UniqueFd fd_;
    char path_[kTempFilePathSize] = {};
    int slot_ = -1;
};

// Unlinks every registered temporary file this very process created (a forked child
// removes nothing of its parent's). Async-signal-safe: for signal handlers.
void remove_registered_temp_files();

enum class InstallMode {
    Replace,    // rename(2) over whatever has the final name
    NoReplace,  // fails with EEXIST when the final name exists (RENAME_NOREPLACE)
};

// rename, or in NoReplace mode renameat2 with RENAME_NOREPLACE (link and unlink where
// the file system has no such rename). 0, or -1 with errno set.
int rename_into_place(const char* from, const char* to, InstallMode mode);

// fsync of the directory that holds path. 0, or -1 with errno set.
int sync_directory_of(const char* path);

// Flushes and closes temp (when still open), renames it to final_path by mode and
// forgets it. 0 when it is in place; *directory_errno (optional) then tells whether
// the directory flush that makes the rename durable failed (its errno, else 0). -1 with
// errno set when it is not in place; temp still owns the file then.
int install_temp_file(TempFile& temp, const char* final_path, InstallMode mode,
                      int* directory_errno = nullptr);

}  // namespace ruk
