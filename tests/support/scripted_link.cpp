/*
 * Plays a device from a queue of steps. fileWrite records the raw bytes, reassembles requests from
 * them and may queue an automatic answer for each; fileReadSome serves the front step and removes
 * it once used up. The two sides meet in fillPlaceholders, which copies opcode and seq from a
 * recorded request into an answer. The functions at the end build such answers, and payloads to go
 * in them.
 */
#include "support/scripted_link.h"

#include <algorithm>
#include <cstring>

#include "support/frames.h"

using namespace tovira;

namespace testutil {

void ScriptedLink::addBytes(std::vector<uint8_t> bytes) { steps.push_back({1, std::move(bytes)}); }
void ScriptedLink::addLateAnswer(size_t request, std::vector<uint8_t> bytes) {
    steps.push_back({1, std::move(bytes), request});
}
void ScriptedLink::addEmpty() { steps.push_back({0, {}}); }
void ScriptedLink::addFailure() { steps.push_back({-1, {}}); }

// Only a frame at the start of a step, and only when its opcode and seq came
// in that step whole: a header split before its twelfth byte goes as written.
void ScriptedLink::fillPlaceholders(Step& s) const {
    proto::ByteReader r(s.bytes);
    FtHeader h;
    // Both placeholders must match; a frame with a real opcode and seq, as from foreignFrame, goes
    // out unchanged.
    if (!FtHeader::decodeStart(r, h) || h.opcode != kAnswerOpcode || h.seq != kAnswerSeq) return;
    size_t i = s.answers == kLatest ? requests.size() - 1 : s.answers;
    // With no request yet, the subtraction above wraps, and the empty check catches it. An answer
    // to a request not yet written keeps its placeholders.
    if (requests.empty() || i >= requests.size()) return;
    h.opcode = requests[i].header.opcode;
    h.seq = requests[i].header.seq;
    proto::ByteWriter w(s.bytes.data(), proto::kHeaderStartSize);
    h.encodeStart(w);
}

int ScriptedLink::fileReadSome(void* data, int len, unsigned int) {
    readCapacities.push_back(len);
    if (steps.empty()) return -1;
    Step& s = steps.front();
    // Filled at the first read, not when queued, so "latest" means the last request written by
    // then. The flag prevents a second try on a remainder, which may begin in the middle of a
    // frame.
    if (s.result > 0 && !s.started) {
        fillPlaceholders(s);
        s.started = true;
    }
    if (s.result <= 0) {
        // Copied first, because pop_front destroys the step that s refers to.
        int r = s.result;
        steps.pop_front();
        return r;
    }
    // A 100-byte step read with a capacity of 40 gives 40, 40 and 20, and leaves the queue on the
    // third read. Bytes of two steps are never joined in one read.
    size_t n = std::min(s.bytes.size(), size_t(len));
    std::memcpy(data, s.bytes.data(), n);
    if (n == s.bytes.size()) {
        steps.pop_front();
    } else {
        s.bytes.erase(s.bytes.begin(), s.bytes.begin() + std::ptrdiff_t(n));
    }
    return int(n);
}

bool ScriptedLink::readUntilQuiet() {
    ++quietReads;
    quietLeft = false;
    uint8_t scrap[16384];
    bool found = false;
    while (!steps.empty() && fileReadSome(scrap, int(sizeof scrap), 20) > 0) found = true;
    return found;
}

bool ScriptedLink::fileWrite(void const* data, int len, unsigned int) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Recorded before the failure check, so the failing write is in writes and counts towards
    // failWriteAt.
    writes.emplace_back(p, p + len);
    if (failWriteAt != 0 && int(writes.size()) == failWriteAt) {
        unparsed.clear();  // the device never saw a whole frame of it
        return false;
    }
    // However the client splits a request into writes, the frames come out whole.
    unparsed.insert(unparsed.end(), p, p + len);
    // A loop, since one write can complete more than one request; an incomplete tail waits in
    // unparsed.
    while (unparsed.size() >= proto::kHeaderSize) {
        Request r;
        r.header = FtHeader::decode(unparsed.data());
        const size_t end = proto::kHeaderSize + r.header.payloadLen;
        if (unparsed.size() < end) break;
        r.payload.assign(unparsed.begin() + proto::kHeaderSize, unparsed.begin() + std::ptrdiff_t(end));
        unparsed.erase(unparsed.begin(), unparsed.begin() + std::ptrdiff_t(end));
        requests.push_back(std::move(r));
        // The request is already stored, so the callback can look it up by index, and steps it
        // adds are read before the automatic answer.
        if (onRequest) onRequest(requests.size() - 1);
        if (!autoAnswer.empty()) addBytes(autoAnswer);
    }
    return true;
}

namespace {

FtHeader answerHeader(uint32_t payloadLen, uint64_t arg0, uint64_t arg1, uint32_t status, uint32_t magic) {
    FtHeader h;
    h.magic = magic;
    h.opcode = kAnswerOpcode;
    h.seq = kAnswerSeq;
    h.status = status;
    h.arg0 = arg0;
    h.arg1 = arg1;
    h.payloadLen = payloadLen;
    return h;
}

}  // namespace

std::vector<uint8_t> responseHeader(uint32_t payloadLen, uint64_t arg0, uint64_t arg1, uint32_t status,
                                    uint32_t magic) {
    // Only the header is made, whatever payloadLen says, so a script can send the payload in later
    // steps or leave it out.
    return frameOf(answerHeader(payloadLen, arg0, arg1, status, magic), {});
}

std::vector<uint8_t> responseFrame(const std::vector<uint8_t>& payload, uint64_t arg0, uint64_t arg1,
                                   uint32_t status) {
    return frameOf(answerHeader(uint32_t(payload.size()), arg0, arg1, status, proto::kFrameMagic), payload);
}

std::vector<uint8_t> foreignFrame(uint32_t opcode, uint32_t seq, const std::vector<uint8_t>& payload,
                                  uint64_t arg0, uint64_t arg1) {
    std::vector<uint8_t> out = responseFrame(payload, arg0, arg1);
    // Overwriting the placeholders is what keeps the link from filling in a request's values.
    editHeader(out, [&](FtHeader& h) {
        h.opcode = opcode;
        h.seq = seq;
    });
    return out;
}

std::vector<uint8_t> patternBytes(uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n);
    // Each byte depends only on its position in the file. The product repeats every 256 bytes, and
    // the shift adds one more every 2048, so position 0 gives 0 but position 2048 gives 1, and a
    // block put in the wrong place shows.
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t((offset + i) * 7 + ((offset + i) >> 11));
    return out;
}

}  // namespace testutil
