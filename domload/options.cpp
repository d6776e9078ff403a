// Option table, help text and the map options of ruk_domload.
#include "domload/options.h"

#include <cstdio>

#include "common/text.h"
#include "domload/moment.h"

namespace ruk {
namespace {

// Holds the option table and the help text and turns option words into a RestoreOptions or into
// map arrays the caller provides. The parsers share one pattern: count what is stored, refuse what
// is malformed, too long or too many with a message on standard error, and return -1, or 0 when
// all is well. Order matters in two places: parse_run_choice reads the disk count that
// parse_disk_choices sets, and check_device_choices compares device lists that must be filled by
// then. The find functions look names up in the finished maps.
constexpr char kHelpFormat[] =
    "%s: restore a domain ruk_domsave backed up into a new domain configuration.\n"
    "\n"
    "Usage: %s --job <prefix> --search-dir <dir> [--new-name <name>] [--vg-map <old>=<new>]...\n"
    "                 [--lv-name <vdev>=<name>]... [--file-name <vdev>=<name>]...\n"
    "                 [--keep-network-identity] [--domain-cfg-dir <dir>] [--file-disk-dir <dir>]\n"
    "                 [--dry-run] -- <ruk_restore args...>\n"
    "\n"
    "  --job <prefix>          the job-name prefix used at backup time (see ruk_domsave --help)\n"
    "  --search-dir <dir>      local directory holding the '<prefix>-*' .meta/.infb etc. files\n"
    "                          (V1: restore directly off a network target is not supported --\n"
    "                          fetch the files into a local directory first, e.g. via rsync)\n"
    "  --new-name <name>       restore under this hostname instead of the original one; a\n"
    "                          collision with an existing '<domain-cfg-dir>/<name>.cfg' is then\n"
    "                          a hard error (without --new-name, a collision with the original\n"
    "                          hostname is instead resolved automatically: '<name>-restore',\n"
    "                          '<name>-restore2', ...)\n"
    "  --vg-map <old>=<new>    create restored LVs in volume group <new> instead of the\n"
    "                          original disk's <old> (repeatable); default: same VG as the\n"
    "                          original (parsed from its \"phy:/dev/<vg>/<lv>\" target)\n"
    "  --lv-name <vdev>=<name>    use this LV name for <vdev> instead of the default\n"
    "                          \"<final-name>-<vdev>\" (repeatable)\n"
    "  --file-name <vdev>=<name>  use this file name for <vdev> instead of the default\n"
    "                          \"<final-name>-<vdev>[.<ext>]\" (repeatable)\n"
    "  --keep-network-identity  keep every vif entry's original MAC address (default:\n"
    "                          stripped, so Xen assigns a fresh one on next `xl create` --\n"
    "                          avoids a MAC clash if the original domain is still running)\n"
    "  --domain-cfg-dir <dir>  where the restored \".cfg\" is written and where a same-named\n"
    "                          collision is checked (default: /etc/xen)\n"
    "  --file-disk-dir <dir>   where restored file-backed disks are placed (default: same as\n"
    "                          --domain-cfg-dir); must already exist\n"
    "  --dry-run               resolve the final domain name and each disk's target/size plan,\n"
    "                          log it, then stop -- no lvcreate, no ruk_restore, no config write\n"
    "  -- <ruk_restore args...>  forwarded verbatim to every ruk_restore run, e.g. --verify,\n"
    "                          --decrypt-key-file, --threads, --assume-zeroed, --no-progress\n"
    "\n"
    "The restored domain is left undefined (no 'xl create') so the operator can review it first\n"
    "before starting it.\n"
    "\n"
    "Disks on block devices outside LVM (a raw disk or partition, a ZFS volume, an image file\n"
    "named as phy:, ...) need one of these; a phy: target is on LVM only when its volume group\n"
    "exists on this host (vgs) or is named by --vg-map:\n"
    "  --device-to-vg <vdev>=<vg>  restore <vdev> into a new LV of volume group <vg>\n"
    "                          (named as --lv-name says; repeatable)\n"
    "  --device-to-file <vdev>   restore <vdev> into a file in --file-disk-dir (named as\n"
    "                          --file-name says; repeatable)\n"
    "  --all-devices-to-vg <vg>  the same as --device-to-vg for every such disk not named\n"
    "  --all-devices-to-files    the same as --device-to-file for every such disk not named\n"
    "\n"
    "Choosing what to restore (a run is the set of jobs one ruk_domsave run wrote):\n"
    "  --list                  print the backup runs of <prefix> under --search-dir, newest\n"
    "                          first, with each job's type, size and meta file; restore nothing\n"
    "  --json                  with --list: print the runs as one JSON document\n"
    "  --at <time>             restore the state of the newest run created at or before <time>:\n"
    "                          ISO 8601 (2027-01-04T22:00:00Z, or with +01:00; without a zone,\n"
    "                          local time) or seconds since the epoch (default: the newest)\n"
    "  --same-run              refuse to restore a disk whose backup is from another run than\n"
    "                          the configuration (default: a warning)\n"
    "  --disk <vdev>           restore only this disk, into the target a whole restore would\n"
    "                          use, and install no configuration (repeatable)\n";

// "<key>=<value>" with text on both sides of the first "=".
bool split_pair(std::string_view value, std::string_view* key, std::string_view* rest) {
    // Cutting at the first "=" lets the right side hold more of them: a=b=c gives a and b=c, while
    // =b and a= are refused. Both views point into value, so they last as long as it does.
    const std::size_t eq = value.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size()) return false;
    *key = value.substr(0, eq);
    *rest = value.substr(eq + 1);
    return true;
}

}  // namespace

