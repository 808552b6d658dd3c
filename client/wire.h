// Little-endian encoding of the protocol's integers and records, shared by the
// client and the emulated console. Byte by byte, so the host's byte order and
// struct layout never reach the wire.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wire {

constexpr uint32_t kFrameMagic = 0x46525654;    // "TVRF"
constexpr size_t kHeaderSize = 40;
constexpr uint32_t kMaxPayload = 0x80000;       // payload bytes per frame, either way
constexpr size_t kMaxFrame = kHeaderSize + kMaxPayload;
constexpr size_t kEntryFixedSize = 11;          // type, size, name length of a listing record
constexpr size_t kMaxPathLen = 0xFFFF;          // a packed path's 16-bit length field

inline void putU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t getU16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t getU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace wire
