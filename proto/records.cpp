/*
 * Packs and unpacks length-prefixed paths and listing records. The writers test the length against
 * its 16-bit field before making room in the vector, then fill exactly that room. The readers take
 * the length first and let the reader check it against the bytes left.
 */
#include "proto/records.h"

namespace tovira {

namespace proto {

bool putPath(ByteWriter& w, const std::string& path) {
    if (path.size() > kMaxPathLen) return false;
    // The cast loses nothing after the check above; unchecked, 65538 bytes would be announced as
    // 2.
    w.u16(uint16_t(path.size())).bytes(path.data(), path.size());
    return w.ok();
}

std::vector<uint8_t> packPath(const std::string& path) {
    if (path.size() > kMaxPathLen) return {};
    std::vector<uint8_t> out;
    ByteWriter w = appendTo(out, packedPathSize(path.size()));
    putPath(w, path);
    return out;
}

bool takePath(ByteReader& r, std::string& path) {
    uint16_t n = 0;
    return r.u16(n) && r.string(n, path);
}

void putEntryHead(ByteWriter& w, uint8_t type, uint64_t size, uint16_t nameLen) {
    w.u8(type).u64(size).u16(nameLen);
}

bool appendEntry(std::vector<uint8_t>& page, uint8_t type, uint64_t size, const std::string& name) {
    // Same 16-bit limit as for paths, tested before the page grows.
    if (name.size() > 0xFFFF) return false;
    ByteWriter w = appendTo(page, entrySize(name.size()));
    putEntryHead(w, type, size, uint16_t(name.size()));
    w.bytes(name.data(), name.size());
    return true;
}

}  // namespace proto

bool FtEntry::decode(proto::ByteReader& r, FtEntry& e) {
    // The whole record is checked before anything is taken, so a truncated
    // one leaves e as it was.
    if (r.left() < proto::kEntryFixedSize) return r.skip(proto::kEntryFixedSize);
    uint8_t type = 0;
    uint64_t size = 0;
    uint16_t nameLen = 0;
    r.u8(type);
    r.u64(size);
    r.u16(nameLen);
    // The name's length is known only now, so type and size wait in locals: a length of 5 with 3
    // bytes left fails before e.type and e.size are assigned.
    if (!r.string(nameLen, e.name)) return false;
    e.type = type;
    e.size = size;
    return true;
}

}  // namespace tovira
