// AES-256-GCM through OpenSSL's EVP interface, HMAC-SHA-256 subkeys and digests,
// and the checked reading of a key file.
#include "family/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fd.h"
#include "family/file_io.h"

namespace ruk {
namespace {

// Any group or other bit makes load_key_file refuse the file: 0640 leaves 0040 under this mask and
// fails, while 0600 and 0400 leave 0 and pass.
constexpr mode_t kKeyForeignBits = S_IRWXG | S_IRWXO;
// The labels are the messages fed to HMAC, so each must differ from the others or two derived
// values would be equal. Changing a text changes what is derived from it, and blocks sealed or
// digested before would no longer match.
constexpr const char* kCipherLabel = "ruk block cipher key v1";
constexpr const char* kDigestLabel = "ruk block digest key v1";
constexpr const char* kCheckLabel = "ruk key check v1";
constexpr const char* kMaskLabel = "ruk raw crc mask v1";
// 16 id bytes and 8 number bytes, 24 in all: the associated data of a sealed block and the tail of
// the mask input.
constexpr std::size_t kPlaceSize = kBackupIdSize + sizeof(uint64_t);

// A failure of the library itself (not a wrong key): nothing sensible is left to do.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
    std::abort();
}

// Null until crypto_init has run and only read afterwards, which lets threads share them without a
// lock.
const EVP_MD* g_sha256 = nullptr;
const EVP_CIPHER* g_gcm = nullptr;
EVP_MAC* g_hmac = nullptr;

void hmac(const uint8_t* key, std::size_t key_length, const void* data, std::size_t length,
          uint8_t out[kBlockDigestSize]) {
    unsigned int n = 0;
    if (HMAC(g_sha256, key, static_cast<int>(key_length), static_cast<const unsigned char*>(data), length, out, &n) ==
            nullptr ||
        n != kBlockDigestSize)
        fail("HMAC-SHA-256");
}

void derive(const uint8_t raw[kKeySize], const char* label, uint8_t out[kBlockDigestSize]) {
    hmac(raw, kKeySize, label, std::strlen(label), out);
}

// Writes the number lowest byte first by shifting, so the bytes are the same on any host: block
// 258 becomes 02 01 followed by six zeros.
void place_bytes(BlockPlace place, unsigned char out[kPlaceSize]) {
    std::memcpy(out, place.backup_id, kBackupIdSize);
    for (std::size_t i = 0; i < sizeof(uint64_t); ++i)
        out[kBackupIdSize + i] = static_cast<unsigned char>(place.block_number >> (8 * i));
}

EVP_CIPHER_CTX* context(void* ctx) { return static_cast<EVP_CIPHER_CTX*>(ctx); }

}  // namespace

void crypto_init() {
    // g_sha256 doubles as the "already done" mark and is set before the other two, so a second
    // thread could pass this test while g_gcm is still null.
    if (g_sha256 != nullptr) return;
    g_sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    g_gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    g_hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (g_sha256 == nullptr || g_gcm == nullptr || g_hmac == nullptr) fail("algorithm fetch");
}

BackupKey::~BackupKey() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on an object that is
    // about to die.
    OPENSSL_cleanse(cipher_key, sizeof cipher_key);
    OPENSSL_cleanse(digest_key, sizeof digest_key);
}

// Leaves key untouched on every failure, since the subkeys are derived only after all checks have
// passed.
int load_key_file(const std::string& path, BackupKey& key, MessageBuffer message) {
    message.clear();
    crypto_init();
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, before the regular-file
    // test can reject it; O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        message.format("cannot read the key file %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st {};
    // The checks use the open descriptor, not the path, so the file examined is the one that is
    // read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        message.format("key file %s is not a regular file", path.c_str());
        return -1;
    }
    if ((st.st_mode & kKeyForeignBits) != 0) {
        message.format("key file %s is open to others (mode %04o); make it readable by its owner only (chmod 600)",
                       path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        return -1;
    }
    // One byte more than a key, so a longer file shows without being read whole: a 40-byte file
    // gives 33, a short one its own length, and only 32 passes.
    uint8_t raw[kKeySize + 1] = {};
    ssize_t got = pread_full(fd.get(), raw, sizeof raw, 0);
    if (got != static_cast<ssize_t>(kKeySize)) {
        // A partial or overlong read may still have put key bytes in raw, and this return bypasses
        // the wipe at the end.
        OPENSSL_cleanse(raw, sizeof raw);
        if (got < 0) message.format("cannot read the key file %s: %s", path.c_str(), std::strerror(errno));
        else message.format("key file %s must hold exactly %zu bytes (it holds %s)", path.c_str(), kKeySize,
                            got > static_cast<ssize_t>(kKeySize) ? "more" : std::to_string(got).c_str());
        return -1;
    }
    derive(raw, kCipherLabel, key.cipher_key);
    derive(raw, kDigestLabel, key.digest_key);
    derive(raw, kCheckLabel, key.check);
    OPENSSL_cleanse(raw, sizeof raw);
    return 0;
}

