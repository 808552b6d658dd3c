/*
 * Turns each opcode's request and reply into header arguments and payload bytes, and back. Request
 * encoders set the opcode and both arguments through setRequest and make out the whole payload,
 * while reply encoders append to what out already holds. Decoders check the payload's shape before
 * they fill the record; the list reply instead collects entries until one does not parse. Requests
 * with one path alone share encodeOnePath and decodeOnePath. A check at build time ties kFtOps to
 * FtOp.
 */
#include "proto/ops.h"

#include <cstring>
#include <utility>

#include "proto/frame.h"

namespace tovira {

namespace {

// Every enumerator of FtOp, by a switch without a default in which one left
// out is an error rather than a warning: an opcode added to the enum does not
// build until it is named here, and then not until kFtOps has its row.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr bool inEnum(uint32_t opcode) {
    switch (static_cast<FtOp>(opcode)) {
        case FtOp::Ping:
        case FtOp::List:
        case FtOp::Stat:
        case FtOp::Read:
        case FtOp::Write:
        case FtOp::Mkdir:
        case FtOp::Remove:
        case FtOp::Rename:
        case FtOp::StatFs: return true;
    }
    // Reached by a number without an enumerator; the cast itself is valid for any uint32_t, as
    // FtOp's underlying type is fixed.
    return false;
}
#pragma GCC diagnostic pop

constexpr bool tableHoldsTheEnum() {
    for (uint32_t i = 0; i < kOpCount; ++i) {
        if (kFtOps[i].op != static_cast<FtOp>(i) || !inEnum(i) || kFtOps[i].name == nullptr) return false;
    }
    // Opcodes have no gap, so one beyond the table is one without a row; the
    // look goes a little way past the end for one numbered apart.
    for (uint32_t i = kOpCount; i < kOpCount + 256; ++i) {
        // With the nine rows of now, this looks at 9 to 264.
        if (inEnum(i)) return false;
    }
    return true;
}
static_assert(tableHoldsTheEnum(), "kFtOps: one row for each opcode of FtOp, row i for opcode i");

// Both arguments are written even when an opcode has none, so a header used again carries nothing
// over from the request before.
void setRequest(FtHeader& h, FtOp op, uint64_t arg0 = 0, uint64_t arg1 = 0) {
    h.opcode = static_cast<uint32_t>(op);
    h.arg0 = arg0;
    h.arg1 = arg1;
}

// Appends path packed; false, nothing appended, when it does not fit.
bool appendPath(std::vector<uint8_t>& out, const std::string& path) {
    // Checked before appendTo grows out, which is what leaves out unchanged on a refusal.
    if (path.size() > proto::kMaxPathLen) return false;
    proto::ByteWriter w = proto::appendTo(out, proto::packedPathSize(path.size()));
    return proto::putPath(w, path);
}

// The payload of the requests that carry one path alone.
bool encodeOnePath(std::vector<uint8_t>& out, const std::string& path) {
    out.clear();
    return appendPath(out, path);
}

// The path goes into a local first: bytes left behind it fail the decode, and the caller's record
// must not have changed by then.
bool decodeOnePath(proto::ByteReader& r, std::string& path) {
    std::string p;
    if (!proto::takePath(r, p) || r.left() != 0) return false;
    path = std::move(p);
    return true;
}

}  // namespace

void FtDoneReply::encode(FtHeader&, std::vector<uint8_t>&) const {}

bool FtDoneReply::decode(const FtHeader&, proto::ByteReader&, FtDoneReply&) { return true; }

bool FtPingRequest::encode(FtHeader& h, std::vector<uint8_t>& out) const {
    setRequest(h, kOp);
    out.clear();
    return true;
}

bool FtPingRequest::decode(const FtHeader&, proto::ByteReader&, FtPingRequest&) { return true; }

bool FtListRequest::encode(FtHeader& h, std::vector<uint8_t>& out) const {
    setRequest(h, kOp, cursor);
    return encodeOnePath(out, path);
}

bool FtListRequest::decode(const FtHeader& h, proto::ByteReader& r, FtListRequest& out) {
    // The path is the only part that can fail, so it comes before the cursor is stored.
    if (!decodeOnePath(r, out.path)) return false;
    out.cursor = h.arg0;
    return true;
}

void FtListReply::encode(FtHeader& h, std::vector<uint8_t>& out) const {
    h.arg0 = next;
    for (const FtEntry& e : entries) proto::appendEntry(out, e.type, e.size, e.name);
}

bool FtListReply::decode(const FtHeader& h, proto::ByteReader& r, FtListReply& out) {
    FtEntry e;
    while (FtEntry::decode(r, e)) out.entries.push_back(std::move(e));
    out.next = h.arg0;
    return true;
}

bool FtStatRequest::encode(FtHeader& h, std::vector<uint8_t>& out) const {
    setRequest(h, kOp);
    return encodeOnePath(out, path);
}

bool FtStatRequest::decode(const FtHeader&, proto::ByteReader& r, FtStatRequest& out) {
    return decodeOnePath(r, out.path);
}

void FtStatReply::encode(FtHeader&, std::vector<uint8_t>& out) const {
    // One byte of type and eight of size fill the 9 bytes of kSize exactly.
    proto::appendTo(out, kSize).u8(type).u64(size);
}

