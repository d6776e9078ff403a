// ruk_agent runs: the command lines of the three job kinds (a direct disk, a
// snapshotted LVM disk, the domain configuration) and what each job removes after.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

#include "common/text.h"
#include "domsave/freeze.h"

namespace ruk {

inline constexpr std::size_t kAgentArgvMax = 128;  // words and the final null pointer
inline constexpr std::size_t kAgentFixedWords = 7;
inline constexpr std::size_t kMaxForwardedWords = 120;
static_assert(kAgentFixedWords + kMaxForwardedWords + 1 == kAgentArgvMax);
inline constexpr const char* kAgentProgram = "ruk_agent";
inline constexpr const char* kDomconfigTemplate = "/tmp/ruk_domsave_domconfig.XXXXXX";
inline constexpr std::size_t kJobMessageSize = 256;

struct AgentCommand {
    const char* words[kAgentArgvMax];
};

// "ruk_agent --source <source> --snapshot off --name <job>" and at most 120 forwarded
// words; further ones are dropped.
void build_agent_command(AgentCommand* out, const char* source, const char* job_name,
                         std::span<const char* const> forwarded);

// True when ruk_agent exited normally with status 0. Otherwise failure (optional) says
// "ruk_agent failed", followed by the signal's name when one ended it.
bool run_agent(const char* const* argv, MessageBuffer failure = {});

int run_direct_job(const FreezeWindow& window, std::size_t index, const char* const* argv,
                   MessageBuffer message);

// Also removes the disk's snapshot, whatever the agent's outcome.
int run_snapshot_job(FreezeWindow& window, std::size_t index, const char* const* argv,
                     MessageBuffer message);

// Hands the configuration text to the agent through a temporary 0600 file.
int run_domconfig_job(const char* text, const char* job_name, std::span<const char* const> forwarded,
                      MessageBuffer message);

}  // namespace ruk
