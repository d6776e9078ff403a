// The signal matrix: SIGINT, SIGTERM and SIGHUP delivered in every phase of a backup of
// two LVM disks and a file disk, with and without --file-freeze, with a literal API key.
// Each case waits until the run is provably in its phase (a stand-in or hook announces
// itself on a FIFO and blocks), signals it, and checks that nothing outlives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/reliability/scene.h"
#include "tests/support/fifo.h"
#include "tests/support/log_lines.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

constexpr unsigned kMaxWorkers = 8;
constexpr std::chrono::milliseconds kPhaseTimeout{20000};

// How a case holds the run in its phase.
enum class Hold {
    PreHook,    // the pre-hook announces itself and never ends
    PostHook,   // the post-hook announces itself and waits for the test's release
    LvmRules,   // stand-in LVM fault rules ("%F" is the phase FIFO)
    Agent,      // the stand-in agent of one job blocks
};

using Faults = std::vector<std::string>;

// A phase's own checks after the run, beyond the common ones: what was wrong.
using PhaseChecks = Faults (*)(const Scene& s, bool file_freeze);

struct Phase {
    const char* name;
    Hold hold;
    std::vector<std::string> rules_or_job;  // the rules, or the job name
    const char* snapshot_made = nullptr;     // an LV that exists when the phase is reached
    bool secret_made = false;                // the secret file exists by then
    bool copy_made = false;                  // the configuration copy exists by then
    PhaseChecks also = nullptr;
};

Faults expect(bool ok, const std::string& what) { return ok ? Faults{} : Faults{what}; }

std::string joined(const Words& words) {
    std::string all;
    for (const std::string& w : words) all += (all.empty() ? "" : ", ") + w;
    return "[" + all + "]";
}

// Stopped before any snapshot: the guest thawed, nothing created, no job run.
Faults nothing_after_the_pre_hook(const Scene& s, bool) {
    Faults f = expect(s.b.lvm_calls("lvcreate").empty(), "lvcreate ran after the pre-hook");
    for (std::string& more : expect(s.b.agent_calls().empty(), "an agent ran")) f.push_back(more);
    return f;
}

// Stopped between the snapshots and the jobs (an lvcreate that made its LV, the regular
// post-hook let finish): the window closed once and no job ran. With --file-freeze the
// file disk's job runs inside the window, so only the plain form is checked.
Faults no_job_before_the_window_closed(const Scene& s, bool file_freeze) {
    if (file_freeze) return {};
    const Words t = s.b.timeline();
    return expect(t == Words{"pre pre", "post post"}, "timeline " + joined(t));
}

// With --file-freeze the window stays open over the file disk's job.
Faults thawed_after_the_file_job(const Scene& s, bool file_freeze) {
    if (!file_freeze) return {};
    const Words t = s.b.timeline();
    return expect(t == Words{"pre pre", "agent web-xvdf", "post post"}, "timeline " + joined(t));
}

// Both snapshots removed, a then b, and the jobs up to the interrupted one run in order:
// a snapshot whose job never started is removed by the handler as well.
Faults snapshots_removed_after_jobs(const Scene& s, const Words& jobs_run) {
    const std::vector<Words> removed = s.b.lvm_calls("lvremove");
    const std::vector<Words> want = {{"-f", "-y", s.vg + "/a_ruksnap"}, {"-f", "-y", s.vg + "/b_ruksnap"}};
    Faults f = expect(removed == want, std::to_string(removed.size()) + " lvremove calls, not a then b");
    const Words jobs = s.b.jobs();
    for (std::string& more : expect(jobs == jobs_run, "jobs " + joined(jobs))) f.push_back(more);
    return f;
}

// In the first snapshot job: its snapshot and the next one (whose job never ran) by the
// handler.
Faults in_snapshot_job_1(const Scene& s, bool) { return snapshots_removed_after_jobs(s, {"web-xvdf", "web-xvda"}); }
// In the second: a by its own job, b by the handler.
Faults in_snapshot_job_2(const Scene& s, bool) {
    return snapshots_removed_after_jobs(s, {"web-xvdf", "web-xvda", "web-xvdb"});
}

// The regular removal that the signal stopped is done again by the handler.
Faults removal_done_again(const Scene& s, bool) {
    long again = 0;
    for (const Words& call : s.b.lvm_calls("lvremove")) again += call.back() == s.vg + "/a_ruksnap" ? 1 : 0;
    return expect(again == 2, "a_ruksnap removed " + std::to_string(again) + " times, not twice");
}

