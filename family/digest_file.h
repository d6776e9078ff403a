// The block digest file beside each backup (".dgfb", ".dgdb", ".dgib"): one strong
// digest per block of the source as the backup's chain restores it, so that the
// next derived backup finds the changed blocks without reading its parents' data.
// The catalog's readers never open it; the index records keep only CRC-32Cs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/backup_format.h"
#include "family/crypto.h"

namespace ruk {

inline constexpr char kDigestFileMagic[4] = {'R', 'K', 'D', 'G'};
inline constexpr uint32_t kDigestFileVersion = 1;

// Little-endian and packed; followed by block_count digests of kBlockDigestSize
// bytes and, last, the SHA-256 of everything before it.
struct DigestFileHeader {
    char magic[4];            // "RKDG"
    uint32_t version;         // 1
    uint8_t backup_id[16];    // the backup this file belongs to
    uint32_t block_size;
    uint8_t digest_kind;      // kDigestSha256, or kDigestHmacSha256 in an encrypted backup
    uint8_t reserved[3];
    uint64_t block_count;
    uint64_t source_size;
} __attribute__((packed));

static_assert(sizeof(DigestFileHeader) == 48);

struct BlockDigest {
    uint8_t bytes[kBlockDigestSize];
    bool operator==(const BlockDigest&) const = default;
};

// The header of the digest file of the backup with header h (block count from its
// source and block size).
DigestFileHeader digest_file_header(const BackupHeader& h, uint8_t digest_kind);

// Writes header, digests and the trailing SHA-256 to fd; 0 or -1 with errno set.
int write_digest_file(int fd, const DigestFileHeader& header, const std::vector<BlockDigest>& digests);

// Reads path and checks it belongs to the backup described by expected (magic,
// version, backup id, block size, digest kind, counts) and is whole (trailing
// digest). 0, or -1 with a message saying why it cannot be used.
int read_digest_file(const std::string& path, const DigestFileHeader& expected, std::vector<BlockDigest>& digests,
                     MessageBuffer message);

}  // namespace ruk
