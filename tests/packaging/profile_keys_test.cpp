// The profile manual and the completion script against the key table that the
// profile parser accepts: every key documented with its flag, every forwarded
// flag offered after "--".
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "domsave/profile.h"

namespace {

// Compares the profile parser's key table with the rendered manual page and the bash completion
// script. The test renders the manual once, loads the script, then walks the table and looks up
// each key and its flag as whole words. The long line length keeps a table row on one line, which
// the row check needs, and col removes the overstrikes that would split words.
std::string rendered_manual() {
    std::string cmd = "groff -t -man -Tascii -P-c -rLL=200n '" RUK_SOURCE_DIR
                      "/man/ruk_domsave.cfg.5' 2>/dev/null | col -bx";
    std::string out;
    // If the command can't run or prints nothing, the result is empty, which the test rejects
    // before it looks for keys.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A file that can't be opened gives an empty string.
std::string file_text(const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Hyphens and underscores count as part of a word. So "--thread" is not found in "--threads", and
// the key "verify" is not found in "--verify" but must appear by itself.
bool has_word(const std::string& text, const std::string& word) {
    // Goes on one character after a rejected match, as a later occurrence may stand alone.
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        auto boundary = [&](std::size_t i) {
            return i >= text.size() || !(std::isalnum(static_cast<unsigned char>(text[i])) ||
                                         text[i] == '-' || text[i] == '_');
        };
        if ((at == 0 || boundary(at - 1)) && boundary(at + word.size())) return true;
    }
    return false;
}

}  // namespace

TEST(ProfileManual, DocumentsEveryKeyWithItsFlag) {
    std::string manual = rendered_manual();
    ASSERT_FALSE(manual.empty());
    std::string completion = file_text(RUK_SOURCE_DIR "/completion/ruk.bash");
    ASSERT_FALSE(completion.empty());
    for (const ruk::ProfileKey& k : ruk::profile_keys()) {
        EXPECT_TRUE(has_word(manual, k.key)) << "ruk_domsave.cfg(5) lacks the key " << k.key;
        // A key without a flag needs nothing more than its name in the manual.
        if (k.option == nullptr) continue;
        EXPECT_TRUE(has_word(manual, k.option)) << "ruk_domsave.cfg(5) lacks " << k.option;
        bool forwarded = k.kind == ruk::ProfileKeyKind::AgentValue ||
                         k.kind == ruk::ProfileKeyKind::AgentSwitch;
        if (!forwarded) continue;
        EXPECT_TRUE(has_word(completion, k.option))
            << "the completion does not offer " << k.option << " after --";
        // The manual's table row says whether the flag takes a value.
        std::size_t at = manual.find("\n       " + std::string(k.key) + " ");
        ASSERT_NE(at, std::string::npos) << "no table row for " << k.key;
        // at is the newline before the row, so the text starts at at + 1. With newlines at 100 and
        // 180 the row is the 79 characters from 101.
        std::string line = manual.substr(at + 1, manual.find('\n', at + 1) - at - 1);
        std::string kind = k.kind == ruk::ProfileKeyKind::AgentSwitch ? "switch" : "value";
        EXPECT_TRUE(line.ends_with(" " + kind)) << "row of " << k.key << ": " << line;
    }
}
