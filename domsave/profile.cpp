// Reader of the profile file: line grammar with comments and quotes, the
// [targets] section, per-domain settings, and the words a section becomes.
#include "domsave/profile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <new>

#include "common/text.h"
#include "domsave/secret.h"

namespace ruk {
namespace {

using K = ProfileKeyKind;

// Turns the profile file into command-line words. load_profile feeds each line from LineReader to
// Loader, which cuts comments, tracks the current section and stores targets and settings in the
// fixed arrays of the Profile; target aliases are checked once the file is read.
// profile_section_words then finds the domain's section and sorts its settings into own words,
// forwarded words and the API key. This table links both halves: the loader accepts only its keys,
// and the kind decides how a value is checked and where it goes.
constexpr ProfileKey kKeys[] = {
    {"job-name", "--job-name", K::OwnValue},
    {"domain-config", "--domain-config", K::OwnValue},
    {"snapshot-size", "--snapshot-size", K::OwnValue},
    {"no-domconfig", "--no-domconfig", K::OwnSwitch},
    {"file-freeze", "--file-freeze", K::OwnSwitch},
    {"pre-snapshot", "--pre-snapshot", K::OwnValue},
    {"post-snapshot", "--post-snapshot", K::OwnValue},
    {"hook-timeout", "--hook-timeout", K::OwnValue},
    {"out", "--out", K::AgentValue},
    {"out-encryption", "--out-encryption", K::AgentValue},
    {"out-key-file", "--out-key-file", K::AgentValue},
    {"type", "--type", K::AgentValue},
    {"search-dir", "--search-dir", K::AgentValue},
    {"block-size", "--block-size", K::AgentValue},
    {"threads", "--threads", K::AgentValue},
    {"compression", "--compression", K::AgentValue},
    {"level", "--level", K::AgentValue},
    {"max-level", "--max-level", K::AgentValue},
    {"verify", "--verify", K::AgentSwitch},
    {"no-progress", "--no-progress", K::AgentSwitch},
    {"no-fs-bitmap", "--no-fs-bitmap", K::AgentSwitch},
    {"target", nullptr, K::TargetAlias},
    {"target-dir", "--target-dir", K::AgentValue},
    {"tls-ca", "--tls-ca", K::AgentValue},
    {"api-key", nullptr, K::ApiKey},
    {"target-encryption", "--target-encryption", K::AgentValue},
    {"target-key-file", "--target-key-file", K::AgentValue},
    {"net-retry", "--net-retry", K::AgentValue},
    {"resume", "--resume", K::AgentValue},
    {"resume-max-age", "--resume-max-age", K::AgentValue},
    {"resume-dir", "--resume-dir", K::AgentValue},
    {"no-diag", "--no-diag", K::AgentSwitch},
    {"diag-dir", "--diag-dir", K::AgentValue},
    {"background", "--background", K::AgentSwitch},
    {"background-min", "--background-min", K::AgentValue},
    {"background-max", "--background-max", K::AgentValue},
    {"retention", "--retention", K::AgentValue},
    {"retention-class", "--retention-class", K::AgentValue},
};
// Adding or dropping a row stops the build until this count is changed as well.
static_assert(std::size(kKeys) == 38);

// Reserved name: a domain called "targets" cannot have a section of its own.
constexpr std::string_view kTargetsSection = "targets";
constexpr std::size_t kSecretMessageSize = 128;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_comment_char(char c) { return c == '#' || c == ';'; }
bool is_switch(K kind) { return kind == K::OwnSwitch || kind == K::AgentSwitch; }

// Only a is lowered, so b must be given in lower case. Just the ASCII letters are folded,
// independent of the locale.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// End of the closing quote's scan from the opening quote at `open`: index just
// past the closing quote, or npos when it is missing.
std::size_t closing_quote_end(std::string_view line, std::size_t open) {
    const char quote = line[open];
    for (std::size_t i = open + 1; i < line.size(); ++i) {
        char c = line[i];
        // Inside double quotes a backslash hides a following quote or backslash from the scan, so
        // "a\"b" ends at the third quote. Before another character it is ordinary text, and single
        // quotes know no escape. unquote must follow the same rules, or the two would disagree
        // about where a value ends.
        if (quote == '"' && c == '\\') {
            if (i + 1 >= line.size()) return std::string_view::npos;
            if (line[i + 1] == '"' || line[i + 1] == '\\') ++i;
            continue;
        }
        if (c == quote) return i + 1;
    }
    return std::string_view::npos;
}

// Cuts the comment off a line. False when a quoted value is unterminated or
// followed by anything but blanks and a comment.
bool cut_comment(std::string_view line, std::string_view* content) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // Without an equals sign, as in a header or a target line, the whole line counts as lying
    // before the value and only the first loop applies.
    std::size_t value_start = line.size();
    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
        value_start = eq + 1;
        while (value_start < line.size() && is_blank(line[value_start])) ++value_start;
    }
    // Before the value: a comment character first on the line or after a blank.
    for (std::size_t i = 0; i < value_start && i < line.size(); ++i) {
        // A comment character inside a word stays: "a#b" is kept whole, while "a #b" is cut to "a
        // ".
        if (is_comment_char(line[i]) && (i == 0 || is_blank(line[i - 1]))) {
            *content = line.substr(0, i);
            return true;
        }
    }
    if (value_start >= line.size()) {
        *content = line;
        return true;
    }
    char first = line[value_start];
    if (first == '"' || first == '\'') {
        // Comment characters between the quotes belong to the value, so the search for a comment
        // resumes only behind the closing quote.
        std::size_t end = closing_quote_end(line, value_start);
        if (end == std::string_view::npos) return false;
        std::size_t i = end;
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i < line.size() && !is_comment_char(line[i])) return false;
        *content = line.substr(0, end);
        return true;
    }
    // An unquoted value ends at a comment character after a blank (also the
    // blank before the value: "key = # note" has an empty value).
    for (std::size_t i = value_start; i < line.size(); ++i) {
        // Looking at i - 1 stays inside the line, because a value start before the end of the line
        // implies an equals sign in front of it. With "key=a#b # note" the first # follows a
        // letter and stays, the second follows a blank and cuts, which leaves "key=a#b ".
        if (is_comment_char(line[i]) && is_blank(line[i - 1])) {
            *content = line.substr(0, i);
            return true;
        }
    }
    *content = line;
    return true;
}

