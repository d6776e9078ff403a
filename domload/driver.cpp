// The restore run: jobs found, configuration restored and parsed, name chosen, disks
// planned and the configuration rewritten for them, volumes created, disks restored,
// configuration installed.
//
//   plan + rewrite ──> create LVs, claim files ──> restore disks ──> temp file ──> install
//                        └──────── any failure or signal: roll_back_targets ──┘
#include "domload/driver.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "common/fd.h"
#include "common/full_io.h"
#include "common/log.h"
#include "common/progress.h"
#include "common/temp_file.h"
#include "common/text.h"
#include "domcfg/domain_config.h"
#include "domcfg/rewrite.h"
#include "domload/discovery.h"
#include "domload/interrupt.h"
#include "domload/moment.h"
#include "domload/plan.h"
#include "domload/restore_tool.h"
#include "domload/targets.h"

namespace ruk {
namespace {

// One byte beyond the longest accepted text, so that a configuration of exactly kMaxConfigText
// bytes can still be terminated in place.
constexpr std::size_t kRestoredTextSize = kMaxConfigText + 1;
constexpr std::size_t kDirPathSize = 4096;  // an absolute --file-disk-dir
constexpr const char* kLvmBackendKind = "phy";
constexpr const char* kFileBackendKind = "file";
// "<vdev> into <target>" for every disk of a --disk restore, separated.
constexpr std::string_view kDiskSummaryJoin = " into ";
constexpr std::string_view kDiskSummarySeparator = ", ";
// Worst case for the whole summary line: each disk takes a full vdev, the 6 characters of " into
// ", a full target path and the 2 characters of the separator. Lengthening either joiner widens
// the buffer by itself, because both sizes are taken from the constants.
constexpr std::size_t kDiskSummarySize =
    kMaxDisks * (kJobVdevSize + kDiskSummaryJoin.size() + kTargetPathSize + kDiskSummarySeparator.size());

// Everything a run keeps for its whole length.
struct RunStorage {
    // Scratch space handed to plan_disks through PlanContext. The alignment belongs to the
    // buffer's contract, so keep it if the member is moved.
    alignas(kHeaderBufferAlignment) unsigned char header[kBackupHeaderReadSize];
    JobSet jobs;
    DomainConfig config;
    DiskPlan plan[kMaxDisks];
    // Read twice: parse_domain_config fills config from it, and later rewrite_domain_config
    // produces the installed text from it again. It therefore has to stay unchanged between those
    // two steps.
    char restored[kRestoredTextSize];
    char rewritten[kRewriteOutputSize];
    char final_name[kDomainNameSize];
    char disk_summary[kDiskSummarySize];
};

// Carries one restore through steps that communicate through RunStorage and a few members, so
// their order in run() matters. The steps up to build_config only read, plan and check, and they
// fail with a plain -1. From make_targets on, targets may exist, so a failing step has to leave
// through roll_back. Each step returns 0, or -1 with its message in error_.
class RestoreRun {
public:
    RestoreRun(const RestoreOptions& options, RunStorage& storage, MessageBuffer error)
        : options_(options), s_(storage), error_(error) {}

    int run(char* final_name, std::size_t name_size);

private:
    int resolve_directories();
    int find_jobs();
    int restore_domain_config();
    int read_restored_text(const char* path);
    int parse_and_name();
    int choose_disks();
    int check_moments();
    void log_dry_run_sources();
    void log_disks_restored();
    int build_config();
    int make_targets();
    int restore_disks();
    int install_config();
    int copy_name_out(char* out, std::size_t size);

    // After a step that may have been cut short: true (message set) when a signal came.
    bool interrupted();
    // A failure after planning: undo the first count entries.
    int roll_back(std::size_t count);

    // Only the first disk_count_ entries of the array take part. The view is empty until
    // parse_and_name has set the count, and it is meaningful only after plan_disks has filled
    // those entries.
    std::span<const DiskPlan> plan() const { return {s_.plan, disk_count_}; }

