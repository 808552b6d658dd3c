// The frame: a 40-byte header, the same in both directions, then payloadLen
// payload bytes. What each opcode's request and reply carry is proto/ops.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/bytes.h"
#include "proto/ops.h"

namespace tovira {

namespace proto {

constexpr uint32_t kFrameMagic = 0x46525654;  // "TVRF"
// The magic as it arrives, for a reader that hunts for the next frame.
constexpr uint8_t kFrameMagicBytes[4] = {'T', 'V', 'R', 'F'};
static_assert(kFrameMagic == (uint32_t('T') | uint32_t('V') << 8 | uint32_t('R') << 16 | uint32_t('F') << 24),
              "the magic's bytes are its little-endian encoding");
constexpr size_t kHeaderSize = 40;
// Magic, opcode and seq: the front of a header, what an answer is matched by.
constexpr size_t kHeaderStartSize = 12;
constexpr uint32_t kMaxPayload = 0x80000;  // payload bytes per frame, either way
constexpr size_t kMaxFrame = kHeaderSize + kMaxPayload;

}  // namespace proto

// The frame header. In memory it has the wire's fields in the wire's order;
// on the wire it is always written and read field by field, little-endian.
struct FtHeader {
    uint32_t magic = proto::kFrameMagic;
    uint32_t opcode = 0;
    uint32_t seq = 0;
    uint32_t status = 0;
    uint64_t arg0 = 0;
    uint64_t arg1 = 0;
    uint32_t payloadLen = 0;
    uint32_t reserved = 0;

    void encode(proto::ByteWriter& w) const;
    // False (h untouched) when fewer than 40 bytes are left.
    static bool decode(proto::ByteReader& r, FtHeader& h);

    // The front alone (magic, opcode, seq), for bytes that may hold only
    // part of a header; decodeStart is false (h untouched) below 12 bytes.
    void encodeStart(proto::ByteWriter& w) const;
    static bool decodeStart(proto::ByteReader& r, FtHeader& h);

    // The same over exactly 40 bytes.
    void encode(uint8_t out[proto::kHeaderSize]) const;
    static FtHeader decode(const uint8_t in[proto::kHeaderSize]);
};

}  // namespace tovira
