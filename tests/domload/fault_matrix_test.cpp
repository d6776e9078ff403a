// The fault matrix of ruk_domload: every step of a four-disk restore made to fail in
// turn, and SIGINT, SIGTERM and SIGHUP in every phase; nothing of the run may remain, and
// every message stays on one line.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/fd.h"
#include "domcfg/domain_config.h"
#include "restore_scene.h"
#include "signatures.h"
#include "tests/support/fifo.h"
#include "tests/support/log_lines.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kDomload = RUK_DOMLOAD_BIN;
constexpr int kLeftoverWaitMs = 10000;  // for a stopped process to be gone

// The world of one row: a fresh scene, where its run is held, what the test mounted.
struct Case {
    RestoreScene scene;
    Fifo phase{scene.root.file("phase")};
    std::vector<std::pair<std::string, std::string>> env;
    std::string held_tool;  // the call the run is held in, if any
    int held_n = 0;
    pid_t held_pid = 0;     // from its announcement
    bool release_after_signal = false;
    std::vector<std::string> mounts;
    std::vector<std::string> args;  // words after the scene's own

    Case() { populate(); }
    // The body runs before the members are destroyed, so the mounts go while scene is still alive.
    // Newest first, in case one lies on top of another; MNT_DETACH also takes off a mount that is
    // still in use.
    ~Case() {
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }

    // Files that were there before the run and must stay as they are.
    void populate() const {
        if (!path_exists(scene.cfg + "/other.cfg")) write_file(scene.cfg + "/other.cfg", "name = 'other'\n");
        if (!path_exists(scene.files + "/keep.img")) write_file(scene.files + "/keep.img", "keep");
    }
    void hold_restore(int n) {
        env.push_back({"RUK_STUB_BLOCK", phase.path()});
        env.push_back({"RUK_STUB_BLOCK_CALL", std::to_string(n)});
        held_tool = "ruk_restore";
        held_n = n;
    }
    // rule "block" (before it acts) or "block-after" (the LV exists then).
    void hold_lvcreate(const std::string& rule, int n) {
        scene.lvm.add_fault(rule + " lvcreate " + std::to_string(n) + " " + phase.path());
        held_tool = "lvcreate";
        held_n = n;
    }
    void hold_lvremove(int n) {
        scene.lvm.add_fault("block lvremove " + std::to_string(n) + " " + phase.path());
        held_tool = "lvremove";
        held_n = n;
        release_after_signal = true;  // the roll-back waits for it
    }
    // LVM tools and ruk_restore are held by different fakes, so the name of the held tool picks
    // the one to tell. Does nothing for a row that holds no call.
    void release() const {
        if (held_tool == "ruk_restore") {
            scene.stubs.release(held_tool, held_n);
        } else if (!held_tool.empty()) {
            scene.lvm.release(held_tool, held_n);
        }
    }
    // A tmpfs of its own over the configuration directory, with the files of before.
    void mount_cfg(const std::string& options) {
        if (::mount("tmpfs", scene.cfg.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            throw std::runtime_error("cannot mount a tmpfs on " + scene.cfg + ": " + std::strerror(errno));
        }
        // Recorded before populate(), so that the destructor still unmounts it if writing the
        // files throws.
        mounts.push_back(scene.cfg);
        populate();
    }
};

// One row of the matrix. Rows with a signal expect death by it, the others exit 1; all
// expect one ERROR line.
struct Row {
    std::string what;
    std::string message;  // fnmatch pattern; "{cfg}" stands for the configuration directory
    int sig = 0;          // delivered once the run is held (a signal row)
    std::function<void(Case&)> arm;
    std::function<void(Case&)> meddle = {};  // fault rows held in a call: done, then released
    std::function<void(Case&)> undo = {};    // takes the test's own change back
    std::function<std::string(const Case&)> also = {};  // a row's own checks: what was wrong
};

// The calls that change LVM state, "<tool> <args>", in call order.
Lines lvm_changes(const Case& c) {
    Lines changes;
    for (const ToolCall& call : c.scene.lvm.calls()) {
        if (call.tool != "lvcreate" && call.tool != "lvremove") continue;
        std::string line = call.tool;
        for (const std::string& a : call.args) line += " " + a;
        changes.push_back(line);
    }
    return changes;
}

// Every entry under dir: path, type, mode and content.
Lines tree(const std::string& dir) {
    Lines entries;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty list instead of an exception.
    // Errors while advancing still throw, since the loop uses the plain increment.
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        std::ostringstream line;
        // The mask keeps the file type and the rwx bits and drops setuid, setgid and sticky: a
        // regular file of mode 0644 prints as 100644. Owner and times are not part of the
        // comparison.
        line << fs::relative(e.path(), dir).string() << " " << std::oct << (st.st_mode & 0170777);
        if (S_ISREG(st.st_mode)) line << " " << read_file(e.path().string());
        entries.push_back(line.str());
    }
    // Directory order is unspecified and may change between two snapshots of the same content.
    std::sort(entries.begin(), entries.end());
    return entries;
}

