/*
 * Builds the byte sequences that tests send, compare or substitute for a device's answers. Frames
 * are put together in frameOf, which encodes a header and copies the payload behind it. The two
 * replacing functions decode the header of an existing frame, change fields and rebuild the whole
 * frame through that same function, so opcode and seq still match the request. List payloads come
 * from listPage or, for malformed ones, from listRecord.
 */
#include "support/frames.h"

#include <algorithm>

using namespace tovira;

namespace testutil {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    size_t n = 0;
    for (const Bytes& p : parts) n += p.size();
    Bytes out;
    out.reserve(n);  // sized up front: GCC 12 misreads insert() into a full vector
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes packed(const std::string& path) { return proto::packPath(path); }

Bytes frameOf(const FtHeader& h, const Bytes& payload) {
    // Sized up front: GCC 12 warns about an insert behind a 40-byte vector.
    Bytes f(proto::kHeaderSize + payload.size());
    h.encode(f.data());
    std::copy(payload.begin(), payload.end(), f.begin() + std::ptrdiff_t(proto::kHeaderSize));
    return f;
}

// The size is only announced, not checked against any payload, so a header can promise more bytes
// than frameOf is then given.
FtHeader requestHeader(FtOp op, uint32_t seq, uint64_t arg0, uint64_t arg1, size_t payloadSize) {
    FtHeader h;
    h.opcode = static_cast<uint32_t>(op);
    h.seq = seq;
    h.arg0 = arg0;
    h.arg1 = arg1;
    h.payloadLen = uint32_t(payloadSize);
    return h;
}

Bytes requestFrame(FtOp op, uint32_t seq, uint64_t arg0, uint64_t arg1, const Bytes& payload) {
    return frameOf(requestHeader(op, seq, arg0, arg1, payload.size()), payload);
}

Bytes listRecord(uint8_t type, uint64_t size, const std::string& name, int nameLen) {
    // A negative nameLen means an honest record. Otherwise the name's bytes follow a length field
    // that may disagree with them: "abc" with nameLen 10 announces ten bytes and carries three.
    if (nameLen < 0) {
        Bytes b;
        proto::appendEntry(b, type, size, name);
        return b;
    }
    Bytes b;
    b.reserve(proto::entrySize(name.size()));  // sized up front: GCC 12 misreads insert() into a full vector
    proto::ByteWriter w = proto::appendTo(b, proto::kEntryFixedSize);
    proto::putEntryHead(w, type, size, uint16_t(nameLen));
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

Bytes listPage(const std::vector<FtEntry>& entries) {
    FtListReply page;
    page.entries = entries;
    Bytes p;
    // encode also fills in header arguments; they are dropped here, since only the payload is
    // returned.
    FtHeader args;
    page.encode(args, p);
    return p;
}

void setPayload(Bytes& frame, const Bytes& payload) {
    // The frame must already hold a complete header, because decoding starts at its first byte.
    FtHeader h = FtHeader::decode(frame.data());
    h.payloadLen = uint32_t(payload.size());
    frame = frameOf(h, payload);
}

void setResponse(Bytes& frame, const Bytes& payload, uint32_t status, uint64_t arg0) {
    FtHeader h = FtHeader::decode(frame.data());
    h.status = status;
    h.arg0 = arg0;
    h.payloadLen = uint32_t(payload.size());
    frame = frameOf(h, payload);
}

}  // namespace testutil
