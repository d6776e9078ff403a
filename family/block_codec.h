// One block of a backup on its way into and out of the companion file:
// zero detection, compression and the two CRC-32C checksums of its index record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/backup_format.h"

namespace ruk {

// Fills the record's length, codec, flag and checksum fields for raw[0..raw_length)
// (block number and companion offset are the caller's). The stored bytes are
// *stored: raw itself for a stored block, scratch for a compressed one, nothing
// (length 0) for a zero block. scratch holds compress_bound(codec, raw_length) bytes.
void encode_block(int codec, int level, const unsigned char* raw, std::size_t raw_length,
                  unsigned char* scratch, std::size_t scratch_capacity, IndexRecord& record,
                  const unsigned char** stored);

enum class BlockFault {
    None,
    StoredCrc,   // the companion bytes do not match the record's CRC
    Undecodable, // the decoder refused them
    WrongLength, // they decode to another length than the record says
    RawCrc,      // the decoded block does not match the record's CRC
};

// Checks and decodes one non-zero block into raw (capacity at least raw_length).
BlockFault decode_block(const IndexRecord& record, const unsigned char* stored, unsigned char* raw,
                        std::size_t raw_capacity);

// Fixed text of a fault, for messages that also name the file and the block.
const char* block_fault_text(BlockFault fault);

}  // namespace ruk