const Phase kPhases[] = {
    {"pre-hook", Hold::PreHook, {}, nullptr, false, false, nothing_after_the_pre_hook},
    {"lvcreate 1", Hold::LvmRules, {"block lvcreate 1 %F"}},
    {"after lvcreate 1", Hold::LvmRules, {"block-after lvcreate 1 %F"}, "a_ruksnap"},
    {"device wait 1", Hold::LvmRules, {"late-node 1", "block udevadm 1 %F"}, "a_ruksnap"},
    {"lvcreate 2", Hold::LvmRules, {"block lvcreate 2 %F"}, "a_ruksnap"},
    {"after lvcreate 2", Hold::LvmRules, {"block-after lvcreate 2 %F"}, "b_ruksnap", false, false,
     no_job_before_the_window_closed},
    {"post-hook", Hold::PostHook, {}, "b_ruksnap", false, false, no_job_before_the_window_closed},
    {"direct job", Hold::Agent, {"web-xvdf"}, "b_ruksnap", true, false, thawed_after_the_file_job},
    {"snapshot job 1", Hold::Agent, {"web-xvda"}, "a_ruksnap", true, false, in_snapshot_job_1},
    {"removal 1", Hold::LvmRules, {"block lvremove 1 %F"}, "a_ruksnap", true, false, removal_done_again},
    {"snapshot job 2", Hold::Agent, {"web-xvdb"}, "b_ruksnap", true, false, in_snapshot_job_2},
    {"removal 2", Hold::LvmRules, {"block lvremove 2 %F"}, "b_ruksnap", true},
    {"domconfig job", Hold::Agent, {"web-domconfig"}, nullptr, true, true},
};

struct Signal {
    int number;
    const char* name;
};
const Signal kSignals[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}};

struct Case {
    const Phase* phase;
    Signal sig;
    bool file_freeze;
    std::string label() const {
        return std::string(phase->name) + " / SIG" + sig.name +
               (file_freeze ? " / --file-freeze" : "");
    }
};

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// Runs one case; returns what went wrong, empty when nothing did.
std::vector<std::string> run_case(const Case& c, int index) {
    std::vector<std::string> faults;
    auto check = [&faults](bool ok, const std::string& what) {
        if (!ok) faults.push_back(what);
    };
    Scene s("sig" + std::to_string(index));
    Backup& b = s.b;
    Fifo phase(b.dir.file("phase.fifo"));
    const std::string release = b.dir.file("release.fifo");
    mkfifo(release.c_str(), 0600);

    std::string pre = b.logging_hook("pre $RUK_PHASE");
    std::string post = b.logging_hook("post $RUK_PHASE");
    switch (c.phase->hold) {
        case Hold::PreHook:
            pre = b.blocking_hook(phase.path());
            break;
        case Hold::PostHook:
            post = "echo \"hook $$\" >'" + phase.path() + "'; read -r _ <'" + release + "'; " + post;
            break;
        case Hold::LvmRules:
            for (const std::string& rule : c.phase->rules_or_job) {
                b.lvm.add_fault(replace_all(rule, "%F", phase.path()));
            }
            break;
        case Hold::Agent:
            b.env = {{"RUK_STUB_BLOCK", phase.path()},
                     {"RUK_STUB_BLOCK_JOB", c.phase->rules_or_job.at(0)}};
            break;
    }
    Words extra{"--pre-snapshot", pre, "--post-snapshot", post};
    if (c.file_freeze) extra.push_back("--file-freeze");
    auto run = b.start(s.args(extra));
    const pid_t pid = run->pid();

    std::optional<std::string> line = phase.read_line(kPhaseTimeout);
    if (!line) {
        run->signal(SIGKILL);
        return {"the run never reached the phase: " + run->wait().describe()};
    }
    const pid_t held = announced_pid(*line);
    if (c.phase->snapshot_made != nullptr) {
        check(b.lvm.lv_exists(s.vg, c.phase->snapshot_made),
              std::string("no ") + c.phase->snapshot_made + " in the phase");
    }
    // What the checks below look for must have existed, or they prove nothing.
    check(!c.phase->secret_made || secret_files_of(pid).size() == 1, "no secret file in the phase");
    check(has_progress_region(pid), "no progress region in the phase");
    check(!c.phase->copy_made || domconfig_copies(s.marker).size() == 1,
          "no configuration copy in the phase");
    run->signal(c.sig.number);
    if (c.phase->hold == Hold::PostHook) {
        // Read-write, so neither side blocks; kept open until the run is over.
        UniqueFd fd(open(release.c_str(), O_RDWR | O_CLOEXEC));
        check(fd && write(fd.get(), "go\n", 3) == 3, "could not release the post-hook");
        run->wait();
    }
    const ChildResult& r = run->wait();

    check(r.killed_by(c.sig.number), "not ended by the signal: " + r.describe());
    check(!b.any_snapshot(), "a snapshot is left");
    check(secret_files_of(pid).empty(), "a secret file is left");
    check(!has_progress_region(pid), "the progress region is left");
    check(domconfig_copies(s.marker).empty(), "a temporary configuration copy is left");
    std::vector<pid_t> groups{pid, held};
    for (const StubCall& call : b.agent_calls()) groups.push_back(call.pgid);
    for (pid_t g : groups) {
        check(live_processes_in_group(g).empty(), "group " + std::to_string(g) + " is alive");
    }
    const Words t = b.timeline();
    const long pre_runs = std::count(t.begin(), t.end(), "pre pre");
    const long post_runs = std::count(t.begin(), t.end(), "post post");
    check(post_runs == 1, "the post-hook ran " + std::to_string(post_runs) + " times");
    check(pre_runs == (c.phase->hold == Hold::PreHook ? 0 : 1), "the pre-hook did not run once");
    if (c.phase->also != nullptr) {
        for (const std::string& f : c.phase->also(s, c.file_freeze)) faults.push_back(f);
    }
    // The handler's own lvremove of a snapshot lvcreate had not made yet prints to the
    // run's standard error directly.
    const std::vector<std::string> handler_lvremove = {"  Failed to find logical volume \"*/*_ruksnap\""};
    for (const std::string& l : lines_outside_messages(r.err, "ruk_domsave", handler_lvremove)) {
        faults.push_back("not one line per message, " + l);
    }
    if (!faults.empty()) faults.back() += "\nstderr of the run:\n" + r.err;
    return faults;
}

