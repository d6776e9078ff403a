// The split of ruk_domsave's argument vector into its own words and the words
// forwarded to every ruk_agent run.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ruk {

enum class AgentFlagForm : int32_t {
    NotForwarded = 0,   // one of the own words
    Switch = 1,         // forwarded flag without a value
    NextWordValue = 2,  // forwarded flag whose value is the next word
    InlineValue = 3,    // forwarded "--flag=value"
};

AgentFlagForm classify_agent_flag(std::string_view word);

// Borrowed pointers into argv. own[0] is the program name as invoked.
struct SplitArguments {
    std::vector<const char*> own;
    std::vector<const char*> forwarded_before;  // agent flags found before "--"
    std::vector<const char*> forwarded_after;   // everything after "--", unexamined
};

SplitArguments split_arguments(int argc, const char* const* argv);

}  // namespace ruk
