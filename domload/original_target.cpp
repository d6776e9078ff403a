// Telling an LVM volume from another block device by its backed-up path.
#include "domload/original_target.h"

#include "common/lvm.h"
#include "common/lvm_names.h"
#include "common/log.h"

namespace ruk {
namespace {

// Decides from a backed-up path whether a disk lay on LVM. The path is first parsed as text for a
// volume group name, and a path that yields none is settled without running vgs. A name found in
// the vg_map counts as LVM at once, and otherwise volume_group_exists decides.
constexpr std::string_view kDevPrefix = "/dev/";
constexpr std::string_view kMapperDir = "mapper";
constexpr std::size_t kVgsMessageSize = 512;

}  // namespace

bool lvm_path_volume_group(std::string_view target, char* vg) {
    if (!starts_with(target, kDevPrefix)) return false;
    const std::string_view rest = target.substr(kDevPrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;  // /dev/sdb
    // "/dev/vg0/web" leaves "vg0/web", so dir is "vg0" and name is "web". A second slash, as in
    // "/dev/disk/by-id/x", ends the parse below.
    const std::string_view dir = rest.substr(0, slash);
    const std::string_view name = rest.substr(slash + 1);
    if (name.empty() || name.find('/') != std::string_view::npos) return false;  // /dev/zvol/tank/vm1
    char parsed_vg[kLvmNameMax + 1];
    if (dir == kMapperDir) {
        char lv[kLvmNameMax + 1];
        if (!split_dm_name(name, parsed_vg, lv, sizeof parsed_vg)) return false;  // /dev/mapper/control
    } else {
        copy_text(parsed_vg, sizeof parsed_vg, dir);
        if (dir.size() > kLvmNameMax) return false;
    }
    if (vg_name_problem(parsed_vg) != nullptr) return false;
    copy_text(vg, kVgNameMax + 1, parsed_vg);
    return true;
}

int classify_original_target(std::string_view target, std::span<const VgMapEntry> vg_map,
                             OriginalTarget* out, MessageBuffer error) {
    *out = OriginalTarget{OriginalKind::OtherDevice, {}};
    char vg[kVgNameMax + 1];
    if (!lvm_path_volume_group(target, vg)) return 0;
    copy_text(out->volume_group, sizeof out->volume_group, vg);
    // The mapped group need not exist on this host, so this lookup has to come before the vgs
    // query.
    if (find_vg_mapping(vg_map, vg) != nullptr) {
        out->kind = OriginalKind::LvmVolume;
        return 0;
    }
    char message[kVgsMessageSize];
    const int exists = volume_group_exists(vg, MessageBuffer{message, sizeof message});
    if (exists < 0) {
        error.format("cannot tell whether volume group '%s' exists: %.*s", vg, kChildOutputCut,
                     message);
        return -1;
    }
    // An absent group keeps OtherDevice, but its name stays in out for the caller's hint.
    if (exists == 1) out->kind = OriginalKind::LvmVolume;
    return 0;
}

}  // namespace ruk
