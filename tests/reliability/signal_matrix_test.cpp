// The signal matrix: SIGINT, SIGTERM and SIGHUP delivered in every phase of a backup of
// two LVM disks and a file disk, with and without --file-freeze, with a literal API key,
// and again in every phase under each hostile condition (the log reader gone, verbose
// hooks, failing hooks, a foreign LV of a snapshot's planned name). Each case waits until
// the run is provably in its phase (a stand-in or hook announces itself on a FIFO and
// blocks), signals it, and checks that nothing outlives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/reliability/scene.h"
#include "common/fd.h"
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

// What else is against the run, in every phase.
enum class Variant {
    Plain,
    ReaderGone,    // its standard output and error go to a pipe whose reader is gone
    VerboseHooks,  // each hook writes 200 KB to both streams (the post-hook after its hold)
    FailingHooks,  // the pre-hook exits 3, the post-hook 4
    ForeignLv,     // an ordinary LV b_ruksnap (not ours) exists: the second snapshot fails
};

struct VariantInfo {
    Variant variant;
    const char* name;
};
const VariantInfo kVariants[] = {
    {Variant::Plain, "plain"},
    {Variant::ReaderGone, "log reader gone"},
    {Variant::VerboseHooks, "verbose hooks"},
    {Variant::FailingHooks, "failing hooks"},
    {Variant::ForeignLv, "foreign LV of the planned name"},
};

constexpr const char* kForeignLv = "b_ruksnap";
constexpr const char* kForeignContent = "not ours";

// With the foreign LV the window fails at the second snapshot: the phases up to it and
// the rollback's thaw are reached, none after it (no lvcreate runs for b at all).
bool reached(const Phase& p, Variant v) {
    if (v != Variant::ForeignLv) return true;
    for (const char* name : {"pre-hook", "lvcreate 1", "after lvcreate 1", "device wait 1", "post-hook"}) {
        if (std::string(p.name) == name) return true;
    }
    return false;
}

struct Signal {
    int number;
    const char* name;
};
const Signal kSignals[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}};

struct Case {
    const Phase* phase;
    Signal sig;
    bool file_freeze;
    const VariantInfo* variant;
    std::string label() const {
        return std::string(phase->name) + " / SIG" + sig.name +
               (file_freeze ? " / --file-freeze" : "") + " / " + variant->name;
    }
};

// A snapshot of this run: any "_ruksnap" LV but the foreign one.
bool any_own_snapshot(const Backup& b, Variant v) {
    for (const FakeLv& lv : b.lvm.list_lvs()) {
        if (contains(lv.lv, "_ruksnap") && !(v == Variant::ForeignLv && lv.lv == kForeignLv)) {
            return true;
        }
    }
    return false;
}

