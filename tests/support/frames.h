// Bytes as the tests build and edit them: request frames, packed paths,
// listing records, and forged answers for the loopback link's rewrite hook
// and for tests that play a faulty device. (The scripted link's answers are
// built on these, with its placeholders for opcode and seq.)
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "proto/frame.h"
#include "proto/records.h"

using namespace tovira;

namespace testutil {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string& s);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes cat(Bytes a, const Bytes& b);
// A path as requests carry it.
Bytes packed(const std::string& path);

// A frame of header h and payload; h.payloadLen goes out as it is set.
Bytes frameOf(const FtHeader& h, const Bytes& payload);
// A request header for op with payloadLen set to payloadSize.
FtHeader requestHeader(FtOp op, uint32_t seq, uint64_t arg0 = 0, uint64_t arg1 = 0, size_t payloadSize = 0);
Bytes requestFrame(FtOp op, uint32_t seq, uint64_t arg0, uint64_t arg1, const Bytes& payload);

// One listing record; nameLen, when given, goes in the length field instead
// of the name's own length.
Bytes listRecord(uint8_t type, uint64_t size, const std::string& name, int nameLen = -1);
// A listing page holding the given records.
Bytes listPage(const std::vector<FtEntry>& entries);

// Replaces the payload of a response frame, its other fields kept.
void setPayload(Bytes& frame, const Bytes& payload);
// Replaces the payload, status and arg0 of a response frame.
void setResponse(Bytes& frame, const Bytes& payload, uint32_t status = 0, uint64_t arg0 = 0);

// Decodes the header at the front of frame, lets change alter it, encodes it
// back; the payload stays as it is, whatever payloadLen now says.
template <class Change>
void editHeader(Bytes& frame, Change change) {
    FtHeader h = FtHeader::decode(frame.data());
    change(h);
    h.encode(frame.data());
}

}  // namespace testutil
