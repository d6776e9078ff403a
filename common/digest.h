// SHA-256 through OpenSSL's EVP interface; the algorithm is fetched once per process.
// Any OpenSSL failure prints "fatal: OpenSSL SHA-256 failed" and aborts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruk {

inline constexpr std::size_t kSha256Size = 32;

void sha256_digest(const void* data, std::size_t length, uint8_t out[kSha256Size]);

// Incremental form: one owner of an OpenSSL digest context.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t length);  // zero length: no library call
    void finish(uint8_t out[kSha256Size]);              // the context cannot be updated after

private:
    void* ctx_;
};

}  // namespace ruk
