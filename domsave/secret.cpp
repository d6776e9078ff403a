// parse_secret_spec and the secret file's creation and removal.
#include "domsave/secret.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/full_io.h"
#include "common/text.h"

namespace ruk {
namespace {

constexpr std::string_view kFilePrefix = kSecretFilePrefix;
constexpr std::string_view kKmsPrefix = "kms:";
constexpr mode_t kSecretMode = 0600;

}  // namespace

int parse_secret_spec(const char* text, SecretSpec* out, char* message, std::size_t size) {
    MessageBuffer msg{message, size};
    msg.clear();
    std::string_view t = text != nullptr ? text : "";
    SecretSpec spec{SecretKind::Literal, text != nullptr ? text : ""};
    if (starts_with(t, kFilePrefix)) {
        if (t.size() == kFilePrefix.size()) {
            msg.set("file: needs a path");
            return -1;
        }
        spec = {SecretKind::File, text + kFilePrefix.size()};
    } else if (starts_with(t, kKmsPrefix)) {
        if (t.size() == kKmsPrefix.size()) {
            msg.set("kms: needs a url");
            return -1;
        }
        spec = {SecretKind::Kms, text + kKmsPrefix.size()};
    }
    if (out != nullptr) *out = spec;
    return 0;
}

SecretFile::Status SecretFile::create(std::string_view secret, int* error_number) {
    remove();
    char path[kSecretPathSize];
    format_text(path, sizeof path, kSecretPathFormat, static_cast<int>(getpid()));
    // Known to the signal handler from its creation, before the key is in it.
    if (file_.create(path) != 0) {
        if (error_number != nullptr) *error_number = errno;
        return Status::CreateFailed;
    }
    bool ok = fchmod(file_.fd(), kSecretMode) == 0;
    if (ok) ok = write_full(file_.fd(), secret.data(), secret.size()) == 0;
    if (file_.close() != 0) ok = false;
    if (!ok) {
        remove();
        return Status::WriteFailed;
    }
    return Status::Ok;
}

void SecretFile::remove() { file_.remove(); }

}  // namespace ruk