    // Options and storage are held by reference, and the directory pointers below may point into
    // the options' strings, so both must outlive this object.
    const RestoreOptions& options_;
    RunStorage& s_;
    MessageBuffer error_;
    const char* cfg_dir_ = nullptr;
    // Borrowed, never freed: it points at an option string, at the default directory, or at
    // absolute_dir_ in this same object. Because of that last case, a copied object would keep
    // pointing into the one it was copied from.
    const char* file_disk_dir_ = nullptr;
    char absolute_dir_[kDirPathSize] = {};
    std::size_t disk_count_ = 0;
    char installed_path_[kInstalledPathSize] = {};
};

// Replaces whatever message a step has already left in error_. Callers therefore ask this before
// looking at the step's own result, so a tool that failed because of the signal is reported as an
// interruption.
bool RestoreRun::interrupted() {
    const int sig = interrupt_signal();
    if (sig == 0) return false;
    error_.format("restore interrupted by %s", signal_name(sig));
    return true;
}

// The count is a prefix of the plan, so entries from that index on are not offered for undoing. It
// returns -1 in every case, which lets a failing step end with one return statement, and it leaves
// error_ alone so the message that explains the failure survives.
int RestoreRun::roll_back(std::size_t count) {
    interrupt_begin_cleanup();
    roll_back_targets(plan(), count);
    return -1;
}

int RestoreRun::resolve_directories() {
    // An option given as an empty string counts as not given, here and for the disk directory
    // below.
    cfg_dir_ = options_.domain_cfg_dir != nullptr && options_.domain_cfg_dir[0] != '\0'
                   ? options_.domain_cfg_dir
                   : kDefaultDomainCfgDir;
    // Without its own option, restored disk files go beside the configurations, so the directory
    // check below then tests the configuration directory.
    file_disk_dir_ = options_.file_disk_dir != nullptr && options_.file_disk_dir[0] != '\0'
                         ? options_.file_disk_dir
                         : cfg_dir_;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted.
    if (::stat(file_disk_dir_, &st) != 0 || !S_ISDIR(st.st_mode)) {
        error_.format("--file-disk-dir %s does not exist or is not a directory", file_disk_dir_);
        return -1;
    }
    // The installed configuration names the restored files; xl would resolve a relative
    // path against its own working directory.
    if (file_disk_dir_[0] != '/') {
        char cwd[kDirPathSize];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            error_.format("cannot resolve --file-disk-dir %s: %s", file_disk_dir_, std::strerror(errno));
            return -1;
        }
        // The two parts are joined without normalising: "disks" under /srv/vm becomes
        // /srv/vm/disks, and "../disks" keeps its dots.
        const int n = std::snprintf(absolute_dir_, sizeof absolute_dir_, "%s/%s", cwd, file_disk_dir_);
        // snprintf returns the length it wanted to write, without the terminator. A result equal
        // to the buffer size thus already means a cut path, and 4095 characters is the longest
        // that passes.
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof absolute_dir_) {
            error_.format("cannot resolve --file-disk-dir %s: %s", file_disk_dir_, std::strerror(ENAMETOOLONG));
            return -1;
        }
        file_disk_dir_ = absolute_dir_;
    }
    return 0;
}

int RestoreRun::find_jobs() {
    progress_stage(Preparing, "looking for the backup jobs of '%s'", options_.job_prefix);
    // A null time means no upper limit on how recent a backup may be.
    if (discover_jobs_at(options_.search_dir, options_.job_prefix,
                         options_.has_at ? &options_.at : nullptr, &s_.jobs, error_) != 0) {
        return -1;
    }
    // A search cut short may have missed jobs, so this comes before the "not found" messages,
    // which would otherwise blame the directory for an interruption.
    if (interrupted()) return -1;
    if (!s_.jobs.domconfig_found && options_.has_at) {
        char at[kUtcTimeSize];
        format_utc_time(options_.at, at, sizeof at);
        error_.format("no '%s-domconfig' backup created at or before %s found under %s",
                      options_.job_prefix, at, options_.search_dir);
        return -1;
    }
    if (!s_.jobs.domconfig_found) {
        error_.format("no '%s-domconfig' backup job found under %s%s", options_.job_prefix,
                      options_.search_dir, search_dir_note(options_.search_dir));
        return -1;
    }
    return 0;
}

