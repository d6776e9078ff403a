// Fuzz target of the backup header readers: the input is the meta file. The full
// read and the scan's short probe must reach the verdict the format defines, and
// leave the file's bytes, then zeros, in the buffer.
#include <cstdint>
#include <cstring>
#include <memory>

#include "domload/backup_header.h"
#include "fuzz/fuzz_files.h"

namespace {

constexpr std::size_t kMaxInput = 2 * ruk::kBackupHeaderReadSize;

ruk::fuzz::ScratchFile* g_file;
unsigned char* g_full;
unsigned char* g_probe;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The verdict of the format on a file of these bytes.
ruk::ErrorCode expected(const uint8_t* data, std::size_t size) {
    const std::size_t read = size < ruk::kBackupHeaderReadSize ? size : ruk::kBackupHeaderReadSize;
    if (read < ruk::kBackupHeaderMin || le32(data) != ruk::kBackupMagic) return ruk::Corrupt;
    const uint32_t length = le32(data + 8);
    if (length < ruk::kBackupHeaderMin || length > ruk::kBackupHeaderMax || length > read) return ruk::Corrupt;
    if ((data[4] | data[5] << 8) >= 2) return ruk::NotSupported;
    return ruk::Ok;
}

// The first `span` bytes of buffer are the file's, zero-padded past its end.
bool holds(const unsigned char* buffer, std::size_t span, const uint8_t* data, std::size_t size) {
    static const unsigned char zeros[ruk::kBackupHeaderReadSize] = {};
    const std::size_t n = size < span ? size : span;
    return (n == 0 || std::memcmp(buffer, data, n) == 0) && std::memcmp(buffer + n, zeros, span - n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = new ruk::fuzz::ScratchFile("fuzz_backup_header");
    g_full = new unsigned char[ruk::kBackupHeaderReadSize];
    g_probe = new unsigned char[ruk::kBackupHeaderReadSize];
    std::atexit([] { delete g_file; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    g_file->replace(data, size);
    std::memset(g_full, 0xa5, ruk::kBackupHeaderReadSize);
    std::memset(g_probe, 0xa5, ruk::kBackupHeaderReadSize);

    const ruk::ErrorCode full = ruk::read_backup_header(g_file->path(), g_full);
    const ruk::ErrorCode probe = ruk::probe_backup_header(g_file->path(), g_probe);
    if (full != expected(data, size) || probe != full) __builtin_trap();
    if (full != ruk::Ok) return 0;

    if (!holds(g_full, ruk::kBackupHeaderReadSize, data, size) || !holds(g_probe, ruk::kBackupProbeSize, data, size))
        __builtin_trap();
    const ruk::BackupHeader header = ruk::decode_backup_header(g_probe);
    if (header.magic != ruk::kBackupMagic || header.format_version > ruk::kBackupFormatVersion ||
        header.header_length < ruk::kBackupHeaderMin || header.header_length > ruk::kBackupHeaderReadSize)
        __builtin_trap();
    return 0;
}
