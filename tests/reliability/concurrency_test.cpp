// Sixteen backups of different domains at once: all succeed, and while all of them
// wait for their agents each has a progress region of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/progress.h"
#include "tests/reliability/scene.h"
#include "tests/support/fifo.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

// Starts sixteen backup runs whose agents are stubs, and holds each at the same job so that they
// overlap for certain. A shared fifo reports the blocked agents, and the stub call logs tell which
// run each belongs to. While they wait, the test reads the progress region of each run through
// shared memory. It then releases the agents and checks that the runs succeed and leave no region
// or snapshot behind.
constexpr int kRuns = 16;
constexpr int kConsistentReadAttempts = 1000;

// A consistent copy of the progress region of pid, if it has one.
std::optional<ProgressRegion> read_region(pid_t pid) {
    // The name comes from the pid alone, so a region can be found without help from the run.
    char name[kProgressNameSize];
    progress_region_name(pid, name, sizeof name);
    UniqueFd fd(shm_open(name, O_RDONLY | O_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    void* map = mmap(nullptr, sizeof(ProgressRegion), PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return std::nullopt;
    ProgressRegion copy{};
    // The owner may be writing meanwhile, so the copy is tried a limited number of times. If no
    // attempt is consistent, the result is empty, the same as for a missing region.
    const bool ok = progress_read_consistent(static_cast<const volatile ProgressRegion*>(map),
                                             &copy, kConsistentReadAttempts);
    munmap(map, sizeof(ProgressRegion));
    if (!ok) return std::nullopt;
    return copy;
}

TEST(DomsaveConcurrency, SixteenDomainsAtOnceEachWithItsOwnProgressRegion) {
    RUK_REQUIRE_NAMESPACE();
    TempDir dir("ruk_concurrency");
    Fifo agents(dir.file("agents.fifo"));
    std::vector<std::unique_ptr<Scene>> scenes;
    std::vector<std::unique_ptr<Child>> runs;
    for (int i = 0; i < kRuns; ++i) {
        scenes.push_back(std::make_unique<Scene>("cc", 1, true));
        Scene& s = *scenes.back();
        // Just the web-xvda job blocks; the other jobs of a run pass without being released.
        s.b.env = {{"RUK_STUB_BLOCK", agents.path()}, {"RUK_STUB_BLOCK_JOB", "web-xvda"}};
        runs.push_back(s.b.start(s.args()));
    }
    // Every run announces its snapshot job's agent; then all sixteen wait at once.
    std::map<pid_t, pid_t> agent_of;  // run -> its blocked agent
    for (int i = 0; i < kRuns; ++i) {
        const std::optional<std::string> line = agents.read_line();
        ASSERT_TRUE(line) << "only " << i << " agents started";
        const pid_t agent = announced_pid(*line);
        // Announcements arrive in no fixed order, and the job name is the same in each run, so the
        // agent's pid is looked up in the logs of all scenes.
        for (int k = 0; k < kRuns; ++k) {
            for (const StubCall& c : scenes[k]->b.agent_calls()) {
                if (c.pid == agent) agent_of[runs[k]->pid()] = agent;
            }
        }
    }
    // The map is keyed by run, so two agents found for one run would leave fewer than 16 entries.
    ASSERT_EQ(agent_of.size(), static_cast<std::size_t>(kRuns));
    for (int k = 0; k < kRuns; ++k) {
        const pid_t pid = runs[k]->pid();
        const std::optional<ProgressRegion> region = read_region(pid);
        ASSERT_TRUE(region) << "no progress region of run " << k;
        EXPECT_EQ(region->writer_pid, pid);
        EXPECT_EQ(region->state, JobPhase);
        // The low 32 bits of child hold the agent's pid, so the rest is masked off before
        // comparing.
        EXPECT_EQ(static_cast<pid_t>(region->child & 0xffffffffu), agent_of[pid]);
        EXPECT_EQ(std::string(region->label), scenes[k]->name);
    }
    // Comes after the whole region check: a run released earlier could finish and take its region
    // away.
    for (int k = 0; k < kRuns; ++k) {
        for (const StubCall& c : scenes[k]->b.agent_calls()) {
            if (c.key == "web-xvda") {
                EXPECT_TRUE(scenes[k]->b.stubs.release("ruk_agent", c.n));
            }
        }
    }
    for (int k = 0; k < kRuns; ++k) {
        const ChildResult& r = runs[k]->wait();
        EXPECT_TRUE(r.ok()) << "run " << k << ": " << r.describe();
        EXPECT_EQ(scenes[k]->b.jobs(), (Words{"web-xvdf", "web-xvda", "web-domconfig"}));
        EXPECT_FALSE(scenes[k]->b.any_snapshot());
        // The region must be gone once its run has ended.
        EXPECT_FALSE(read_region(runs[k]->pid()));
    }
}

}  // namespace
}  // namespace ruk::test
