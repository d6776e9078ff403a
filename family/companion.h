// Reading blocks back out of a companion file: buffers for one block in flight,
// the positioned read of its stored bytes, and its check and decoding, shared by
// the restore and by the agent's --verify pass.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "family/block_codec.h"
#include "family/index_record.h"

namespace ruk {

struct DecodeSlot {
    std::unique_ptr<unsigned char[]> stored;
    std::unique_ptr<unsigned char[]> raw;
    std::size_t raw_capacity = 0;
    IndexRecord record{};
    BlockFault fault = BlockFault::None;
};

// count slots able to hold one block of block_size in any codec.
std::vector<DecodeSlot> make_decode_slots(std::size_t count, uint32_t block_size);

// Reads the record's stored bytes into the slot (nothing for a zero block).
// false with a message naming the companion and the block on a read error or a
// companion that ends too early.
bool read_stored_block(int fd, const std::string& companion, const IndexRecord& record, DecodeSlot& slot,
                       std::string& error);

// Checks and decodes the slot's stored bytes into slot.raw (zero blocks: nothing
// to do); the outcome is in slot.fault.
void decode_slot(DecodeSlot& slot);

// "companion <path>: block <n>: <fault>"
std::string block_fault_message(const std::string& companion, const DecodeSlot& slot);

}  // namespace ruk