// Keeps a reference to key, not a copy, so the BackupKey must outlive the cipher.
BlockCipher::BlockCipher(const BackupKey& key) : key_(key), ctx_(EVP_CIPHER_CTX_new()) {
    crypto_init();
    if (ctx_ == nullptr) fail("cipher context");
}

BlockCipher::~BlockCipher() { EVP_CIPHER_CTX_free(context(ctx_)); }

// For a 4096-byte block the nonce fills bytes 0 to 11, the ciphertext 12 to 4107 and the tag 4108
// to 4123, 4124 bytes in all.
void BlockCipher::seal(const unsigned char* plain, std::size_t length, BlockPlace place, unsigned char* out) {
    EVP_CIPHER_CTX* c = context(ctx_);
    unsigned char aad[kPlaceSize];
    place_bytes(place, aad);
    // The nonce is drawn straight into the output and used from there. It must be new for each
    // block, as GCM loses its protection when a nonce repeats under one key.
    if (RAND_bytes(out, static_cast<int>(kNonceSize)) != 1) fail("random nonce");
    int n = 0;
    int tail = 0;
    // Init gives the reused context a new key and nonce; an update with a null output adds
    // associated data. The tag can be fetched only after the final call.
    if (EVP_EncryptInit_ex2(c, g_gcm, key_.cipher_key, out, nullptr) != 1 ||
        EVP_EncryptUpdate(c, nullptr, &n, aad, static_cast<int>(sizeof aad)) != 1 ||
        EVP_EncryptUpdate(c, out + kNonceSize, &n, plain, static_cast<int>(length)) != 1 ||
        EVP_EncryptFinal_ex(c, out + kNonceSize + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + kNonceSize + length) != 1)
        fail("AES-256-GCM sealing");
}

bool BlockCipher::open(const unsigned char* in, std::size_t sealed_length, BlockPlace place, unsigned char* out) {
    // Must come before the subtraction, which would wrap for a shorter input. Exactly 28 bytes is
    // allowed and opens to an empty block.
    if (sealed_length < kSealOverhead) return false;
    const std::size_t length = sealed_length - kSealOverhead;
    EVP_CIPHER_CTX* c = context(ctx_);
    unsigned char aad[kPlaceSize];
    place_bytes(place, aad);
    unsigned char tag[kTagSize];
    // Copied because the control call takes a non-const pointer, while in is const.
    std::memcpy(tag, in + kNonceSize + length, kTagSize);
    int n = 0;
    int tail = 0;
    if (EVP_DecryptInit_ex2(c, g_gcm, key_.cipher_key, in, nullptr) != 1 ||
        EVP_DecryptUpdate(c, nullptr, &n, aad, static_cast<int>(sizeof aad)) != 1 ||
        EVP_DecryptUpdate(c, out, &n, in + kNonceSize, static_cast<int>(length)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1)
        fail("AES-256-GCM opening");
    // Only this call checks the tag, and out already holds decrypted bytes by then, so a caller
    // must not use them when the result is false.
    return EVP_DecryptFinal_ex(c, out + n, &tail) == 1;
}

// Without a key block_number plays no part, and equal blocks give equal digests.
void block_digest(const BackupKey* key, uint64_t block_number, const unsigned char* data, std::size_t length,
                  uint8_t out[kBlockDigestSize]) {
    if (key != nullptr) {
        unsigned char number[sizeof(uint64_t)];
        for (std::size_t i = 0; i < sizeof number; ++i) number[i] = static_cast<unsigned char>(block_number >> (8 * i));
        // A new context for each call leaves threads with nothing shared but the read-only g_hmac.
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(g_hmac);
        char digest_name[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                     OSSL_PARAM_construct_end()};
        std::size_t n = 0;
        bool ok = ctx != nullptr && EVP_MAC_init(ctx, key->digest_key, kKeySize, params) == 1 &&
                  EVP_MAC_update(ctx, number, sizeof number) == 1 && EVP_MAC_update(ctx, data, length) == 1 &&
                  EVP_MAC_final(ctx, out, &n, kBlockDigestSize) == 1 && n == kBlockDigestSize;
        EVP_MAC_CTX_free(ctx);
        if (!ok) fail("HMAC-SHA-256");
        return;
    }
    unsigned int n = 0;
    if (EVP_Digest(data, length, out, &n, g_sha256, nullptr) != 1 || n != kBlockDigestSize) fail("SHA-256");
}

uint32_t raw_crc_mask(const BackupKey& key, BlockPlace place) {
    // The label takes 19 bytes and the place 24, so 43 of these 56 are used; a longer label must
    // still fit.
    unsigned char input[kPlaceSize + 32];
    const std::size_t label = std::strlen(kMaskLabel);
    std::memcpy(input, kMaskLabel, label);
    place_bytes(place, input + label);
    uint8_t mac[kBlockDigestSize];
    hmac(key.digest_key, kKeySize, input, label + kPlaceSize, mac);
    // Takes the first four MAC bytes, lowest first: 01 02 00 00 gives 0x0201, or 513.
    return static_cast<uint32_t>(mac[0]) | static_cast<uint32_t>(mac[1]) << 8 | static_cast<uint32_t>(mac[2]) << 16 |
           static_cast<uint32_t>(mac[3]) << 24;
}

}  // namespace ruk