int RestoreRun::restore_domain_config() {
    TempFile temp;
    if (temp.create(kDomconfigTempTemplate) != 0) {
        error_.format("mkstemp failed: %s", std::strerror(errno));
        return -1;
    }
    (void)temp.close();  // ruk_restore writes it
    progress_stage(Preparing, "restoring the domain configuration");
    // The tool writes into a buffer of its own because its text becomes an argument when error_ is
    // formatted; source and destination must not overlap.
    char tool_error[kRestoreErrorSize];
    const int restored = run_restore_tool(s_.jobs.domconfig_meta_path, options_.search_dir,
                                          temp.path(), options_.forwarded,
                                          MessageBuffer{tool_error, sizeof tool_error});
    if (interrupted()) return -1;
    if (restored != 0) {
        error_.format("could not restore the domain configuration job: %s", tool_error);
        return -1;
    }
    // The text is copied into the run's storage while temp is still in scope, so no later step
    // depends on the temporary file.
    return read_restored_text(temp.path());
}

int RestoreRun::read_restored_text(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error_.format("cannot read restored domain configuration %s: %s", path, std::strerror(errno));
        return -1;
    }
    std::size_t length = 0;
    // A read may return fewer bytes than asked for, so the loop runs until end of file or a full
    // buffer. The length can reach kMaxConfigText but not pass it, which keeps the terminator
    // written below inside the array.
    while (length < kMaxConfigText) {
        const ssize_t n = ::read(fd.get(), s_.restored + length, kMaxConfigText - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_.format("cannot read restored domain configuration %s: %s", path,
                          std::strerror(errno));
            return -1;
        }
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    s_.restored[length] = '\0';
    char one_more;
    // A full buffer can mean a text that fits exactly or one that was cut. Reading one more byte
    // tells them apart: a file of kMaxConfigText bytes is at its end and passes, while one a byte
    // longer yields that byte and is refused.
    if (length == kMaxConfigText && ::read(fd.get(), &one_more, 1) == 1) {
        error_.format("restored domain configuration is too large (> %zu bytes)", kMaxConfigText);
        return -1;
    }
    return 0;
}

int RestoreRun::parse_and_name() {
    char parse_error[kParseErrorSize];
    if (parse_domain_config(s_.restored, &s_.config, MessageBuffer{parse_error, sizeof parse_error}) != 0) {
        error_.format("cannot parse the restored domain configuration: %s", parse_error);
        return -1;
    }
    // Tested before the --disk choice is applied, so this message speaks about the backup itself
    // and not about the names the user asked for.
    if (s_.config.disk_count == 0) {
        error_.set("the backed-up domain configuration has no disk-like volumes to restore");
        return -1;
    }
    if (choose_disks() != 0) return -1;
    // Taken after choose_disks, which may have shortened the list. Planning, creating and
    // restoring all go by this count.
    disk_count_ = static_cast<std::size_t>(s_.config.disk_count);
    // CD-ROMs and empty drives hold nothing to restore; the rewrite leaves them out (a
    // --disk restore writes no configuration to leave them out of).
    for (std::size_t i = 0; options_.disk_count == 0 && i < s_.config.skipped_count; ++i) {
        const SkippedEntry& skipped = s_.config.skipped[i];
        if (skipped.is_cdrom != 0) {
            log_write(Info, "%s: CD-ROM entry%s%s not restored, left out of the restored configuration",
                      skipped.vdev, skipped.target[0] != '\0' ? " " : "", skipped.target);
        } else {
            log_write(Info, "%s: empty drive entry not restored, left out of the restored configuration",
                      skipped.vdev);
        }
    }
    // The name is needed this early because the plan, the rewritten configuration and the
    // installed path all use it. Nothing reserves it meanwhile; install_config finds out if
    // another configuration has taken it.
    if (choose_final_name(cfg_dir_, options_.new_name, s_.config.name, s_.final_name,
                          sizeof s_.final_name, error_) != 0) {
        return -1;
    }
    log_write(Info, "restoring '%s' (%zu disk-like volume(s)) as domain '%s'%s",
              options_.job_prefix, disk_count_, s_.final_name, options_.dry_run ? " (dry run)" : "");
    return 0;
}

