// One exchange of the ping-pong that measures the protocol's own limit: a
// Read or a Write frame of a whole payload through a Link, answered by a
// device that touches no file (emu::Device::setPingPong), with no file on
// this end either. Shared by tovira-bench (loopback link) and
// tovira-usb-bench (UsbLink), so both measure the same frames.
#pragma once

#include <cstdint>
#include <vector>

#include "link/link.h"
#include "proto/frame.h"
#include "proto/records.h"

using namespace tovira;

namespace bench {

class PingPong {
public:
    // in: Read frames of a whole payload; else Write frames as the client
    // makes them, the path and then as much data as the payload has room for.
    // The frame is laid out once by the request's encoder; only its offset
    // and seq change from one exchange to the next.
    explicit PingPong(bool in) : in(in), answer(proto::kMaxFrame) {
        std::vector<uint8_t> payload;
        if (in) {
            FtReadRequest rq;
            rq.path = "/big.bin";
            rq.want = chunk = proto::kMaxPayload;
            rq.encode(args, payload);
        } else {
            FtWriteRequest rq;
            rq.path = "/big.bin";
            rq.length = chunk = uint32_t(proto::kMaxPayload - rq.dataOffset());
            rq.encode(args, payload);
            dataOffset = rq.dataOffset();
            for (uint32_t i = 0; i < chunk; ++i) payload[rq.dataOffset() + i] = uint8_t(i * 131);
        }
        request.assign(proto::kHeaderSize, 0);
        request.insert(request.end(), payload.begin(), payload.end());
    }

    // File bytes one exchange moves.
    uint32_t bytes() const { return chunk; }
    // Of a Write: where the next request's data bytes are, to fill in.
    uint8_t* writeData() { return request.data() + proto::kHeaderSize + dataOffset; }
    // Of a Read: the data bytes of the last answer.
    const uint8_t* readData() const { return answer.data() + proto::kHeaderSize; }

    // One exchange of bytes() at the given offset: the request in one
    // whole-buffer write, the answer collected through fileReadSome as the
    // client collects it. False when either failed or the answer is not the
    // ping-pong device's.
    bool exchange(Link& link, uint64_t offset, uint32_t seq, unsigned timeoutMs) {
        FtHeader h = args;
        h.seq = seq;
        h.arg0 = offset;  // the offset of a Read and of a Write alike
        h.payloadLen = uint32_t(request.size() - proto::kHeaderSize);
        h.encode(request.data());
        if (!link.fileWrite(request.data(), int(request.size()), timeoutMs)) return false;
        size_t received = 0;
        size_t expected = proto::kHeaderSize;
        while (received < expected) {
            int n = link.fileReadSome(answer.data() + received, int(answer.size() - received), timeoutMs);
            if (n <= 0) return false;
            received += size_t(n);
            if (expected == proto::kHeaderSize && received >= proto::kHeaderSize) {
                expected += FtHeader::decode(answer.data()).payloadLen;
            }
        }
        const FtHeader r = FtHeader::decode(answer.data());
        return received == expected && r.magic == proto::kFrameMagic && r.opcode == h.opcode && r.seq == h.seq &&
               r.status == 0 && r.payloadLen == (in ? chunk : 0);
    }

private:
    bool in;
    uint32_t chunk;
    size_t dataOffset = 0;  // of a Write's data in its payload
    FtHeader args;  // the opcode and arguments the encoder set
    std::vector<uint8_t> request;
    std::vector<uint8_t> answer;
};

}  // namespace bench
