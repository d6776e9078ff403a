// Reading and checking the BackupHeader at the start of a meta file: the full
// 128 KiB read, and the scan's short read that reaches the same verdict.
#include "domload/backup_header.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/fd.h"

namespace ruk {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the header is little-endian and decoded by copying");

// O_NONBLOCK: a FIFO or a terminal named like a meta file must not stall the scan;
// for regular files and block devices it changes nothing.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

ErrorCode open_meta(int dir_fd, const char* name, UniqueFd* fd) {
    fd->reset(::openat(dir_fd, name, kOpenFlags));
    return fd->valid() ? Ok : error_from_errno(errno);
}

// bytes_read is what one positioned read of kBackupHeaderReadSize bytes from offset 0
// returned; buffer holds at least the header's fields.
ErrorCode check_header(const unsigned char* buffer, std::size_t bytes_read) {
    if (bytes_read < kBackupHeaderMin) return Corrupt;
    const BackupHeader header = decode_backup_header(buffer);
    if (header.magic != kBackupMagic) return Corrupt;
    if (header.header_length < kBackupHeaderMin || header.header_length > kBackupHeaderMax ||
        header.header_length > bytes_read) {
        return Corrupt;
    }
    if (header.format_version > kBackupFormatVersion) return NotSupported;
    return Ok;
}

// The read the format is defined by: up to kBackupHeaderReadSize bytes from offset 0.
ErrorCode read_full(int fd, unsigned char* buffer) {
    std::memset(buffer, 0, kBackupHeaderReadSize);
    ssize_t n = ::pread(fd, buffer, kBackupHeaderReadSize, 0);
    if (n < 0) return error_from_errno(errno);
    return check_header(buffer, static_cast<std::size_t>(n));
}

// The first kBackupProbeSize bytes, zero-padded, read without readahead past them.
// Returns what pread would.
ssize_t read_probe(int fd, unsigned char* buffer, ProbeCacheHint* hint) {
    std::memset(buffer, 0, kBackupProbeSize);
#ifdef RWF_NOWAIT
    if (hint != nullptr && hint->cold_left == 0) {
        iovec first{buffer, kBackupProbeSize};
        // All or nothing for one page. Anything short (not cached, an older kernel,
        // a small file) is left to the ordinary read.
        const ssize_t n = ::preadv2(fd, &first, 1, 0, RWF_NOWAIT);
        if (n == static_cast<ssize_t>(kBackupProbeSize)) return n;
        if (n < 0) hint->cold_left = kProbeColdStretch;
    } else if (hint != nullptr) {
        --hint->cold_left;
    }
#else
    (void)hint;
#endif
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return ::pread(fd, buffer, kBackupProbeSize, 0);
}

// The scan's short read of a regular file, with the verdict of the long read: what
// that would have returned is the file's size, cut to kBackupHeaderReadSize.
ErrorCode probe_regular(int fd, unsigned char* buffer, ProbeCacheHint* hint) {
    const ssize_t n = read_probe(fd, buffer, hint);
    if (n < 0) return error_from_errno(errno);
    const auto got = static_cast<std::size_t>(n);
    if (got < kBackupProbeSize) return check_header(buffer, got);  // that is the whole file
    const off_t size = ::lseek(fd, 0, SEEK_END);  // cheaper than fstat
    if (size < 0) return error_from_errno(errno);
    const uint64_t long_read = std::min<uint64_t>(static_cast<uint64_t>(size), kBackupHeaderReadSize);
    return check_header(buffer, static_cast<std::size_t>(long_read));
}

}  // namespace

BackupHeader decode_backup_header(const unsigned char* buffer) {
    BackupHeader header;
    std::memcpy(&header, buffer, sizeof header);
    return header;
}

ErrorCode read_backup_header(const char* meta_path, unsigned char* buffer) {
    UniqueFd fd;
    if (ErrorCode opened = open_meta(AT_FDCWD, meta_path, &fd); opened != Ok) return opened;
    return read_full(fd.get(), buffer);
}

ErrorCode probe_backup_header(const char* meta_path, unsigned char* buffer) {
    return probe_backup_header_at(AT_FDCWD, meta_path, DT_UNKNOWN, buffer, nullptr);
}

ErrorCode probe_backup_header_at(int dir_fd, const char* name, unsigned char listed_type,
                                 unsigned char* buffer, ProbeCacheHint* hint) {
    UniqueFd fd;
    if (ErrorCode opened = open_meta(dir_fd, name, &fd); opened != Ok) return opened;
    // Listed as a regular file: no need to ask. Should it have been replaced since, the
    // reads below fail as the long read would (EISDIR, ESPIPE).
    if (listed_type == DT_REG) return probe_regular(fd.get(), buffer, hint);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return error_from_errno(errno);
    // The long read of a directory fails with EISDIR; say so without reading.
    if (S_ISDIR(st.st_mode)) return error_from_errno(EISDIR);
    // Only for a regular file does its size say what a long read would return;
    // anything else (FIFO, device) gets that long read itself.
    if (!S_ISREG(st.st_mode)) return read_full(fd.get(), buffer);
    return probe_regular(fd.get(), buffer, hint);
}

}  // namespace ruk
