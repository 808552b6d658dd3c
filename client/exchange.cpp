// The exchange: one request frame out, its answer back. Numbering, sending,
// matching the answer to its request, and the answer's status.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "client/file_client.h"
#include "client/random.h"
#include "link/link.h"
#include "posix/format.h"

namespace tovira {

namespace {

constexpr unsigned kTimeoutMs = 10000;
// Empty reads (timeouts) tolerated per phase of a response; the next one fails.
constexpr int kMaxEmptyReads = 2;
// Answers to other requests dropped within one exchange before it gives up:
// far more than timed-out exchanges can leave behind, so only a device that
// never answers the request itself reaches it.
constexpr int kMaxStrayAnswers = 64;
// How long an answer that does not carry its request's number waits for a
// frame behind it before it is taken as the answer (once per client).
constexpr unsigned kProbeMs = 500;

// Whether the n bytes at p may begin a frame: they start with its magic, or
// with as much of it as they hold (the rest of a frame may be on its way).
bool startsFrame(const uint8_t* p, size_t n) {
    const size_t m = n < sizeof proto::kFrameMagicBytes ? n : sizeof proto::kFrameMagicBytes;
    return std::memcmp(p, proto::kFrameMagicBytes, m) == 0;
}

}  // namespace

// Where a client's sequence numbers start. Each run of the tool is a new
// client; were every run to start at 1, an answer that a console sends late
// to an earlier run (one that gave up waiting) could carry the very number
// and opcode that the new run's first request waits for. Starting at a value
// of the clock and the process makes such a match a one in 2^32 chance.
uint32_t FileClient::startingSeq() {
    static std::atomic<uint64_t> counter{0};
    return uint32_t(client::mix64(uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) ^
                                  (uint64_t(getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull)));
}

bool FileClient::isEarlierSeq(uint32_t answer, uint32_t current) const {
    const uint32_t back = current - answer;
    return back != 0 && back <= current - firstSeq;
}

Result FileClient::request(uint32_t opcode, uint64_t arg0, uint64_t arg1, const std::vector<uint8_t>& payload,
                           std::vector<uint8_t>& response, uint64_t* outArg0, uint64_t* outArg1) {
    FtHeader args;
    args.opcode = opcode;
    args.arg0 = arg0;
    args.arg1 = arg1;
    Reply reply;
    Result r = exchange(args, payload, reply);
    if (!r) return note(std::move(r));
    response.assign(reply.payload(), reply.payload() + reply.header.payloadLen);
    if (outArg0) *outArg0 = reply.header.arg0;
    if (outArg1) *outArg1 = reply.header.arg1;
    return r;
}

Result FileClient::exchange(const FtHeader& args, const std::vector<uint8_t>& payload, Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex);

    FtHeader out;
    out.opcode = args.opcode;
    out.seq = ++seq;
    out.arg0 = args.arg0;
    out.arg1 = args.arg1;
    out.payloadLen = uint32_t(payload.size());
    // Left uninitialised: a small answer touches only the bytes it fills.
    // A buffer the caller hands back in reply is used again.
    std::unique_ptr<uint8_t[]> buf = std::move(reply.buf);
    if (!buf) buf.reset(new uint8_t[proto::kMaxFrame]);
    if (!strayChecked) {
        // Asked once, at the first exchange: whether the link found leftovers,
        // or left looking for them to this client.
        strayMayCome = link->mayHoldStrayAnswers();
        quietOwed = link->quietLeftToCaller();
        strayChecked = true;
    }
    FtHeader in;
    Result r;
    bool answered = false;
    if (quietOwed) {
        quietOwed = false;
        r = firstExchange(out, payload, buf.get(), in, answered);
    }
    if (r && !answered) {
        r = send(out, payload, buf.get());
        if (r) r = takeAnswer(out, buf.get(), in);
    }
    if (!r) {
        // What this exchange leaves unread, or answers late, is a stray to
        // the next one.
        strayMayCome = true;
        return r;
    }
    if (!(r = checkStatus(in))) return r;
    // Bytes past the frame are dropped with the buffer.
    reply.buf = std::move(buf);
    reply.header = in;
    return r;
}

