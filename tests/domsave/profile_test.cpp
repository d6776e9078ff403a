// The profile file: grammar with comments and quotes, targets, limits, and the
// words a domain's section becomes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "domsave/profile.h"

namespace ruk {
namespace {

using Words = std::vector<std::string>;

// Writes small configuration files to a temporary directory, loads them with load_profile into one
// large fixed-size record, and compares return code, message and the resulting option words. The
// fixture holds the path, the record and the message; words() reads what the last load() left, so
// a load must succeed first. The record is filled with junk before each load(), and this byte scan
// then shows whether a failed load cleared all of it. Tests that need another path or an untouched
// record call load_profile themselves.
bool all_zero(const Profile& p) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&p);
    for (std::size_t i = 0; i < sizeof p; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

class ProfileFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ruk_profile_test.XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/p.cfg";
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the file goes first. In tests that write no
        // file unlink fails, which does no harm.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    // Loads `text` into a record full of leftovers (the run does not clear its own);
    // returns the rc and leaves the message in msg_. A failed load must leave zeros.
    int load(const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before load_profile opens the file.
        std::ofstream(path_, std::ios::binary) << text;
        if (!profile_) profile_ = std::make_unique_for_overwrite<Profile>();
        // A non-zero fill makes a count or pointer that the loader forgets to set show up as
        // garbage instead of passing as an empty value.
        std::memset(profile_.get(), 0xA5, sizeof *profile_);
        const int rc = load_profile(path_.c_str(), true, profile_.get(), MessageBuffer{msg_, sizeof msg_});
        if (rc != 0) {
            // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns
            // void.
            EXPECT_TRUE(all_zero(*profile_)) << "a failed load left something behind";
        }
        return rc;
    }

    // The section words of `domain` after a successful load.
    int words(const char* domain, SectionWords* out) {
        // Returns 1 when the domain has a section, 0 when it has none and -1 with a message when
        // its words cannot be made.
        return profile_section_words(*profile_, domain, out, MessageBuffer{msg_, sizeof msg_});
    }

    // The message with the path replaced by "P".
    std::string message() const {
        std::string m = msg_;
        // The directory name is random, so the prefix is replaced to let the tables hold fixed
        // text such as "P:2: empty key". A message that does not start with the path stays as it
        // is.
        if (m.compare(0, path_.size(), path_) == 0) m = "P" + m.substr(path_.size());
        return m;
    }

    std::string dir_;
    std::string path_;
    std::unique_ptr<Profile> profile_;
    // Shared by load() and words(): each call may overwrite the message of the one before.
    char msg_[256] = {};
};

TEST_F(ProfileFile, KeyTableHasItsRowsInOrder) {
    auto keys = profile_keys();
    ASSERT_EQ(keys.size(), 38u);
    EXPECT_STREQ(keys.front().key, "job-name");
    EXPECT_STREQ(keys.back().key, "retention-class");
    const ProfileKey* target = find_profile_key("target");
    ASSERT_NE(target, nullptr);
    // This key has no single option of its own: its value names a target, which expands to both
    // --target and --tls-ca.
    EXPECT_EQ(target->option, nullptr);
    EXPECT_EQ(target->kind, ProfileKeyKind::TargetAlias);
    EXPECT_EQ(find_profile_key("api-key")->kind, ProfileKeyKind::ApiKey);
    // Lookup is case-sensitive and gives null for an unknown key.
    EXPECT_EQ(find_profile_key("Out"), nullptr);
}

TEST_F(ProfileFile, SectionBecomesWordsInFileOrder) {
    // The sample mixes a CRLF line end, an upper-case TRUE, a comment after a value, switches
    // turned off with 0 and no, and a target defined after its use.
    ASSERT_EQ(load("# backups\n"
                   "[web]\n"
                   "out = /backup/web\n"
                   "target = offsite\n"
                   "verify = yes\n"
                   "job-name = nightly\r\n"
                   "file-freeze = TRUE ; a comment\n"
                   "no-domconfig = 0\n"
                   "no-progress = no\n"
                   "api-key = s3cr3t\n"
                   "\n"
                   "[targets]\n"
                   "offsite:192.0.2.10:00443:/etc/ruk/ca.pem\n"),
              0)
        << msg_;
    SectionWords w;
    ASSERT_EQ(words("web", &w), 1) << msg_;
    // The target name expands at its own place between out and verify. The port is read as a
    // number, so 00443 comes out as 443.
    EXPECT_EQ(w.forwarded, (Words{"--out", "/backup/web", "--target", "192.0.2.10:443", "--tls-ca",
                                  "/etc/ruk/ca.pem", "--verify"}));
    // The carriage return is gone from "nightly", and the two switches that are off add no word at
    // all.
    EXPECT_EQ(w.own, (Words{"--job-name", "nightly", "--file-freeze"}));
    ASSERT_NE(w.api_key, nullptr);
    // The key comes back in its own field and appears in neither word list.
    EXPECT_STREQ(w.api_key, "s3cr3t");

    // Section names are matched exactly; a domain without a section gets nothing.
    SectionWords none;
    EXPECT_EQ(words("Web", &none), 0);
    EXPECT_TRUE(none.own.empty() && none.forwarded.empty() && none.api_key == nullptr);
}

TEST_F(ProfileFile, ValuesCommentsAndQuotes) {
    struct Case {
        const char* line;
        const char* value;
    } cases[] = {
        {"out = /backup/a#1", "/backup/a#1"},
        {"out = /backup/a #1", "/backup/a"},
        {"out = /backup/a\t;1", "/backup/a"},
        {"out = \"/backup/a #1\"", "/backup/a #1"},
        {"out = \"/b\" # trailing", "/b"},
        {"out = \"/b\"#tight", "/b"},
        {"out = 'it''", nullptr},  // text after the closing quote
        {"out = \"a\\\"b\"", "a\"b"},
        {"out = \"a\\\\b\"", "a\\b"},
        {"out = \"a\\nb\"", "a\\nb"},
        {"out = 'a\\\"b'", "a\\\"b"},
        {"out = \"  spaced  \"", "  spaced  "},
        {"out = a=b", "a=b"},
        {"out=x", "x"},
        {"out=#x", "#x"},
        {"out = http://h/p#frag", "http://h/p#frag"},
    };
    for (const Case& c : cases) {
        int rc = load(std::string("[web]\n") + c.line + "\n");
        if (c.value == nullptr) {
            EXPECT_EQ(rc, -1) << c.line;
            EXPECT_EQ(message(), "P:2: unterminated quote or text after the closing quote")
                << c.line;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.line << ": " << msg_;
        SectionWords w;
        ASSERT_EQ(words("web", &w), 1);
        // Exactly two words are expected, so a value with spaces must stay one word.
        EXPECT_EQ(w.forwarded, (Words{"--out", c.value})) << c.line;
    }
}

// Most messages carry the line at fault. An unknown target carries only the path and the section,
// because [targets] may follow its use and the name can be settled only after the whole file is
// read.
TEST_F(ProfileFile, ErrorsNameThePathAndLine) {
    // "out = " is 6 characters, "/b #" is 4 and the fill is 2036, which makes 2046, the longest
    // line accepted; one more x is refused. The value is just /b, so the limit concerns the line
    // and not the value.
    const std::string longest = "/b #" + std::string(2046 - 10, 'x');  // a line of 2046
    struct Case {
        std::string text;
        const char* message;  // null: loads
    } cases[] = {
        {"[web]\nout = " + longest + "\n", nullptr},
        {"[web]\nout = " + longest + "x\n", "P:2: line too long"},
        // read in bounded pieces: what follows a huge line is never taken for the end
        {"[web]\n# " + std::string(8 << 20, 'x') + "\nhook-timeout = 0\n", "P:2: line too long"},
        {"[web]\nout = /b", nullptr},  // the last line needs no newline
        {"out = /b\n", "P:1: content before any [section]"},
        {"[web\n", "P:1: malformed section header"},
        {"[web] # c\n", nullptr},
        {"[ ]\n", "P:1: empty section name"},
        {"[targets]\n[targets]\n", "P:2: duplicate [targets] section"},
        {"[a]\n[a]\n", "P:2: duplicate section [a]"},
        {"[" + std::string(128, 'n') + "]\n", "P:1: section name too long"},
        {"[web]\nout\n", "P:2: expected key=value"},
        {"[web]\n = x\n", "P:2: empty key"},
        {"[web]\nout =\n", "P:2: empty value for 'out'"},
        {"[web]\nout = \"\"\n", "P:2: empty value for 'out'"},
        {"[web]\nout = # a note\n", "P:2: empty value for 'out'"},
        {"[web]\nname = x\n", "P:2: unknown setting 'name'"},
        {"[web]\nOut = x\n", "P:2: unknown setting 'Out'"},
        {"[web]\nout = a\nout = b\n", "P:3: duplicate setting 'out'"},
        {"[web]\nverify = on\n", "P:2: 'verify' must be yes or no"},
        {"[web]\nout = \"" + std::string(1024, 'v') + "\"\n", "P:2: value too long for 'out'"},
        {"[web]\nout = \"abc\n", "P:2: unterminated quote or text after the closing quote"},
        {"[web]\nout = \"abc\\\n", "P:2: unterminated quote or text after the closing quote"},
        {"[targets]\na:h:1\n", "P:2: expected name:host:port:tls-ca-path"},
        {"[targets]\n:h:1:/ca\n", "P:2: invalid target name"},
        {"[targets]\na::1:/ca\n", "P:2: invalid target host"},
        {"[targets]\na:h:1:\n", "P:2: missing tls-ca-path"},
        {"[targets]\na:h:0:/ca\n", "P:2: invalid target port"},
        {"[targets]\na:h:65536:/ca\n", "P:2: invalid target port"},
        {"[targets]\na:h:0x1bb:/ca\n", "P:2: invalid target port"},
        {"[targets]\na:h:80a:/ca\n", "P:2: invalid target port"},
        {"[targets]\na:h:1:" + std::string(600, 'c') + "\n", "P:2: tls-ca-path too long"},
        {"[targets]\na:h:1:/ca\na:g:2:/cb\n", "P:3: duplicate target 'a'"},
        {"[web]\ntarget = nowhere\n[targets]\n", "P: [web]: unknown target 'nowhere' (not in [targets])"},
        {"# only comments\n; and these\n\n[targets]\n", nullptr},
    };
    for (const Case& c : cases) {
        int rc = load(c.text);
        if (c.message == nullptr) {
            // Only the first 60 characters are printed, since one case holds a line of 8 MiB.
            EXPECT_EQ(rc, 0) << c.text.substr(0, 60) << ": " << msg_;
            continue;
        }
        EXPECT_EQ(rc, -1) << c.text.substr(0, 60);
        EXPECT_EQ(message(), c.message) << c.text.substr(0, 60);
        EXPECT_EQ(profile_->section_count, 0u);  // nothing is partly applied
    }
}

// A file without line ends at all is not read to its end (there is none here).
TEST_F(ProfileFile, AnEndlessLineIsTooLong) {
    profile_ = std::make_unique<Profile>();
    // /dev/zero yields zero bytes without a newline or an end, so this call returns only because
    // the loader bounds the length of a line.
    EXPECT_EQ(load_profile("/dev/zero", true, profile_.get(), MessageBuffer{msg_, sizeof msg_}), -1);
    EXPECT_STREQ(msg_, "/dev/zero:1: line too long");
}

TEST_F(ProfileFile, CapacitiesOfSectionsSettingsAndTargets) {
    std::string sections;
    for (int i = 0; i < 65; ++i) sections += "[s" + std::to_string(i) + "]\n";
    EXPECT_EQ(load(sections), -1);
    EXPECT_EQ(message(), "P:65: too many sections");

    std::string settings = "[web]\n";
    for (const ProfileKey& k : profile_keys()) {
        // Left out because their values are not free: target must name an entry in [targets], and
        // api-key has forms of its own.
        if (k.kind == ProfileKeyKind::TargetAlias || k.kind == ProfileKeyKind::ApiKey) continue;
        // Switches accept only yes-or-no words, so they get "no" and the other keys a plain "1".
        bool sw = k.kind == ProfileKeyKind::OwnSwitch || k.kind == ProfileKeyKind::AgentSwitch;
        settings += std::string(k.key) + " = " + (sw ? "no" : "1") + "\n";
    }
    EXPECT_EQ(load(settings), -1);  // 36 settings
    EXPECT_EQ(message(), "P:34: too many settings in [web]");

    std::string targets = "[targets]\n";
    for (int i = 0; i < 65; ++i) targets.append("t").append(std::to_string(i)).append(":h:1:/ca\n");
    EXPECT_EQ(load(targets), -1);
    EXPECT_EQ(message(), "P:66: too many targets");
}

TEST_F(ProfileFile, TargetsMayFollowTheirUseAndKeepColonsInThePath) {
    // Only the first three colons separate fields; the rest belongs to the path, which stays
    // C:\ca:x. The port " +80" may have a blank and a plus sign and becomes 80.
    ASSERT_EQ(load("[web]\ntarget = t\n[targets]\nt:h.example: +80:C:\\ca:x\n"), 0) << msg_;
    SectionWords w;
    ASSERT_EQ(words("web", &w), 1);
    EXPECT_EQ(w.forwarded, (Words{"--target", "h.example:80", "--tls-ca", "C:\\ca:x"}));
}

TEST_F(ProfileFile, ApiKeyForms) {
    struct Case {
        const char* value;
        const char* message;  // null: accepted as the key value
    } cases[] = {
        {"file:", "[web]: api-key: file: needs a path"},
        {"kms:", "[web]: api-key: kms: needs a url"},
        {"kms://vault/k", "[web]: api-key: kms: scheme is recognized but not yet implemented"},
        {"file:/etc/ruk/key", nullptr},
        {"literal", nullptr},
    };
    for (const Case& c : cases) {
        // Loading succeeds even for a bad key. The form is checked when the section is turned into
        // words, which is why these messages carry no path or line.
        ASSERT_EQ(load(std::string("[web]\napi-key = ") + c.value + "\n"), 0) << c.value;
        SectionWords w;
        if (c.message == nullptr) {
            ASSERT_EQ(words("web", &w), 1) << c.value;
            // The "file:" prefix is still part of the value here.
            EXPECT_STREQ(w.api_key, c.value);
            EXPECT_TRUE(w.forwarded.empty());
        } else {
            EXPECT_EQ(words("web", &w), -1) << c.value;
            EXPECT_STREQ(msg_, c.message);
        }
    }
}

TEST_F(ProfileFile, MissingFileIsAnErrorOnlyWhenNamed) {
    auto p = std::make_unique_for_overwrite<Profile>();
    std::memset(p.get(), 0xA5, sizeof *p);
    std::string missing = dir_ + "/none.cfg";
    // With false the file is optional: a missing one gives 0 and an empty profile. Only the counts
    // are checked, since a successful load need not clear the rest of the junk.
    EXPECT_EQ(load_profile(missing.c_str(), false, p.get(), MessageBuffer{msg_, sizeof msg_}), 0);
    EXPECT_EQ(p->section_count, 0u);
    EXPECT_EQ(p->target_count, 0u);
    // With true the same missing file is an error, and now the whole record must be zero.
    EXPECT_EQ(load_profile(missing.c_str(), true, p.get(), MessageBuffer{msg_, sizeof msg_}), -1);
    EXPECT_EQ(std::string(msg_), "cannot read the configuration file " + missing + ": No such file or directory");
    EXPECT_TRUE(all_zero(*p));
}

// The record is 2.3 MB and most profiles fill a few of its 64 sections: a load touches
// what it fills, not every page (each touched page is a fault, and is copied for every
// child the run forks).
TEST_F(ProfileFile, ASmallProfileTouchesLittleOfTheRecord) {
    // Written by hand, because load() fills the record with memset and would touch every page
    // before the measurement.
    std::ofstream(path_, std::ios::binary)
        << "[targets]\nt:h:1:/ca\n[web]\nout = /b\ntarget = t\n[db]\nverify = yes\n";
    const long page = sysconf(_SC_PAGESIZE);
    void* fresh = mmap(nullptr, sizeof(Profile), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);  // no page touched yet
    ASSERT_NE(fresh, MAP_FAILED);
    // No parentheses or braces after the type: Profile{} would zero the record and so touch all
    // its pages.
    auto* p = ::new (fresh) Profile;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const int rc = load_profile(path_.c_str(), true, p, MessageBuffer{msg_, sizeof msg_});
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(rc, 0) << msg_;
    // [targets] is not counted as a section, so web is entry 0 and db is entry 1.
    EXPECT_EQ(p->section_count, 2u);
    EXPECT_EQ(p->sections[1].setting_count, 1u);
    const long record_pages = static_cast<long>(sizeof(Profile)) / page;
    // The counter covers the whole process, so faults from reading the file are included. With 4
    // KiB pages the record has roughly 560 pages, which puts the limit near 140.
    EXPECT_LT(after.ru_minflt - before.ru_minflt, record_pages / 4)
        << "of " << record_pages << " pages";
    munmap(fresh, sizeof(Profile));
}

}  // namespace
}  // namespace ruk