// A hook body for the variant around the logging command.
std::string hook_body(Variant v, const std::string& logging, int failing_status) {
    switch (v) {
        case Variant::ReaderGone:
            // A thaw hook as operators write them: set -e, and it talks.
            return "set -e; echo \"hook out\"; echo \"hook err\" >&2; " + logging;
        case Variant::VerboseHooks:
            return "head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2; " + logging;
        case Variant::FailingHooks:
            return logging + "; exit " + std::to_string(failing_status);
        default:
            return logging;
    }
}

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

    const Variant v = c.variant->variant;
    std::string pre = hook_body(v, b.logging_hook("pre $RUK_PHASE"), 3);
    std::string post = hook_body(v, b.logging_hook("post $RUK_PHASE"), 4);
    if (v == Variant::ForeignLv) b.lvm.add_lv(s.vg, kForeignLv, kSceneLvSize, kForeignContent);
    UniqueFd log_reader;  // ReaderGone: the read end of the run's output, closed in the phase
    UniqueFd log_writer;
    if (v == Variant::ReaderGone) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return {"pipe2 failed"};
        log_reader.reset(fds[0]);
        log_writer.reset(fds[1]);
        const std::string n = std::to_string(log_writer.get());
        // bash: dash takes no descriptor numbers above 9
        b.launcher = {"/bin/bash", "-c", "exec \"$0\" \"$@\" >&" + n + " 2>&" + n + " " + n + ">&-"};
        b.keep_fds = {log_writer.get()};
        b.wrap("ruk_agent", "echo \"agent out\"; echo \"agent err\" >&2; exec \"$REAL\" \"$@\"");
    }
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
    log_writer.reset();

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
    log_reader.reset();  // the reader goes away with the signal, as an ssh session does
    run->signal(c.sig.number);
    if (c.phase->hold == Hold::PostHook) {
        // Read-write, so neither side blocks; kept open until the run is over.
        UniqueFd fd(open(release.c_str(), O_RDWR | O_CLOEXEC));
        check(fd && write(fd.get(), "go\n", 3) == 3, "could not release the post-hook");
        run->wait();
    }
    const ChildResult& r = run->wait();

    check(r.killed_by(c.sig.number), "not ended by the signal: " + r.describe());
    check(!any_own_snapshot(b, v), "a snapshot is left");
    if (v == Variant::ForeignLv) {
        check(b.lvm.lv_exists(s.vg, kForeignLv) &&
                  b.lvm.read_lv(s.vg, kForeignLv, 0, std::strlen(kForeignContent)) == kForeignContent,
              "the foreign LV was touched");
    }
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
    // The phase's own checks and the one-line-per-message check hold for the plain run;
    // the hostile variants change what runs and what reaches standard error (relayed hook
    // output, a reader gone).
    if (v == Variant::Plain && c.phase->also != nullptr) {
        for (const std::string& f : c.phase->also(s, c.file_freeze)) faults.push_back(f);
    }
    // The handler's own lvremove of a snapshot lvcreate had not made yet prints to the
    // run's standard error directly.
    const std::vector<std::string> handler_lvremove = {"  Failed to find logical volume \"*/*_ruksnap\""};
    for (const std::string& l : v == Variant::Plain ? lines_outside_messages(r.err, "ruk_domsave", handler_lvremove)
                                                    : std::vector<std::string>{}) {
        faults.push_back("not one line per message, " + l);
    }
    if (!faults.empty()) faults.back() += "\nstderr of the run:\n" + r.err;
    return faults;
}

void print_matrix(const std::vector<Case>& cases, const std::vector<std::vector<std::string>>& faults) {
    std::size_t passed = 0;
    for (const VariantInfo& variant : kVariants) {
        std::printf("\n%s\n%-18s", variant.name, "phase");
        for (bool ff : {false, true}) {
            for (const Signal& sig : kSignals) {
                std::printf(" %-12s", (std::string("SIG") + sig.name + (ff ? "+ff" : "")).c_str());
            }
        }
        std::printf("\n");
        for (const Phase& p : kPhases) {
            if (!reached(p, variant.variant)) continue;
            std::printf("%-18s", p.name);
            for (bool ff : {false, true}) {
                for (const Signal& sig : kSignals) {
                    for (std::size_t i = 0; i < cases.size(); ++i) {
                        if (cases[i].phase != &p || cases[i].sig.number != sig.number ||
                            cases[i].file_freeze != ff || cases[i].variant != &variant) {
                            continue;
                        }
                        std::printf(" %-12s", faults[i].empty() ? "ok" : "FAIL");
                        passed += faults[i].empty() ? 1 : 0;
                    }
                }
            }
            std::printf("\n");
        }
    }
    std::printf("(+ff: with --file-freeze)\nsignal matrix: %zu cases, %zu passed\n", cases.size(),
                passed);
    std::fflush(stdout);
}

TEST(DomsaveSignalMatrix, NothingOutlivesASignalInAnyPhase) {
    RUK_REQUIRE_NAMESPACE();
    std::vector<Case> cases;
    for (const VariantInfo& variant : kVariants) {
        for (const Phase& p : kPhases) {
            if (!reached(p, variant.variant)) continue;
            for (const Signal& sig : kSignals) {
                for (bool ff : {false, true}) cases.push_back({&p, sig, ff, &variant});
            }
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
