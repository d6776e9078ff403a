// Meta files of the family's catalog: the header of a new backup (a chain start
// or one derived from a parent), the family's own part of the header after the
// fields every reader knows, the catalog names a finished backup is installed
// under, and the checked reading of a header and its index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "common/backup_format.h"
#include "family/crypto.h"

namespace ruk {

inline constexpr const char* kCatalogTimeFormat = "%Y%m%d%H%M";  // UTC
inline constexpr int kCatalogCounterFirst = 2;
inline constexpr int kCatalogCounterLast = 1000;
inline constexpr std::size_t kJobNameMax = kBackupJobNameSize - 1;  // 63 characters
inline constexpr uint32_t kBlockSizeMin = 65536;
inline constexpr uint32_t kBlockSizeMax = 64u << 20;
inline constexpr uint8_t kChainStartFlag = 1;
inline constexpr std::size_t kMessageSize = 1024;

// The family's part of the header, right after the fields every reader of the
// catalog knows (0x224): how the blocks are sealed and digested, and a digest of
// the header itself. Meta files written before it existed have zeros there and
// are read as unencrypted with plain SHA-256 digests and no header check.
inline constexpr char kHeaderExtMagic[4] = {'R', 'K', 'F', 'X'};
inline constexpr uint16_t kHeaderExtVersion = 1;

struct HeaderExt {
    char magic[4];             // 0x224: "RKFX"
    uint16_t version;          // 0x228: 1
    uint8_t encryption;        // 0x22A: kEncryptionNone or kEncryptionAes256Gcm
    uint8_t digest_kind;       // 0x22B: kDigestSha256 or kDigestHmacSha256
    uint32_t reserved;         // 0x22C: zero
    uint8_t key_check[32];     // 0x230: the key's check value when encrypted, else zero
    uint8_t header_digest[32]; // 0x250: SHA-256 of the header's bytes 0x000..0x24F
} __attribute__((packed));

struct MetaHeader {
    BackupHeader base;
    HeaderExt ext;
} __attribute__((packed));

static_assert(offsetof(MetaHeader, ext) == 0x224);
static_assert(offsetof(MetaHeader, ext.key_check) == 0x230);
static_assert(offsetof(MetaHeader, ext.header_digest) == 0x250);

bool has_header_ext(const MetaHeader& h);
// Fills ext.header_digest for the header as it stands.
void seal_header(MetaHeader& h);

// A new header. Without parent: a chain start (job type 0, flag 1, its own id as
// chain base). With a parent: job type 1 or 2, the parent's block size, source
// size, flag byte, chain data and chain base, and the parent's id.
// The backup id is fresh, random and version 4.
MetaHeader make_header(std::string_view job_name, int64_t creation_time, uint8_t job_type,
                       const MetaHeader* parent, uint64_t source_size, uint32_t block_size);

// Record count and index digest of a finished index, and the header digest.
void finish_header(MetaHeader& h, const std::vector<IndexRecord>& records);

// ".infb", ".indb", ".inib"; companions ".csfb" ...; block digest files ".dgfb" ...
const char* meta_suffix(uint8_t job_type);
const char* companion_suffix(uint8_t job_type);
const char* digest_suffix(uint8_t job_type);
// True when name ends in one of the three meta suffixes.
bool has_meta_suffix(std::string_view name);

// Number of blocks of block_size that cover source_size bytes.
uint64_t block_count(uint64_t source_size, uint32_t block_size);

// "<dir>/<job>-<UTC stamp><suffix>" and, with a counter of 2 or more, "...-<counter><suffix>".
std::string catalog_path(std::string_view dir, std::string_view job, int64_t creation_time,
                         int counter, std::string_view suffix);

// The companion of a meta path (".infb" -> ".csfb" and so on); empty if the
// name has no meta suffix.
std::string companion_path(std::string_view meta_path);
// The block digest file of a meta path (".infb" -> ".dgfb" and so on); empty likewise.
std::string digest_path(std::string_view meta_path);

// The newest creation time among the readable meta files of this job in dir,
// or INT64_MIN when there is none.
int64_t newest_creation_time(const std::string& dir, std::string_view job);

// The temporary files of one finished backup.
struct BackupFiles {
    std::string companion;
    std::string digests;
    std::string meta;
};

// Gives the finished temporary files the first free set of catalog names for the
// job type (none of the names may exist) without ever replacing a file: digests
// and companion first, so a meta file never appears before its data. On success
// meta_path holds the installed meta path and the directory has been synced.
int install_backup(const std::string& dir, std::string_view job, int64_t creation_time, uint8_t job_type,
                   const BackupFiles& temp, std::string& meta_path, MessageBuffer message);

// A meta file as read for a restore: its header and its whole index, checked.
struct MetaFile {
    BackupHeader header{};
    HeaderExt ext{};  // zero in a meta file written before the family's part existed
    std::vector<IndexRecord> records;
    uint64_t companion_bytes = 0;  // sum of the stored lengths

    bool encrypted() const { return ext.encryption == kEncryptionAes256Gcm; }
};

// Reads and checks a meta file: header fields and the header digest, length of
// the file against the record count, the index digest, and every record's place
// (a chain start holds blocks 0..n-1, a derived backup an ascending subset of
// them; lengths, codecs, contiguous companion offsets). Messages name the file
// and, where one is to blame, the block.
int read_meta(const std::string& path, MetaFile& meta, MessageBuffer message);

}  // namespace ruk
