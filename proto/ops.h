// What each opcode's request and reply carry: one record per direction and
// opcode, its header arguments and payload named once, with one encoder and
// one decoder that both ends use (the client builds requests and takes
// replies apart with them; the card service the other way round).
//
// An encoder sets the arguments in the header it is given (a request's
// opcode too); the framing (magic, seq, status, payloadLen) is the caller's.
// A request's encoder makes out the request's payload; a reply's appends its
// payload to out, behind the header room the answering side keeps in front.
// A decoder reads the arguments from the header and the payload through the
// reader; false means a payload of another shape, and then the record is
// left as it was. Paths are packed paths (proto/records.h). What a reply
// does not name is ignored by the side that receives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/bytes.h"
#include "proto/records.h"

namespace tovira {

struct FtHeader;

// The opcodes, in a request's header, numbered from 0 without a gap; each
// one's records follow below. fuzz/make_seeds.py reads this enum.
enum class FtOp : uint32_t {
    Ping = 0,
    List = 1,
    Stat = 2,
    Read = 3,
    Write = 4,
    Mkdir = 5,
    Remove = 6,
    Rename = 7,
    StatFs = 8,
};

// Each opcode with its name, row i for opcode i: the list of opcodes that
// every other one is made from (the card service's handlers, the gadget's
// counts, the names in logs). A row left out, or out of order, fails the
// build (proto/ops.cpp).
struct FtOpInfo {
    FtOp op;
    const char* name;  // spelled as the enumerator
};
inline constexpr FtOpInfo kFtOps[] = {
    {FtOp::Ping, "Ping"},
    {FtOp::List, "List"},
    {FtOp::Stat, "Stat"},
    {FtOp::Read, "Read"},
    {FtOp::Write, "Write"},
    {FtOp::Mkdir, "Mkdir"},
    {FtOp::Remove, "Remove"},
    {FtOp::Rename, "Rename"},
    {FtOp::StatFs, "StatFs"},
};
inline constexpr uint32_t kOpCount = uint32_t(sizeof kFtOps / sizeof kFtOps[0]);

// Whether a header's opcode is one of FtOp's.
constexpr bool isOp(uint32_t opcode) { return opcode < kOpCount; }
// An opcode's name; "other" for a number that is none.
constexpr const char* opName(uint32_t opcode) { return isOp(opcode) ? kFtOps[opcode].name : "other"; }
constexpr const char* opName(FtOp op) { return opName(static_cast<uint32_t>(op)); }

// A reply that says only whether it worked: its status.
struct FtDoneReply {
    void encode(FtHeader& h, std::vector<uint8_t>& out) const;
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtDoneReply& out);
};

// Ping: whether the service answers. Any arguments and payload are taken.
struct FtPingRequest {
    static constexpr FtOp kOp = FtOp::Ping;
    bool encode(FtHeader& h, std::vector<uint8_t>& out) const;  // no arguments, no payload
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtPingRequest& out);
};
using FtPingReply = FtDoneReply;

// List: one page of a directory's entries.
struct FtListRequest {
    static constexpr FtOp kOp = FtOp::List;
    std::string path;     // payload: the packed path of the directory, and nothing after it
    uint64_t cursor = 0;  // arg0: 0 for the first page, else the reply's next of the page before
    bool encode(FtHeader& h, std::vector<uint8_t>& out) const;
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtListRequest& out);
};
struct FtListReply {
    uint64_t next = 0;            // arg0: the cursor of the next page; 0 when this page is the last
    std::vector<FtEntry> entries;  // payload: whole listing records, one after the other
    void encode(FtHeader& h, std::vector<uint8_t>& out) const;
    // Appends the page's entries to out.entries; a truncated record or stray
    // bytes end the page and the rest is ignored, so it never fails.
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtListReply& out);
};

// Stat: what a path is.
struct FtStatRequest {
    static constexpr FtOp kOp = FtOp::Stat;
    std::string path;  // payload: the packed path, and nothing after it
    bool encode(FtHeader& h, std::vector<uint8_t>& out) const;  // no arguments
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtStatRequest& out);
};
struct FtStatReply {
    static constexpr size_t kSize = 9;  // payload bytes read; a longer payload is fine
    uint8_t type = 0;   // payload: kFtTypeDir or kFtTypeFile (others passed on)
    uint64_t size = 0;  // payload, behind the type: the file's bytes
    void encode(FtHeader& h, std::vector<uint8_t>& out) const;
    // False below kSize payload bytes.
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtStatReply& out);
};

