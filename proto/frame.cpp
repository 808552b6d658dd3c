/*
 * Writes and reads the frame header field by field; encode and decode must keep the same order.
 * Both leave the first three fields to the start functions, and the array overloads run the cursor
 * ones over a full header.
 */
#include "proto/frame.h"

namespace tovira {

void FtHeader::encodeStart(proto::ByteWriter& w) const { w.u32(magic).u32(opcode).u32(seq); }

bool FtHeader::decodeStart(proto::ByteReader& r, FtHeader& h) {
    // Skipping more than is left fails, which marks the reader failed and returns false before h
    // is touched.
    if (r.left() < proto::kHeaderStartSize) return r.skip(proto::kHeaderStartSize);
    r.u32(h.magic);
    r.u32(h.opcode);
    r.u32(h.seq);
    return true;
}

void FtHeader::encode(proto::ByteWriter& w) const {
    encodeStart(w);
    w.u32(status).u64(arg0).u64(arg1).u32(payloadLen).u32(reserved);
}

bool FtHeader::decode(proto::ByteReader& r, FtHeader& h) {
    if (r.left() < proto::kHeaderSize) return r.skip(proto::kHeaderSize);
    decodeStart(r, h);
    r.u32(h.status);
    r.u64(h.arg0);
    r.u64(h.arg1);
    r.u32(h.payloadLen);
    r.u32(h.reserved);
    return true;
}

void FtHeader::encode(uint8_t out[proto::kHeaderSize]) const {
    proto::ByteWriter w(out, proto::kHeaderSize);
    encode(w);
}

FtHeader FtHeader::decode(const uint8_t in[proto::kHeaderSize]) {
    proto::ByteReader r(in, proto::kHeaderSize);
    FtHeader h;
    decode(r, h);
    return h;
}

}  // namespace tovira
