// The split of the command line into own words and forwarded agent words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domsave/args.h"

namespace ruk {
namespace {

using Words = std::vector<std::string>;

Words to_words(const std::vector<const char*>& v) { return Words(v.begin(), v.end()); }

TEST(ClassifyAgentFlag, FormsOfEachKindOfWord) {
    struct Case {
        const char* word;
        AgentFlagForm form;
    } cases[] = {
        {"--target", AgentFlagForm::NextWordValue},
        {"--target=h:1", AgentFlagForm::InlineValue},
        {"--out", AgentFlagForm::NextWordValue},
        {"--out=/b", AgentFlagForm::InlineValue},
        {"--retention-class", AgentFlagForm::NextWordValue},
        {"--verify", AgentFlagForm::Switch},
        {"--verify=yes", AgentFlagForm::NotForwarded},  // a switch with "=" is not forwarded
        {"--no-progress", AgentFlagForm::Switch},
        {"--job-name", AgentFlagForm::NotForwarded},    // own options of the key table
        {"--no-domconfig", AgentFlagForm::NotForwarded},
        {"--api-key", AgentFlagForm::NotForwarded},     // no forwarded flag in its row
        {"--outx", AgentFlagForm::NotForwarded},        // exact flag only
        {"-out", AgentFlagForm::NotForwarded},
        {"out", AgentFlagForm::NotForwarded},
        {"--", AgentFlagForm::NotForwarded},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_agent_flag(c.word), c.form) << c.word;
}

TEST(SplitArguments, ExamplesOfTheCommandLine) {
    struct Case {
        std::vector<const char*> argv;
        Words own;
        Words before;
        Words after;
    } cases[] = {
        {{"p", "--name", "web", "--type", "full", "--", "--out", "/backup"},
         {"p", "--name", "web"}, {"--type", "full"}, {"--out", "/backup"}},
        // a value flag as the last word before "--" (or the last word) goes alone
        {{"p", "--name", "web", "--out"}, {"p", "--name", "web"}, {"--out"}, {}},
        {{"p", "--out", "--", "x"}, {"p"}, {"--out"}, {"x"}},
        {{"p", "--name", "web", "--verify=yes"}, {"p", "--name", "web", "--verify=yes"}, {}, {}},
        {{"p", "--name", "web", "--api-key", "file:/k"},
         {"p", "--name", "web", "--api-key", "file:/k"}, {}, {}},
        // the value word is taken whatever it is, so --name becomes the job prefix
        {{"p", "--job-name", "--verify", "--name", "web"},
         {"p", "--job-name", "--name", "web"}, {"--verify"}, {}},
        {{"p", "--out", "--verify"}, {"p"}, {"--out", "--verify"}, {}},
        // after the first "--" nothing is examined, a second "--" included
        {{"p", "--name", "web", "--", "--help", "--", "--name"},
         {"p", "--name", "web"}, {}, {"--help", "--", "--name"}},
        {{"p"}, {"p"}, {}, {}},
    };
    for (const Case& c : cases) {
        SplitArguments s = split_arguments(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(to_words(s.own), c.own) << c.argv.size();
        EXPECT_EQ(to_words(s.forwarded_before), c.before);
        EXPECT_EQ(to_words(s.forwarded_after), c.after);
    }
}

}  // namespace
}  // namespace ruk
