// libblkid over an open descriptor: superblocks (file systems, RAID, LVM, swap ...) and
// partition tables, probed the safe way (an ambiguous result is reported, not guessed).
#include "domload/signature_probe.h"

#include <blkid/blkid.h>

#include <memory>
#include <type_traits>

#include "common/text.h"

namespace ruk {
namespace {

// Asks libblkid which signature an open descriptor carries and maps its answer to a
// SignatureProbe. The probe handle is freed on every return path, while the descriptor stays the
// caller's. The type buffer serves two purposes: a signature name for Found, a reason for Failed,
// and it stays empty for None and Several.
struct ProbeFree {
    void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using ProbeOwner = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeFree>;

constexpr int kProbeFound = 0;  // blkid_do_safeprobe: 0 found, 1 nothing, -2 ambiguous
constexpr int kProbeNothing = 1;
constexpr int kProbeAmbiguous = -2;

}  // namespace

SignatureProbe probe_signature(int fd, char* type, std::size_t size) {
    const MessageBuffer out{type, size};
    out.clear();
    ProbeOwner probe(blkid_new_probe());
    if (!probe) {
        out.set("cannot start libblkid");
        return SignatureProbe::Failed;
    }
    // Offset 0 and size 0 make libblkid take the whole device or file. Any setup step that fails
    // ends in Failed, so a partial probe cannot pass for None.
    if (blkid_probe_set_device(probe.get(), fd, 0, 0) != 0 ||
        blkid_probe_enable_superblocks(probe.get(), 1) != 0 ||
        blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE) != 0 ||
        blkid_probe_enable_partitions(probe.get(), 1) != 0 ||
        blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_MAGIC) != 0) {
        out.set("libblkid cannot probe it");
        return SignatureProbe::Failed;
    }
    const int probed = blkid_do_safeprobe(probe.get());
    if (probed == kProbeNothing) return SignatureProbe::None;
    if (probed == kProbeAmbiguous) return SignatureProbe::Several;
    if (probed != kProbeFound) {
        out.set("libblkid could not read it");
        return SignatureProbe::Failed;
    }
    const char* value = nullptr;
    // A superblock type wins over a partition table type; with neither value, Found still carries
    // a printable word.
    if (blkid_probe_lookup_value(probe.get(), "TYPE", &value, nullptr) != 0 &&
        blkid_probe_lookup_value(probe.get(), "PTTYPE", &value, nullptr) != 0) {
        value = "unnamed";
    }
    out.set(value);
    return SignatureProbe::Found;
}

}  // namespace ruk
