// The forms of an API-key value and the private secret file through which a
// literal key reaches ruk_agent without appearing on any command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/temp_file.h"
#include "common/text.h"

namespace ruk {

inline constexpr std::size_t kSecretPathSize = 64;     // holds at most 63 characters
inline constexpr std::size_t kSecretWordSize = 600;    // "file:<path>"
inline constexpr std::size_t kSecretWordMax = kSecretWordSize - 1;
inline constexpr std::string_view kSecretFilePrefix = "file:";
inline constexpr const char* kSecretPathFormat = "/dev/shm/ruk_domsave_key.%d.XXXXXX";
inline constexpr const char* kSecretDir = "/dev/shm";
inline constexpr std::string_view kSecretNamePrefix = "ruk_domsave_key.";
inline constexpr std::size_t kSecretNameSuffix = 6;  // the XXXXXX of mkstemp

enum class SecretKind : int32_t {
    Literal = 0,  // the value is the secret
    File = 1,     // the value is the path of a file holding it
    Kms = 2,      // a key-management URL: recognised, not supported
};

struct SecretSpec {
    SecretKind kind;
    const char* value;  // points into the text it was read from
};

// 0, or -1 with "file: needs a path" / "kms: needs a url".
int parse_secret_spec(const char* text, SecretSpec* out, MessageBuffer message);

// A secret file under /dev/shm: mode 0600, the key's bytes exactly. Registered
// with the emergency cleanup from its creation until it is removed.
class SecretFile {
public:
    enum class Status { Ok, CreateFailed, WriteFailed };

    SecretFile() = default;
    ~SecretFile() { remove(); }
    SecretFile(const SecretFile&) = delete;
    SecretFile& operator=(const SecretFile&) = delete;

    // On CreateFailed, *error_number holds the errno of the creation.
    Status create(std::string_view secret, int* error_number);
    void remove();
    bool exists() const { return file_.exists(); }
    const char* path() const { return file_.path(); }

private:
    TempFile file_;
};

// A run killed by SIGKILL leaves its secret file, with the key in the clear. Removes
// every secret file of this user whose process (the pid in its name) no longer exists,
// with a WARN line for each; a file of a live process, or of any other form, stays.
void remove_stale_secret_files();

}  // namespace ruk