// With --disk, only the disks named stay in the configuration the run plans from; the
// configuration itself is never installed, so nothing else reads the list.
int RestoreRun::choose_disks() {
    if (options_.disk_count == 0) return 0;
    // All requested names are checked before the list is touched, so a misspelt one stops the run
    // instead of silently restoring fewer disks.
    for (std::size_t i = 0; i < options_.disk_count; ++i) {
        bool known = false;
        for (std::size_t d = 0; d < s_.config.disk_count; ++d) {
            known = known || std::strcmp(s_.config.disks[d].vdev, options_.disks[i]) == 0;
        }
        if (!known) {
            error_.format("--disk %s: the backed-up domain configuration has no disk of that name",
                          options_.disks[i]);
            return -1;
        }
    }
    // Compacts the list in place. The write position never passes the read position, so no unread
    // entry is overwritten. With xvda, xvdb, xvdc and --disk xvdc, the entry at index 2 moves to
    // index 0 and the count becomes 1. The configuration's order is kept, whatever the order on
    // the command line.
    std::size_t kept = 0;
    for (std::size_t d = 0; d < s_.config.disk_count; ++d) {
        if (disk_chosen(options_, s_.config.disks[d].vdev)) s_.config.disks[kept++] = s_.config.disks[d];
    }
    s_.config.disk_count = kept;
    return 0;
}

// A disk whose backup is not from the configuration's run restores another moment than
// the rest of the domain: said in a WARN line, or refused with --same-run.
int RestoreRun::check_moments() {
    char config_time[kUtcTimeSize];
    char disk_time[kUtcTimeSize];
    format_utc_time(s_.jobs.domconfig_time, config_time, sizeof config_time);
    for (const DiskPlan& entry : plan()) {
        if (in_configuration_run(s_.jobs, entry.job->creation_time)) continue;
        format_utc_time(entry.job->creation_time, disk_time, sizeof disk_time);
        if (options_.same_run) {
            error_.format("%s: its backup of %s is not from the run of the configuration backup "
                          "(%s), refused with --same-run",
                          entry.vdev, disk_time, config_time);
            return -1;
        }
        log_write(Warn, "%s: restoring its backup of %s, which is not from the run of the "
                  "configuration backup (%s)",
                  entry.vdev, disk_time, config_time);
    }
    return 0;
}

// The configuration to install, built and checked before anything is created.
int RestoreRun::build_config() {
    // One remap per planned disk, at the same index. An LVM entry gets the backend "phy" and any
    // other entry "file", together with the target path that the restore will write to.
    DiskRemap remaps[kMaxDisks] = {};
    for (std::size_t i = 0; i < disk_count_; ++i) {
        copy_text(remaps[i].vdev, sizeof remaps[i].vdev, s_.plan[i].vdev);
        copy_text(remaps[i].backend, sizeof remaps[i].backend, s_.plan[i].is_lvm ? kLvmBackendKind : kFileBackendKind);
        copy_text(remaps[i].target, sizeof remaps[i].target, s_.plan[i].target_path);
    }
    char rewrite_error[kRewriteErrorSize];
    // Works from the restored text, not from the parsed config, and takes from the plan only what
    // the remaps carry. The result stays in memory until a dry run prints it or install_config
    // writes it.
    if (rewrite_domain_config(s_.restored, remaps, disk_count_, options_.keep_network_identity,
                              s_.final_name, s_.rewritten, sizeof s_.rewritten,
                              MessageBuffer{rewrite_error, sizeof rewrite_error}) != 0) {
        error_.format("cannot build the target domain configuration: %s", rewrite_error);
        return -1;
    }
    return 0;
}

void RestoreRun::log_dry_run_sources() {
    char time[kUtcTimeSize];
    format_utc_time(s_.jobs.domconfig_time, time, sizeof time);
    log_write(Info, "dry run: configuration from %s (created %s)",
              s_.jobs.domconfig_meta_path, time);
    for (const DiskPlan& entry : plan()) {
        format_utc_time(entry.job->creation_time, time, sizeof time);
        log_write(Info, "dry run: %s would be restored from %s (created %s)", entry.vdev,
                  entry.job->meta_path, time);
    }
}

void RestoreRun::log_disks_restored() {
    std::size_t used = 0;
    s_.disk_summary[0] = '\0';
    for (const DiskPlan& entry : plan()) {
        // A precision of 0 prints nothing of the separator in front of the first disk, so two
        // disks read "xvda into A, xvdb into B".
        format_text(s_.disk_summary + used, sizeof s_.disk_summary - used, "%.*s%s%.*s%s",
                    used == 0 ? 0 : static_cast<int>(kDiskSummarySeparator.size()),
                    kDiskSummarySeparator.data(), entry.vdev,
                    static_cast<int>(kDiskSummaryJoin.size()), kDiskSummaryJoin.data(),
                    entry.target_path);
        // Advances by what was really stored, so the next entry starts on the current terminator
        // and the remaining size stays correct.
        used += std::strlen(s_.disk_summary + used);
    }
    log_write(Info, "domain '%s': %zu disk(s) restored, no configuration installed: %s",
              s_.final_name, disk_count_, s_.disk_summary);
}

