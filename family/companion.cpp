// Reading blocks back out of a companion file: buffers, positioned reads,
// checks and decoding of one block at a time.
#include "family/companion.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/codec.h"
#include "common/text.h"
#include "family/file_io.h"
#include "family/meta_file.h"

namespace ruk {

std::vector<DecodeSlot> make_decode_slots(std::size_t count, uint32_t block_size) {
    const std::size_t stored = stored_capacity(block_size);
    std::vector<DecodeSlot> slots(count);
    for (DecodeSlot& s : slots) {
        s.stored = std::make_unique_for_overwrite<unsigned char[]>(stored);
        s.opened = std::make_unique_for_overwrite<unsigned char[]>(stored);
        s.raw = std::make_unique_for_overwrite<unsigned char[]>(block_size);
        s.raw_capacity = block_size;
    }
    return slots;
}

void load_block(int fd, const IndexRecord& wanted, DecodeSlot& slot) {
    const IndexRecord record = wanted;  // wanted may be slot.record itself
    slot.record = record;
    slot.read_errno = 0;
    slot.truncated = false;
    slot.fault = BlockFault::None;
    if (record.flags & kBlockZero) return;
    ssize_t got = pread_full(fd, slot.stored.get(), record.stored_length, record.companion_offset);
    if (got < 0) {
        slot.read_errno = errno;
        return;
    }
    if (got != static_cast<ssize_t>(record.stored_length)) {
        slot.truncated = true;
        return;
    }
    slot.fault = decode_block(record, slot.stored.get(), slot.raw.get(), slot.raw_capacity, &slot.sealing,
                              slot.opened.get());
}

std::string block_fault_message(const std::string& companion, const DecodeSlot& slot) {
    char text[kMessageSize];
    const IndexRecord& r = slot.record;
    const auto block = static_cast<unsigned long long>(r.block_number);
    const auto start = static_cast<unsigned long long>(r.companion_offset);
    const auto end = static_cast<unsigned long long>(r.companion_offset + r.stored_length);
    if (slot.read_errno != 0)
        format_text(text, sizeof text, "cannot read companion %s at block %llu: %s", companion.c_str(), block,
                    std::strerror(slot.read_errno));
    else if (slot.truncated)
        format_text(text, sizeof text, "companion %s is truncated: block %llu is missing (needs bytes up to %llu)",
                    companion.c_str(), block, end);
    else
        format_text(text, sizeof text, "companion %s: block %llu (bytes %llu to %llu of the companion): %s",
                    companion.c_str(), block, start, end, block_fault_text(slot.fault));
    return text;
}

}  // namespace ruk