// The RepeatedValue entries are the ones the help calls repeatable, so the two have to change
// together. The entry with a null name closes the table; a new option goes before it.
const OptionSpec kDomloadOptions[] = {
    {"--job", nullptr, OptionKind::Value},
    {"--search-dir", nullptr, OptionKind::Value},
    {"--new-name", nullptr, OptionKind::Value},
    {"--domain-cfg-dir", nullptr, OptionKind::Value},
    {"--file-disk-dir", nullptr, OptionKind::Value},
    {"--keep-network-identity", nullptr, OptionKind::Flag},
    {"--dry-run", nullptr, OptionKind::Flag},
    {"--vg-map", nullptr, OptionKind::RepeatedValue},
    {"--lv-name", nullptr, OptionKind::RepeatedValue},
    {"--file-name", nullptr, OptionKind::RepeatedValue},
    {"--device-to-vg", nullptr, OptionKind::RepeatedValue},
    {"--device-to-file", nullptr, OptionKind::RepeatedValue},
    {"--all-devices-to-vg", nullptr, OptionKind::Value},
    {"--all-devices-to-files", nullptr, OptionKind::Flag},
    {"--list", nullptr, OptionKind::Flag},
    {"--json", nullptr, OptionKind::Flag},
    {"--at", nullptr, OptionKind::Value},
    {"--same-run", nullptr, OptionKind::Flag},
    {"--disk", nullptr, OptionKind::RepeatedValue},
    {nullptr, nullptr, OptionKind::Flag},
};

void print_help(const char* invocation_name) {
    // The name fills two places, the heading and the usage line. As the help is itself a printf
    // format, a literal percent sign in it would have to be doubled.
    std::fprintf(stderr, kHelpFormat, invocation_name, invocation_name);
}

// Entries are stored in the order given. out needs room for kMaxMapEntries, and after -1 it may
// already hold the entries before the bad one, so the result counts only when 0 is returned.
int parse_vg_map(std::span<const char* const> own_words, VgMapEntry* out, std::size_t* count) {
    *count = 0;
    // The one-word form "--vg-map=a=b" is not taken here; the scanner warns about it.
    const char* value = nullptr;
    // n asks for the first, second and further uses of the option in turn; a null answer means
    // there are no more and ends the loop.
    for (std::size_t n = 0;
         (value = option_scanned_value(own_words, kDomloadOptions, "--vg-map", n)) != nullptr; ++n) {
        std::string_view old_vg;
        std::string_view new_vg;
        if (!split_pair(value, &old_vg, &new_vg)) {
            std::fprintf(stderr, "error: --vg-map must be <old>=<new>, got '%s'\n", value);
            return -1;
        }
        if (*count >= kMaxMapEntries) {
            std::fprintf(stderr, "error: too many --vg-map entries (max %d)\n",
                         static_cast<int>(kMaxMapEntries));
            return -1;
        }
        // A name over the limit is an error instead of being cut, because a shortened name could
        // match a different volume group.
        if (old_vg.size() > kVgNameMax || new_vg.size() > kVgNameMax) {
            std::fprintf(stderr, "error: --vg-map volume group name too long: '%s'\n", value);
            return -1;
        }
        // A group named twice takes two slots; with a=b and then a=c, find_vg_mapping answers b.
        VgMapEntry& entry = out[(*count)++];
        copy_text(entry.old_vg, sizeof entry.old_vg, old_vg);
        copy_text(entry.new_vg, sizeof entry.new_vg, new_vg);
    }
    return 0;
}