namespace {

// Requests that change nothing on the card: one of them sent twice does no
// harm, so it may go out before the channel is known to be quiet.
bool changesNothing(uint32_t opcode) {
    switch (FtOp(opcode)) {
        case FtOp::Ping:
        case FtOp::List:
        case FtOp::Stat:
        case FtOp::Read:
        case FtOp::StatFs:
            return true;
        case FtOp::Write:
        case FtOp::Mkdir:
        case FtOp::Remove:
        case FtOp::Rename:
            return false;
    }
    return false;
}

}  // namespace

// The first exchange over a link that has not read away what an earlier run
// left. A request that changes something waits for the channel to be read
// quiet. One that changes nothing goes out at once, and its first answer is
// taken when it carries the request's seq and opcode: the starting seq makes
// a leftover's match all but impossible. Anything else (an earlier run's
// answer or the rest of one, or the answer of a console that does not
// number them) sends it again once the channel is quiet, under a new seq, so
// that the first attempt's answer, should it come late, is an earlier
// request's. answered tells whether in holds the answer; otherwise out is
// the request still to be sent.
Result FileClient::firstExchange(FtHeader& out, const std::vector<uint8_t>& payload, uint8_t* buf, FtHeader& in,
                                 bool& answered) {
    answered = false;
    if (!changesNothing(out.opcode)) {
        strayMayCome = link->readUntilQuiet();
        return Result();
    }
    if (Result r = send(out, payload, buf); !r) return r;
    size_t received = 0;
    bool slipped = false;
    Result r = readFrame(buf, received, in, &slipped);
    if (!r && !slipped) return r;
    if (r && in.seq == out.seq && in.opcode == out.opcode) {
        numbering = Numbering::Echoed;
        answered = true;
        return r;
    }
    // A whole frame alone, of this opcode or none, may have been this
    // request's answer from a console that does not number them: when the
    // channel then proves quiet, no other answer is on its way. Otherwise
    // this request's answer has not been seen, and may still come.
    const bool mayBeIts = r && received == proto::kHeaderSize + in.payloadLen &&
                          (in.opcode == 0 || in.opcode == out.opcode);
    const bool found = link->readUntilQuiet();
    strayMayCome = found || !mayBeIts;
    out.seq = ++seq;
    return Result();
}

Result FileClient::send(const FtHeader& out, const std::vector<uint8_t>& payload, uint8_t* buf) {
    out.encode(buf);
    // A request that fits one transfer of the link is built in buf and goes
    // out whole: the device rebuilds requests however they are split, and on
    // USB every transfer costs about as much as a full one, whatever its size.
    if (proto::kHeaderSize + payload.size() <= size_t(link->fileTransferSize())) {
        if (!payload.empty()) std::memcpy(buf + proto::kHeaderSize, payload.data(), payload.size());
        if (!link->fileWrite(buf, int(proto::kHeaderSize + payload.size()), kTimeoutMs)) {
            return fail("发送请求头失败");
        }
        return Result();
    }
    if (!link->fileWrite(buf, int(proto::kHeaderSize), kTimeoutMs)) {
        return fail("发送请求头失败");
    }
    if (!link->fileWrite(payload.data(), int(out.payloadLen), kTimeoutMs)) {
        return fail("发送请求负载失败");
    }
    return Result();
}

