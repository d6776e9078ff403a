// The command line of ruk_domload: its option table, help text, the three maps
// (--vg-map, --lv-name, --file-name), where block devices outside LVM go
// (--device-to-vg, --device-to-file and their forms for all such disks) and the
// options of one restore run.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/options.h"

namespace ruk {

inline constexpr std::size_t kMaxMapEntries = 32;
inline constexpr std::size_t kVgNameMax = 127;
inline constexpr std::size_t kMapVdevMax = 23;
inline constexpr std::size_t kMapNameMax = 127;
inline constexpr const char* kDefaultDomainCfgDir = "/etc/xen";

struct VgMapEntry {
    char old_vg[kVgNameMax + 1];
    char new_vg[kVgNameMax + 1];
};

struct NameMapEntry {
    char vdev[kMapVdevMax + 1];
    char name[kMapNameMax + 1];
};

// Filled from the command line; read-only during the run. Texts point into argv.
struct RestoreOptions {
    const char* search_dir = nullptr;
    const char* job_prefix = nullptr;
    const char* new_name = nullptr;        // null or empty: keep the backed-up name
    const char* domain_cfg_dir = nullptr;  // null or empty: kDefaultDomainCfgDir
    const char* file_disk_dir = nullptr;   // null or empty: the configuration directory
    VgMapEntry vg_map[kMaxMapEntries] = {};
    std::size_t vg_map_count = 0;
    NameMapEntry lv_names[kMaxMapEntries] = {};
    std::size_t lv_name_count = 0;
    NameMapEntry file_names[kMaxMapEntries] = {};
    std::size_t file_name_count = 0;
    // Block-device disks outside LVM: per disk into a new LV of a named VG (vdev, VG) or
    // into a file; for all the others the "--all-devices-to-*" choice, if any.
    NameMapEntry device_vgs[kMaxMapEntries] = {};
    std::size_t device_vg_count = 0;
    NameMapEntry device_files[kMaxMapEntries] = {};  // name unused
    std::size_t device_file_count = 0;
    const char* all_devices_vg = nullptr;  // null or empty: none
    bool all_devices_to_files = false;
    bool keep_network_identity = false;
    bool dry_run = false;
    std::span<const char* const> forwarded;  // every word after the first "--"
};

// The own options, ended by a row without a name.
extern const OptionSpec kDomloadOptions[];

// The help text, with the invocation name for both "%s", on standard error.
void print_help(const char* invocation_name);

// "--vg-map <old>=<new>" over the own words (argv[1] up to the first "--"). 0, or -1
// after printing the "error: " line to standard error.
int parse_vg_map(std::span<const char* const> own_words, VgMapEntry* out, std::size_t* count);

// The same for "--lv-name" or "--file-name" with "<vdev>=<name>" values.
int parse_remap_option(const char* option, std::span<const char* const> own_words,
                       NameMapEntry* out, std::size_t* count);

// "--device-to-file <vdev>" over the own words, into the vdev fields of out. 0, or -1
// after printing the "error: " line to standard error.
int parse_device_files(std::span<const char* const> own_words, NameMapEntry* out,
                       std::size_t* count);

// The device choices taken together: one vdev under both per-disk options, or both
// "--all-devices-to-*" options. 0, or -1 after printing the "error: " line.
int check_device_choices(const RestoreOptions& options);

// First entry whose key equals the searched text exactly; null when none.
const char* find_vg_mapping(std::span<const VgMapEntry> map, std::string_view old_vg);
const char* find_name_mapping(std::span<const NameMapEntry> map, std::string_view vdev);

}  // namespace ruk
