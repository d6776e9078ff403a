// Signatures that lie beyond the first 16 KiB of a disk, for the restore program's tests:
// what libblkid must find on a target whose leading bytes are all zero.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "common/crc32c.h"

namespace ruk::test {

inline constexpr uint64_t kBtrfsSuperblockOffset = 65536;

// The primary btrfs superblock as btrfs writes it (magic, sizes, CRC-32C checksum; little
// endian as on x86-64), to be put at kBtrfsSuperblockOffset of zeros.
inline std::string btrfs_superblock() {
    constexpr std::size_t kSize = 4096, kChecksumSize = 32;
    std::string sb(kSize, '\0');
    const uint64_t bytenr = kBtrfsSuperblockOffset;
    const uint32_t sector = 4096, node = 16384;
    std::memcpy(sb.data() + 0x20, "0123456789abcdef", 16);  // fsid
    std::memcpy(sb.data() + 0x30, &bytenr, sizeof bytenr);
    std::memcpy(sb.data() + 0x40, "_BHRfS_M", 8);
    std::memcpy(sb.data() + 0x90, &sector, sizeof sector);
    std::memcpy(sb.data() + 0x94, &node, sizeof node);
    const uint32_t sum = crc32c(0, sb.data() + kChecksumSize, kSize - kChecksumSize);
    std::memcpy(sb.data(), &sum, sizeof sum);
    return sb;
}

}  // namespace ruk::test
