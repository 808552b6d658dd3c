// A Link for client tests whose file-channel reads follow a script. Each step
// is a byte slice, an empty read (a timeout) or a failed read; every write is
// recorded and parsed back into the requests it carried. It cannot answer by
// content: the script (or the automatic answer) decides what comes back.
// Frames made by responseHeader/responseFrame carry placeholders for opcode
// and seq; the link puts in those of the request they answer as the bytes are
// first read, so a script need not know the client's sequence numbers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "client/file_client.h"
#include "link/link.h"

using namespace tovira;

namespace testutil {

class ScriptedLink : public Link {
public:
    struct Request {
        FtHeader header;
        std::vector<uint8_t> payload;
    };

    // The next read returns these bytes. A read takes at most its capacity;
    // what does not fit stays for the next read.
    void addBytes(std::vector<uint8_t> bytes);
    // The same, but a frame at the start of the bytes answers the request-th
    // request written (from 0) rather than the latest: a late answer.
    void addLateAnswer(size_t request, std::vector<uint8_t> bytes);
    void addEmpty();    // one read returns 0 (timeout with nothing)
    void addFailure();  // one read returns -1
    // Once the script is used up, every read fails.

    // Each request, once written in full, gets a copy of this frame appended
    // to the script (empty: no automatic answer).
    void setAutoAnswer(std::vector<uint8_t> frame) { autoAnswer = std::move(frame); }

    // Called with the request's index (from 0) once it is written in full,
    // before the automatic answer is queued (to set a cancel flag mid-way, say).
    std::function<void(size_t)> onRequest;

    // The N-th fileWrite call, counted from 1, fails (0: never).
    int failWriteAt = 0;

    // What mayHoldStrayAnswers() says: a link that found an earlier run's
    // leftovers when it opened (true), or a clean one.
    bool strays = true;
    bool mayHoldStrayAnswers() const override { return strays; }
    // What quietLeftToCaller() says until readUntilQuiet() is called; that
    // reads steps until an empty read or a failure (which it takes too), and
    // counts itself in quietReads.
    bool quietLeft = false;
    int quietReads = 0;
    bool quietLeftToCaller() const override { return quietLeft; }
    bool readUntilQuiet() override;

    std::vector<std::vector<uint8_t>> writes;  // every fileWrite, in order
    std::vector<Request> requests;             // the writes parsed as frames
    std::vector<int> readCapacities;           // len of every fileReadSome call
    size_t stepsLeft() const { return steps.size(); }

    bool open() override { return true; }
    void close() override {}
    bool isOpen() const override { return true; }
    bool handshake(bool, bool, unsigned char, int) override { return false; }
    int streamReadSome(void*, int, unsigned int) override { return -1; }
    int fileReadSome(void* data, int len, unsigned int timeoutMs) override;
    bool fileWrite(void const* data, int len, unsigned int timeoutMs) override;
    const char* lastError() const override { return ""; }

private:
    static constexpr size_t kLatest = size_t(-1);
    struct Step {
        int result;  // 1: bytes, 0: empty read, -1: failure
        std::vector<uint8_t> bytes;
        size_t answers = kLatest;  // the request whose opcode and seq fill the placeholders
        bool started = false;      // read from already (placeholders filled)
    };
    void fillPlaceholders(Step& s) const;
    std::deque<Step> steps;
    std::vector<uint8_t> autoAnswer;
    std::vector<uint8_t> unparsed;  // written bytes of a request not yet complete
};

// Placeholders for a response's opcode and seq (see ScriptedLink).
constexpr uint32_t kAnswerOpcode = 0xAB;
constexpr uint32_t kAnswerSeq = 0xCDEF;

// A response header announcing payloadLen bytes.
std::vector<uint8_t> responseHeader(uint32_t payloadLen, uint64_t arg0 = 0, uint64_t arg1 = 0,
                                    uint32_t status = 0, uint32_t magic = proto::kFrameMagic);
// A whole response frame: header and payload.
std::vector<uint8_t> responseFrame(const std::vector<uint8_t>& payload, uint64_t arg0 = 0, uint64_t arg1 = 0,
                                   uint32_t status = 0);
// A frame with the given opcode and seq, left as it is by the link: the answer
// to some request other than the one it is read for.
std::vector<uint8_t> foreignFrame(uint32_t opcode, uint32_t seq, const std::vector<uint8_t>& payload,
                                  uint64_t arg0 = 0, uint64_t arg1 = 0);
// n bytes of a repeating pattern that starts at offset (so slices of one file line up).
std::vector<uint8_t> patternBytes(uint64_t offset, size_t n);

}  // namespace testutil
