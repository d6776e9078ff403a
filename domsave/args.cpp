// Classifies each word before "--" as an own word or an agent flag (with or
// without its value) and collects the words after "--" unexamined.
#include "domsave/args.h"

#include <cstring>

#include "common/text.h"
#include "domsave/profile.h"

namespace ruk {
namespace {

constexpr std::string_view kTargetFlag = "--target";
constexpr std::string_view kEndOfOptions = "--";

}  // namespace

// Only the text before the first "=" is looked up, so "--target=a=b" is matched as "--target" and
// the rest belongs to the value. A word that matches no row stays an own word.
AgentFlagForm classify_agent_flag(std::string_view word) {
    if (!starts_with(word, "--")) return AgentFlagForm::NotForwarded;
    std::size_t eq = word.find('=');
    bool inline_value = eq != std::string_view::npos;
    std::string_view flag = inline_value ? word.substr(0, eq) : word;
    if (flag == kTargetFlag) {
        return inline_value ? AgentFlagForm::InlineValue : AgentFlagForm::NextWordValue;
    }
    for (const ProfileKey& row : profile_keys()) {
        // The null test has to come first: comparing the flag with a null option would read
        // through the null pointer.
        if (row.option == nullptr || flag != row.option) continue;
        switch (row.kind) {
            case ProfileKeyKind::AgentValue:
                return inline_value ? AgentFlagForm::InlineValue : AgentFlagForm::NextWordValue;
            case ProfileKeyKind::AgentSwitch:
                // A switch takes no value, so "--flag=x" stays among the own words and does not
                // reach the agent.
                return inline_value ? AgentFlagForm::NotForwarded : AgentFlagForm::Switch;
            default:
                return AgentFlagForm::NotForwarded;
        }
    }
    return AgentFlagForm::NotForwarded;
}

SplitArguments split_arguments(int argc, const char* const* argv) {
    SplitArguments out;
    if (argc < 1 || argv == nullptr) return out;
    out.own.push_back(argv[0]);
    int end = argc;  // index of the first "--", or argc
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == kEndOfOptions) {
            end = i;
            break;
        }
    }
    for (int i = 1; i < end; ++i) {
        switch (classify_agent_flag(argv[i])) {
            case AgentFlagForm::NotForwarded:
                out.own.push_back(argv[i]);
                break;
            case AgentFlagForm::Switch:
            case AgentFlagForm::InlineValue:
                out.forwarded_before.push_back(argv[i]);
                break;
            case AgentFlagForm::NextWordValue:
                out.forwarded_before.push_back(argv[i]);
                // The value is taken unclassified, even if it starts with "--", but never from
                // beyond end. For {prog, "--target", "--", "x"} end is 2, so the flag goes out
                // without a value and "x" lands in forwarded_after.
                if (i + 1 < end) out.forwarded_before.push_back(argv[++i]);
                break;
        }
    }
    // Without a "--", end equals argc and the loop does not run.
    for (int i = end + 1; i < argc; ++i) out.forwarded_after.push_back(argv[i]);
    return out;
}

}  // namespace ruk