void print_matrix(const std::vector<Case>& cases, const std::vector<std::vector<std::string>>& faults) {
    std::printf("\n%-18s", "phase");
    for (bool ff : {false, true}) {
        for (const Signal& sig : kSignals) {
            std::printf(" %-12s", (std::string("SIG") + sig.name + (ff ? "+ff" : "")).c_str());
        }
    }
    std::printf("\n");
    std::size_t passed = 0;
    for (const Phase& p : kPhases) {
        std::printf("%-18s", p.name);
        for (bool ff : {false, true}) {
            for (const Signal& sig : kSignals) {
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    if (cases[i].phase != &p || cases[i].sig.number != sig.number ||
                        cases[i].file_freeze != ff) {
                        continue;
                    }
                    std::printf(" %-12s", faults[i].empty() ? "ok" : "FAIL");
                    passed += faults[i].empty() ? 1 : 0;
                }
            }
        }
        std::printf("\n");
    }
    std::printf("(+ff: with --file-freeze)\nsignal matrix: %zu cases, %zu passed\n", cases.size(),
                passed);
    std::fflush(stdout);
}

TEST(DomsaveSignalMatrix, NothingOutlivesASignalInAnyPhase) {
    RUK_REQUIRE_NAMESPACE();
    std::vector<Case> cases;
    for (const Phase& p : kPhases) {
        for (const Signal& sig : kSignals) {
            for (bool ff : {false, true}) cases.push_back({&p, sig, ff});
        }
    }
    std::vector<std::vector<std::string>> faults(cases.size());
    std::atomic<std::size_t> next{0};
    const unsigned workers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMaxWorkers);
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < cases.size(); i = next++) {
                try {
                    faults[i] = run_case(cases[i], static_cast<int>(i));
                } catch (const std::exception& e) {
                    faults[i] = {std::string("exception: ") + e.what()};
                }
            }
        });
    }
    for (std::thread& t : pool) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        for (const std::string& f : faults[i]) ADD_FAILURE() << cases[i].label() << ": " << f;
    }
    print_matrix(cases, faults);
}

}  // namespace
}  // namespace ruk::test
