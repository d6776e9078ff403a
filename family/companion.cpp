// Reading blocks back out of a companion file: buffers, positioned reads,
// checks and decoding of one block at a time.
#include "family/companion.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        s.opened_capacity = stored;
        s.raw = make_aligned_buffer(block_size);
        s.raw_capacity = block_size;
    }
    return slots;
}

namespace {

// The decoder writes a block into a buffer of its own thread, which no other thread
// reads, and the finished block is then copied into the slot. Decoding straight
// into the slot is several times slower: the slot's buffer was read by another core
// since its last block (the writing thread, or a device's DMA), and every store of
// the decoder then waits for that core to give up the cache line.
unsigned char* thread_decode_buffer(std::size_t size) {
    thread_local AlignedBuffer buffer;
    thread_local std::size_t capacity = 0;
    if (capacity < size) {
        buffer = make_aligned_buffer(size);
        capacity = size;
    }
    return buffer.get();
}

// Copies a decoded block into its slot with stores that bypass the processor's
// caches: what reads the slot next is another thread, or a device's DMA, not this
// core, and the ordinary stores would first fetch every line of the slot.
void copy_streaming(unsigned char* to, const unsigned char* from, std::size_t length) {
    std::size_t done = 0;
#if defined(__SSE2__)
    constexpr std::size_t kLine = 64;
    if (reinterpret_cast<std::uintptr_t>(to) % 16 == 0) {
        for (; done + kLine <= length; done += kLine)
            for (std::size_t k = 0; k < kLine; k += 16)
                _mm_stream_si128(reinterpret_cast<__m128i*>(to + done + k),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + k)));
        _mm_sfence();  // the streamed stores are seen before the slot is handed on
    }
#endif
    std::memcpy(to + done, from + done, length - done);
}

}  // namespace

void read_block(int fd, const IndexRecord& wanted, DecodeSlot& slot) {
    const IndexRecord record = wanted;  // wanted may be slot.record itself
    slot.record = record;
    slot.read = true;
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
    slot.fault = open_block(record, slot.stored.get(), &slot.sealing, slot.opened.get(), slot.opened_capacity,
                            &slot.packed, &slot.packed_length);
}

void decode_read_block(DecodeSlot& slot) {
    if (!slot.ok() || (slot.record.flags & kBlockZero)) return;
    // A block stored as it was is only copied: straight into the slot.
    const bool copied = slot.record.codec == Stored;
    unsigned char* decoded = copied ? slot.raw.get() : thread_decode_buffer(slot.raw_capacity);
    slot.fault = unpack_block(slot.record, slot.packed, slot.packed_length, decoded, slot.raw_capacity, &slot.sealing);
    if (slot.fault == BlockFault::None && !copied) copy_streaming(slot.raw.get(), decoded, slot.record.raw_length);
}

void load_block(int fd, const IndexRecord& record, DecodeSlot& slot) {
    read_block(fd, record, slot);
    decode_read_block(slot);
}

std::string block_fault_message(const std::string& companion, const DecodeSlot& slot) {
    char text[kMessageSize];
    const IndexRecord& r = slot.record;
    const auto block = static_cast<unsigned long long>(r.block_number);
    const auto start = static_cast<unsigned long long>(r.companion_offset);
    // One past the last stored byte: offset 4096 with 1000 stored bytes gives 5096.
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
