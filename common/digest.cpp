// SHA-256 through OpenSSL's EVP interface, one-shot and incremental; the algorithm
// object is fetched once per process and any OpenSSL failure aborts.
#include "common/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace ruk {
namespace {

constexpr const char* kAlgorithmName = "SHA256";

// A digest that silently went wrong would be worse than no program at all.
[[noreturn]] void fail() {
    std::fputs("fatal: OpenSSL SHA-256 failed\n", stderr);
    std::abort();
}

// Kept for the rest of the run; single-threaded programs, so no locking.
const EVP_MD* sha256_algorithm() {
    static EVP_MD* algorithm = nullptr;
    if (algorithm == nullptr) {
        algorithm = EVP_MD_fetch(nullptr, kAlgorithmName, nullptr);
        if (algorithm == nullptr) fail();
    }
    return algorithm;
}

EVP_MD_CTX* context(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

}  // namespace

void sha256_digest(const void* data, std::size_t length, uint8_t out[kSha256Size]) {
    unsigned int out_length = 0;
    if (EVP_Digest(data, length, out, &out_length, sha256_algorithm(), nullptr) != 1 ||
        out_length != kSha256Size) {
        fail();
    }
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) fail();
    if (EVP_DigestInit_ex(context(ctx_), sha256_algorithm(), nullptr) != 1) fail();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context(ctx_)); }

void Sha256::update(const void* data, std::size_t length) {
    if (length == 0) return;
    if (ctx_ == nullptr || EVP_DigestUpdate(context(ctx_), data, length) != 1) fail();
}

void Sha256::finish(uint8_t out[kSha256Size]) {
    unsigned int out_length = 0;
    if (ctx_ == nullptr || EVP_DigestFinal_ex(context(ctx_), out, &out_length) != 1 ||
        out_length != kSha256Size) {
        fail();
    }
    EVP_MD_CTX_free(context(ctx_));
    ctx_ = nullptr;
}

}  // namespace ruk
