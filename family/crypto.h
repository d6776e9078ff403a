// Encryption at rest and keyed block digests for the data movers: the 32-byte key
// file, the subkeys derived from it, AES-256-GCM sealing of one stored block, and
// the per-block digest (SHA-256, or HMAC-SHA-256 when the backup is encrypted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"

namespace ruk {

inline constexpr std::size_t kKeySize = 32;        // AES-256 key file: exactly 32 raw bytes
inline constexpr std::size_t kNonceSize = 12;      // GCM nonce, fresh and random per block
inline constexpr std::size_t kTagSize = 16;        // GCM authentication tag
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;
inline constexpr std::size_t kBlockDigestSize = 32;
inline constexpr std::size_t kBackupIdSize = 16;

// What the header says about a backup's blocks (family extension, see meta_file.h).
inline constexpr uint8_t kEncryptionNone = 0;
inline constexpr uint8_t kEncryptionAes256Gcm = 1;
inline constexpr uint8_t kDigestSha256 = 1;
inline constexpr uint8_t kDigestHmacSha256 = 2;

// The subkeys of one key file. The file's bytes are never used directly: one key
// seals blocks, one keys the block digests, and a check value lets a reader tell
// a wrong key from a damaged block before it writes anything.
struct BackupKey {
    uint8_t cipher_key[kKeySize] = {};
    uint8_t digest_key[kKeySize] = {};
    uint8_t check[kBlockDigestSize] = {};
    ~BackupKey();
};

// Reads a key file: a regular file of exactly 32 bytes that neither its group nor
// others may read. 0, or -1 with a message naming the file and the reason.
int load_key_file(const std::string& path, BackupKey& key, MessageBuffer message);

// One stored block's associated data: the backup id and the block number, so a
// sealed block opens only in its own place of its own backup.
struct BlockPlace {
    const uint8_t* backup_id;  // kBackupIdSize bytes
    uint64_t block_number;
};

// One cipher context, reused block after block; owned by one thread.
class BlockCipher {
public:
    explicit BlockCipher(const BackupKey& key);
    ~BlockCipher();
    BlockCipher(const BlockCipher&) = delete;
    BlockCipher& operator=(const BlockCipher&) = delete;

    // out (length + kSealOverhead bytes) = nonce || ciphertext || tag.
    void seal(const unsigned char* plain, std::size_t length, BlockPlace place, unsigned char* out);
    // Opens in[0..sealed_length) into out (sealed_length - kSealOverhead bytes);
    // false when the tag does not match (wrong key, damaged or misplaced block).
    bool open(const unsigned char* in, std::size_t sealed_length, BlockPlace place, unsigned char* out);

private:
    const BackupKey& key_;
    void* ctx_;
};

// Digest of one raw block: SHA-256; or, when key is given, HMAC-SHA-256 under the
// digest key over the block number and the data, so that neither the content of a
// block nor two equal blocks can be told from the digests. Safe to call from
// several threads at once.
void block_digest(const BackupKey* key, uint64_t block_number, const unsigned char* data, std::size_t length,
                  uint8_t out[kBlockDigestSize]);

// The 32-bit mask laid over the raw CRC-32C of an encrypted block in its index
// record, so that equal blocks do not show there either.
uint32_t raw_crc_mask(const BackupKey& key, BlockPlace place);

// Fetches the algorithms once; not safe to run beside itself. The agent calls it
// before any worker thread starts; reading a key file calls it too, which is how a
// restore of an encrypted chain has them before its workers start.
void crypto_init();

}  // namespace ruk
