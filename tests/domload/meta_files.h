// Meta files for the restore program's tests: a BackupHeader built from a few
// fields, as bytes or written to a file (next to the TempDir of tests/support).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "common/version.h"
#include "domload/backup_header.h"

namespace ruk::test {

// What a meta file's header says; the defaults give a valid chain-starting header.
struct MetaSpec {
    std::string job_name;
    int64_t creation_time = 100;
    uint64_t source_size = 65536;
    uint32_t magic = kBackupMagic;
    uint16_t format_version = kBackupFormatVersion;
    uint32_t header_length = kBackupHeaderLength;
    uint8_t job_type = kJobTypeFull;
    std::size_t file_size = kBackupHeaderLength;  // bytes written in all
};

inline std::string header_bytes(const MetaSpec& spec) {
    BackupHeader header{};
    header.magic = spec.magic;
    header.format_version = spec.format_version;
    header.header_length = spec.header_length;
    header.block_size = kBackupBlockSize;
    header.job_type = spec.job_type;
    header.flags = 1;
    for (std::size_t i = 0; i < sizeof header.backup_id; ++i) {
        header.backup_id[i] = static_cast<uint8_t>(spec.creation_time + static_cast<int64_t>(i));
    }
    header.creation_time = spec.creation_time;
    header.source_size = spec.source_size;
    std::strncpy(header.writer_version, kVersionText, sizeof header.writer_version - 1);
    std::strncpy(header.job_name, spec.job_name.c_str(), sizeof header.job_name - 1);
    std::string bytes(spec.file_size, '\0');
    std::memcpy(bytes.data(), &header, std::min(sizeof header, spec.file_size));
    return bytes;
}

inline void write_meta(const std::string& path, const MetaSpec& spec) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << header_bytes(spec);
}

}  // namespace ruk::test
