// Fuzz target of the profile file: the input is the file. A loaded profile must keep
// every limit, give consistent section words, and load again unchanged from its
// own canonical text; a failed load leaves nothing behind.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "domsave/profile.h"
#include "fuzz/fuzz_files.h"

namespace {

using ruk::Profile;
using ruk::ProfileKeyKind;

// Larger inputs are skipped before the scratch file is touched; one of exactly 65536 bytes still
// runs.
constexpr std::size_t kMaxInput = 64 * 1024;
// Names check_words asks for when the profile has no such section. "web" and "Web" differ only in
// case, so a profile with just one of them must give nothing for the other; "targets" and "" can
// never be section names, as check_limits makes sure.
constexpr const char* kOtherDomains[] = {"web", "targets", "", "Web"};

// These four are made once in LLVMFuzzerInitialize and reused, so each load starts on a profile
// that may still hold the previous input's result.
ruk::fuzz::ScratchFile* g_file;
ruk::fuzz::ScratchFile* g_canonical;
Profile* g_profile;
Profile* g_reloaded;

// A length equal to size means the array has no terminator; min is 1 for fields that must not be
// empty.
bool text_ok(const char* text, std::size_t size, std::size_t min) {
    std::size_t n = strnlen(text, size);
    return n < size && n >= min;
}

bool is_switch(ProfileKeyKind kind) { return kind == ProfileKeyKind::OwnSwitch || kind == ProfileKeyKind::AgentSwitch; }

const ruk::ProfileTarget* find_target(const Profile& p, const char* alias) {
    for (std::size_t i = 0; i < p.target_count; ++i)
        if (!std::strcmp(p.targets[i].alias, alias)) return &p.targets[i];
    return nullptr;
}

// Must run before check_words and canonical: they use the texts as C strings and look settings up
// by key without testing for null, which is sound only once this has passed.
void check_limits(const Profile& p) {
    if (p.target_count > ruk::kMaxProfileTargets || p.section_count > ruk::kMaxProfileSections) __builtin_trap();
    for (std::size_t i = 0; i < p.target_count; ++i) {
        const ruk::ProfileTarget& t = p.targets[i];
        // canonical joins alias, host, port and path with colons, so a colon in the alias or host
        // would move the later fields when the line is read back. The path comes last and is not
        // held to that.
        if (!text_ok(t.alias, sizeof t.alias, 1) || !text_ok(t.host, sizeof t.host, 1) ||
            !text_ok(t.tls_ca_path, sizeof t.tls_ca_path, 1) || t.port == 0 || std::strchr(t.alias, ':') ||
            std::strchr(t.host, ':'))
            __builtin_trap();
        for (std::size_t j = 0; j < i; ++j)
            if (!std::strcmp(p.targets[j].alias, t.alias)) __builtin_trap();
    }
    for (std::size_t i = 0; i < p.section_count; ++i) {
        const ruk::ProfileSection& s = p.sections[i];
        // "targets" is the header of the target list, so a domain section under that name could
        // not be told from it.
        if (!text_ok(s.name, sizeof s.name, 1) || !std::strcmp(s.name, "targets") ||
            s.setting_count > ruk::kMaxSectionSettings)
            __builtin_trap();
        for (std::size_t j = 0; j < i; ++j)
            if (!std::strcmp(p.sections[j].name, s.name)) __builtin_trap();
        for (std::size_t k = 0; k < s.setting_count; ++k) {
            const ruk::ProfileSetting& set = s.settings[k];
            const ruk::ProfileKey* row = ruk::find_profile_key(set.key);
            if (row == nullptr || !text_ok(set.value, sizeof set.value, 1)) __builtin_trap();
            // Exactly "yes" or "no" is demanded here, which lets expected_counts treat anything
            // but "yes" as off.
            if (is_switch(row->kind) && std::strcmp(set.value, "yes") && std::strcmp(set.value, "no")) __builtin_trap();
            // An alias has to name a target of this same profile; one that leads nowhere should
            // have failed the load.
            if (row->kind == ProfileKeyKind::TargetAlias && find_target(p, set.value) == nullptr) __builtin_trap();
            for (std::size_t j = 0; j < k; ++j)
                if (!std::strcmp(s.settings[j].key, set.key)) __builtin_trap();
        }
    }
}

// The words a section must give, counted from its settings; false when the
// section holds an api-key that is refused.
bool expected_counts(const ruk::ProfileSection& s, std::size_t* own, std::size_t* forwarded) {
    *own = *forwarded = 0;
    // A value counts as two words, a switch as one if "yes" and none if "no", a target alias as
    // four. One OwnValue, an OwnSwitch "yes", an AgentSwitch "no" and a TargetAlias give own 3 and
    // forwarded 4.
    for (std::size_t k = 0; k < s.setting_count; ++k) {
        const ruk::ProfileSetting& set = s.settings[k];
        const bool yes = !std::strcmp(set.value, "yes");
        switch (ruk::find_profile_key(set.key)->kind) {
            case ProfileKeyKind::OwnValue: *own += 2; break;
            case ProfileKeyKind::OwnSwitch: *own += yes; break;
            case ProfileKeyKind::AgentValue: *forwarded += 2; break;
            case ProfileKeyKind::AgentSwitch: *forwarded += yes; break;
            case ProfileKeyKind::TargetAlias: *forwarded += 4; break;
            case ProfileKeyKind::ApiKey:
                // A bare "file:" is refused, but "kms:" is refused whatever follows it. Any other
                // key adds to neither count. The counts may be partial on this return, and the
                // caller ignores them.
                if (!std::strcmp(set.value, "file:") || std::string_view(set.value).starts_with("kms:")) return false;
                break;
        }
    }
    return true;
}

void check_words(const Profile& p) {
    for (std::size_t i = 0; i < p.section_count; ++i) {
        const ruk::ProfileSection& s = p.sections[i];
        ruk::SectionWords words;
        char message[ruk::kProfileMessageSize];
        // The result is 1 for a section found, 0 for a domain without one and -1 for a refused
        // api-key.
        const int rc = ruk::profile_section_words(p, s.name, &words,
                                                  ruk::MessageBuffer{message, sizeof message});
        std::size_t own = 0, forwarded = 0;
        if (!expected_counts(s, &own, &forwarded)) {
            // A refusal must explain itself and hand out no words, even if other settings of the
            // section were good.
            if (rc != -1 || message[0] == '\0' || !words.own.empty() || !words.forwarded.empty()) __builtin_trap();
            continue;
        }
        if (rc != 1 || words.own.size() != own || words.forwarded.size() != forwarded) __builtin_trap();
        if (words.api_key != nullptr) {
            bool inside = false;  // points into one of this section's values
            // Addresses are compared, not texts: the key must be the start of the stored value,
            // prefix included, and belong to the "api-key" setting. It is therefore good only as
            // long as the profile is.
            for (std::size_t k = 0; k < s.setting_count; ++k)
                inside |= words.api_key == s.settings[k].value && !std::strcmp(s.settings[k].key, "api-key");
            if (!inside) __builtin_trap();
        }
        for (const std::string& w : words.forwarded)
            if (w.empty()) __builtin_trap();
    }
    for (const char* domain : kOtherDomains) {
        bool has = false;
        for (std::size_t i = 0; i < p.section_count; ++i) has |= !std::strcmp(p.sections[i].name, domain);
        // The input may define one of these names itself; the loop above has then checked it
        // already.
        if (has) continue;
        ruk::SectionWords words;
        if (ruk::profile_section_words(p, domain, &words, ruk::MessageBuffer{}) != 0 || !words.own.empty() ||
            !words.forwarded.empty() || words.api_key != nullptr)
            __builtin_trap();
    }
}

// Double quotes with \" and \\ escaped keep any value whole; single quotes when
// the escapes would push the line past its limit.
std::string quoted(const char* key, const char* value) {
    std::string line = std::string(key) + " = \"";
    for (const char* c = value; *c; ++c) {
        if (*c == '"' || *c == '\\') line.push_back('\\');
        line.push_back(*c);
    }
    line += "\"";
    // Single quotes drop the escapes, so the line shrinks by exactly their number, but a value
    // with a single quote in it cannot use them. The result may still be too long, and canonical
    // then gives up.
    if (line.size() > ruk::kProfileLineMax && std::strchr(value, '\'') == nullptr)
        line = std::string(key) + " = '" + value + "'";
    return line;
}

// The profile written out in a plain form; empty when a line would not fit.
std::string canonical(const Profile& p) {
    // Written even when there are no targets, so a real result is never empty and an empty one can
    // mean "does not fit".
    std::string out = "[targets]\n";
    for (std::size_t i = 0; i < p.target_count; ++i) {
        const ruk::ProfileTarget& t = p.targets[i];
        // An alias may begin with "#" or ";" when the line began with a form feed or
        // another blank that does not start a comment; keep one in front of it.
        if (t.alias[0] == '#' || t.alias[0] == ';') out += "\f";
        out += std::string(t.alias) + ":" + t.host + ":" + std::to_string(t.port) + ":" + t.tls_ca_path + "\n";
    }
    for (std::size_t i = 0; i < p.section_count; ++i) {
        const ruk::ProfileSection& s = p.sections[i];
        out += std::string("[") + s.name + "]\n";
        for (std::size_t k = 0; k < s.setting_count; ++k) {
            std::string line = quoted(s.settings[k].key, s.settings[k].value);
            // One line over the limit gives up the whole text, since leaving it out would make the
            // reloaded profile differ.
            if (line.size() > ruk::kProfileLineMax) return {};
            out += line + "\n";
        }
    }
    return out;
}

// Order counts, as canonical writes everything in stored order. Texts are compared up to their
// terminators, so bytes behind those do not matter.
bool same(const Profile& a, const Profile& b) {
    if (a.target_count != b.target_count || a.section_count != b.section_count) return false;
    for (std::size_t i = 0; i < a.target_count; ++i) {
        const ruk::ProfileTarget &x = a.targets[i], &y = b.targets[i];
        if (std::strcmp(x.alias, y.alias) || std::strcmp(x.host, y.host) || x.port != y.port ||
            std::strcmp(x.tls_ca_path, y.tls_ca_path))
            return false;
    }
    for (std::size_t i = 0; i < a.section_count; ++i) {
        const ruk::ProfileSection &x = a.sections[i], &y = b.sections[i];
        if (std::strcmp(x.name, y.name) || x.setting_count != y.setting_count) return false;
        for (std::size_t k = 0; k < x.setting_count; ++k)
            if (std::strcmp(x.settings[k].key, y.settings[k].key) || std::strcmp(x.settings[k].value, y.settings[k].value))
                return false;
    }
    return true;
}

// Compares the whole object, so even text left behind a terminator counts as a leftover, unlike in
// same(). The zero profile is made on the first call and kept.
bool all_zero(const Profile& p) {
    static const Profile* const zero = new Profile{};
    return std::memcmp(&p, zero, sizeof p) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = new ruk::fuzz::ScratchFile("fuzz_profile");
    g_canonical = new ruk::fuzz::ScratchFile("fuzz_profile_canonical");
    g_profile = new Profile;
    g_reloaded = new Profile;
    // Deleting the scratch files at exit runs their destructors, which unlink them from the
    // scratch directory.
    std::atexit([] {
        delete g_file;
        delete g_canonical;
    });
    return 0;
}

// Load, then either check the refusal or go on to the limits, the section words and the reload, in
// that order, since each later check relies on the earlier ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    g_file->replace(data, size);
    char message[ruk::kProfileMessageSize];
    // The fill has no NUL in it, so a terminator found later must have been written by the load.
    std::memset(message, 'z', sizeof message);
    const int rc = ruk::load_profile(g_file->path(), true, g_profile,
                                     ruk::MessageBuffer{message, sizeof message});
    if (rc != 0 && rc != -1) __builtin_trap();
    if (strnlen(message, sizeof message) == sizeof message) __builtin_trap();
    if (rc == -1) {
        // A failed load has to wipe the profile, not just leave it alone, because an earlier input
        // may have filled it.
        if (message[0] == '\0' || !all_zero(*g_profile)) __builtin_trap();
        char tiny[7];
        // With 7 bytes the load must still fail and leave a terminated message of at most 6
        // characters.
        if (ruk::load_profile(g_file->path(), true, g_profile, ruk::MessageBuffer{tiny, sizeof tiny}) != -1 ||
            strnlen(tiny, sizeof tiny) == sizeof tiny)
            __builtin_trap();
        return 0;
    }
    // Success must set the message to empty; the fill would still be there if it were left
    // untouched.
    if (message[0] != '\0') __builtin_trap();
    check_limits(*g_profile);
    check_words(*g_profile);

    const std::string text = canonical(*g_profile);
    if (text.empty()) return 0;
    g_canonical->replace(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Goes to the second profile, so the first stays intact for the comparison.
    if (ruk::load_profile(g_canonical->path(), true, g_reloaded,
                          ruk::MessageBuffer{message, sizeof message}) != 0 ||
        !same(*g_profile, *g_reloaded))
        __builtin_trap();
    return 0;
}
