// The checks and the printed plan of ruk_domsave --check.
#include "domsave/check.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"
#include "domsave/agent_jobs.h"
#include "domsave/secret.h"
#include "domsave/snapshot.h"

namespace ruk {
namespace {

constexpr const char* kProcLocks = "/proc/locks";
constexpr const char* kExecDefaultPath = "/bin:/usr/bin";  // execvp's search without PATH
constexpr std::size_t kProgramPathSize = 4096;
constexpr std::size_t kLocksLineSize = 256;
constexpr const char* kLiteralKeyShown = "(literal key)";
constexpr const char* kDomconfigSourceShown = kDomconfigTemplate;
// Characters that need no quoting when a word is shown as part of a command line.
constexpr std::string_view kPlainWordChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";

// A word as a shell would need it: bare when plain, else in single quotes.
std::string shown_word(std::string_view word) {
    // Only a non-empty word made wholly of plain characters stays bare. An empty word must come
    // out as '' or it would vanish from the shown command line.
    if (!word.empty() && word.find_first_not_of(kPlainWordChars) == std::string_view::npos) {
        return std::string(word);
    }
    std::string out = "'";
    for (char c : word) {
        // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// "    ruk_agent --source ... --name <job> <forwarded...>", as build_agent_command
// makes it; the literal key's placeholder is shown as it stands.
void print_agent_words(const char* source, const char* job,
                       std::span<const char* const> forwarded) {
    // The jobs of a run build their words with this same function, so the plan follows any change
    // made to the real command.
    AgentCommand command{};
    build_agent_command(&command, source, job, forwarded);
    std::string line = "    ";
    // The word list ends with a null pointer, as an argv does.
    for (std::size_t i = 0; command.words[i] != nullptr; ++i) {
        if (i > 0) line += ' ';
        const char* word = command.words[i];
        // This compares addresses, not text: the placeholder is recognised because check_api_key
        // hands out this very constant. A copy of its text would be put in quotes, since the
        // brackets and the blank are not plain characters.
        line += word == kLiteralKeyShown ? std::string(word) : shown_word(word);
    }
    std::printf("%s\n", line.c_str());
}

// An empty hook counts as none, as in the freeze window.
void print_hook(const char* which, const char* command, int32_t timeout) {
    if (command == nullptr || command[0] == '\0') {
        std::printf("  %s hook: none\n", which);
        return;
    }
    // Zero or less counts as not given and shows the default; the driver passes 0 when there is no
    // --hook-timeout.
    std::printf("  %s hook: %s (time limit %d s)\n", which, command,
                static_cast<int>(timeout > 0 ? timeout : kDefaultHookTimeoutS));
}

// Walks through the steps of a run in their order, printing each and counting the problems. A
// problem does not end the walk, so one check can report several. The CheckInput is held by
// reference and must outlive the object.
class Checker {
public:
    explicit Checker(const CheckInput& in) : in_(in) {}

    int run() {
        std::printf("domain %s (%s): a backup run would\n", in_.domain, in_.config_path);
        check_lock();
        // The run appends the key's two words after every other forwarded word.
        words_.assign(in_.forwarded.begin(), in_.forwarded.end());
        // This comes before any agent words are printed, because words_ must be complete by then.
        // The pointer is stored uncopied; it leads either to a constant or into key_word_, which
        // is not changed again.
        if (const char* key_shown = check_api_key(); key_shown != nullptr) {
            words_.push_back("--api-key");
            words_.push_back(key_shown);
        }
        check_agent();
        const FreezeSettings& f = *in_.freeze;
        print_hook("pre-snapshot", f.pre_command, f.hook_timeout);
        print_disks();
        print_hook("post-snapshot", f.post_command, f.hook_timeout);
        if (in_.no_domconfig) {
            std::printf("  domain configuration: not backed up (--no-domconfig)\n");
        } else {
            // Prefix, hyphen and suffix are joined as Run::job_name joins them in the driver: the
            // prefix web1 gives web1-domconfig. The two places must stay in step, or the plan
            // names a job that no run creates.
            std::string job = std::string(f.job_prefix) + "-domconfig";
            std::printf("  domain configuration %s: job %s\n", in_.config_path, job.c_str());
            print_agent_words(kDomconfigSourceShown, job.c_str(), words_);
        }
        if (problems_ > 0) {
            std::printf("domain %s: check failed (%d problem(s))\n", in_.domain, problems_);
            return 1;
        }
        std::printf("domain %s: check passed\n", in_.domain);
        return 0;
    }

private:
    // Standard output goes first, so that on one terminal the plan and the problems
    // stand in the order they were found.
    void problem(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        std::fflush(stdout);
        va_list ap;
        va_start(ap, format);
        log_vwrite(Error, format, ap);
        va_end(ap);
        ++problems_;
    }

    // Only a held lock counts as a problem. An unknown state gives a warning and leaves the result
    // alone, because a run might still get the lock.
    void check_lock() {
        switch (probe_run_lock(in_.lock_path)) {
            case LockState::Free:
                std::printf("  take the run lock %s (free)\n", in_.lock_path);
                return;
            case LockState::Held:
                std::printf("  take the run lock %s (held)\n", in_.lock_path);
                problem("lock %s is held by another run for domain %s", in_.lock_path, in_.name);
                return;
            case LockState::Unknown:
                std::printf("  take the run lock %s (state unknown)\n", in_.lock_path);
                // The warning does not go through problem(), so standard output is flushed here to
                // keep it below its plan line.
                std::fflush(stdout);
                log_write(Warn, "lock %s: cannot tell whether another run holds it", in_.lock_path);
                return;
        }
    }

    void check_agent() {
        char path[kProgramPathSize];
        if (find_program(kAgentProgram, path, sizeof path)) {
            std::printf("  run %s (%s)\n", kAgentProgram, path);
            return;
        }
        const char* search = getenv("PATH");
        std::printf("  run %s (not found)\n", kAgentProgram);
        // The message shows the list that was really searched, which is the built-in one when PATH
        // is unset.
        problem("%s: no executable file of that name on PATH (%s)", kAgentProgram,
                search != nullptr ? search : kExecDefaultPath);
    }

    // What the agent words show for the key, or none without one.
    const char* check_api_key() {
        if (in_.api_key == nullptr) return nullptr;
        SecretSpec spec{};
        if (parse_secret_spec(in_.api_key, &spec, MessageBuffer{}) != 0) return nullptr;
        // The literal key is not printed; the placeholder stands for it here and in every agent
        // command of the plan.
        if (spec.kind != SecretKind::File) {
            std::printf("  hand the API key %s to ruk_agent in a private file under /dev/shm\n",
                        kLiteralKeyShown);
            return kLiteralKeyShown;
        }
        // spec.value is the path without its prefix, so the prefix is put back to give the word as
        // the agent sees it. The string is a member because the caller keeps the pointer returned
        // below.
        key_word_ = std::string(kSecretFilePrefix) + spec.value;
        // O_NONBLOCK: a FIFO in the key's place must not hang the check.
        UniqueFd fd(open(spec.value, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) {
            // Saved at once, since the printf that follows may change errno before the message is
            // made.
            const int error_number = errno;
            std::printf("  hand the API key %s to ruk_agent (not readable)\n", key_word_.c_str());
            problem("api-key file %s cannot be read: %s", spec.value, strerror(error_number));
        } else {
            std::printf("  hand the API key %s to ruk_agent\n", key_word_.c_str());
        }
        // Returned even when the file could not be read, so that the rest of the plan still shows
        // whole commands.
        return key_word_.c_str();
    }

    // In the order of the run: the directly backed-up disks, then the snapshots.
    void print_disks() {
        const ResolvedDisks& disks = *in_.disks;
        // Two passes over the list keep the configured order within each kind: xvda (LVM), xvdb
        // (direct), xvdc (LVM) are printed as xvdb, xvda, xvdc.
        for (int pass = 0; pass < 2; ++pass) {
            const DiskKind kind = pass == 0 ? DiskKind::Direct : DiskKind::Lvm;
            for (std::size_t i = 0; i < disks.count && i < kMaxDisks; ++i) {
                if (disks.disks[i].kind == kind) print_disk(disks.disks[i]);
            }
        }
    }

    void print_disk(const ResolvedDisk& d) {
        const FreezeSettings& f = *in_.freeze;
        const std::string job = std::string(f.job_prefix) + "-" + d.spec.vdev;
        if (d.kind == DiskKind::Direct) {
            std::printf("  back up disk %s directly from %s (no snapshot%s) as job %s\n",
                        d.spec.vdev, d.spec.target,
                        f.file_freeze != 0 ? ", guest frozen" : "", job.c_str());
            print_agent_words(d.spec.target, job.c_str(), words_);
            return;
        }
        char snapshot[kLvNameSize];
        snapshot_lv_name(d.lv.lv_name, snapshot, sizeof snapshot);
        SnapshotSize size{};
        const bool size_ok = parse_snapshot_size(f.snapshot_size, &size) == 0;
        std::printf("  back up disk %s from snapshot %s/%s of %s/%s (lvcreate %s %s) as job %s\n",
                    d.spec.vdev, d.lv.vg_name, snapshot, d.lv.vg_name, d.lv.lv_name,
                    size_ok ? size.option : "?", size_ok ? size.value : "?", job.c_str());
        if (!size_ok) problem("--snapshot-size '%s' is not a valid size", f.snapshot_size);
        // The snapshot lies in the volume group of its origin, so for the group vg0 the path is
        // /dev/vg0/ and the snapshot's name.
        const std::string device = std::string("/dev/") + d.lv.vg_name + "/" + snapshot;
        print_agent_words(device.c_str(), job.c_str(), words_);
    }

    const CheckInput& in_;
    // Backs the key word whose pointer sits in words_; assigning to it after check_api_key could
    // leave that pointer dangling.
    std::string key_word_;
    std::vector<const char*> words_;  // the forwarded words of every ruk_agent run
    int problems_ = 0;
};

// One line of /proc/locks, "<id>: [-> ]FLOCK <mode> <kind> <pid> <major>:<minor>:<inode> ...",
// major and minor in hexadecimal. Waiters ("->") hold nothing.
bool line_holds_flock(const char* line, unsigned major_number, unsigned minor_number,
                      unsigned long inode) {
    // Sixteen bytes take the fifteen characters that %15s reads at most, and the terminator.
    // Widths and sizes must change together.
    char type[16] = "";
    char mode[16] = "";
    char kind[16] = "";
    int pid = 0;
    unsigned maj = 0;
    unsigned min = 0;
    unsigned long ino = 0;
    if (std::strstr(line, "->") != nullptr) return false;
    // The leading id is skipped and not counted, so a full match is seven values. "1: FLOCK
    // ADVISORY WRITE 1234 00:1a:567 0 EOF" gives major 0, minor 26 and inode 567.
    if (std::sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%lu", type, mode, kind, &pid, &maj, &min,
                    &ino) != 7) {
        return false;
    }
    // Record locks and leases on the same file are listed too, under other types; they are not the
    // flock that a run takes.
    return std::strcmp(type, "FLOCK") == 0 && maj == major_number && min == minor_number &&
           ino == inode;
}

}  // namespace

LockState probe_run_lock(const char* path) {
    struct stat st {};
    // lstat looks at the name itself, as a run does: RunLock::acquire opens with O_NOFOLLOW and
    // refuses a link.
    if (lstat(path, &st) != 0) return errno == ENOENT ? LockState::Free : LockState::Unknown;
    std::FILE* locks = std::fopen(kProcLocks, "re");
    if (locks == nullptr) return LockState::Unknown;
    LockState state = LockState::Free;
    char line[kLocksLineSize];
    while (std::fgets(line, sizeof line, locks) != nullptr) {
        // /proc/locks gives no file names, so device and inode together identify the file.
        if (line_holds_flock(line, major(st.st_dev), minor(st.st_dev), st.st_ino)) {
            state = LockState::Held;
            break;
        }
    }
    std::fclose(locks);
    return state;
}

bool find_program(const char* program, char* out, std::size_t size) {
    // A directory can have execute permission as well, hence the test for a regular file. stat
    // follows links, so a link to a program counts.
    auto executable = [](const char* candidate) {
        struct stat st {};
        return stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && access(candidate, X_OK) == 0;
    };
    // Here out is filled even when the result is false.
    if (std::strchr(program, '/') != nullptr) {
        copy_text(out, size, program);
        return executable(program);
    }
    const char* search = getenv("PATH");
    std::string_view rest = search != nullptr ? search : kExecDefaultPath;
    // With PATH "/a::/b" the candidates are /a/<program>, ./<program> and /b/<program>. A trailing
    // colon leaves an empty rest, which also means the current directory.
    for (;;) {
        const std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry is the current directory, as execvp takes it.
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
        candidate += '/';
        candidate += program;
        if (executable(candidate.c_str())) {
            copy_text(out, size, candidate.c_str());
            return true;
        }
        // Tested only after the candidate was tried, so the last entry is not skipped. On this way
        // out, out stays untouched.
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

int run_check(const CheckInput& input) {
    Checker checker(input);
    const int status = checker.run();
    std::fflush(stdout);
    return status;
}

}  // namespace ruk
