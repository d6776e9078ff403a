// Shared pieces of the data-mover tests: where the programs are, running them,
// deterministic test data, and raw access to the files a backup consists of.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/backup_format.h"
#include "tests/support/child.h"
#include "tests/support/tempdir.h"

namespace ruk::test {

inline std::string bin(const std::string& name) { return std::string(RUK_BIN_DIR) + "/" + name; }

inline ChildResult run_program(const std::string& name, std::vector<std::string> args,
                               std::vector<std::pair<std::string, std::string>> env = {}) {
    ChildSpec spec;
    spec.argv.push_back(bin(name));
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = std::move(env);
    return run_child(std::move(spec));
}

// Any program, found through PATH when argv[0] has no "/".
inline ChildResult run_argv(std::vector<std::string> argv,
                            std::vector<std::pair<std::string, std::string>> env = {}) {
    ChildSpec spec;
    spec.argv = std::move(argv);
    spec.env = std::move(env);
    return run_child(std::move(spec));
}

// A full backup of source as job into out with the agent's fixed words first.
inline ChildResult run_agent(const std::string& source, const std::string& job, const std::string& out,
                             std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--source", source, "--snapshot", "off", "--name", job, "--out", out};
    args.insert(args.end(), more.begin(), more.end());
    return run_program("ruk_agent", std::move(args));
}

inline ChildResult run_restore(const std::string& meta, const std::string& dir, const std::string& target,
                               std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--meta", meta, "--search-dir", dir, "--target", target};
    args.insert(args.end(), more.begin(), more.end());
    return run_program("ruk_restore", std::move(args));
}

// Bytes that do not compress, the same for the same seed.
inline std::string random_bytes(std::size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        uint64_t v = gen();
        std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return out;
}

// Bytes that compress well.
inline std::string text_bytes(std::size_t n) {
    std::string out;
    for (int line = 0; out.size() < n; ++line) out += "line " + std::to_string(line) + " of some text\n";
    out.resize(n);
    return out;
}

// Names in dir that end in suffix, sorted.
inline std::vector<std::string> files_with_suffix(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every entry of dir except "." and "..".
inline std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> all = files_with_suffix(dir, "");
    std::erase_if(all, [](const std::string& n) { return n == "." || n == ".."; });
    return all;
}

struct RawBackup {
    BackupHeader header{};
    std::vector<IndexRecord> records;
};

inline RawBackup read_raw_backup(const std::string& meta_path) {
    std::string bytes = read_file(meta_path);
    RawBackup b;
    std::memcpy(&b.header, bytes.data(), std::min(bytes.size(), sizeof b.header));
    std::size_t n = bytes.size() > kBackupHeaderLength ? (bytes.size() - kBackupHeaderLength) / kIndexRecordSize : 0;
    b.records.resize(n);
    if (n > 0) std::memcpy(b.records.data(), bytes.data() + kBackupHeaderLength, n * kIndexRecordSize);
    return b;
}

inline void flip_byte(const std::string& path, std::size_t offset) {
    std::string bytes = read_file(path);
    bytes.at(offset) ^= 0x5A;
    write_file(path, bytes, 0600);
}

}  // namespace ruk::test
