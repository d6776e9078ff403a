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
    std::size_t stored = block_size;
    for (int codec : {Zstd, Lz4}) stored = std::max(stored, compress_bound(codec, block_size));
    std::vector<DecodeSlot> slots(count);
    for (DecodeSlot& s : slots) {
        s.stored = std::make_unique_for_overwrite<unsigned char[]>(stored);
        s.raw = std::make_unique_for_overwrite<unsigned char[]>(block_size);
        s.raw_capacity = block_size;
    }
    return slots;
}

bool read_stored_block(int fd, const std::string& companion, const IndexRecord& record, DecodeSlot& slot,
                       std::string& error) {
    slot.record = record;
    slot.fault = BlockFault::None;
    if (record.stored_length == 0) return true;
    ssize_t got = pread_full(fd, slot.stored.get(), record.stored_length, record.companion_offset);
    if (got == static_cast<ssize_t>(record.stored_length)) return true;
    char text[kMessageSize];
    if (got < 0)
        format_text(text, sizeof text, "cannot read companion %s at block %llu: %s", companion.c_str(),
                    static_cast<unsigned long long>(record.block_number), std::strerror(errno));
    else
        format_text(text, sizeof text, "companion %s is truncated: block %llu is missing (needs bytes up to %llu)",
                    companion.c_str(), static_cast<unsigned long long>(record.block_number),
                    static_cast<unsigned long long>(record.companion_offset + record.stored_length));
    error = text;
    return false;
}

void decode_slot(DecodeSlot& slot) {
    if (slot.record.flags & kBlockZero) return;
    slot.fault = decode_block(slot.record, slot.stored.get(), slot.raw.get(), slot.raw_capacity);
}

std::string block_fault_message(const std::string& companion, const DecodeSlot& slot) {
    char text[kMessageSize];
    format_text(text, sizeof text, "companion %s: block %llu (bytes %llu to %llu of the companion): %s",
                companion.c_str(), static_cast<unsigned long long>(slot.record.block_number),
                static_cast<unsigned long long>(slot.record.companion_offset),
                static_cast<unsigned long long>(slot.record.companion_offset + slot.record.stored_length),
                block_fault_text(slot.fault));
    return text;
}

}  // namespace ruk