// Read: the bytes of a file from an offset.
struct FtReadRequest {
    static constexpr FtOp kOp = FtOp::Read;
    std::string path;     // payload: the packed path of the file, and nothing after it
    uint64_t offset = 0;  // arg0: where the bytes start
    uint64_t want = 0;    // arg1: how many are asked for, 1 to kMaxPayload
    bool encode(FtHeader& h, std::vector<uint8_t>& out) const;
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtReadRequest& out);
};
struct FtReadReply {
    uint64_t length = 0;             // arg1: bytes returned, at most want; 0 only at the end of the file
    const uint8_t* data = nullptr;   // payload: the file's bytes
    // Sets arg1; appends length bytes of data, or, with data null, nothing:
    // the answering side has read the bytes straight into out already.
    void encode(FtHeader& h, std::vector<uint8_t>& out) const;
    // data is a view of the payload; false when length is more than it holds.
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtReadReply& out);
};

// Write: data into a file at an offset, the file made when it is missing.
struct FtWriteRequest {
    static constexpr FtOp kOp = FtOp::Write;
    std::string path;               // payload: the packed path first
    uint64_t offset = 0;            // arg0: where the data goes in the file
    uint64_t length = 0;            // arg1: the data's bytes
    const uint8_t* data = nullptr;  // payload: the data, straight behind the path
    size_t dataLen = 0;             // decode only: what the payload holds behind the path
    // out becomes the packed path and length bytes: a copy of data, or, with
    // data null, the bytes out already holds there (an upload reads its file
    // straight into them, and the path in front stays from chunk to chunk).
    bool encode(FtHeader& h, std::vector<uint8_t>& out) const;
    // data and dataLen view what follows the path; a length that differs
    // from dataLen is the receiving side's to refuse.
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtWriteRequest& out);
    // Payload bytes in front of the data.
    size_t dataOffset() const { return proto::packedPathSize(path.size()); }
};
using FtWriteReply = FtDoneReply;

// Mkdir: one directory.
struct FtMkdirRequest {
    static constexpr FtOp kOp = FtOp::Mkdir;
    std::string path;  // payload: the packed path, and nothing after it
    bool encode(FtHeader& h, std::vector<uint8_t>& out) const;  // no arguments
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtMkdirRequest& out);
};
using FtMkdirReply = FtDoneReply;

// Remove: a file or a directory.
struct FtRemoveRequest {
    static constexpr FtOp kOp = FtOp::Remove;
    std::string path;        // payload: the packed path, and nothing after it
    bool recursive = false;  // arg0: 1 removes a directory with its contents; any other value does not
    bool encode(FtHeader& h, std::vector<uint8_t>& out) const;
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtRemoveRequest& out);
};
using FtRemoveReply = FtDoneReply;

// Rename: an entry to a new name or folder.
struct FtRenameRequest {
    static constexpr FtOp kOp = FtOp::Rename;
    std::string from;  // payload: the packed old path
    std::string to;    // payload: the packed new path, straight behind it, and nothing after
    bool encode(FtHeader& h, std::vector<uint8_t>& out) const;  // no arguments
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtRenameRequest& out);
};
using FtRenameReply = FtDoneReply;

// StatFs: the card's capacity and free space.
struct FtStatFsRequest {
    static constexpr FtOp kOp = FtOp::StatFs;
    std::string path;  // payload: the packed path of any entry on the card, and nothing after it
    bool encode(FtHeader& h, std::vector<uint8_t>& out) const;  // no arguments
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtStatFsRequest& out);
};
struct FtStatFsReply {
    static constexpr size_t kSize = 16;  // payload bytes read; a longer payload is fine
    uint64_t total = 0;  // payload: the card's bytes
    uint64_t free = 0;   // payload, behind total: the bytes free
    void encode(FtHeader& h, std::vector<uint8_t>& out) const;
    // False below kSize payload bytes.
    static bool decode(const FtHeader& h, proto::ByteReader& r, FtStatFsReply& out);
};

}  // namespace tovira
