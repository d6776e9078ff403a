// Test helpers for the restore program: a temporary directory, small file
// utilities, and meta files with real BackupHeader bytes.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "domload/backup_header.h"

namespace ruk::test {

// A directory under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                           "/ruk_domload_test.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Names in a directory (without "." and ".."), sorted.
inline std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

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
    std::strncpy(header.writer_version, "1.0.2-alpha028", sizeof header.writer_version - 1);
    std::strncpy(header.job_name, spec.job_name.c_str(), sizeof header.job_name - 1);
    std::string bytes(spec.file_size, '\0');
    std::memcpy(bytes.data(), &header, std::min(sizeof header, spec.file_size));
    return bytes;
}

inline void write_meta(const std::string& path, const MetaSpec& spec) {
    write_file(path, header_bytes(spec));
}

}  // namespace ruk::test
