// Meta files of the family's catalog: the header of a new full backup, the
// catalog names a finished backup is installed under, and the checked reading
// of a header and its index for a restore.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "common/backup_format.h"

namespace ruk {

inline constexpr const char* kFullMetaSuffix = ".infb";
inline constexpr const char* kFullCompanionSuffix = ".csfb";
inline constexpr const char* kCatalogTimeFormat = "%Y%m%d%H%M";  // UTC
inline constexpr int kCatalogCounterFirst = 2;
inline constexpr int kCatalogCounterLast = 1000;
inline constexpr std::size_t kJobNameMax = kBackupJobNameSize - 1;  // 63 characters
inline constexpr uint32_t kBlockSizeMin = 65536;
inline constexpr uint32_t kBlockSizeMax = 64u << 20;
inline constexpr uint8_t kChainStartFlag = 1;
inline constexpr std::size_t kMessageSize = 1024;

// A chain-starting (full) header: magic, version, lengths, a fresh random
// version-4 backup id (also the chain base), this host and the writer version.
BackupHeader make_full_header(std::string_view job_name, int64_t creation_time,
                              uint64_t source_size, uint32_t block_size, uint64_t record_count,
                              const uint8_t index_digest[32]);

// Number of blocks of block_size that cover source_size bytes.
uint64_t block_count(uint64_t source_size, uint32_t block_size);

// "<dir>/<job>-<UTC stamp><suffix>" and, with a counter of 2 or more, "...-<counter><suffix>".
std::string catalog_path(std::string_view dir, std::string_view job, int64_t creation_time,
                         int counter, std::string_view suffix);

// The companion of a meta path (".infb" -> ".csfb" and so on); empty if the
// name has no meta suffix.
std::string companion_path(std::string_view meta_path);

// The newest creation time among the readable meta files of this job in dir,
// or INT64_MIN when there is none.
int64_t newest_creation_time(const std::string& dir, std::string_view job);

// Gives the two finished temporary files the first free pair of catalog names
// (neither name may exist) without ever replacing a file: the companion first,
// so a meta file never appears before its data. On success meta_path holds the
// installed meta path and the directory has been synced.
int install_backup(const std::string& dir, std::string_view job, int64_t creation_time,
                   const std::string& temp_companion, const std::string& temp_meta,
                   std::string& meta_path, MessageBuffer message);

// A meta file as read for a restore: its header and its whole index, checked.
struct MetaFile {
    BackupHeader header{};
    std::vector<IndexRecord> records;
    uint64_t companion_bytes = 0;  // sum of the stored lengths
};

// Reads and checks a full backup's meta file: header fields, length of the
// file against the record count, the index digest, and every record's place
// (block numbers 0..n-1, lengths, codecs, contiguous companion offsets).
// Messages name the file and, where one is to blame, the block.
int read_meta(const std::string& path, MetaFile& meta, MessageBuffer message);

}  // namespace ruk