// Every absent target is taken now, in plan order, long before its data arrives: LVs
// by lvcreate, files by creating them empty and exclusively.
int RestoreRun::make_targets() {
    for (std::size_t i = 0; i < disk_count_; ++i) {
        DiskPlan& entry = s_.plan[i];
        // Only absent targets are created here; restore_disks later writes to every planned entry,
        // including those skipped now.
        if (entry.state != TargetState::Absent) continue;
        if (!entry.is_lvm) {
            if (claim_file_target(entry, error_) != 0) return roll_back(i);
            if (interrupted()) return roll_back(i + 1);
            continue;
        }
        bool cut_short = false;
        const int created = create_target_volume(entry, error_, &cut_short);
        // An lvcreate stopped by a signal or its time limit may have made the LV already.
        entry.created = created == 0 || (cut_short && target_exists(entry));
        // The current entry is included even when lvcreate failed, because its created flag was
        // settled just above. The signal is asked about first so that its message wins.
        if (interrupted() || created != 0) return roll_back(i + 1);
    }
    return 0;
}

// Every target was taken before the first disk is restored, so a failure at any disk rolls back
// the whole plan, not just the disks reached so far.
int RestoreRun::restore_disks() {
    for (std::size_t i = 0; i < disk_count_; ++i) {
        DiskPlan& entry = s_.plan[i];
        log_write(Info, "%s: restoring job %s into %s", entry.vdev, entry.job->meta_path,
                  entry.target_path);
        progress_stage(JobPhase, "disk %s (%zu/%zu): restoring into %s", entry.vdev, i + 1,
                       disk_count_, entry.target_path);
        char tool_error[kRestoreErrorSize];
        const int restored = run_restore_tool(entry.job->meta_path, options_.search_dir,
                                              entry.target_path, options_.forwarded,
                                              MessageBuffer{tool_error, sizeof tool_error});
        if (interrupted()) return roll_back(disk_count_);
        if (restored != 0) {
            error_.format("%s: restore failed: %s", entry.vdev, tool_error);
            return roll_back(disk_count_);
        }
    }
    return 0;
}

int RestoreRun::install_config() {
    char temp_template[kInstallTempPathSize];
    const int path_length =
        std::snprintf(installed_path_, sizeof installed_path_, "%s/%s.cfg", cfg_dir_, s_.final_name);
    // The temporary file is made in the destination directory, and so on the same filesystem,
    // which lets it be put in place without copying its data.
    const int temp_length =
        std::snprintf(temp_template, sizeof temp_template, "%s/%s", cfg_dir_, kInstallTempName);
    // Both paths are checked before a file is created. snprintf reports a cut path only through
    // its return value, hence the fixed ENAMETOOLONG in the message.
    if (path_length < 0 || static_cast<std::size_t>(path_length) >= sizeof installed_path_ ||
        temp_length < 0 || static_cast<std::size_t>(temp_length) >= sizeof temp_template) {
        error_.format("cannot create a temp file in %s: %s (does that directory exist?)", cfg_dir_,
                      std::strerror(ENAMETOOLONG));
        return roll_back(disk_count_);
    }
    TempFile temp;
    if (temp.create(temp_template) != 0) {
        error_.format("cannot create a temp file in %s: %s (does that directory exist?)", cfg_dir_,
                      std::strerror(errno));
        return roll_back(disk_count_);
    }

    // Flushed before the install, so a crash cannot leave an empty configuration behind.
    if (write_full(temp.fd(), s_.rewritten, std::strlen(s_.rewritten)) != 0 ||
        temp.sync_and_close() != 0) {
        // The message is formatted before the temporary file is removed, since the removal could
        // change errno. The failed install below keeps the same order.
        error_.format("cannot write %s: %s", temp.path(), std::strerror(errno));
        temp.remove();
        return roll_back(disk_count_);
    }
    // The last moment a signal can still undo the run.
    if (interrupted()) {
        temp.remove();
        return roll_back(disk_count_);
    }
    int directory_errno = 0;
    // NoReplace makes the install itself the test for a free name: a configuration that appeared
    // during the long disk restore is reported as EEXIST instead of being overwritten.
    if (install_temp_file(temp, installed_path_, InstallMode::NoReplace, &directory_errno) != 0) {
        if (errno != EEXIST) {
            error_.format("cannot install %s: %s", installed_path_, std::strerror(errno));
        } else if (options_.new_name != nullptr && options_.new_name[0] != '\0') {
            error_.format("--new-name '%s' is already in use (%s exists)", s_.final_name,
                          installed_path_);
        } else {
            error_.format("domain name '%s' was taken while restoring (%s exists) -- run again "
                          "to choose a free name",
                          s_.final_name, installed_path_);
        }
        temp.remove();
        return roll_back(disk_count_);
    }
    // The configuration is in place; a failure to make that durable only warns.
    if (directory_errno != 0) {
        log_write(Warn, "cannot flush directory %s: %s", cfg_dir_, std::strerror(directory_errno));
    }
    return 0;
}

