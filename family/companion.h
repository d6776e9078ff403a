// Reading blocks back out of a companion file: buffers for one block in flight,
// the positioned read of its stored bytes, and its check and decoding, shared by
// the restore and by the agent's --verify pass.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "family/block_codec.h"
#include "family/file_io.h"
#include "common/backup_format.h"

namespace ruk {

struct DecodeSlot {
    std::unique_ptr<unsigned char[]> stored;
    AlignedBuffer raw;  // aligned for the restore's direct writes
    std::unique_ptr<unsigned char[]> opened;  // a sealed block's plain bytes, before decompression
    std::size_t raw_capacity = 0;
    std::size_t opened_capacity = 0;
    Sealing sealing;  // how the backup's blocks open; no key for a plain backup
    IndexRecord record{};
    bool read = false;                       // read_block has run for this record
    const unsigned char* packed = nullptr;   // after read_block: the bytes to decompress
    std::size_t packed_length = 0;
    int read_errno = 0;      // the companion could not be read
    bool truncated = false;  // the companion ends before the block does
    BlockFault fault = BlockFault::None;

    bool ok() const { return read_errno == 0 && !truncated && fault == BlockFault::None; }
};

// count slots able to hold one block of block_size in any codec.
std::vector<DecodeSlot> make_decode_slots(std::size_t count, uint32_t block_size);

// Reads the record's stored bytes from the companion (nothing for a zero block),
// checks, opens (with the slot's sealing) and decodes them into slot.raw; safe on a
// worker thread. The outcome is in the slot (ok(), or what went wrong).
void load_block(int fd, const IndexRecord& record, DecodeSlot& slot);

// load_block in its two steps, for a pipeline whose calling thread takes the first
// one of some blocks: read_block reads, checks and opens the stored bytes;
// decode_read_block decompresses what read_block left in the slot and checks it.
void read_block(int fd, const IndexRecord& record, DecodeSlot& slot);
void decode_read_block(DecodeSlot& slot);

// What went wrong with a slot that is not ok(), naming the companion and the block.
std::string block_fault_message(const std::string& companion, const DecodeSlot& slot);

}  // namespace ruk