struct Snapshot {
    Lines cfg, files, lvs;
    std::size_t loops = 0;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Case& c) {
    Snapshot s{tree(c.scene.cfg), tree(c.scene.files), {}, c.scene.lvm.bound_loops().size()};
    for (const FakeLv& lv : c.scene.lvm.list_lvs()) {
        // Size and attributes are part of the line, so an LV that survives under its name but was
        // resized or changed state still counts as a difference.
        s.lvs.push_back(lv.vg + "/" + lv.lv + " " + std::to_string(lv.size) + " " + lv.attr);
    }
    return s;
}

std::string join(const Lines& lines) {
    std::string all;
    for (const std::string& l : lines) all += "\n    " + l;
    return all;
}

// An empty result means equal snapshots; run_row relies on that. For a part that differs, the
// state after the run is printed in full, except for loop devices, which are compared by number
// alone.
std::string differences(const Snapshot& before, const Snapshot& after) {
    std::string d;
    if (before.cfg != after.cfg) d += "\n  configuration directory:" + join(after.cfg);
    if (before.files != after.files) d += "\n  file-disk directory:" + join(after.files);
    if (before.lvs != after.lvs) d += "\n  LVs:" + join(after.lvs);
    if (before.loops != after.loops) {
        d += "\n  loop devices: " + std::to_string(after.loops) + " instead of " + std::to_string(before.loops);
    }
    return d;
}

// Processes of the run still there: its own group, the groups of the ruk_restore runs,
// and anything working on this scene's LVM state.
std::vector<pid_t> leftovers(const Case& c, pid_t run_pid) {
    std::set<pid_t> groups{run_pid};
    for (const StubCall& call : c.scene.stubs.calls()) groups.insert(call.pgid);
    std::set<pid_t> found;
    for (pid_t g : groups) {
        for (pid_t p : live_processes_in_group(g)) found.insert(p);
    }
    // A process that has left the known groups is still found through the environment it
    // inherited, which names this scene's state directory.
    const std::string marker = "RUK_FAKE_LVM=" + c.scene.lvm.state_dir();
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string environ;
        try {
            // A process may end between the listing and this read, or its environment may be
            // closed to us; either way it is passed over.
            environ = read_file(e.path().string() + "/environ");
        } catch (const std::exception&) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        // Entries in environ end in a NUL. Including it in the search keeps a directory ending in
        // "lvm1" from matching one ending in "lvm10". The test process itself is left out.
        if (pid != ::getpid() && process_alive(pid) && environ.find(marker + '\0') != std::string::npos) {
            found.insert(pid);
        }
    }
    return {found.begin(), found.end()};
}

