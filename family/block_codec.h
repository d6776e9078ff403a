// One block of a backup on its way into and out of the companion file:
// zero detection, compression, sealing when the backup is encrypted, and the
// two CRC-32C checksums of its index record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/backup_format.h"
#include "family/crypto.h"

namespace ruk {

// How the blocks of one encrypted backup are sealed and opened, for one slot of a
// pipeline: the cipher context is used by one thread at a time.
struct Sealing {
    const BackupKey* key = nullptr;
    const uint8_t* backup_id = nullptr;  // kBackupIdSize bytes, the associated data with the block number
    std::unique_ptr<BlockCipher> cipher;

    Sealing() = default;
    Sealing(const BackupKey* k, const uint8_t* id) : key(k), backup_id(id), cipher(std::make_unique<BlockCipher>(*k)) {}
};

// Bytes a stored block can take at most, compressed or not, sealed or not.
std::size_t stored_capacity(uint32_t block_size);

// Encoding a block, in two steps that may run on different threads. pack_block
// fills the record's length, codec, flag and checksum fields for raw[0..raw_length)
// (block number and companion offset are the caller's; with a key the block number
// must be set already) and points *stored at the bytes to store: raw itself for a
// plain stored block, scratch (compress_bound(codec, raw_length) bytes) for a
// compressed one, nothing (length 0) for a zero block. With a key it masks the raw
// CRC and leaves stored_crc to seal_block, which seals *stored into sealed
// (stored_capacity(block size) bytes) and sets the stored length and CRC. Without a
// key seal_block does nothing, nor for a zero block.
void pack_block(int codec, int level, const unsigned char* raw, std::size_t raw_length, unsigned char* scratch,
                std::size_t scratch_capacity, const Sealing* sealing, IndexRecord& record,
                const unsigned char** stored);
void seal_block(Sealing& sealing, unsigned char* sealed, IndexRecord& record, const unsigned char** stored);

enum class BlockFault {
    None,
    StoredCrc,   // the companion bytes do not match the record's CRC
    Undecodable, // the decoder refused them
    WrongLength, // they decode to another length than the record says
    RawCrc,      // the decoded block does not match the record's CRC
    Unsealed,    // the sealed bytes do not open: wrong key, damaged or moved block
};

// Reading a non-zero block back, in two steps that may run on different threads.
// open_block checks the stored bytes against their CRC-32C and, with sealing,
// opens them into opened (opened_capacity bytes); *packed and *length are then the
// bytes to decompress. unpack_block decompresses them into raw and checks the
// length and the raw CRC-32C.
BlockFault open_block(const IndexRecord& record, const unsigned char* stored, Sealing* sealing,
                      unsigned char* opened, std::size_t opened_capacity, const unsigned char** packed,
                      std::size_t* length);
BlockFault unpack_block(const IndexRecord& record, const unsigned char* packed, std::size_t length,
                        unsigned char* raw, std::size_t raw_capacity, const Sealing* sealing);

// The raw CRC-32C as the record carries it: masked in an encrypted backup.
uint32_t record_raw_crc(const IndexRecord& record, const Sealing* sealing, uint32_t crc);

// Fixed text of a fault, for messages that also name the file and the block.
const char* block_fault_text(BlockFault fault);

}  // namespace ruk
