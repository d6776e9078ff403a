// The block digest file: written in one pass, read back whole and checked.
#include "family/digest_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/digest.h"
#include "common/fd.h"
#include "family/file_io.h"
#include "family/meta_file.h"

namespace ruk {

// Serves both sides: it gives the header to write and the one read_digest_file expects.
// Zero-initialising d keeps the reserved bytes at zero, so they enter the trailing digest with a
// fixed value.
DigestFileHeader digest_file_header(const BackupHeader& h, uint8_t digest_kind) {
    DigestFileHeader d{};
    std::memcpy(d.magic, kDigestFileMagic, sizeof d.magic);
    d.version = kDigestFileVersion;
    std::memcpy(d.backup_id, h.backup_id, sizeof d.backup_id);
    d.block_size = h.block_size;
    d.digest_kind = digest_kind;
    d.block_count = block_count(h.source_size, h.block_size);
    d.source_size = h.source_size;
    return d;
}

// Hashes the parts in the order they are written, which is the order the reader hashes them in. A
// failed write returns at once and may leave a partial file behind; with no digests the file is
// still a 48-byte header and a 32-byte trailer.
int write_digest_file(int fd, const DigestFileHeader& header, const std::vector<BlockDigest>& digests) {
    Sha256 whole;
    whole.update(&header, sizeof header);
    whole.update(digests.data(), digests.size() * sizeof(BlockDigest));
    uint8_t trailer[kSha256Size];
    whole.finish(trailer);
    if (write_full(fd, &header, sizeof header) != 0) return -1;
    if (write_full(fd, digests.data(), digests.size() * sizeof(BlockDigest)) != 0) return -1;
    return write_full(fd, trailer, sizeof trailer);
}

// The digests may be used only when this returns 0, as a late failure leaves the vector filled
// with unverified bytes.
int read_digest_file(const std::string& path, const DigestFileHeader& expected, std::vector<BlockDigest>& digests,
                     MessageBuffer message) {
    message.clear();
    digests.clear();
    const char* p = path.c_str();
    UniqueFd fd(::open(p, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        message.format("cannot open block digests %s: %s", p, std::strerror(errno));
        return -1;
    }
    struct stat st {};
    DigestFileHeader h{};
    // Computed from the expected header, not the one in the file, so a damaged count there cannot
    // steer the allocation below. Three blocks want 48 + 96 + 32 = 176 bytes.
    const uint64_t want = sizeof h + expected.block_count * sizeof(BlockDigest) + kSha256Size;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != want ||
        pread_full(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
        message.format("block digests %s are incomplete", p);
        return -1;
    }
    // The fields are compared one by one; the reserved bytes are left out here but are still
    // covered by the trailing digest.
    if (std::memcmp(h.magic, kDigestFileMagic, sizeof h.magic) != 0 || h.version != kDigestFileVersion ||
        std::memcmp(h.backup_id, expected.backup_id, sizeof h.backup_id) != 0 || h.block_size != expected.block_size ||
        h.digest_kind != expected.digest_kind || h.block_count != expected.block_count ||
        h.source_size != expected.source_size) {
        message.format("block digests %s do not belong to this backup", p);
        return -1;
    }
    // By now the count equals the expected one, and the file size has been matched to it.
    digests.resize(h.block_count);
    const std::size_t bytes = digests.size() * sizeof(BlockDigest);
    uint8_t trailer[kSha256Size];
    // With three blocks the digests start at byte 48 and the trailer at 144.
    if (pread_full(fd.get(), digests.data(), bytes, sizeof h) != static_cast<ssize_t>(bytes) ||
        pread_full(fd.get(), trailer, sizeof trailer, sizeof h + bytes) != static_cast<ssize_t>(sizeof trailer)) {
        message.format("cannot read block digests %s", p);
        return -1;
    }
    // Hashes the header as read from the file, so a changed reserved byte is noticed as well.
    Sha256 whole;
    whole.update(&h, sizeof h);
    whole.update(digests.data(), bytes);
    uint8_t actual[kSha256Size];
    whole.finish(actual);
    if (std::memcmp(actual, trailer, sizeof trailer) != 0) {
        message.format("block digests %s are damaged (digest mismatch)", p);
        return -1;
    }
    return 0;
}

}  // namespace ruk
