// The payload records: the packed path that every path-carrying request
// holds and the listing record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/bytes.h"

namespace tovira {

// Entry types, in FtEntry::type and in the answer of Stat; other values are
// passed on unchanged.
constexpr uint8_t kFtTypeDir = 1;
constexpr uint8_t kFtTypeFile = 2;

namespace proto {

// Packed path: u16 length, then the path's bytes unchanged.
constexpr size_t kMaxPathLen = 0xFFFF;  // what the length field holds
constexpr size_t packedPathSize(size_t pathLen) { return 2 + pathLen; }

// False, and nothing written, for a path over kMaxPathLen bytes: its length
// would name a different (shorter) path on the device.
bool putPath(ByteWriter& w, const std::string& path);
// The packed path as a new vector; empty for a path that does not fit.
std::vector<uint8_t> packPath(const std::string& path);
// False when the length runs past what is left.
bool takePath(ByteReader& r, std::string& path);

// Listing record: u8 type, u64 size, u16 name length m, m name bytes.
constexpr size_t kEntryFixedSize = 11;
constexpr size_t entrySize(size_t nameLen) { return kEntryFixedSize + nameLen; }

// The fixed part alone, with whatever name length the caller says.
void putEntryHead(ByteWriter& w, uint8_t type, uint64_t size, uint16_t nameLen);
// One whole record appended to a page; false (nothing appended) for a name
// over 65535 bytes.
bool appendEntry(std::vector<uint8_t>& page, uint8_t type, uint64_t size, const std::string& name);

}  // namespace proto

// One directory entry of a listing.
struct FtEntry {
    uint8_t type = 0;
    uint64_t size = 0;
    std::string name;

    // False, with the reader failed, when the fixed part or the name is not
    // all there: a truncated record ends its page.
    static bool decode(proto::ByteReader& r, FtEntry& e);
};

}  // namespace tovira
