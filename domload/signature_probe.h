// Signatures on a target that is about to be restored into: file systems, RAID and LVM
// members, partition tables, whatever libblkid (the library file-system tools use)
// recognises, wherever on the device it lies.
#pragma once

#include <cstddef>

namespace ruk {

inline constexpr std::size_t kSignatureTypeSize = 64;  // "btrfs", "linux_raid_member", "gpt" ...

enum class SignatureProbe : int {
    None = 0,      // nothing recognised: no file system, no partition table
    Found = 1,     // type holds what was found
    Several = 2,   // more than one signature (type holds none)
    Failed = -1,   // the probe could not be made (type holds why)
};

// Probes the whole of the open file or block device fd (which stays open and owned by
// the caller). type (size bytes) receives the signature's type or the reason of a failure.
SignatureProbe probe_signature(int fd, char* type, std::size_t size);

}  // namespace ruk
