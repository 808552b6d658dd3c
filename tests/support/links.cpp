/*
 * Watches or replaces the link under the client. RecordingLink passes reads and writes to the
 * inner link and feeds the same bytes to one FrameSplitter per direction, both of which append to
 * a single log in the order headers complete. The splitters keep their state between calls, so a
 * frame may be spread over several reads or writes. OfflineLink only notes the calls made on it
 * and fails them.
 */
#include "support/links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "proto/ops.h"

using namespace tovira;


namespace testutil {

// Decoded anew from the kept bytes on each call; answers keep no payload bytes, so theirs is "".
std::string SeenFrame::path() const {
    proto::ByteReader r(head);
    std::string p;
    return proto::takePath(r, p) ? p : "";
}

std::string SeenFrame::describe() const {
    char line[256];
    // An opcode that isOp does not know is printed as its number, so a damaged or forged header
    // can still be described.
    std::string op = isOp(header.opcode) ? opName(header.opcode) : "opcode " + std::to_string(header.opcode);
    std::snprintf(line, sizeof line, "%s %s seq %u status %u arg0 %llu arg1 %llu payloadLen %u", request ? "->" : "<-",
                  op.c_str(), header.seq, header.status, static_cast<unsigned long long>(header.arg0),
                  static_cast<unsigned long long>(header.arg1), header.payloadLen);
    std::string s = line;
    if (header.magic != proto::kFrameMagic) {
        std::snprintf(line, sizeof line, " magic 0x%08x", header.magic);
        s += line;
    }
    if (request && header.opcode != uint32_t(FtOp::Ping) && header.opcode != uint32_t(FtOp::StatFs) && !path().empty())
        s += " \"" + path() + "\"";
    return s;
}

// Alternates between filling a header and counting down its payload. With a 40-byte header
// announcing 100 bytes, a first chunk of 60 completes the header and leaves payloadLeft at 80 for
// later calls, which must pass the same out.
void FrameSplitter::feed(const uint8_t* data, size_t len, bool request, uint64_t call, std::vector<SeenFrame>& out) {
    for (size_t i = 0; i < len;) {
        if (payloadLeft > 0) {
            size_t n = size_t(std::min<uint64_t>(payloadLeft, len - i));
            if (out[currentIndex].payloadCall == 0) out[currentIndex].payloadCall = call;
            std::vector<uint8_t>& head = out[currentIndex].head;
            // The inner min keeps the unsigned subtraction from wrapping; once kKept bytes are
            // held, the rest is counted but not stored.
            size_t keep = request ? std::min(n, SeenFrame::kKept - std::min(SeenFrame::kKept, head.size())) : 0;
            head.insert(head.end(), data + i, data + i + keep);
            payloadLeft -= n;
            i += n;
            continue;
        }
        size_t n = std::min(proto::kHeaderSize - header.size(), len - i);
        header.insert(header.end(), data + i, data + i + n);
        i += n;
        if (header.size() == proto::kHeaderSize) {
            SeenFrame f;
            f.request = request;
            f.header = FtHeader::decode(header.data());
            f.call = call;
            out.push_back(f);
            // An index rather than a pointer, because the log grows from both directions and may
            // move its elements.
            currentIndex = out.size() - 1;
            // With a length of 0 the next byte starts a new header at once.
            payloadLeft = f.header.payloadLen;
            header.clear();
        }
    }
}

RecordingLink::RecordingLink(Link& inner, size_t printLast)
    : ForwardingLink(inner), printLast(printLast), failedBefore(::testing::Test::HasFailure()) {}

RecordingLink::~RecordingLink() {
    // A failure from before this link was made is not its concern, so nothing is printed then.
    if (failedBefore || !::testing::Test::HasFailure()) return;
    std::printf("frames on the file channel (-> request, <- answer):\n%s", describe(printLast).c_str());
}

bool RecordingLink::fileWrite(void const* data, int len, unsigned int timeoutMs) {
    ++writes;
    // Recorded before it is passed on: the device answers within the call.
    size_t before = log.size();
    out.feed(static_cast<const uint8_t*>(data), size_t(std::max(len, 0)), true, writes, log);
    // One write may complete several headers or none; lastSent ends on the last of them, or keeps
    // its value.
    for (size_t i = before; i < log.size(); ++i)
        if (log[i].request) lastSent = i + 1;
    return ForwardingLink::fileWrite(data, len, timeoutMs);
}

int RecordingLink::fileReadSome(void* data, int len, unsigned int timeoutMs) {
    ++reads;
    // Noted before the read, so a read that times out or fails counts too. Only the latest request
    // is marked: of two sent without a read between them, the first keeps 0.
    if (lastSent != 0 && log[lastSent - 1].firstRead == 0) log[lastSent - 1].firstRead = reads;
    int n = ForwardingLink::fileReadSome(data, len, timeoutMs);
    if (n > 0) in.feed(static_cast<const uint8_t*>(data), size_t(n), false, reads, log);
    return n;
}

std::vector<SeenFrame> RecordingLink::requests() const {
    std::vector<SeenFrame> r;
    for (const SeenFrame& f : log)
        if (f.request) r.push_back(f);
    return r;
}

std::string RecordingLink::describe(size_t n) const {
    std::string s;
    // With 70 frames logged and n 60, from is 10: the first ten are only counted in the opening
    // line.
    size_t from = log.size() > n ? log.size() - n : 0;
    if (from > 0) s += "  (" + std::to_string(from) + " earlier frames left out)\n";
    for (size_t i = from; i < log.size(); ++i) s += "  " + log[i].describe() + "\n";
    if (log.empty()) s += "  (none)\n";
    return s;
}

// The name is noted before failing, so calls shows the order in which the client tried things.
bool OfflineLink::open() {
    calls.push_back("open");
    return false;
}
bool OfflineLink::handshake(bool, bool, unsigned char, int) {
    calls.push_back("handshake");
    return false;
}
int OfflineLink::streamReadSome(void*, int, unsigned int) {
    calls.push_back("streamReadSome");
    return -1;
}
int OfflineLink::fileReadSome(void*, int, unsigned int) {
    calls.push_back("fileReadSome");
    return -1;
}
bool OfflineLink::fileWrite(void const*, int, unsigned int) {
    calls.push_back("fileWrite");
    return false;
}

}  // namespace testutil