// Waits (bounded) for signalled processes to be gone; those that stay are returned.
std::vector<pid_t> lingering(const Case& c, pid_t run_pid) {
    for (pid_t pid : leftovers(c, run_pid)) {
        // A pidfd becomes readable when its process ends, which allows waiting for processes that
        // are not children of the test. If it cannot be opened, usually because the process is
        // already gone, there is nothing to wait for.
        UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!fd) continue;
        pollfd p{fd.get(), POLLIN, 0};
        ::poll(&p, 1, kLeftoverWaitMs);
    }
    return leftovers(c, run_pid);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text cannot make the loop endless.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Runs one row and returns what was wrong (empty: nothing).
std::string run_row(const Row& row) {
    Case c;
    row.arm(c);
    const Snapshot before = snapshot(c);

    ChildSpec spec = c.scene.spec(kDomload, c.env);
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    Child run(std::move(spec));
    std::string problems;
    if (!c.held_tool.empty()) {
        const std::optional<std::string> announced = c.phase.read_line();
        if (!announced) return "the run never reached " + c.held_tool + " " + std::to_string(c.held_n);
        c.held_pid = std::stoi(announced->substr(announced->rfind(' ') + 1));
        if (row.sig != 0) {
            run.signal(row.sig);
            if (c.release_after_signal) c.release();
        } else {
            if (row.meddle) row.meddle(c);
            c.release();
        }
    }
    const ChildResult& done = run.wait();
    if (row.undo) row.undo(c);

    // Exit status and the one ERROR line.
    if (row.sig != 0 ? !done.killed_by(row.sig) : !(done.exited && done.exit_code == 1)) {
        problems += "\n  ended with " + done.describe();
    }
    Lines errors;
    std::istringstream err(done.err);
    for (std::string line; std::getline(err, line);) {
        const std::size_t at = line.find("] ERROR ");
        if (at != std::string::npos) errors.push_back(line.substr(at + 8));
    }
    const std::string pattern = replace_all(row.message, "{cfg}", c.scene.cfg);
    if (errors.size() != 1 || ::fnmatch(pattern.c_str(), errors[0].c_str(), 0) != 0) {
        problems += "\n  ERROR lines, expected '" + pattern + "':" + join(errors);
    }

    for (const std::string& line : lines_outside_messages(done.err, "ruk_domload")) {
        problems += "\n  not one line per message, " + line;
    }

    const std::string state = differences(before, snapshot(c));
    if (!state.empty()) problems += "\n  state differs from before the run:" + state;
    for (const ToolCall& call : c.scene.lvm.calls()) {
        const bool names_reused = std::any_of(call.args.begin(), call.args.end(), [](const std::string& a) {
            return a == "web-xvdb" || a.ends_with("/web-xvdb");
        });
        if (names_reused && call.tool != "lvs") problems += "\n  the reused LV was touched by " + call.tool;
    }
    const std::vector<StubCall> restores = c.scene.stubs.calls("ruk_restore");
    if (restores.empty()) {
        problems += "\n  the configuration job never ran";
    } else if (const auto temp = restores[0].option("--target"); !temp || path_exists(*temp)) {
        problems += "\n  the temporary configuration copy is still there";
    }
    if (path_exists("/dev/shm/ruk_progress." + std::to_string(run.pid()))) problems += "\n  progress region left";
    if (row.also) problems += row.also(c);
    for (pid_t pid : lingering(c, run.pid())) problems += "\n  process " + std::to_string(pid) + " still alive";
    if (!problems.empty()) problems += "\n  stderr:\n" + done.err;
    return problems;
}

// A new file with one byte in it; false once the file system refuses.
bool write_to_new(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return fd && ::write(fd.get(), "f", 1) == 1;
}

constexpr const char* kTheirs = "name = 'another run'\n";

// The test's stand-in for another run's file: still as it was written, then removed.
void take_back_theirs(const std::string& path) {
    const std::string now = path_exists(path) ? read_file(path) : "(gone)";
    ::unlink(path.c_str());
    if (now != kTheirs) throw std::runtime_error(path + " was changed by the run: " + now);
}

