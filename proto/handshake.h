// The stream channel's greeting: the device's HELLO banner, the host's
// 16-byte request and the device's 8-byte reply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovira {

namespace proto {

// "Tovira|01" and its zero byte; the banner counts only with that byte.
constexpr uint8_t kHello[10] = {'T', 'o', 'v', 'i', 'r', 'a', '|', '0', '1', 0};

// u32 magic, the two characters "01", flag1, flag2 and value as one byte
// each, seven zero bytes.
struct HandshakeRequest {
    static constexpr size_t kSize = 16;
    static constexpr uint32_t kMagic = 0xAAAA1234;
    uint32_t magic = kMagic;
    uint8_t version[2] = {'0', '1'};
    bool flag1 = false;
    bool flag2 = false;
    uint8_t value = 0;

    void encode(uint8_t out[kSize]) const;
    static HandshakeRequest decode(const uint8_t in[kSize]);
};

// u32 code (0: accepted), four bytes nobody looks at.
struct HandshakeReply {
    static constexpr size_t kSize = 8;
    uint32_t code = 0;

    void encode(uint8_t out[kSize]) const;
    static HandshakeReply decode(const uint8_t in[kSize]);
};

}  // namespace proto

}  // namespace tovira