// The value between its quotes, with \" and \\ unescaped inside double quotes.
std::string unquote(std::string_view value) {
    if (value.empty() || (value[0] != '"' && value[0] != '\'')) return std::string(value);
    const char quote = value[0];
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
        char c = value[i];
        if (quote == '"' && c == '\\' && i + 1 < value.size() &&
            (value[i + 1] == '"' || value[i + 1] == '\\')) {
            out.push_back(value[++i]);
            continue;
        }
        // Nothing is lost by stopping here, since cut_comment has already refused text after the
        // closing quote.
        if (c == quote) break;
        out.push_back(c);
    }
    return out;
}

// Port text of 1 to 15 characters converting completely to 1..65535.
bool parse_port(std::string_view text, uint16_t* port) {
    // The length is checked first so that the text fits buf with its terminating NUL, which
    // strtoul needs and a string_view does not provide.
    if (text.empty() || text.size() > kProfilePortTextMax) return false;
    char buf[kProfilePortTextMax + 1];
    copy_text(buf, sizeof buf, text);
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(buf, &end, 10);
    // The end pointer rejects an empty conversion and trailing text such as "80x"; the range check
    // rejects 0 and 65536.
    if (errno != 0 || end == buf || *end != '\0' || v < 1 || v > 65535) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// State machine over the lines of one file. It writes straight into the caller's Profile, so after
// a false return the contents are partial and load_profile clears them. The first error ends the
// load, with its message in msg_.
class Loader {
public:
    Loader(const char* path, Profile* out, MessageBuffer msg) : path_(path), p_(*out), msg_(msg) {}

    bool line(std::string_view raw) {
        ++line_no_;
        // LineReader hands over at most one character more than the limit, which is enough to trip
        // this check.
        if (raw.size() > kProfileLineMax) return fail("line too long");
        raw = raw.substr(0, raw.find('\0'));  // the text ends at a NUL byte, as in C
        std::string_view content;
        if (!cut_comment(raw, &content)) {
            return fail("unterminated quote or text after the closing quote");
        }
        content = trim(content);
        if (content.empty()) return true;
        // A header is recognized in every state, so it also ends the section before it.
        if (content.front() == '[') return header(content);
        switch (where_) {
            case Where::Nowhere:
                return fail("content before any [section]");
            case Where::Targets:
                return target(content);
            case Where::Section:
                return setting(content);
        }
        return true;
    }

    // Runs after the last line, because [targets] may stand below the sections that refer to it.
    // For that reason the message names the section and not a line number.
    bool check_target_uses() {
        for (std::size_t s = 0; s < p_.section_count; ++s) {
            const ProfileSection& sec = p_.sections[s];
            for (std::size_t i = 0; i < sec.setting_count; ++i) {
                if (std::strcmp(sec.settings[i].key, "target") != 0) continue;
                if (find_target(sec.settings[i].value) == nullptr) {
                    msg_.format("%s: [%s]: unknown target '%s' (not in [targets])", path_,
                                sec.name, sec.settings[i].value);
                    return false;
                }
            }
        }
        return true;
    }

private:
    enum class Where { Nowhere, Targets, Section };

    bool fail(const char* text) {
        msg_.format("%s:%d: %s", path_, line_no_, text);
        return false;
    }

    const ProfileTarget* find_target(std::string_view alias) const {
        for (std::size_t i = 0; i < p_.target_count; ++i) {
            if (alias == p_.targets[i].alias) return &p_.targets[i];
        }
        return nullptr;
    }

    bool header(std::string_view content) {
        if (content.back() != ']') return fail("malformed section header");
        // The brackets are cut off and the blanks inside them trimmed, so "[ vm1 ]" and "[vm1]"
        // are the same section and the second one is a duplicate.
        std::string name(trim(content.substr(1, content.size() - 2)));
        if (name.empty()) return fail("empty section name");
        if (name == kTargetsSection) {
            // A flag is needed here because this section has no entry in p_.sections that the
            // duplicate search below could find.
            if (seen_targets_) return fail("duplicate [targets] section");
            seen_targets_ = true;
            where_ = Where::Targets;
            return true;
        }
        for (std::size_t i = 0; i < p_.section_count; ++i) {
            if (name == p_.sections[i].name) {
                msg_.format("%s:%d: duplicate section [%s]", path_, line_no_, name.c_str());
                return false;
            }
        }
        if (p_.section_count >= kMaxProfileSections) return fail("too many sections");
        // The name must leave room for its terminating NUL. A cut name could match the wrong
        // domain or none.
        if (name.size() >= kProfileNameSize) return fail("section name too long");
        section_ = &p_.sections[p_.section_count++];
        // load_profile resets only the counts, so an entry may still hold the settings of an
        // earlier load.
        std::memset(section_, 0, sizeof *section_);
        copy_text(section_->name, sizeof section_->name, name);
        where_ = Where::Section;
        return true;
    }

    bool target(std::string_view content) {
        if (p_.target_count >= kMaxProfileTargets) return fail("too many targets");
        std::size_t c1 = content.find(':');
        // A missing colon is passed on as npos from c1 to c3, so the single test below covers all
        // three.
        std::size_t c2 = c1 == std::string_view::npos ? c1 : content.find(':', c1 + 1);
        std::size_t c3 = c2 == std::string_view::npos ? c2 : content.find(':', c2 + 1);
        if (c3 == std::string_view::npos) return fail("expected name:host:port:tls-ca-path");
        std::string_view alias = content.substr(0, c1);
        std::string_view host = content.substr(c1 + 1, c2 - c1 - 1);
        std::string_view port_text = content.substr(c2 + 1, c3 - c2 - 1);
        // Only the first three colons separate, so the path may contain more:
        // "main:backup1:8443:/etc/a:b.pem" gives the path "/etc/a:b.pem".
        std::string_view ca = content.substr(c3 + 1);
        if (alias.empty() || alias.size() >= kProfileNameSize) return fail("invalid target name");
        if (host.empty() || host.size() >= kProfileHostSize) return fail("invalid target host");
        if (ca.empty()) return fail("missing tls-ca-path");
        uint16_t port = 0;
        if (!parse_port(port_text, &port)) return fail("invalid target port");
        if (ca.size() >= kProfileCaPathSize) return fail("tls-ca-path too long");
        std::string alias_text(alias);
        if (find_target(alias_text) != nullptr) {
            msg_.format("%s:%d: duplicate target '%s'", path_, line_no_, alias_text.c_str());
            return false;
        }
        // The entry is claimed only after all checks have passed, so target_count never covers a
        // half-filled target.
        ProfileTarget& t = p_.targets[p_.target_count++];
        std::memset(&t, 0, sizeof t);
        copy_text(t.alias, sizeof t.alias, alias);
        copy_text(t.host, sizeof t.host, host);
        t.port = port;
        copy_text(t.tls_ca_path, sizeof t.tls_ca_path, ca);
        return true;
    }

    bool setting(std::string_view content) {
        // The first equals sign separates, so a value may contain others: "pre-snapshot=A=1 cmd"
        // has the value "A=1 cmd".
        std::size_t eq = content.find('=');
        if (eq == std::string_view::npos) return fail("expected key=value");
        std::string key(trim(content.substr(0, eq)));
        std::string value = unquote(trim(content.substr(eq + 1)));
        if (key.empty()) return fail("empty key");
        // Refuses both "key=" and a pair of quotes with nothing between them.
        if (value.empty()) return fail_with("empty value for '%s'", key);
        const ProfileKey* row = find_profile_key(key);
        if (row == nullptr) return fail_with("unknown setting '%s'", key);
        // Compares within the current section only; other sections may set the same key.
        for (std::size_t i = 0; i < section_->setting_count; ++i) {
            if (key == section_->settings[i].key) return fail_with("duplicate setting '%s'", key);
        }
        // Switches are stored as exactly "yes" or "no", whatever the spelling: "TRUE" and "1" both
        // become "yes". profile_section_words relies on this and compares with "yes" alone.
        if (is_switch(row->kind)) {
            if (equals_ignore_case(value, "yes") || equals_ignore_case(value, "true") ||
                value == "1") {
                value = "yes";
            } else if (equals_ignore_case(value, "no") || equals_ignore_case(value, "false") ||
                       value == "0") {
                value = "no";
            } else {
                return fail_with("'%s' must be yes or no", key);
            }
        }
        if (section_->setting_count >= kMaxSectionSettings) {
            return fail_with("too many settings in [%s]", section_->name);
        }
        // Checked after unquoting, so the quotes and removed backslashes do not count towards the
        // limit. A value that is too long is an error and is not shortened.
        if (value.size() >= kProfileValueSize) return fail_with("value too long for '%s'", key);
        ProfileSetting& s = section_->settings[section_->setting_count++];
        // The key needs no length check of its own: it equals a key of the table by now.
        copy_text(s.key, sizeof s.key, key);
        copy_text(s.value, sizeof s.value, value);
        return true;
    }

    // The format must contain exactly one %s. The copy in a string supplies the terminating NUL
    // that a string_view may lack.
    bool fail_with(const char* format, std::string_view arg) {
        char detail[kProfileMessageSize];
        std::string a(arg);
        format_text(detail, sizeof detail, format, a.c_str());
        return fail(detail);
    }

    const char* path_;
    Profile& p_;
    MessageBuffer msg_;
    int line_no_ = 0;
    Where where_ = Where::Nowhere;
    bool seen_targets_ = false;
    // Points into p_.sections and is set by header before where_ becomes Section, so setting can
    // use it without a null check.
    ProfileSection* section_ = nullptr;
};

// Lets the unique_ptr in load_profile close the file on each return path.
struct FileCloser {
    void operator()(FILE* f) const { (void)fclose(f); }
};

// One line into a buffer of fixed size: a line longer than the limit is not read whole
// (a huge line, or /dev/zero, would otherwise grow the buffer without bound, and a failed
// allocation would look like the end of the file).
class LineReader {
public:
    explicit LineReader(FILE* file) : file_(file) {}

    // The next line without its newline, cut one character past the limit, so that the
    // caller sees that it is too long; false at the end of the file or at a read error.
    bool next(std::string_view* line) {
        std::size_t n = 0;
        int c;
        while ((c = getc_unlocked(file_)) != EOF && c != '\n') {
            // Leaves the rest of the long line unread. The caller has to stop here, since a
            // further call would return that rest as a line of its own.
            if (n == sizeof buffer_) break;  // the line is too long: enough is read
            buffer_[n++] = static_cast<char>(c);
        }
        // A last line without a newline is still delivered; the end is reported by the call after
        // it. The view points into buffer_ and is valid only until the next call.
        if (c == EOF && n == 0) return false;
        *line = std::string_view(buffer_, n);
        return true;
    }

private:
    FILE* file_;
    char buffer_[kProfileLineMax + 1];
};

}  // namespace

