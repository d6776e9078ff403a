// Final name rules and the disk plan of a restore run.
#include "domload/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/lvm.h"
#include "common/lvm_names.h"
#include "domload/backup_header.h"
#include "domload/original_target.h"

namespace ruk {
namespace {

// Works out the name of a restored domain and, disk by disk, the path each backup is written to.
// plan_disks runs plan_disk for the disks in order. That step finds the backup job, reads the
// source size from its header, picks an LV or a file, and then checks whatever already exists at
// that path. Once the single disks are planned, the targets are compared with each other. The
// final name must be chosen first, because default LV and file names are built from it. Failures
// leave a message in error and return -1, which ends the planning.
constexpr const char* kPhyBackend = "phy";
constexpr std::size_t kVgsErrorSize = 512;  // why vgs could not answer
// Extensions a restored file keeps (in any letter case); any other text after the
// last "." of a target, such as ".115 20004" of an nbd address, is no extension.
constexpr std::string_view kImageExtensions[] = {
    ".img", ".raw", ".qcow", ".qcow2", ".qed", ".vhd", ".vhdx", ".vmdk", ".vdi", ".iso",
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char holding a non-ASCII byte can have.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Any kind of directory entry counts, a dangling link too.
bool path_exists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// snprintf into out; false when the text did not fit (a cut name would be another name).
bool format_whole(char* out, std::size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
bool format_whole(char* out, std::size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(out, size, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text needs, without the terminator. With a size of 8,
    // a result of 7 fits and a result of 8 has already lost a character. A negative result is a
    // formatting error and counts as not fitting.
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

int config_path(const char* dir, const char* name, char* out, MessageBuffer error) {
    if (format_whole(out, kCandidatePathSize, "%s/%s.cfg", dir, name)) return 0;
    error.format("the configuration path for '%s' under %s is too long", name, dir);
    return -1;
}

// Returns -1 in every case, so callers can report the error and leave in one statement.
int target_too_long(const char* vdev, MessageBuffer error) {
    error.format("%s: the target path is too long", vdev);
    return -1;
}

const DiskJob* find_job(const JobSet& jobs, const char* vdev) {
    for (std::size_t i = 0; i < jobs.disk_job_count; ++i) {
        // The vdev must match exactly, and the first matching job wins. The returned pointer
        // refers into jobs, so the job set has to outlive the plan entries that store it.
        if (std::strcmp(jobs.disk_jobs[i].vdev, vdev) == 0) return &jobs.disk_jobs[i];
    }
    return nullptr;
}

// Where a block device outside LVM goes, as the operator chose it.
struct DeviceChoice {
    const char* option;        // the option that chose it, null when none did
    const char* volume_group;  // into a new LV of this VG, or null: into a file
};

// Looks only at the options that name this vdev, not at the "--all-devices-to-*" ones. Callers
// rely on the difference: naming a disk of the wrong kind is an error, while the general options
// simply do not apply to it. The VG list is searched first and would win if a vdev stood in both
// lists.
DeviceChoice per_disk_choice(const RestoreOptions& options, const char* vdev) {
    if (const char* vg = find_name_mapping({options.device_vgs, options.device_vg_count}, vdev)) {
        return {"--device-to-vg", vg};
    }
    if (find_name_mapping({options.device_files, options.device_file_count}, vdev) != nullptr) {
        return {"--device-to-file", nullptr};
    }
    return {nullptr, nullptr};
}

DeviceChoice device_choice(const RestoreOptions& options, const char* vdev) {
    // A choice for the single disk overrides the general one. With --all-devices-to-files and
    // --device-to-vg xvdb=vg1, xvdb gets an LV in vg1 and the other devices become files.
    const DeviceChoice own = per_disk_choice(options, vdev);
    if (own.option != nullptr) return own;
    if (options.all_devices_vg != nullptr && options.all_devices_vg[0] != '\0') {
        return {"--all-devices-to-vg", options.all_devices_vg};
    }
    if (options.all_devices_to_files) return {"--all-devices-to-files", nullptr};
    return {nullptr, nullptr};
}

int no_device_choice(const DiskSpec& disk, const OriginalTarget& original,
                     MessageBuffer error) {
    const char* vg = original.volume_group;
    char missing_vg[kVgNameMax + 64] = "";
    char vg_map_hint[2 * kVgNameMax + 96] = "";
    // The name is set when the path looked like LVM but its group is neither mapped nor present
    // here. Both extra texts are then filled in; otherwise they stay empty and vanish from the
    // message.
    if (vg[0] != '\0') {
        format_text(missing_vg, sizeof missing_vg, " (no volume group '%s' on this host)", vg);
        format_text(vg_map_hint, sizeof vg_map_hint,
                    "; or, if that volume group is called otherwise here, --vg-map %s=<vg>", vg);
    }
    error.format("%s: original target '%s' is not an LVM volume%s: restore it into a new LV with "
                 "--device-to-vg %s=<vg> or into a file in --file-disk-dir with --device-to-file %s "
                 "(--all-devices-to-vg <vg> or --all-devices-to-files for every such disk)%s",
                 disk.vdev, disk.target, missing_vg, disk.vdev, disk.vdev, vg_map_hint);
    return -1;
}

// A new LV in volume group vg, named by --lv-name or "<final name>-<vdev>"; both names
// are checked against LVM's rules here, before anything is created.
int plan_lv(const PlanContext& context, const DiskSpec& disk, const char* vg, DiskPlan* entry,
            MessageBuffer error) {
    // The group can come from the backup, from --vg-map or from a device option, so the check sits
    // here where these routes meet.
    if (const char* problem = vg_name_problem(vg)) {
        error.format("%s: volume group '%s' cannot be used: %s", disk.vdev, vg, problem);
        return -1;
    }
    copy_text(entry->volume_group, sizeof entry->volume_group, vg);
    const RestoreOptions& options = *context.options;
    char lv_name[kPlanNameSize];
    const char* chosen = find_name_mapping({options.lv_names, options.lv_name_count}, disk.vdev);
    // For final name "web" and vdev "xvda" the default is "web-xvda". A name from --lv-name passes
    // through the same length test, so an overlong one is refused instead of being cut into a
    // different LV name.
    const bool fits = chosen != nullptr
                          ? format_whole(lv_name, sizeof lv_name, "%s", chosen)
                          : format_whole(lv_name, sizeof lv_name, "%s-%s", context.final_name, disk.vdev);
    if (!fits) {
        error.format("%s: the LV name is too long; choose another with --lv-name %s=<name>", disk.vdev,
                     disk.vdev);
        return -1;
    }
    if (const char* problem = lv_name_problem(vg, lv_name)) {
        error.format("%s: LV name '%s' would be refused by LVM (%s); choose another with --lv-name "
                     "%s=<name>",
                     disk.vdev, lv_name, problem, disk.vdev);
        return -1;
    }
    // Also a VG reached by --vg-map or a device option: /dev/<vg>/<lv> must be LVM's. Asked
    // of vgs, not lvs: an empty volume group, the usual destination, has no lvs line.
    char vgs_error[kVgsErrorSize];
    const int vg_found = volume_group_exists(vg, MessageBuffer{vgs_error, sizeof vgs_error});
    // A negative result means the question could not be answered, which is reported apart from a
    // group that is known to be absent.
    if (vg_found < 0) {
        error.format("%s: cannot list the volume groups: %.*s", disk.vdev, kChildOutputCut, vgs_error);
        return -1;
    }
    if (vg_found == 0) {
        error.format("%s: volume group %s does not exist on this host", disk.vdev, vg);
        return -1;
    }
    entry->is_lvm = true;
    if (!format_whole(entry->target_path, sizeof entry->target_path, "/dev/%s/%s",
                      entry->volume_group, lv_name)) {
        return target_too_long(disk.vdev, error);
    }
    return 0;
}

// Serves disks whose backend is not "phy" as well as block devices sent to a file. A --file-name
// is used as given, with no extension added. Otherwise a target "/srv/old.qcow2" for "xvda" of
// domain "web" becomes "web-xvda.qcow2", and "/dev/sdb" becomes plain "web-xvda".
int plan_file_disk(const PlanContext& context, const DiskSpec& disk, DiskPlan* entry,
                   MessageBuffer error) {
    const RestoreOptions& options = *context.options;
    char file_name[kPlanNameSize];
    const char* chosen = find_name_mapping({options.file_names, options.file_name_count}, disk.vdev);
    bool fits;
    if (chosen != nullptr) {
        fits = format_whole(file_name, sizeof file_name, "%s", chosen);
    } else {
        const std::string_view ext = file_extension(disk.target);
        // The precision bounds the copy because ext is a view into disk.target, not a terminated
        // string of its own.
        fits = format_whole(file_name, sizeof file_name, "%s-%s%.*s", context.final_name,
                            disk.vdev, static_cast<int>(ext.size()), ext.data());
    }
    if (!fits) {
        error.format("%s: the file name is too long", disk.vdev);
        return -1;
    }
    // A --file-name stays inside the file-disk directory and never reads as an option.
    if (!is_plain_name(file_name) || file_name[0] == '-') {
        error.format("%s: file name '%s' cannot be used (it must not be empty, '.', '..', begin "
                     "with '-' or contain '/')",
                     disk.vdev, file_name);
        return -1;
    }
    entry->is_lvm = false;
    if (!format_whole(entry->target_path, sizeof entry->target_path, "%s/%s",
                      context.file_disk_dir, file_name)) {
        return target_too_long(disk.vdev, error);
    }
    return 0;
}

// A "phy" disk: on LVM it gets a new LV in its (mapped) volume group; any other block
// device goes where the device options send it.
int plan_phy_disk(const PlanContext& context, const DiskSpec& disk, DiskPlan* entry,
                  MessageBuffer error) {
    const RestoreOptions& options = *context.options;
    OriginalTarget original{};
    // The original group is classified before any mapping is applied, since the map's keys are the
    // old names. A failed vgs query stops here, because guessing could send an LVM disk down the
    // device route.
    if (classify_original_target(disk.target, {options.vg_map, options.vg_map_count}, &original,
                                 error) != 0) {
        return -1;
    }
    if (original.kind == OriginalKind::LvmVolume) {
        // Only the per-disk options are refused for an LVM disk. The general ones are meant for
        // disks outside LVM, so they may be given in a run that also restores LVs.
        if (const char* option = per_disk_choice(options, disk.vdev).option) {
            error.format("%s: %s names a disk on LVM (volume group '%s'); it is restored into a new "
                         "LV, placed with --vg-map and --lv-name",
                         disk.vdev, option, original.volume_group);
            return -1;
        }
        const char* mapped = find_vg_mapping({options.vg_map, options.vg_map_count},
                                             original.volume_group);
        // With --vg-map vg0=vg1, a disk from "/dev/vg0/web" is planned in vg1. Without an entry
        // for vg0 it goes back into a group of the same name.
        return plan_lv(context, disk, mapped != nullptr ? mapped : original.volume_group, entry,
                       error);
    }
    const DeviceChoice choice = device_choice(options, disk.vdev);
    if (choice.option == nullptr) return no_device_choice(disk, original, error);
    if (choice.volume_group != nullptr) return plan_lv(context, disk, choice.volume_group, entry, error);
    return plan_file_disk(context, disk, entry, error);
}

int plan_disk(const PlanContext& context, const DiskSpec& disk, DiskPlan* entry,
              MessageBuffer error) {
    *entry = DiskPlan{};
    copy_text(entry->vdev, sizeof entry->vdev, disk.vdev);
    // The vdev from the backup ends up in LV and file names.
    if (!is_plain_name(disk.vdev)) {
        error.format("disk '%s': a vdev from the backup must not be empty, '.', '..' or contain '/'",
                     disk.vdev);
        return -1;
    }
    // Looked up before any target is chosen, as the job's meta_path leads to the header and so to
    // the size the target needs.
    entry->job = find_job(*context.jobs, disk.vdev);
    if (entry->job == nullptr) {
        error.format("no backup job found for disk '%s' (missing under %s, or it was excluded with "
                     "--disk at backup time)",
                     disk.vdev, context.options->search_dir);
        return -1;
    }
    if (read_backup_header(entry->job->meta_path, context.header_buffer) != Ok) {
        error.format("%s: cannot read %s", disk.vdev, entry->job->meta_path);
        return -1;
    }
    // The header buffer is shared by all disks and overwritten by the next one, so the size is
    // taken out of it now. It is used below to judge an existing target.
    entry->required_size = decode_backup_header(context.header_buffer).source_size;

    const bool is_phy = std::strcmp(disk.backend, kPhyBackend) == 0;
    const char* device_option = per_disk_choice(*context.options, disk.vdev).option;
    // A disk with another backend always goes to a file, so a per-disk device option naming it is
    // refused instead of being silently ignored.
    if (!is_phy && device_option != nullptr) {
        error.format("%s: %s names a disk that is not on a block device (backend '%s'); it is "
                     "restored into a file, named with --file-name",
                     disk.vdev, device_option, disk.backend);
        return -1;
    }
    const int planned = is_phy ? plan_phy_disk(context, disk, entry, error)
                               : plan_file_disk(context, disk, entry, error);
    if (planned != 0) return -1;
    // The rewritten configuration must name exactly the path restored into.
    if (std::strlen(entry->target_path) > kRemapTargetMax) return target_too_long(disk.vdev, error);

    // Restoring through a link would write wherever it leads; the link to the
    // file-disk directory itself is the operator's and fine.
    struct stat st {};
    // lstat looks at the link itself, where stat would report what it points to. LVs are exempt
    // because their /dev/<vg>/<lv> paths are normally symbolic links to device-mapper nodes.
    if (!entry->is_lvm && ::lstat(entry->target_path, &st) == 0 && S_ISLNK(st.st_mode)) {
        error.format("%s: %s is a symbolic link -- refusing to restore through it", disk.vdev,
                     entry->target_path);
        return -1;
    }
    char check_error[kCheckErrorSize];
    TargetState state = TargetState::Absent;
    // A failed check and a conflicting target end the same way, with the text from check_error put
    // behind the vdev. Past this point the state is either absent or reusable.
    if (check_existing_target(entry->target_path, entry->required_size, &state,
                              MessageBuffer{check_error, sizeof check_error}) != 0 ||
        state == TargetState::Conflict) {
        error.format("%s: %s", disk.vdev, check_error);
        return -1;
    }
    // An existing LV needs this further confirmation before it is reused. It comes after the size
    // check and relies on the volume group and path already stored in entry; files skip it.
    if (entry->is_lvm && state == TargetState::Reusable &&
        confirm_lvm_target(*entry, error) != 0) {
        return -1;
    }
    entry->state = state;
    log_write(Info, "%s: %s %s (%llu bytes)%s", entry->vdev, entry->is_lvm ? "LV" : "file",
              entry->target_path, static_cast<unsigned long long>(entry->required_size),
              state == TargetState::Reusable ? " [reusing existing target]" : "");
    return 0;
}

// True when a and b are one place: the same path, or the same existing file or device.
bool same_target(const DiskPlan& a, const DiskPlan& b) {
    // Equal paths are caught first because stat cannot help with targets that do not exist yet.
    // Two different paths count as distinct as soon as one of them cannot be examined.
    if (std::strcmp(a.target_path, b.target_path) == 0) return true;
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.target_path, &sa) != 0 || ::stat(b.target_path, &sb) != 0) return false;
    // Two device nodes can stand for one device while having different inodes, so block devices
    // are compared by device number. Other existing targets are the same when file system and
    // inode both agree, which also finds hard links and paths that meet through a linked
    // directory.
    if (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Two disks restored into one target: the second would overwrite the first.
int refuse_shared_targets(std::span<const DiskPlan> plan, MessageBuffer error) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // Each entry is compared with those before it, so every pair is tested once and the
        // message names the earlier disk first.
        for (std::size_t j = 0; j < i; ++j) {
            if (!same_target(plan[j], plan[i])) continue;
            error.format("%s and %s would both be restored into %s", plan[j].vdev, plan[i].vdev,
                         plan[i].target_path);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// A leading "-" passes here, as do spaces and dots inside a name. plan_file_disk refuses the "-"
// itself.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string_view file_extension(std::string_view target) {
    const std::size_t slash = target.rfind('/');
    // Cutting off the directories first keeps a dot in one of them from counting:
    // "/srv/a.img/disk" has no extension.
    const std::string_view last = slash == std::string_view::npos ? target : target.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view ext = last.substr(dot);
    for (std::string_view image : kImageExtensions) {
        // The target's own spelling is returned, so "web.QCOW2" keeps ".QCOW2". Only the last
        // suffix is tested, and "web.img.bak" therefore yields nothing. The result points into
        // target and is valid only as long as that text is.
        if (equal_ignoring_case(ext, image)) return ext;
    }
    return {};
}

int choose_final_name(const char* cfg_dir, const char* new_name, const char* backed_up_name,
                      char* out, std::size_t size, MessageBuffer error) {
    char path[kCandidatePathSize];
    if (new_name != nullptr && new_name[0] != '\0') {
        if (config_path(cfg_dir, new_name, path, error) != 0) return -1;
        // A requested name that is taken is an error, with no fallback to a "-restore" name. Only
        // a backed-up name is varied automatically.
        if (path_exists(path)) {
            error.format("--new-name '%s' is already in use (%s/%s.cfg exists)", new_name, cfg_dir,
                         new_name);
            return -1;
        }
        if (std::strlen(new_name) >= kDomainNameSize) {
            error.set("--new-name is too long");
            return -1;
        }
        copy_text(out, size, new_name);
        return 0;
    }
    // The backed-up name becomes a file name in cfg_dir and part of LV and file names.
    if (!is_plain_name(backed_up_name)) {
        error.format("the backed-up domain name '%s' cannot be used as a file name (it must not "
                     "be empty, '.', '..' or contain '/'); choose one with --new-name",
                     backed_up_name);
        return -1;
    }
    if (config_path(cfg_dir, backed_up_name, path, error) != 0) return -1;
    if (!path_exists(path)) {
        copy_text(out, size, backed_up_name);
        return 0;
    }
    char candidate[kCandidateNameSize];
    // If web.cfg and web-restore.cfg both exist, number 1 is skipped and number 2 gives
    // "web-restore2". The first free name ends the search, and it is refused if too long, since
    // later candidates would be no shorter.
    for (int number = 1; number <= kMaxRestoreSuffix; ++number) {
        if (number == 1) {
            format_text(candidate, sizeof candidate, "%s-restore", backed_up_name);
        } else {
            format_text(candidate, sizeof candidate, "%s-restore%d", backed_up_name, number);
        }
        if (config_path(cfg_dir, candidate, path, error) != 0) return -1;
        if (path_exists(path)) continue;
        if (std::strlen(candidate) >= kDomainNameSize) {
            error.set("auto-generated restore name is too long");
            return -1;
        }
        // Nothing is created here to reserve the name; it was merely free when looked up.
        copy_text(out, size, candidate);
        return 0;
    }
    error.format("could not find a free name for '%s' after many attempts", backed_up_name);
    return -1;
}

int plan_disks(const PlanContext& context, const DomainConfig& config, std::span<DiskPlan> plan,
               MessageBuffer error) {
    const std::size_t count = std::min<std::size_t>(config.disk_count, plan.size());
    for (std::size_t i = 0; i < count; ++i) {
        // The first disk that cannot be planned stops the run, leaving the entries before it
        // filled, so the plan is usable only after a return of 0.
        if (plan_disk(context, config.disks[i], &plan[i], error) != 0) return -1;
    }
    // This has to wait until the loop is done, as it needs the final paths. first(count) keeps
    // unused entries at the end of the span out of the comparison.
    return refuse_shared_targets(plan.first(count), error);
}

}  // namespace ruk