bool FtStatReply::decode(const FtHeader&, proto::ByteReader& r, FtStatReply& out) {
    // This skip cannot succeed: with 5 bytes left, skipping 9 returns false and also marks the
    // reader failed.
    if (r.left() < kSize) return r.skip(kSize);
    r.u8(out.type);
    r.u64(out.size);
    return true;
}

bool FtReadRequest::encode(FtHeader& h, std::vector<uint8_t>& out) const {
    setRequest(h, kOp, offset, want);
    return encodeOnePath(out, path);
}

bool FtReadRequest::decode(const FtHeader& h, proto::ByteReader& r, FtReadRequest& out) {
    if (!decodeOnePath(r, out.path)) return false;
    out.offset = h.arg0;
    out.want = h.arg1;
    return true;
}

void FtReadReply::encode(FtHeader& h, std::vector<uint8_t>& out) const {
    h.arg1 = length;
    if (data) out.insert(out.end(), data, data + length);
}

bool FtReadReply::decode(const FtHeader& h, proto::ByteReader& r, FtReadReply& out) {
    const uint8_t* view = nullptr;
    // Compared as 64 bits before the cast: where size_t has 32 bits, a length of 0x100000001 would
    // otherwise shrink to 1 and pass.
    if (h.arg1 > r.left() || !r.bytes(size_t(h.arg1), view)) return false;
    out.length = h.arg1;
    // No copy is made, so data is good only as long as the buffer under the reader.
    out.data = view;
    return true;
}

bool FtWriteRequest::encode(FtHeader& h, std::vector<uint8_t>& out) const {
    // Stands before setRequest and the resize, so a path that is too long leaves both h and out as
    // they were.
    if (path.size() > proto::kMaxPathLen) return false;
    setRequest(h, kOp, offset, length);
    const size_t at = dataOffset();
    // Resized without a clear, because with data null the bytes already behind the path are the
    // payload and have to survive.
    out.resize(at + size_t(length));
    // The writer spans the path's part alone, so writing the path cannot run into the data.
    proto::ByteWriter w(out.data(), at);
    proto::putPath(w, path);
    if (data && length > 0) std::memcpy(out.data() + at, data, size_t(length));
    return true;
}

bool FtWriteRequest::decode(const FtHeader& h, proto::ByteReader& r, FtWriteRequest& out) {
    std::string p;
    if (!proto::takePath(r, p)) return false;
    out.path = std::move(p);
    out.offset = h.arg0;
    out.length = h.arg1;
    // Two lengths are kept apart: length is what the header claims, dataLen what really arrived.
    // Both this and the view are taken before the skip moves the reader to the end.
    out.dataLen = r.left();
    out.data = r.here();
    r.skip(out.dataLen);
    return true;
}

bool FtMkdirRequest::encode(FtHeader& h, std::vector<uint8_t>& out) const {
    setRequest(h, kOp);
    return encodeOnePath(out, path);
}

bool FtMkdirRequest::decode(const FtHeader&, proto::ByteReader& r, FtMkdirRequest& out) {
    return decodeOnePath(r, out.path);
}

bool FtRemoveRequest::encode(FtHeader& h, std::vector<uint8_t>& out) const {
    setRequest(h, kOp, recursive ? 1 : 0);
    return encodeOnePath(out, path);
}

bool FtRemoveRequest::decode(const FtHeader& h, proto::ByteReader& r, FtRemoveRequest& out) {
    if (!decodeOnePath(r, out.path)) return false;
    // Anything but 1 decodes as false, so an unknown value such as 2 never widens a removal to a
    // whole tree.
    out.recursive = h.arg0 == 1;
    return true;
}

bool FtRenameRequest::encode(FtHeader& h, std::vector<uint8_t>& out) const {
    setRequest(h, kOp);
    out.clear();
    if (appendPath(out, from) && appendPath(out, to)) return true;
    // When only the second path is too long, the first is already in out; clearing keeps half a
    // request from being left there.
    out.clear();
    return false;
}

bool FtRenameRequest::decode(const FtHeader&, proto::ByteReader& r, FtRenameRequest& out) {
    // Both paths wait in locals until the whole payload has parsed, so a bad second path does not
    // leave a new from beside an old to.
    std::string from, to;
    if (!proto::takePath(r, from) || !proto::takePath(r, to) || r.left() != 0) return false;
    out.from = std::move(from);
    out.to = std::move(to);
    return true;
}

bool FtStatFsRequest::encode(FtHeader& h, std::vector<uint8_t>& out) const {
    setRequest(h, kOp);
    return encodeOnePath(out, path);
}

bool FtStatFsRequest::decode(const FtHeader&, proto::ByteReader& r, FtStatFsRequest& out) {
    return decodeOnePath(r, out.path);
}

void FtStatFsReply::encode(FtHeader&, std::vector<uint8_t>& out) const {
    // Two fields of eight bytes make the 16 of kSize; the decoder reads them in the same order.
    proto::appendTo(out, kSize).u64(total).u64(free);
}

bool FtStatFsReply::decode(const FtHeader&, proto::ByteReader& r, FtStatFsReply& out) {
    if (r.left() < kSize) return r.skip(kSize);
    r.u64(out.total);
    r.u64(out.free);
    return true;
}

}  // namespace tovira