int RestoreRun::copy_name_out(char* out, std::size_t size) {
    // The strict comparison leaves room for the terminator: a buffer of 8 bytes takes names of up
    // to 7 characters.
    if (out == nullptr || std::strlen(s_.final_name) >= size) {
        error_.set("final domain name is too long for the output buffer");
        return -1;
    }
    copy_text(out, size, s_.final_name);
    return 0;
}

int RestoreRun::run(char* final_name, std::size_t name_size) {
    // The order is fixed by what each step needs: the job search supplies the path of the
    // configuration backup, its restore supplies the text to parse, and choosing the name needs
    // the resolved configuration directory.
    if (resolve_directories() != 0 || find_jobs() != 0 || restore_domain_config() != 0 ||
        parse_and_name() != 0) {
        return -1;
    }
    const PlanContext context{&options_, &s_.jobs, s_.final_name, file_disk_dir_, s_.header};
    // Fills the first disk_count_ entries of the plan, which every later step reads.
    if (plan_disks(context, s_.config, {s_.plan, disk_count_}, error_) != 0) return -1;
    if (check_moments() != 0) return -1;
    // A --disk restore installs no configuration, so none is built.
    if (options_.disk_count == 0 && build_config() != 0) return -1;
    // Last look for a signal while a plain return is enough, because no target has been created
    // yet.
    if (interrupted()) return -1;
    // A dry run has by now passed the same planning, moment and rewrite checks as a real one, so
    // it fails for the same reasons up to this point.
    if (options_.dry_run) {
        log_dry_run_sources();
        // the configuration it would install goes to standard output
        if (options_.disk_count == 0 && write_full(STDOUT_FILENO, s_.rewritten, std::strlen(s_.rewritten)) != 0) {
            error_.format("cannot write the configuration to standard output: %s", std::strerror(errno));
            return -1;
        }
        log_write(Info, "dry run: domain '%s' would be used, nothing was created or written",
                  s_.final_name);
        return copy_name_out(final_name, name_size);
    }
    // Both steps roll back by themselves before returning -1, so nothing is undone here; a second
    // roll-back would repeat the work.
    if (make_targets() != 0 || restore_disks() != 0) return -1;
    // With --disk the targets are kept and the run ends here; the rewritten text was never built,
    // so going on to install_config would write an empty configuration.
    if (options_.disk_count > 0) {
        log_disks_restored();
        return copy_name_out(final_name, name_size);
    }
    if (install_config() != 0) return -1;
    log_write(Info, "domain '%s' restored: %zu disk(s), configuration written to %s (domain left "
              "undefined)",
              s_.final_name, disk_count_, installed_path_);
    return copy_name_out(final_name, name_size);
}

}  // namespace

int run_restore(const RestoreOptions& options, char* final_name, std::size_t name_size,
                MessageBuffer message) {
    message.clear();
    // The storage holds whole configuration texts and the full disk plan, so it lives on the heap
    // rather than the stack. The parentheses zero it, and the nothrow form turns a failed
    // allocation into a null pointer that is reported like any other error.
    std::unique_ptr<RunStorage> storage(new (std::nothrow) RunStorage());
    if (!storage) {
        message.set(error_text(OutOfMemory));
        return -1;
    }
    RestoreRun run(options, *storage, message);
    return run.run(final_name, name_size);
}

}  // namespace ruk