// Serves the options whose value is a vdev and a name. option is both what is looked up and what
// the messages show, so it must be spelled as in kDomloadOptions, dashes included.
int parse_remap_option(const char* option, std::span<const char* const> own_words,
                       NameMapEntry* out, std::size_t* count) {
    *count = 0;
    const char* value = nullptr;
    for (std::size_t n = 0;
         (value = option_scanned_value(own_words, kDomloadOptions, option, n)) != nullptr; ++n) {
        std::string_view vdev;
        std::string_view name;
        if (!split_pair(value, &vdev, &name)) {
            std::fprintf(stderr, "error: %s must be <vdev>=<name>, got '%s'\n", option, value);
            return -1;
        }
        if (*count >= kMaxMapEntries) {
            std::fprintf(stderr, "error: too many %s entries (max %zu)\n", option, kMaxMapEntries);
            return -1;
        }
        if (vdev.size() > kMapVdevMax || name.size() > kMapNameMax) {
            std::fprintf(stderr, "error: %s entry too long: '%s'\n", option, value);
            return -1;
        }
        NameMapEntry& entry = out[(*count)++];
        copy_text(entry.vdev, sizeof entry.vdev, vdev);
        copy_text(entry.name, sizeof entry.name, name);
    }
    return 0;
}

// The value is a bare vdev with no "=", so split_pair is not used and the words are walked
// directly. The result has the same entry type as the <vdev>=<name> options, which lets
// find_name_mapping search either list.
int parse_device_files(std::span<const char* const> own_words, NameMapEntry* out,
                       std::size_t* count) {
    *count = 0;
    // i + 1 < size keeps the value's index in range and, unlike size - 1, does not wrap for an
    // empty list.
    for (std::size_t i = 0; i + 1 < own_words.size(); ++i) {
        if (std::string_view(own_words[i]) != "--device-to-file") continue;
        // Stepping i onto the value keeps the value from being looked at as an option in the next
        // round.
        const std::string_view vdev = own_words[++i];
        if (vdev.empty()) {
            std::fputs("error: --device-to-file needs a <vdev>\n", stderr);
            return -1;
        }
        if (*count >= kMaxMapEntries) {
            std::fprintf(stderr, "error: too many --device-to-file entries (max %zu)\n", kMaxMapEntries);
            return -1;
        }
        if (vdev.size() > kMapVdevMax) {
            std::fprintf(stderr, "error: --device-to-file entry too long: '%s'\n", own_words[i]);
            return -1;
        }
        NameMapEntry& entry = out[(*count)++];
        copy_text(entry.vdev, sizeof entry.vdev, vdev);
        // No name comes with this option, so the entry only marks the vdev. find_name_mapping then
        // returns an empty string for it, which is not the null that stands for an unlisted vdev.
        entry.name[0] = '\0';
    }
    return 0;
}

int check_device_choices(const RestoreOptions& options) {
    const bool all_to_vg = options.all_devices_vg != nullptr && options.all_devices_vg[0] != '\0';
    if (all_to_vg && options.all_devices_to_files) {
        std::fputs("error: --all-devices-to-vg and --all-devices-to-files exclude each other\n", stderr);
        return -1;
    }
    // Only a vdev in both lists is a conflict. One named by --device-to-vg may go together with
    // --all-devices-to-files, since the blanket options cover just the disks not named.
    for (std::size_t i = 0; i < options.device_file_count; ++i) {
        const char* vdev = options.device_files[i].vdev;
        if (find_name_mapping({options.device_vgs, options.device_vg_count}, vdev) != nullptr) {
            std::fprintf(stderr, "error: --device-to-vg and --device-to-file both name '%s'\n", vdev);
            return -1;
        }
    }
    return 0;
}

