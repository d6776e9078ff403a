// The run of one backup: arguments and profile, the domain configuration, disk
// resolution, the freeze window, the agent jobs, the summary and exit status.
#include "domsave/driver.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/options.h"
#include "common/progress.h"
#include "common/signals.h"
#include "common/text.h"
#include "common/version.h"
#include "domcfg/domain_config.h"
#include "domsave/agent_jobs.h"
#include "domsave/args.h"
#include "domsave/check.h"
#include "domsave/domain_lock.h"
#include "domsave/emergency.h"
#include "domsave/freeze.h"
#include "domsave/leftover.h"
#include "domsave/profile.h"
#include "domsave/resolve.h"
#include "domsave/secret.h"
#include "domsave/snapshot.h"

namespace ruk {
namespace {

constexpr std::size_t kConfigPathSize = 600;    // at most 599 characters
// One byte above the limit, for two reasons: a file that fills the buffer is known to be too
// large, and a file of exactly kMaxConfigText bytes still leaves room for the terminator.
constexpr std::size_t kConfigBufferSize = kMaxConfigText + 1;
constexpr std::size_t kJobNameSize = 300;
// The terminator takes the last byte, leaving 299 characters. With the hyphen and the nine
// characters of "domconfig", a job prefix may have 289.
constexpr std::size_t kJobNameMax = kJobNameSize - 1;
constexpr const char* kDomconfigJobSuffix = "domconfig";
constexpr std::size_t kFailedListSize = 1024;   // at most 1023 characters
// Further --disk entries are dropped with a warning in read_settings; they do not stop the run.
constexpr std::size_t kMaxDiskOptions = 32;
constexpr std::size_t kParseMessageSize = 512;
constexpr std::size_t kResolveMessageSize = 512;

constexpr OptionSpec kOwnOptions[] = {
    {"--config-path", nullptr, OptionKind::Value},
    {"--name", nullptr, OptionKind::Value},
    {"--domain-config", nullptr, OptionKind::Value},
    {"--job-name", nullptr, OptionKind::Value},
    {"--snapshot-size", nullptr, OptionKind::Value},
    {"--pre-snapshot", nullptr, OptionKind::Value},
    {"--post-snapshot", nullptr, OptionKind::Value},
    {"--hook-timeout", nullptr, OptionKind::Value},
    {"--file-freeze", nullptr, OptionKind::Flag},
    {"--no-domconfig", nullptr, OptionKind::Flag},
    {"--disk", nullptr, OptionKind::RepeatedValue},
    {"--check", nullptr, OptionKind::Flag},
    {nullptr, nullptr, OptionKind::Flag},
};

// The settings of one run, read from the merged own words. The pointers are borrowed from argv,
// from the profile section or from the parsed configuration, the last two kept in RunState, so
// they are valid only as long as those are. A null pointer means that the setting was not given.
struct BackupOptions {
    const char* name = nullptr;
    const char* domain_config_path = nullptr;
    const char* job_prefix = nullptr;
    const char* snapshot_size = nullptr;
    const char* pre_snapshot = nullptr;
    const char* post_snapshot = nullptr;
    // 0 means not given. parse_hook_timeout refuses a zero, so no given value can be mistaken for
    // it.
    int32_t hook_timeout = 0;
    bool file_freeze = false;
    bool no_domconfig = false;
    bool check = false;  // --check: look and report, touch nothing
    // The device names picked with --disk; an empty list selects every disk of the configuration.
    std::vector<const char*> disks;
    const char* api_key = nullptr;
};

// Everything of one run that is too large for a stack frame, and the word
// lists, which live until the process ends.
struct RunState {
    // Not cleared here: load_profile clears what it fills, so the pages of the unused
    // sections are never touched (nor copied for every child the run forks).
    std::unique_ptr<Profile> profile = std::make_unique_for_overwrite<Profile>();
    // Owns the strings of the profile section. After merge_words, own and forwarded hold pointers
    // into them, so this must stay unchanged until the last agent job has ended.
    SectionWords section;
    std::vector<const char*> own;
    std::vector<const char*> forwarded;
    char config_path[kConfigPathSize] = {};
    // Kept after parsing because run_domconfig_job backs up this text, not the file as it may
    // stand by then.
    char config_text[kConfigBufferSize] = {};
    DomainConfig parsed{};
    // parsed holds what the configuration file names; selected holds the disks left after --disk,
    // and only these go on to resolve_disks.
    DomainConfig selected{};
    ResolvedDisks resolved{};
    FreezeSettings freeze{};
    FreezeWindow window{};
    // forwarded points at this buffer once prepare_secret has run, so it must outlast every agent
    // job.
    char secret_word[kSecretWordSize] = {};
    SecretFile secret;
    LockDir lock_dir;
    RunLock lock;                     // held until the run ends
    RunLock origin_locks[kMaxDisks];  // one per origin LV, also held to the end
};

// One way to stop the run early with its exit status.
struct Stop {
    // Becomes the return value of execute, which undoes nothing itself. Code that throws after the
    // freeze window has opened must first thaw and clean up, as stop_after_window does.
    int status;
};

// A decimal integer filling the whole word (digits only: no sign, no blanks), above 0,
// within 32 bits.
bool parse_hook_timeout(const char* text, int32_t* out) {
    if (text == nullptr || text[0] == '\0') return false;
    // 64 bits leave room for the step before the range check: v is at most 2147483647 when a digit
    // is added, so the product and the digit reach at most 21474836479. 2147483647 is accepted,
    // 2147483648 refused.
    int64_t v = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        v = v * 10 + (*c - '0');
        if (v > INT32_MAX) return false;
    }
    // Refuses "0" and "000" alike, since 0 is the mark for a timeout that was not given.
    if (v == 0) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Carries one backup from the arguments to the exit status. The steps hand their results on
// through s_ and opts_, so each relies on those called before it in steps(). A step that cannot go
// on logs its reason and throws Stop. The locks are released when this object, and s_ with it, is
// destroyed.
class Run {
public:
    Run(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

    int execute() {
        // Both kinds of exception end here, so that neither leaves run_domsave and every early
        // stop turns into an exit status.
        try {
            return steps();
        } catch (const Stop& stop) {
            return stop.status;
        } catch (const std::bad_alloc&) {
            std::fputs("error: out of memory\n", stderr);
            return kExitFailed;
        }
    }

private:
    // A program can be started with an empty argument vector; the built-in name then stands in the
    // usage text.
    const char* program() const { return argc_ > 0 && argv_[0] != nullptr ? argv_[0] : kDomsaveProgram; }
    int own_count() const { return static_cast<int>(s_->own.size()); }
    const char* const* own() const { return s_->own.data(); }
    // Looks at the own words only. Before merge_words these are the words of the command line,
    // afterwards those of the profile section as well.
    const char* own_value(const char* name, const char* def = nullptr) const {
        return option_value(own_count(), own(), name, nullptr, def);
    }
    bool own_present(const char* name) const {
        return option_present(own_count(), own(), name, nullptr);
    }
    // The name inside the configuration file, which can differ from --name. It is empty until
    // read_domain_config has parsed the file, so messages before that use opts_.name.
    const char* domain() const { return s_->parsed.name; }

    // A usage or configuration error: one "error: " line, status 2, nothing touched.
    [[noreturn]] void config_error(const char* message) {
        std::fprintf(stderr, "error: %s\n", message);
        throw Stop{kExitUsage};
    }

    int steps() {
        keep_going_without_log_reader();
        // Any value but -1 is a finished answer and becomes the exit status, before the large
        // RunState is allocated.
        int vs = version_or_selftest(argc_, argv_, kDomsaveProgram);
        if (vs != -1) return vs;
        log_init(kDomsaveProgram, Info);
        s_ = std::make_unique<RunState>();

        SplitArguments split = split_arguments(argc_, argv_);
        s_->own = split.own;
        // Answered before the profile is read, so that a broken profile cannot keep the help text
        // away.
        if (option_present(own_count(), own(), "--help", "-h")) {
            print_domsave_usage(stderr, program());
            return 0;
        }
        (void)option_warn_unknown(own_count(), own(), kOwnOptions, 0);

        // The profile is read before the settings because its section can supply them:
        // --config-path and --name are looked up among the command line's words, then merge_words
        // adds the section's words, and only then does read_settings look at the whole.
        load_profile_section();
        merge_words(split);
        read_settings();
        // Opened only now because it takes the merged forwarded words and the name; a check leaves
        // it out, as it must write nothing.
        if (!opts_.check) open_progress();
        read_domain_config();
        // The fallback needs the parsed configuration, and check_job_names below needs the prefix
        // to be set.
        if (opts_.job_prefix == nullptr) opts_.job_prefix = s_->parsed.name;
        select_disks();
        check_job_names();
        resolve();
        // Follows resolve(), which finds out which disks lie on thick volumes.
        check_snapshot_size();
        // A check leaves here, before the first step that locks, removes or freezes anything.
        if (opts_.check) return check();
        // Both kinds of lock must be held before leftovers are removed. Without them, a snapshot
        // that another run is still reading could be taken for a leftover.
        lock_domain();
        lock_origins();
        remove_leftover_snapshots(&s_->resolved);
        remove_stale_secret_files();
        // The key is taken apart before the guest is frozen. What remains for prepare_secret can
        // still fail, and as the window is open by then, it has to stop through stop_after_window.
        SecretSpec secret{};
        if (opts_.api_key != nullptr) (void)parse_secret_spec(opts_.api_key, &secret, MessageBuffer{});
        open_window();
        if (opts_.api_key != nullptr) prepare_secret(secret);
        return jobs();
    }

    void load_profile_section() {
        const char* path = own_value("--config-path", kDefaultProfilePath);
        // Asked a second time without the default, which shows whether the path came from the
        // command line. load_profile gets this as a flag, since the path alone does not tell.
        const bool explicit_path = own_value("--config-path") != nullptr;
        const char* name = own_value("--name");
        char why[kProfileMessageSize];
        if (load_profile(path, explicit_path, s_->profile.get(), MessageBuffer{why, sizeof why}) != 0) {
            config_error(why);
        }
        // Without --name there is no section to look up; read_settings then reports the absent
        // option with the usage text.
        if (name != nullptr &&
            profile_section_words(*s_->profile, name, &s_->section, MessageBuffer{why, sizeof why}) < 0) {
            config_error(why);
        }
        check_api_key_path(name);
        warn_readable_literal_key(path, name);
    }

    // A literal key in a file every user can read is everyone's key.
    void warn_readable_literal_key(const char* path, const char* section) {
        SecretSpec spec{};
        const char* key = s_->section.api_key;
        struct stat st {};
        // Returns without a warning unless all of it holds: there is a key, it parses, it is a
        // literal one, and the profile's mode has the read bit for others. A mode of 0644 warns,
        // 0640 does not.
        if (key == nullptr || parse_secret_spec(key, &spec, MessageBuffer{}) != 0 ||
            spec.kind != SecretKind::Literal || stat(path, &st) != 0 || (st.st_mode & S_IROTH) == 0) {
            return;
        }
        log_write(Warn,
                  "profile %s holds a literal api-key in [%s] and is readable by every user: "
                  "chmod 0600 %s, or keep the key in a file named with api-key = file:<path>",
                  path, section, path);
    }

    // The agent gets a key file as the word "file:<path>", which must hold the path whole.
    void check_api_key_path(const char* section) {
        SecretSpec spec{};
        const char* key = s_->section.api_key;
        if (key == nullptr || parse_secret_spec(key, &spec, MessageBuffer{}) != 0 ||
            spec.kind != SecretKind::File || std::strlen(key) <= kSecretWordMax) {
            return;
        }
        // The limit covers the whole word, so the message takes off the prefix to give the length
        // left for the path itself. Without this stop, format_text would have to cut the path to
        // fit secret_word.
        char why[kProfileMessageSize];
        format_text(why, sizeof why, "[%s]: api-key: the file path is longer than %zu characters",
                    section, kSecretWordMax - kSecretFilePrefix.size());
        config_error(why);
    }

    void merge_words(const SplitArguments& split) {
        // The pointers lead into the strings of s_->section, which must not be altered from here
        // on.
        for (const std::string& w : s_->section.own) s_->own.push_back(w.c_str());
        // The agent gets the command line's flags from before "--", then the words after it, then
        // those of the profile. prepare_secret later appends the key behind them all.
        s_->forwarded = split.forwarded_before;
        s_->forwarded.insert(s_->forwarded.end(), split.forwarded_after.begin(),
                             split.forwarded_after.end());
        for (const std::string& w : s_->section.forwarded) s_->forwarded.push_back(w.c_str());
        opts_.api_key = s_->section.api_key;
    }

    void read_settings() {
        opts_.name = own_value("--name");
        if (opts_.name == nullptr) {
            std::fputs("error: --name is required (the Xen domain name)\n\n", stderr);
            print_domsave_usage(stderr, program());
            throw Stop{kExitUsage};
        }
        // The name becomes part of the lock's file name, where a slash would lead into another
        // directory.
        if (!valid_lock_name(opts_.name)) {
            std::fprintf(stderr, "error: --name must not contain '/': %s\n", opts_.name);
            throw Stop{kExitUsage};
        }
        opts_.domain_config_path = own_value("--domain-config");
        opts_.job_prefix = own_value("--job-name");
        opts_.snapshot_size = own_value("--snapshot-size");
        opts_.pre_snapshot = own_value("--pre-snapshot");
        opts_.post_snapshot = own_value("--post-snapshot");
        const char* timeout = own_value("--hook-timeout");
        if (timeout != nullptr && !parse_hook_timeout(timeout, &opts_.hook_timeout)) {
            config_error("--hook-timeout must be a positive number of seconds");
        }
        opts_.file_freeze = own_present("--file-freeze");
        opts_.no_domconfig = own_present("--no-domconfig");
        opts_.check = own_present("--check");
        // Read by hand because the option can be repeated, and entries of the command line and of
        // the profile add up. Index 0 is the program name. A final --disk without a value is
        // passed over, and the inner ++i keeps a value from being read as an option.
        for (int i = 1; i < own_count(); ++i) {
            if (std::strcmp(own()[i], "--disk") != 0 || i + 1 >= own_count()) continue;
            const char* vdev = own()[++i];
            if (opts_.disks.size() < kMaxDiskOptions) {
                opts_.disks.push_back(vdev);
            } else {
                log_write(Warn, "--disk '%s' ignored: at most %d --disk entries", vdev,
                          static_cast<int>(kMaxDiskOptions));
            }
        }
    }

    void open_progress() {
        // The configuration is not read yet at this point, so without --job-name the label is the
        // --name value, not the name from the file that later becomes the prefix.
        const char* label = opts_.job_prefix != nullptr ? opts_.job_prefix : opts_.name;
        progress_open(kToolDomsave, label, s_->forwarded.data(),
                      static_cast<int>(s_->forwarded.size()));
        progress_stage(Preparing, "reading the configuration of domain %s", opts_.name);
    }

    void read_domain_config() {
        if (opts_.domain_config_path != nullptr) {
            copy_text(s_->config_path, sizeof s_->config_path, opts_.domain_config_path);
        } else {
            format_text(s_->config_path, sizeof s_->config_path, "/etc/xen/%s.cfg", opts_.name);
        }
        UniqueFd fd(open(s_->config_path, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            std::fprintf(stderr, "error: domain configuration file not found: %s%s\n\n",
                         s_->config_path,
                         opts_.domain_config_path != nullptr
                             ? ""
                             : " (no --domain-config given; the default path is "
                               "/etc/xen/<name>.cfg)");
            print_domsave_usage(stderr, program());
            throw Stop{kExitUsage};
        }
        std::size_t total = 0;
        // A read may return less than asked, so the loop goes on until the end of the file or a
        // full buffer. Stopping at the full buffer matters: a further read would ask for 0 bytes.
        for (;;) {
            ssize_t n = read(fd.get(), s_->config_text + total, kConfigBufferSize - total);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
            if (total == kConfigBufferSize) break;
        }
        // This must come before the terminator is written: a total of kConfigBufferSize would put
        // it one byte behind the buffer. A file of exactly kMaxConfigText bytes passes and its
        // terminator takes the last byte.
        if (total > kMaxConfigText) {
            std::fprintf(stderr, "error: %s is too large (> %zu bytes)\n", s_->config_path,
                         kMaxConfigText);
            throw Stop{kExitFailed};
        }
        s_->config_text[total] = '\0';
        char why[kParseMessageSize];
        if (parse_domain_config(s_->config_text, &s_->parsed, MessageBuffer{why, sizeof why}) != 0) {
            log_write(Error, "cannot parse %s: %s", s_->config_path, why);
            throw Stop{kExitFailed};
        }
        // CD-ROMs and empty drives hold nothing to back up; say so rather than drop them silently.
        for (std::size_t i = 0; i < s_->parsed.skipped_count; ++i) {
            const SkippedEntry& skipped = s_->parsed.skipped[i];
            log_write(Info, "%s: %s entry not backed up", skipped.vdev,
                      skipped.is_cdrom != 0 ? "CD-ROM" : "empty drive");
        }
    }

    void select_disks() {
        DomainConfig& sel = s_->selected;
        // Starts from zero, as disk_count is used below as the next free index.
        std::memset(&sel, 0, sizeof sel);
        copy_text(sel.name, sizeof sel.name, s_->parsed.name);
        for (std::size_t i = 0; i < s_->parsed.disk_count && i < kMaxDisks; ++i) {
            const DiskSpec& d = s_->parsed.disks[i];
            // Without --disk every disk is wanted. The result keeps the order of the
            // configuration, not that of the options, and naming one disk twice selects it once:
            // with xvda and xvdb configured, "--disk xvdb --disk xvda --disk xvdb" gives xvda,
            // xvdb.
            bool wanted = opts_.disks.empty();
            for (const char* v : opts_.disks) wanted = wanted || std::strcmp(v, d.vdev) == 0;
            if (wanted) sel.disks[sel.disk_count++] = d;
        }
        // Every name asked for must have been found. A mistyped one stops the run, which would
        // otherwise end well without having backed up that disk.
        for (const char* v : opts_.disks) {
            bool found = false;
            for (std::size_t i = 0; i < sel.disk_count; ++i) {
                found = found || std::strcmp(sel.disks[i].vdev, v) == 0;
            }
            if (!found) {
                log_write(Error, "domain %s has no disk-like volume '%s' (check %s)", domain(), v,
                          s_->config_path);
                throw Stop{kExitFailed};
            }
        }
    }

    // Every job name must fit whole: names cut to the limit could give two jobs one name.
    void check_job_names() {
        for (std::size_t i = 0; i < s_->selected.disk_count; ++i) {
            check_job_name(s_->selected.disks[i].vdev);
        }
        if (!opts_.no_domconfig) check_job_name(kDomconfigJobSuffix);
    }

    void check_job_name(const char* suffix) {
        // The 1 is the hyphen. For the suffix xvda a prefix of 294 characters just fits: 294 + 1 +
        // 4 = 299.
        if (std::strlen(opts_.job_prefix) + 1 + std::strlen(suffix) <= kJobNameMax) return;
        std::fprintf(stderr, "error: job name %s-%s is longer than %zu characters\n",
                     opts_.job_prefix, suffix, kJobNameMax);
        throw Stop{kExitUsage};
    }

    void resolve() {
        progress_stage(Preparing, "resolving %zu disk(s)",
                       static_cast<std::size_t>(s_->selected.disk_count));
        char why[kResolveMessageSize];
        if (resolve_disks(s_->selected, &s_->resolved, MessageBuffer{why, sizeof why}) != 0) {
            log_write(Error, "%s", why);
            throw Stop{kExitFailed};
        }
        // resolve_disks can succeed and still leave single disks unresolved; this second test
        // stops the run then, before anything is locked or frozen.
        if (!check_all_resolved(s_->resolved, MessageBuffer{why, sizeof why})) {
            log_write(Error, "domain %s: %s", domain(), why);
            throw Stop{kExitFailed};
        }
    }

    // The size is read only for thick snapshots (a thin one takes none); found out here,
    // a bad value stops the run before the pre-hook has frozen the guest.
    void check_snapshot_size() {
        const ResolvedDisks& r = s_->resolved;
        for (std::size_t i = 0; i < r.count && i < kMaxDisks; ++i) {
            // Direct disks and thin volumes need no size. With only such disks the loop runs out
            // and the value is not looked at.
            if (r.disks[i].kind != DiskKind::Lvm || lv_is_thin(r.disks[i].lv)) continue;
            SnapshotSize size{};
            // One size serves all disks, so the first thick volume decides for the rest.
            if (parse_snapshot_size(opts_.snapshot_size, &size) == 0) return;
            std::fprintf(stderr, "error: invalid snapshot size '%s'\n", opts_.snapshot_size);
            throw Stop{kExitUsage};
        }
    }

    // One run per domain: a second one stops here, before any hook or snapshot.
    void lock_domain() {
        int error_number = 0;
        struct stat st {};
        // The directory stays open in s_->lock_dir, since lock_origins creates its lock files
        // through the same descriptor.
        switch (s_->lock_dir.open(&error_number, &st)) {
            case LockDir::Status::Ok:
                break;
            case LockDir::Status::NotPrivate:
                log_write(Error,
                          "lock directory %s is not a directory that only this user can write "
                          "(owner %u, mode %04o): remove it or make it so",
                          s_->lock_dir.path(), static_cast<unsigned>(st.st_uid),
                          static_cast<unsigned>(st.st_mode & 07777));
                throw Stop{kExitFailed};
            case LockDir::Status::Failed:
                log_write(Error, "cannot open the lock directory %s: %s", s_->lock_dir.path(),
                          strerror(error_number));
                throw Stop{kExitFailed};
        }
        char file[kLockPathSize];
        format_text(file, sizeof file, kDomainLockFormat, opts_.name);
        RunLock& lock = s_->lock;
        // The lock lives in RunState and not in a local variable: its descriptor must stay open
        // until the run ends, as closing it gives the lock up.
        const RunLock::Status status = lock.acquire(s_->lock_dir, file, opts_.name, &error_number);
        if (status == RunLock::Status::Held) return;
        if (status == RunLock::Status::Busy) {
            log_write(Error, "lock %s is held by another run for domain %s", lock.path(),
                      opts_.name);
        } else {
            lock_failed(lock, status, error_number);
        }
        throw Stop{kExitFailed};
    }

    // Runs of two names (two profile sections) may back up one domain: each origin LV is
    // locked too, before any snapshot of it is made or a leftover of it is removed.
    void lock_origins() {
        const ResolvedDisks& r = s_->resolved;
        for (std::size_t i = 0; i < r.count && i < kMaxDisks; ++i) {
            const LvInfo& lv = r.disks[i].lv;
            // A disk on a volume that is already locked is passed over and its slot in
            // origin_locks stays unused; the slots follow the index of the disk, not the number of
            // locks.
            if (r.disks[i].kind != DiskKind::Lvm || locked_earlier(i)) continue;
            char file[kLockPathSize];
            format_text(file, sizeof file, kOriginLockFormat, lv.vg_name, lv.lv_name);
            RunLock& lock = s_->origin_locks[i];
            int error_number = 0;
            const RunLock::Status status =
                lock.acquire(s_->lock_dir, file, opts_.name, &error_number);
            if (status == RunLock::Status::Held) continue;
            if (status == RunLock::Status::Busy) {
                log_write(Error, "logical volume %s/%s is being backed up by another run "
                                 "(domain %s; lock %s)",
                          lv.vg_name, lv.lv_name,
                          lock.holder()[0] != '\0' ? lock.holder() : "unknown", lock.path());
            } else {
                lock_failed(lock, status, error_number);
            }
            throw Stop{kExitFailed};
        }
    }

    // Two disks of the domain on one LV: its lock is taken once (a second flock from
    // this process would find the first).
    bool locked_earlier(std::size_t i) const {
        const ResolvedDisks& r = s_->resolved;
        // Compares with the earlier disks only, so the first disk on a volume takes the lock and
        // later ones skip it: with disks 0 and 2 on vg0/data, disk 0 locks and disk 2 finds k = 0.
        for (std::size_t k = 0; k < i; ++k) {
            if (r.disks[k].kind == DiskKind::Lvm &&
                std::strcmp(r.disks[k].lv.vg_name, r.disks[i].lv.vg_name) == 0 &&
                std::strcmp(r.disks[k].lv.lv_name, r.disks[i].lv.lv_name) == 0) {
                return true;
            }
        }
        return false;
    }

    static void lock_failed(const RunLock& lock, RunLock::Status status, int error_number) {
        switch (status) {
            case RunLock::Status::NotRegular:
                log_write(Error, "cannot take the lock %s: not a regular file", lock.path());
                break;
            case RunLock::Status::Foreign:
                log_write(Error, "cannot take the lock %s: the file belongs to another user",
                          lock.path());
                break;
            // Reached for Failed, the status for which acquire sets an errno; Held and Busy are
            // dealt with by the callers.
            default:
                log_write(Error, "cannot take the lock %s: %s", lock.path(),
                          strerror(error_number));
                break;
        }
    }

    FreezeSettings freeze_settings() const {
        // Filled by position, so the values must stand in the order of the fields of
        // FreezeSettings. The strings are borrowed, not copied.
        return FreezeSettings{opts_.pre_snapshot, opts_.post_snapshot, opts_.hook_timeout,
                              opts_.snapshot_size, opts_.job_prefix, opts_.file_freeze ? 1 : 0};
    }

    int check() {
        char lock_path[kLockPathSize];
        // Only the path is worked out; opening the lock directory would create it.
        domain_lock_path(opts_.name, lock_path, sizeof lock_path);
        s_->freeze = freeze_settings();
        // Filled by position as well. name and domain are both strings, so swapping them would
        // compile and only show in the messages.
        const CheckInput input{opts_.name, domain(), s_->config_path, lock_path, opts_.api_key,
                               opts_.no_domconfig, &s_->freeze, &s_->resolved,
                               std::span<const char* const>(s_->forwarded)};
        return run_check(input);
    }

    void open_window() {
        progress_stage(Preparing, "freezing the guest, creating snapshots");
        // Stored in RunState because close_freeze_window and abandon_freeze_window need the same
        // settings again.
        s_->freeze = freeze_settings();
        char why[kFreezeMessageSize];
        if (open_freeze_window(domain(), s_->resolved, &s_->freeze, &s_->window,
                               MessageBuffer{why, sizeof why}) != 0) {
            // No thaw is needed here, as a window that failed to open has already undone its own
            // work. Once it is open, a stop has to go through stop_after_window.
            log_write(Error, "domain %s: %s", domain(), why);
            throw Stop{kExitFailed};
        }
    }

    // After a successful window: a run that stops here thaws the guest and
    // leaves no snapshot behind, as a failed window does.
    [[noreturn]] void stop_after_window() {
        // The signal dispositions are restored last, so that a signal during the removal and the
        // thaw still meets the handler.
        s_->secret.remove();
        abandon_freeze_window(&s_->window, &s_->freeze);
        restore_signal_dispositions();
        throw Stop{kExitFailed};
    }

    void prepare_secret(const SecretSpec& spec) {
        const char* path = spec.value;
        // A key file is used where it lies. A literal key is first written to a file of its own,
        // so that what reaches the agent's command line is a path and not the key.
        if (spec.kind == SecretKind::Literal) {
            int error_number = 0;
            switch (s_->secret.create(spec.value, &error_number)) {
                case SecretFile::Status::Ok:
                    break;
                case SecretFile::Status::CreateFailed:
                    log_write(Error, "domain %s: cannot create a secret file under /dev/shm: %s",
                              domain(), strerror(error_number));
                    // No break is needed after this call, which does not return.
                    stop_after_window();
                case SecretFile::Status::WriteFailed:
                    log_write(Error, "domain %s: cannot write the secret file under /dev/shm",
                              domain());
                    stop_after_window();
            }
            path = s_->secret.path();
        }
        format_text(s_->secret_word, sizeof s_->secret_word, "file:%s", path);
        // Caught here and not left to execute, which would return with the guest still frozen and
        // the secret file in place.
        try {
            s_->forwarded.push_back("--api-key");
            s_->forwarded.push_back(s_->secret_word);
        } catch (const std::bad_alloc&) {
            std::fputs("error: out of memory\n", stderr);
            stop_after_window();
        }
    }

    // out must hold kJobNameSize bytes. check_job_names has made sure that the name fits whole.
    void job_name(char* out, const char* suffix) const {
        format_text(out, kJobNameSize, "%s-%s", opts_.job_prefix, suffix);
    }

    void disk_failed(const char* vdev, const char* why) {
        log_write(Error, "domain %s disk %s: %s", domain(), vdev, why);
        // The new name goes behind what is there, with a comma from the second on: after xvda four
        // characters are used, and ", xvdb" makes it "xvda, xvdb".
        std::size_t used = std::strlen(failed_list_);
        format_text(failed_list_ + used, sizeof failed_list_ - used, "%s%s",
                    failed_count_ > 0 ? ", " : "", vdev);
        ++failed_count_;
    }

    int jobs() {
        FreezeWindow& w = s_->window;
        // Both kinds are counted together for the progress display: one direct disk and two
        // snapshots show as 1/3, 2/3 and 3/3.
        const std::size_t total = w.direct_count + w.lvm_count;
        // Taken after prepare_secret, because its push_back may move the vector's storage, which
        // would leave an earlier span pointing at freed memory.
        std::span<const char* const> forwarded(s_->forwarded.data(), s_->forwarded.size());
        char name[kJobNameSize];
        char why[kJobMessageSize];
        AgentCommand command{};

        // The direct disks go first because they have no snapshot: a guest that is frozen for them
        // must stay so until they are read. A failed disk is noted and the next one still gets its
        // turn.
        for (std::size_t k = 0; k < w.direct_count; ++k) {
            const ResolvedDisk& d = w.direct_disks[k];
            job_name(name, d.spec.vdev);
            log_write(Info, "domain %s disk %s: backing up %s directly (no snapshot) as job %s",
                      domain(), d.spec.vdev, d.spec.target, name);
            progress_stage(JobPhase, "disk %s (%zu/%zu): job %s", d.spec.vdev, k + 1, total, name);
            build_agent_command(&command, d.spec.target, name, forwarded);
            if (run_direct_job(w, k, command.words, MessageBuffer{why, sizeof why}) != 0) {
                disk_failed(d.spec.vdev, why);
            } else {
                log_write(Info, "domain %s disk %s: job %s finished", domain(), d.spec.vdev, name);
            }
        }

        // The thaw waits for the last direct job but not for the snapshot jobs, since the
        // snapshots keep the state of the frozen moment. A window that is already closed is left
        // alone. Whether the hook failed is read from w.post_hook_failed further down.
        if (w.window_open != 0) {
            progress_stage(JobPhase, "thawing the guest");
            (void)close_freeze_window(&w, &s_->freeze, MessageBuffer{why, sizeof why});
        }

        // The agent reads the snapshot's device here and not the volume itself, which the running
        // guest goes on changing.
        for (std::size_t j = 0; j < w.lvm_count; ++j) {
            const LvmDisk& d = w.lvm_disks[j];
            job_name(name, d.disk.spec.vdev);
            log_write(Info, "domain %s disk %s: backing up snapshot %s/%s as job %s", domain(),
                      d.disk.spec.vdev, d.snapshot.vg_name, d.snapshot.lv_name, name);
            progress_stage(JobPhase, "disk %s (%zu/%zu): job %s", d.disk.spec.vdev,
                           w.direct_count + j + 1, total, name);
            build_agent_command(&command, d.snapshot.device_path, name, forwarded);
            if (run_snapshot_job(w, j, command.words, MessageBuffer{why, sizeof why}) != 0) {
                disk_failed(d.disk.spec.vdev, why);
            } else {
                log_write(Info, "domain %s disk %s: job %s finished", domain(), d.disk.spec.vdev,
                          name);
            }
        }

        // The handler stays installed through the configuration job and the
        // secret's removal, so that a signal there leaves neither file behind.
        int result = 0;
        // Runs even when disks have failed, so that the configuration is saved in any case.
        if (!opts_.no_domconfig) {
            job_name(name, kDomconfigJobSuffix);
            progress_stage(JobPhase, "domain configuration: job %s", name);
            if (run_domconfig_job(s_->config_text, name, forwarded, MessageBuffer{why, sizeof why}) != 0) {
                log_write(Error, "domain %s config: %s", domain(), why);
                result = kExitFailed;
            } else {
                log_write(Info, "domain %s config: job %s finished", domain(), name);
            }
        }
        // The secret file can go only now, as the configuration job was the last agent run to use
        // it.
        s_->secret.remove();
        restore_signal_dispositions();

        // The backups went on, but a scheduler must see that they are only
        // crash-consistent, or that the guest may have stayed frozen.
        if (w.pre_hook_failed != 0) {
            log_write(Error, "domain %s: the pre-snapshot hook failed: the snapshots are only "
                             "crash-consistent", domain());
            result = kExitFailed;
        }
        if (w.post_hook_failed != 0) {
            log_write(Error, "domain %s: the post-snapshot hook failed: the guest may still be "
                             "frozen", domain());
            result = kExitFailed;
        }
        // Reported last, so the names of the failed disks close the log. The hook and
        // configuration errors above have been logged by then and lead to the same status.
        if (failed_count_ > 0) {
            log_write(Error, "domain %s: %d disk(s) failed: %s", domain(), failed_count_,
                      failed_list_);
            return kExitFailed;
        }
        return result;
    }

    int argc_;
    const char* const* argv_;
    // Null until steps() allocates it, so the helpers that read s_ must not be called earlier.
    std::unique_ptr<RunState> s_;
    BackupOptions opts_;
    char failed_list_[kFailedListSize] = {};
    int failed_count_ = 0;
};

}  // namespace

int run_domsave(int argc, const char* const* argv) {
    // The Run is a local object, so its locks are released when this function returns.
    Run run(argc, argv);
    return run.execute();
}

}  // namespace ruk
