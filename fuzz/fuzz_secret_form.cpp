// Fuzz target of the API-key forms: any text; the value must point into it at the
// place its prefix says, and a small or absent message buffer changes nothing.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "domsave/secret.h"

namespace {

constexpr std::size_t kMessageSizes[] = {0, 1, 5, 128};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // cut at a NUL as C text is
    const std::string_view t = text.c_str();

    ruk::SecretSpec spec{};
    char message[128];
    const int rc = ruk::parse_secret_spec(text.c_str(), &spec, ruk::MessageBuffer{message, sizeof message});
    const bool file = t.starts_with("file:");
    const bool kms = !file && t.starts_with("kms:");
    const std::size_t skip = file ? 5 : kms ? 4 : 0;

    if (rc == -1) {
        const char* expected = file ? "file: needs a path" : "kms: needs a url";
        if (!(file || kms) || t.size() != skip || std::strcmp(message, expected) != 0) __builtin_trap();
    } else {
        if (rc != 0 || message[0] != '\0' || spec.value != text.c_str() + skip) __builtin_trap();
        const ruk::SecretKind kind = file ? ruk::SecretKind::File : kms ? ruk::SecretKind::Kms : ruk::SecretKind::Literal;
        if (spec.kind != kind || (skip > 0 && spec.value[0] == '\0')) __builtin_trap();
    }

    for (std::size_t n : kMessageSizes) {
        char small[128];
        std::memset(small, 'z', sizeof small);
        ruk::SecretSpec again{};
        if (ruk::parse_secret_spec(text.c_str(), &again,
                                   ruk::MessageBuffer{n ? small : nullptr, n}) != rc) __builtin_trap();
        if (n > 0 && strnlen(small, n) == n) __builtin_trap();
        if (n < sizeof small && small[n] != 'z') __builtin_trap();  // nothing past the size
    }
    return 0;
}