Result FileClient::takeAnswer(const FtHeader& out, uint8_t* buf, FtHeader& in) {
    size_t received = 0;
    for (int strays = 0;; ++strays) {
        if (Result r = readFrame(buf, received, in); !r) return r;
        const size_t frameEnd = proto::kHeaderSize + in.payloadLen;
        if (in.seq == out.seq && in.opcode == out.opcode) {
            numbering = Numbering::Echoed;
            return Result();
        }
        // Nothing says a console numbers its answers. Until one of its
        // answers has carried a request's opcode and seq, and on a console
        // that leaves them unnumbered, a frame that does not carry them is
        // this request's answer unless something shows it to be another's:
        // it carries the seq of a request this client sent before, another
        // frame follows it, or it names another opcode or another seq (a late
        // answer of an earlier run on a numbering console). Where a stray may be
        // on its way (open() found leftovers, or this client has given up on
        // an exchange or dropped a stray since it last found the channel
        // quiet), it is taken only once no other frame follows it within
        // half a second. Only then does the answer wait.
        if (numbering != Numbering::Echoed) {
            const bool otherOpcode = in.opcode != 0 && in.opcode != out.opcode;
            const bool otherSeq = in.seq != 0 && in.seq != out.seq && !seqsOfItsOwn;
            // Behind a frame of a console known to leave its answers
            // unnumbered, bytes that begin no frame are the console's junk,
            // no sign of another answer: dropped, and the frame judged as if
            // it had come alone. Until the numbering is known, anything
            // behind a frame still shows it to be left over.
            if (numbering == Numbering::Unnumbered && received > frameEnd &&
                !startsFrame(buf + frameEnd, received - frameEnd)) {
                received = frameEnd;
            }
            if (numbering == Numbering::Unknown && isEarlierSeq(in.seq, out.seq)) {
                numbering = Numbering::Echoed;
            } else if (received > frameEnd) {
                // Another frame is already behind it: this one was left over.
            } else if (!strayMayCome && !otherOpcode && !otherSeq) {
                numbering = Numbering::Unnumbered;
                return Result();
            } else {
                std::vector<uint8_t> candidate(buf, buf + frameEnd);
                const int n = link->fileReadSome(buf, int(proto::kMaxFrame), kProbeMs);
                if (n < 0) {
                    return fail("接收响应时连接断开");
                }
                if (n == 0) {
                    std::memcpy(buf, candidate.data(), candidate.size());
                    numbering = Numbering::Unnumbered;
                    strayMayCome = false;
                    if (in.seq != 0) seqsOfItsOwn = true;
                    return Result();
                }
                // Something came after it, so it was not this request's answer.
                strayMayCome = true;
                received = size_t(n);
                if (strays == kMaxStrayAnswers) {
                    return fail("收到过多不属于本请求的响应");
                }
                continue;
            }
        }
        // The answer to another request: one that came after its exchange
        // had given up, or one left over by an earlier run of the tool.
        // Dropped whole; what came behind it in the same read is kept.
        strayMayCome = true;
        if (strays == kMaxStrayAnswers) {
            return fail("收到过多不属于本请求的响应");
        }
        received -= frameEnd;
        std::memmove(buf, buf + frameEnd, received);
    }
}

Result FileClient::checkStatus(const FtHeader& in) {
    if (in.status == 0) return Result();
    return refuse(formatted("设备错误 %u", unsigned(in.status)), in.status);
}

Result FileClient::readFrame(uint8_t* buf, size_t& received, FtHeader& in, bool* slipped) {
    int emptyReads = 0;  // counts the whole phase; arriving bytes do not reset it
    while (received < proto::kHeaderSize) {
        int n = link->fileReadSome(buf + received, int(proto::kMaxFrame - received), kTimeoutMs);
        if (n < 0) {
            return fail("接收响应时连接断开");
        }
        if (n == 0) {
            if (emptyReads == kMaxEmptyReads) {
                return fail("接收响应头超时");
            }
            ++emptyReads;
            continue;
        }
        received += size_t(n);
    }

    in = FtHeader::decode(buf);
    if (in.magic != proto::kFrameMagic) {
        if (slipped) *slipped = true;
        return fail("响应协议错位");
    }
    if (in.payloadLen > proto::kMaxPayload) {
        if (slipped) *slipped = true;
        return fail("响应数据过大");
    }
    const size_t frameEnd = proto::kHeaderSize + in.payloadLen;

    emptyReads = 0;
    while (received < frameEnd) {
        int n = link->fileReadSome(buf + received, int(proto::kMaxFrame - received), kTimeoutMs);
        if (n < 0 || (n == 0 && emptyReads == kMaxEmptyReads)) {
            return fail("接收响应数据失败");
        }
        if (n == 0) {
            ++emptyReads;
            continue;
        }
        received += size_t(n);
    }
    return Result();
}

}  // namespace tovira
