/*
 * Converts the two handshake records to and from their fixed-size byte forms. Decoding copies
 * magic, version and code without comparing them with expected values, so acceptance is decided by
 * the caller.
 */
#include "proto/handshake.h"

#include "proto/bytes.h"

namespace tovira {

namespace proto {

void HandshakeRequest::encode(uint8_t out[kSize]) const {
    ByteWriter(out, kSize)
        .u32(magic)
        .bytes(version, sizeof version)
        .u8(flag1 ? 1 : 0)
        .u8(flag2 ? 1 : 0)
        .u8(value)
        .zeros(7);
}

HandshakeRequest HandshakeRequest::decode(const uint8_t in[kSize]) {
    ByteReader r(in, kSize);
    HandshakeRequest q;
    uint8_t f1 = 0, f2 = 0;
    // Receives a view into in; the two characters are copied so that q does not depend on that
    // buffer.
    const uint8_t* version = nullptr;
    r.u32(q.magic);
    r.bytes(sizeof q.version, version);
    q.version[0] = version[0];
    q.version[1] = version[1];
    r.u8(f1);
    r.u8(f2);
    r.u8(q.value);
    // A flag byte of 2 reads as true and would be encoded again as 1.
    q.flag1 = f1 != 0;
    q.flag2 = f2 != 0;
    return q;
}

void HandshakeReply::encode(uint8_t out[kSize]) const { ByteWriter(out, kSize).u32(code).zeros(4); }

HandshakeReply HandshakeReply::decode(const uint8_t in[kSize]) {
    ByteReader r(in, kSize);
    HandshakeReply h;
    r.u32(h.code);
    return h;
}

}  // namespace proto

}  // namespace tovira
