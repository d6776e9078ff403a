// The profile file (/etc/ruk/ruk_domsave.cfg): per-domain sections of settings,
// a [targets] section of named network targets, and the table of accepted keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace ruk {

inline constexpr const char* kDefaultProfilePath = "/etc/ruk/ruk_domsave.cfg";
inline constexpr std::size_t kProfileLineMax = 2046;       // characters before the newline
inline constexpr std::size_t kMaxProfileSections = 64;
inline constexpr std::size_t kMaxProfileTargets = 64;
inline constexpr std::size_t kMaxSectionSettings = 32;
inline constexpr std::size_t kProfileNameSize = 128;       // section names and aliases
inline constexpr std::size_t kProfileHostSize = 256;
inline constexpr std::size_t kProfilePortTextMax = 15;
inline constexpr std::size_t kProfileCaPathSize = 600;
inline constexpr std::size_t kProfileKeySize = 64;
inline constexpr std::size_t kProfileValueSize = 1024;
inline constexpr std::size_t kProfileTargetWordSize = 300;  // "host:port"
inline constexpr std::size_t kProfileMessageSize = 256;

enum class ProfileKeyKind : int32_t {
    OwnValue = 0,     // own option and value -> own words
    OwnSwitch = 1,    // own flag when yes -> own words
    AgentValue = 2,   // agent flag and value -> forwarded words
    AgentSwitch = 3,  // agent flag when yes -> forwarded words
    TargetAlias = 4,  // --target host:port --tls-ca path -> forwarded words
    ApiKey = 5,       // handed to the driver, never on a command line
};

struct ProfileKey {
    const char* key;
    const char* option;  // null for TargetAlias and ApiKey
    ProfileKeyKind kind;
};

// The 38 accepted keys, in table order; the run driver also uses it to tell
// which words before "--" are agent flags.
std::span<const ProfileKey> profile_keys();
const ProfileKey* find_profile_key(std::string_view key);

struct ProfileTarget {
    char alias[kProfileNameSize];
    char host[kProfileHostSize];
    uint16_t port;
    char tls_ca_path[kProfileCaPathSize];
};

struct ProfileSetting {
    char key[kProfileKeySize];
    char value[kProfileValueSize];  // "yes" or "no" for switches
};

struct ProfileSection {
    char name[kProfileNameSize];
    ProfileSetting settings[kMaxSectionSettings];
    uint64_t setting_count;
};

struct Profile {
    ProfileTarget targets[kMaxProfileTargets];
    uint64_t target_count;
    ProfileSection sections[kMaxProfileSections];
    uint64_t section_count;
};

// 0, or -1 with "path:line: ..." in message. A missing file is an error only
// when the path was given explicitly; otherwise the profile stays empty. *out need
// not be cleared: a load sets the counts and fills (cleared) the entries they cover,
// and a failed one leaves it all zeros.
int load_profile(const char* path, bool explicit_path, Profile* out, MessageBuffer message);

// Words of one section, each a copy owned here; api_key points into the Profile.
struct SectionWords {
    std::vector<std::string> own;
    std::vector<std::string> forwarded;
    const char* api_key = nullptr;
};

// 1 when the domain has a section, 0 when not (out left empty), -1 with a message.
int profile_section_words(const Profile& profile, const char* domain, SectionWords* out,
                          MessageBuffer message);

}  // namespace ruk