std::span<const ProfileKey> profile_keys() { return kKeys; }

// Returns a pointer into the static table, so it stays valid for the whole run; null means the key
// is unknown.
const ProfileKey* find_profile_key(std::string_view key) {
    for (const ProfileKey& row : kKeys) {
        if (key == row.key) return &row;
    }
    return nullptr;
}

int load_profile(const char* path, bool explicit_path, Profile* out, MessageBuffer msg) {
    msg.clear();
    // Only the counts and the entries the file fills are cleared (most profiles use a
    // few of the 64 sections); a failed load clears everything.
    out->target_count = 0;
    out->section_count = 0;
    // The "e" sets close-on-exec, so that programs started later do not inherit the open file.
    std::unique_ptr<FILE, FileCloser> file(fopen(path, "re"));
    if (!file) {
        // A file that was not asked for by name may be missing or unreadable: the result is then
        // success with no sections and no targets.
        if (!explicit_path) return 0;
        std::memset(out, 0, sizeof *out);
        msg.format("cannot read the configuration file %s: %s", path, strerror(errno));
        return -1;
    }
    Loader loader(path, out, msg);
    LineReader reader(file.get());
    std::string_view line;
    while (reader.next(&line)) {  // a read error ends the file there
        if (!loader.line(line)) {
            // Wipes what earlier lines have stored, so that no caller works with half a profile.
            std::memset(out, 0, sizeof *out);
            return -1;
        }
    }
    if (!loader.check_target_uses()) {
        std::memset(out, 0, sizeof *out);
        return -1;
    }
    return 0;
}