int parse_disk_choices(std::span<const char* const> own_words, RestoreOptions* options) {
    // Zero means no choice was made, which disk_chosen reads as every disk.
    options->disk_count = 0;
    for (std::size_t i = 0; i + 1 < own_words.size(); ++i) {
        if (std::string_view(own_words[i]) != "--disk") continue;
        const std::string_view vdev = own_words[++i];
        if (vdev.empty() || vdev.size() > kDiskChoiceMax) {
            std::fprintf(stderr, "error: --disk must name a vdev of 1 to %zu characters, got '%s'\n",
                         kDiskChoiceMax, own_words[i]);
            return -1;
        }
        // The count has to be tested as well: for an empty list disk_chosen says yes to any vdev,
        // and the first --disk would be skipped as a repeat. With xvda, xvda, xvdb the count goes
        // 1, 1, 2, so a repeat uses up no slot.
        if (disk_chosen(*options, vdev) && options->disk_count > 0) continue;  // named twice
        if (options->disk_count >= kMaxDiskChoices) {
            std::fprintf(stderr, "error: too many --disk entries (max %zu)\n", kMaxDiskChoices);
            return -1;
        }
        // The extra byte is for the terminating NUL after a vdev of full length.
        copy_text(options->disks[options->disk_count++], kDiskChoiceMax + 1, vdev);
    }
    return 0;
}

// Call it after parse_disk_choices: the --list check below reads disk_count. The flags are set
// even when -1 is returned later.
int parse_run_choice(int own_argc, const char* const* argv, RestoreOptions* options) {
    options->list = option_present(own_argc, argv, "--list", nullptr);
    options->json = option_present(own_argc, argv, "--json", nullptr);
    options->same_run = option_present(own_argc, argv, "--same-run", nullptr);
    if (const char* at = option_value(own_argc, argv, "--at", nullptr, nullptr); at != nullptr) {
        if (!parse_moment(at, &options->at)) {
            std::fprintf(stderr,
                         "error: --at must be an ISO 8601 time (2027-01-04T22:00:00, with or "
                         "without a zone such as Z or +01:00) or seconds since the epoch, got "
                         "'%s'\n",
                         at);
            return -1;
        }
        // Kept apart from the time because 0 is a moment of its own, "--at 0" being the start of
        // 1970 in UTC.
        options->has_at = true;
    }
    if (options->json && !options->list) {
        std::fputs("error: --json only goes with --list\n", stderr);
        return -1;
    }
    // These options shape a restore, so they are turned down with --list instead of being ignored.
    if (options->list && (options->has_at || options->same_run || options->disk_count > 0)) {
        std::fputs("error: --list restores nothing: --at, --same-run and --disk do not go with it\n",
                   stderr);
        return -1;
    }
    return 0;
}

bool disk_chosen(const RestoreOptions& options, std::string_view vdev) {
    if (options.disk_count == 0) return true;
    for (std::size_t i = 0; i < options.disk_count; ++i) {
        if (vdev == options.disks[i]) return true;
    }
    return false;
}

// The first match wins, and null means the group is not mapped. The pointer leads into the map's
// own storage, so it is valid only while the map lives and is not changed.
const char* find_vg_mapping(std::span<const VgMapEntry> map, std::string_view old_vg) {
    for (const VgMapEntry& entry : map) {
        if (old_vg == entry.old_vg) return entry.new_vg;
    }
    return nullptr;
}

// Compares the whole vdev, so xvda does not match xvda1. A non-null answer may still be empty, for
// entries from parse_device_files.
const char* find_name_mapping(std::span<const NameMapEntry> map, std::string_view vdev) {
    for (const NameMapEntry& entry : map) {
        if (vdev == entry.vdev) return entry.name;
    }
    return nullptr;
}

}  // namespace ruk