// The matrix: fault rows, then every signal in every phase.
std::vector<Row> matrix() {
    std::vector<Row> rows;
    const char* const vdev_of_restore[] = {"", "", "xvda", "xvdb", "xvdc", "xvdd"};  // by call

    for (int k : {1, 2}) {
        const std::string vdev = k == 1 ? "xvda" : "xvdd";
        rows.push_back({"lvcreate " + std::to_string(k) + " fails",
                        vdev + ": could not create LV vg0/web-" + vdev + ": insufficient free space",
                        0, [k](Case& c) {
                            c.scene.lvm.add_fault("fail lvcreate " + std::to_string(k) + " 5 insufficient free space");
                        }});
    }
    rows.push_back({"lvcreate 2 fails without a word", "xvdd: could not create LV vg0/web-xvdd: lvcreate failed", 0,
                    [](Case& c) { c.scene.lvm.add_fault("fail lvcreate 2 5"); }, {}, {}, [](const Case& c) {
                        // Nothing is restored once a target cannot be made: only the configuration job ran.
                        const std::size_t n = c.scene.stubs.calls("ruk_restore").size();
                        return n == 1 ? std::string() : "\n  " + std::to_string(n) + " ruk_restore calls";
                    }});
    rows.push_back({"lvcreate 2 killed after it made the LV",
                    "xvdd: could not create LV vg0/web-xvdd: *created.", 0,
                    [](Case& c) { c.hold_lvcreate("block-after", 2); },
                    [](Case& c) { ::kill(c.held_pid, SIGKILL); }});
    rows.push_back({"configuration job fails", "could not restore the domain configuration job: ruk_restore "
                                               "exited with code 3",
                    0, [](Case& c) { c.scene.stubs.set_exit_call("ruk_restore", 1, "3"); }});
    for (int k = 2; k <= 5; ++k) {
        rows.push_back({"ruk_restore " + std::to_string(k) + " (" + vdev_of_restore[k] + ") fails",
                        std::string(vdev_of_restore[k]) + ": restore failed: ruk_restore exited with code 3", 0,
                        [k](Case& c) { c.scene.stubs.set_exit_call("ruk_restore", k, "3"); }});
    }
    // After the last restore: both new LVs made, then removed in plan order; the reused one
    // is left alone.
    rows.back().also = [](const Case& c) {
        const Lines expected = {"lvcreate -y -n web-xvda -L 4096K vg0", "lvcreate -y -n web-xvdd -L 8192K vg0",
                                "lvremove -f -y vg0/web-xvda", "lvremove -f -y vg0/web-xvdd"};
        const Lines changes = lvm_changes(c);
        return changes == expected ? std::string() : "\n  LVM changes:" + join(changes);
    };
    // A --disk restore of xvdd and xvda (in plan order ruk_restore 2 and 3) rolls back, and
    // ends by a signal, as a whole restore does.
    const std::vector<std::string> two_disks = {"--disk", "xvdd", "--disk", "xvda"};
    rows.push_back({"--disk xvdd --disk xvda: ruk_restore 3 (xvdd) fails",
                    "xvdd: restore failed: ruk_restore exited with code 3", 0,
                    [two_disks](Case& c) {
                        c.args = two_disks;
                        c.scene.stubs.set_exit_call("ruk_restore", 3, "3");
                    },
                    {}, {}, [](const Case& c) {
                        const Lines expected = {"lvcreate -y -n web-xvda -L 4096K vg0",
                                                "lvcreate -y -n web-xvdd -L 8192K vg0",
                                                "lvremove -f -y vg0/web-xvda", "lvremove -f -y vg0/web-xvdd"};
                        const Lines changes = lvm_changes(c);
                        return changes == expected ? std::string() : "\n  LVM changes:" + join(changes);
                    }});
    rows.push_back({"--disk xvdd --disk xvda: SIGTERM in ruk_restore 3 (xvdd)", "restore interrupted by SIGTERM",
                    SIGTERM, [two_disks](Case& c) {
                        c.args = two_disks;
                        c.hold_restore(3);
                    }});
    rows.push_back({"ruk_restore 4 (xvdc) killed by SIGKILL", "xvdc: restore failed: ruk_restore exited with code -1 (killed by signal SIGKILL)",
                    0, [](Case& c) { c.scene.stubs.set_exit_call("ruk_restore", 4, "signal:KILL"); }});
    rows.push_back({"ruk_restore 5 (xvdd) fails, SIGTERM during the roll-back",
                    "xvdd: restore failed: ruk_restore exited with code 3", SIGTERM, [](Case& c) {
                        c.scene.stubs.set_exit_call("ruk_restore", 5, "3");
                        c.hold_lvremove(1);
                    }});
    rows.push_back({"rewritten configuration too large",
                    "cannot build the target domain configuration: rewritten configuration does not fit in the "
                    "output buffer",
                    0, [](Case& c) {
                        // As large as a restored configuration may be; the new disk paths are longer.
                        std::string text =
                            "name = 'web'\ndisk = [ 'phy:/dev/vg0/web-root,xvda,w', 'phy:/dev/vg0/old-b,xvdb,w', "
                            "'file:/c.img,xvdc,w', 'phy:/dev/vg0/web-d,xvdd,w' ]\n#";
                        text += std::string(kMaxConfigText - text.size() - 1, 'x') + "\n";
                        c.scene.add_job("domconfig", 0, text);
                    }});
    rows.push_back({"configuration directory out of inodes at the temporary file",
                    "cannot create a temp file in {cfg}: No space left on device (does that directory exist?)", 0,
                    [](Case& c) {
                        c.mount_cfg("size=1m,nr_inodes=8");
                        for (int i = 0; write_to_new(c.scene.cfg + "/fill." + std::to_string(i)); ++i) {
                        }
                    }});
    rows.push_back({"configuration directory out of space at the write",
                    "cannot write {cfg}/.ruk_domload.??????: No space left on device", 0, [](Case& c) {
                        c.mount_cfg("size=64k");
                        UniqueFd fd(::open((c.scene.cfg + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                        const std::string chunk(4096, 'f');
                        while (::write(fd.get(), chunk.data(), chunk.size()) > 0) {
                        }
                    }});
    rows.push_back({"configuration directory read-only",
                    "cannot create a temp file in {cfg}: Read-only file system (does that directory exist?)", 0,
                    [](Case& c) {
                        c.mount_cfg("size=1m");
                        if (::mount(nullptr, c.scene.cfg.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                            throw std::runtime_error("cannot remount read-only");
                        }
                    }});
    // What another run (or the operator) puts in the run's way after planning is theirs:
    // refused, left as it is, and the run's own targets rolled back.
    rows.push_back({"a second run claiming the same file after planning",
                    "xvdc: */files/web-xvdc.img appeared after planning (another restore into the same place?) "
                    "-- refusing to touch it",
                    0, [](Case& c) { c.hold_lvcreate("block", 1); },
                    [](Case& c) { write_file(c.scene.files + "/web-xvdc.img", kTheirs); },
                    [](Case& c) { take_back_theirs(c.scene.files + "/web-xvdc.img"); }});
    for (const bool directory : {false, true}) {
        rows.push_back({directory ? "a directory in the way of the install" : "a configuration appearing before the install",
                        "domain name 'web' was taken while restoring ({cfg}/web.cfg exists) -- run again to choose "
                        "a free name",
                        0, [](Case& c) { c.hold_restore(5); },
                        [directory](Case& c) {
                            if (directory) {
                                ::mkdir((c.scene.cfg + "/web.cfg").c_str(), 0755);
                            } else {
                                write_file(c.scene.cfg + "/web.cfg", kTheirs);
                            }
                        },
                        [directory](Case& c) {
                            if (directory) {
                                ::rmdir((c.scene.cfg + "/web.cfg").c_str());
                            } else {
                                take_back_theirs(c.scene.cfg + "/web.cfg");
                            }
                        }});
    }
    // Refused while planning: zeros in the first 16 KiB, a file system after them.
    rows.push_back({"a reusable LV carrying a btrfs signature",
                    "xvdb: /dev/vg0/web-xvdb already exists and carries a btrfs signature -- refusing to "
                    "overwrite what might be real data",
                    0, [](Case& c) {
                        c.scene.lvm.write_lv("vg0", "web-xvdb", kBtrfsSuperblockOffset, btrfs_superblock());
                    }});
    // A zero-filled file of the right size where the LV would be: not an LV of vg0.
    rows.push_back({"an LV path that is not that volume group's LV",
                    "xvda: /dev/vg0/web-xvda exists but is not the LV vg0/web-xvda that lvs reports -- refusing "
                    "to restore into it",
                    0,
                    [](Case& c) {
                        write_file(c.scene.files + "/planted", std::string(4 * kSceneMiB, '\0'));
                        if (::symlink((c.scene.files + "/planted").c_str(), "/dev/vg0/web-xvda") != 0) {
                            throw std::runtime_error("cannot plant /dev/vg0/web-xvda");
                        }
                    },
                    {}, [](Case&) { ::unlink("/dev/vg0/web-xvda"); }});

    rows.push_back({"SIGTERM in ruk_restore 4 (xvdc), which ignores it", "restore interrupted by SIGTERM", SIGTERM,
                    [](Case& c) {
                        c.hold_restore(4);
                        c.env.push_back({"RUK_STUB_IGNORE_TERM", "1"});
                    }});
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string name = std::string("SIG") + sigabbrev_np(sig);
        const std::string message = "restore interrupted by " + name;
        for (int k : {1, 2}) {
            for (const char* rule : {"block", "block-after"}) {
                const std::string when = std::string(rule) == "block" ? " before it acts" : " after it made the LV";
                rows.push_back({name + " in lvcreate " + std::to_string(k) + when, message, sig,
                                [k, rule](Case& c) { c.hold_lvcreate(rule, k); }});
            }
        }
        for (int k = 1; k <= 5; ++k) {
            const std::string job = k == 1 ? "configuration job" : std::string("ruk_restore ") +
                                                                   std::to_string(k) + " (" + vdev_of_restore[k] + ")";
            rows.push_back({name + " in " + job, message, sig, [k](Case& c) { c.hold_restore(k); }});
        }
    }
    return rows;
}

TEST(DomloadFaultMatrix, EveryFailureAndSignalLeavesTheStateAsBefore) {
    RUK_REQUIRE_NAMESPACE();
    const std::vector<Row> rows = matrix();
    std::vector<std::string> results;
    for (const Row& row : rows) {
        std::string problems;
        // An exception from one row, such as a mount that fails, is recorded as that row's
        // failure, so the remaining rows still run and results keeps one entry for each row, as
        // the table below needs.
        try {
            problems = run_row(row);
        } catch (const std::exception& e) {
            problems = std::string("\n  set-up failed: ") + e.what();
        }
        EXPECT_EQ(problems, "") << row.what;
        results.push_back(problems.empty() ? "ok" : "FAILED");
    }
    std::printf("\n%-3s  %-62s  %-8s  %s\n", "#", "step made to fail / signal and phase", "result", "expected");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::printf("%-3zu  %-62s  %-8s  %s\n", i + 1, rows[i].what.c_str(), results[i].c_str(),
                    rows[i].sig != 0 ? "death by the signal" : "exit 1");
    }
    std::printf("fault matrix of ruk_domload: %zu cases\n", rows.size());
}

// Reads what is there without waiting; the end of the pipe or an error also ends it.
std::string drain_now(int fd) {
    std::string text;
    char chunk[4096];
    // On a non-blocking descriptor the loop stops at the first empty read. On a blocking one the
    // same loop reads on until the last writer has closed.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

// Waits (bounded) until path exists, woken by its creation or rename in dir.
bool wait_for_file(const std::string& dir, const std::string& path) {
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    // The watch is set before the first look at path, so a file that appears between the two still
    // causes an event.
    if (!watch || ::inotify_add_watch(watch.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) return false;
    for (int pass = 0; pass < 100 && !path_exists(path); ++pass) {
        pollfd p{watch.get(), POLLIN, 0};
        // Events left unread would make the next poll return at once and use up the passes. The
        // timeout of one second bounds the whole wait to about 100 seconds.
        if (::poll(&p, 1, 1000) > 0) (void)drain_now(watch.get());
    }
    return path_exists(path);
}

// A signal once the configuration is in place can undo nothing: the run has succeeded
// and must say so. The run is held in its next log line after the rename: its standard
// error is a pipe that the test has filled to the brim.
TEST(DomloadLateSignal, SignalAfterTheInstallIsOnlyWarnedAbout) {
    RUK_REQUIRE_NAMESPACE();
    Case c;
    c.hold_restore(5);  // the last disk
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    // Needed for drain_now to return while the run still holds the pipe. The two ends have
    // separate open file descriptions, so this does not touch the writing side.
    ASSERT_EQ(::fcntl(read_end.get(), F_SETFL, O_NONBLOCK), 0);
    ChildSpec spec = c.scene.spec(kDomload, c.env);
    // The old argv[0] becomes $0 and the other arguments become $@; with descriptor 7 the script
    // is: exec "$0" "$@" 2>&7. Because of exec the run keeps the pid of the shell, so run.signal()
    // reaches it directly.
    spec.argv.insert(spec.argv.begin(),
                     {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&" + std::to_string(write_end.get())});
    // The pipe was made with O_CLOEXEC, so the write end has to be passed on explicitly for the
    // redirection to work.
    spec.keep_fds = {write_end.get()};
    Child run(spec);

    ASSERT_TRUE(c.phase.read_line()) << "the run never reached its last restore";
    // Keeps what was logged so far before the pipe is filled; the checks at the end look at the
    // whole log.
    std::string err = drain_now(read_end.get());
    {
        // A description of its own, so that the run's writes stay blocking.
        UniqueFd filler(::open(("/proc/self/fd/" + std::to_string(write_end.get())).c_str(),
                               O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(filler);
        const std::string chunk(4096, '#');
        // A write of 4096 bytes to a non-blocking pipe goes in whole or not at all, so this loop
        // can stop with some room left. The single bytes after it use that up; otherwise a short
        // log line could slip through.
        while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
        }
        while (::write(filler.get(), "#", 1) > 0) {
        }
        // Shows that the pipe is full and that the loop did not end for some other error.
        ASSERT_EQ(errno, EAGAIN);
    }
    c.release();
    // The new name appears with the rename, and the run cannot get past its next log line while
    // the pipe is full. The signal therefore arrives after the install and before the end.
    ASSERT_TRUE(wait_for_file(c.scene.cfg, c.scene.cfg + "/web.cfg"));
    run.signal(SIGTERM);

    // While the test holds a write end of its own, the reads below would never see the end of the
    // pipe.
    write_end.reset();
    ASSERT_EQ(::fcntl(read_end.get(), F_SETFL, 0), 0);
    // Reads must come before run.wait(): the run is stuck on the full pipe and ends only once it
    // is emptied. Now blocking, the first call reads to the end and the second returns nothing.
    for (std::string more; !(more = drain_now(read_end.get())).empty();) err += more;
    const ChildResult& done = run.wait();
    EXPECT_TRUE(done.ok()) << done.describe() << "\n" << err;
    // The filler sits in the middle of the log and may touch a real line, so it is taken out
    // before the texts are searched.
    err.erase(std::remove(err.begin(), err.end(), '#'), err.end());
    EXPECT_NE(err.find("INFO  done (domain 'web')\n"), std::string::npos) << err;
    EXPECT_NE(err.find("WARN  SIGTERM arrived after the restore was complete: ignored\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    // The first line of the installed file, 13 characters with its newline, shows that the
    // restored configuration is in place and was not rolled back.
    EXPECT_EQ(read_file(c.scene.cfg + "/web.cfg").substr(0, 13), "name = 'web'\n");
    EXPECT_TRUE(c.scene.lvm.lv_exists("vg0", "web-xvda"));
}

}  // namespace
}  // namespace ruk::test