// Returns 1 with the words of the section, 0 when the domain has none, and -1 with a message. In
// the last two cases out is empty.
int profile_section_words(const Profile& profile, const char* domain, SectionWords* out,
                          MessageBuffer msg) {
    msg.clear();
    *out = SectionWords{};
    const ProfileSection* section = nullptr;
    for (std::size_t i = 0; i < profile.section_count; ++i) {
        if (std::strcmp(profile.sections[i].name, domain) == 0) {
            section = &profile.sections[i];
            break;
        }
    }
    if (section == nullptr) return 0;
    // Collected locally and moved to out only at the end, so that an error halfway leaves no
    // partial word list behind.
    SectionWords words;
    try {
        // Words come out in the order of the file, each option directly followed by its value.
        for (std::size_t i = 0; i < section->setting_count; ++i) {
            const ProfileSetting& s = section->settings[i];
            const ProfileKey* row = find_profile_key(s.key);
            if (row == nullptr) continue;  // the loader admits only table keys
            // Has a meaning for switches only. A switch set to "no" produces no word at all, the
            // same as one that is not mentioned.
            bool yes = std::strcmp(s.value, "yes") == 0;
            switch (row->kind) {
                case K::OwnValue:
                    words.own.emplace_back(row->option);
                    words.own.emplace_back(s.value);
                    break;
                case K::OwnSwitch:
                    if (yes) words.own.emplace_back(row->option);
                    break;
                case K::AgentValue:
                    words.forwarded.emplace_back(row->option);
                    words.forwarded.emplace_back(s.value);
                    break;
                case K::AgentSwitch:
                    if (yes) words.forwarded.emplace_back(row->option);
                    break;
                case K::TargetAlias: {
                    const ProfileTarget* t = nullptr;
                    for (std::size_t j = 0; j < profile.target_count; ++j) {
                        if (std::strcmp(profile.targets[j].alias, s.value) == 0) {
                            t = &profile.targets[j];
                            break;
                        }
                    }
                    if (t == nullptr) continue;  // refused by the loader already
                    // An alias for host backup1 and port 8443 becomes "--target backup1:8443"
                    // followed by "--tls-ca" and its path. The alias itself is not forwarded.
                    char host_port[kProfileTargetWordSize];
                    format_text(host_port, sizeof host_port, "%s:%u", t->host,
                                static_cast<unsigned>(t->port));
                    words.forwarded.emplace_back("--target");
                    words.forwarded.emplace_back(host_port);
                    words.forwarded.emplace_back("--tls-ca");
                    words.forwarded.emplace_back(t->tls_ca_path);
                    break;
                }
                case K::ApiKey: {
                    SecretSpec spec{};
                    char why[kSecretMessageSize];
                    // Parsed here only to report a malformed specification early; spec is dropped
                    // afterwards.
                    if (parse_secret_spec(s.value, &spec, MessageBuffer{why, sizeof why}) != 0) {
                        msg.format("[%s]: api-key: %s", section->name, why);
                        return -1;
                    }
                    if (spec.kind == SecretKind::Kms) {
                        msg.format("[%s]: api-key: kms: scheme is recognized but not yet implemented",
                                   section->name);
                        return -1;
                    }
                    // Keeps the text of the specification in a field of its own, apart from both
                    // word lists, so the caller has to handle it separately.
                    words.api_key = s.value;
                    break;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // Growing the vectors and strings may throw; the caller gets the same -1 with a message as
        // for other errors.
        msg.set("out of memory");
        return -1;
    }
    *out = std::move(words);
    return 1;
}

}  // namespace ruk
