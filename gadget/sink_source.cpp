// The bus benchmark's ends of the file channel (Mode::SinkSource): a source
// that sends stamped frame-sized transfers without end, and a sink that takes
// whatever comes and checks the stamps.
#include <cerrno>
#include <cstdio>
#include <vector>

#include "proto/bytes.h"
#include "proto/frame.h"
#include "gadget/endpoints.h"
#include "gadget/ffs_descriptors.h"
#include "gadget/ffs_function.h"

namespace tovira {

namespace gadget {

namespace {

using proto::getU64;
using proto::putU64;

// First stamp position at or after pos.
uint64_t firstStamp(uint64_t pos) {
    return (pos + FfsFunction::kStampEvery - 1) / FfsFunction::kStampEvery * FfsFunction::kStampEvery;
}

// Transfers of one endpoint file, several queued at a time, so that the host
// never waits for the device to queue the next one.
class EndpointQueue {
public:
    EndpointQueue(int fd, size_t depth, size_t size, bool in) : fd(fd), in(in), buffers(depth), aio(depth) {
        for (std::vector<uint8_t>& b : buffers) b.resize(size);
    }

    bool ready() const { return aio.ready(); }
    size_t depth() const { return buffers.size(); }
    uint8_t* buffer(size_t i) { return buffers[i].data(); }
    size_t size() const { return buffers[0].size(); }

    bool submit(size_t i) { return aio.submit(fd, in, buffers[i].data(), buffers[i].size(), i); }
    // The next finished transfer: its buffer and its result (bytes moved, or
    // a negative errno). A signal that is not the call to stop is waited out.
    bool next(size_t& index, long long& result, const std::atomic<bool>& stopping) {
        uint64_t tag = 0;
        while (!aio.next(tag, result)) {
            if (errno != EINTR || stopping) return false;
        }
        index = size_t(tag);
        return true;
    }

private:
    int fd;
    bool in;
    std::vector<std::vector<uint8_t>> buffers;
    EndpointAio aio;  // after the buffers: it ends first, waiting out their transfers
};

constexpr size_t kQueueDepth = 3;

}  // namespace

void FfsFunction::sourceLoop(Worker& self) {
    int in = eps[kFileIn];
    EndpointInfo info;
    uint64_t queued = 0;
    uint64_t sent = 0;
    if (endpointInfo(in, info)) {
        std::fprintf(stderr, "tovira-gadget: enabled at %s, source on IN 0x%02x\n", speedName(info.packet),
                     info.address);
        // Frame-sized transfers, as Read answers go out: each ends in a short
        // packet, since a frame is not a whole number of packets.
        static_assert(proto::kMaxFrame % kFullSpeedPacket != 0, "a source transfer must end in a short packet");
        EndpointQueue queue(in, kQueueDepth, proto::kMaxFrame, true);
        auto submit = [&](size_t i) {
            uint8_t* buf = queue.buffer(i);
            for (uint64_t s = firstStamp(queued); s + 8 <= queued + queue.size(); s += kStampEvery) {
                putU64(buf + (s - queued), s);
            }
            queued += queue.size();
            return queue.submit(i);
        };
        bool ok = queue.ready();
        if (!ok) ioFailed("io_setup", errno);
        for (size_t i = 0; ok && i < queue.depth(); ++i) {
            if (!(ok = submit(i))) ioFailed("source io_submit", errno);
        }
        while (ok && !stopping) {
            size_t i = 0;
            long long result = 0;
            if (!queue.next(i, result, stopping)) {
                if (errno != EINTR) ioFailed("source io_getevents", errno);
                break;
            }
            if (result < 0) {
                ioFailed("source write", int(-result));
                break;
            }
            sent += uint64_t(result);
            if (!submit(i)) {
                ioFailed("source io_submit", errno);
                break;
            }
        }
    }
    std::fprintf(stderr, "tovira-gadget: source: %llu bytes sent\n", static_cast<unsigned long long>(sent));
    self.finished = true;
}

void FfsFunction::sinkLoop(Worker& self) {
    int out = eps[kFileOut];
    EndpointInfo info;
    uint64_t pos = 0;
    uint64_t base = 0;
    uint64_t wrong = 0;
    if (endpointInfo(out, info)) {
        std::fprintf(stderr, "tovira-gadget: enabled at %s, sink on OUT 0x%02x\n", speedName(info.packet),
                     info.address);
        // Large reads, several queued, so that the device is not what limits
        // the bus.
        EndpointQueue queue(out, kQueueDepth, roundUp(proto::kMaxPayload, info.packet), false);
        bool ok = queue.ready();
        if (!ok) ioFailed("io_setup", errno);
        for (size_t i = 0; ok && i < queue.depth(); ++i) {
            if (!(ok = queue.submit(i))) ioFailed("sink io_submit", errno);
        }
        while (ok && !stopping) {
            size_t i = 0;
            long long result = 0;
            if (!queue.next(i, result, stopping)) {
                if (errno != EINTR) ioFailed("sink io_getevents", errno);
                break;
            }
            if (result < 0) {
                ioFailed("sink read", int(-result));
                break;
            }
            // Each run of the host stamps from offset 0 again.
            const uint8_t* buf = queue.buffer(i);
            for (uint64_t s = firstStamp(pos); s + 8 <= pos + uint64_t(result); s += kStampEvery) {
                uint64_t v = getU64(buf + (s - pos));
                if (v == 0) base = s;
                if (v != s - base) ++wrong;
            }
            pos += uint64_t(result);
            if (!queue.submit(i)) {
                ioFailed("sink io_submit", errno);
                break;
            }
        }
    }
    std::fprintf(stderr, "tovira-gadget: sink: %llu bytes received, %llu wrong stamps\n",
                 static_cast<unsigned long long>(pos), static_cast<unsigned long long>(wrong));
    self.finished = true;
}

}  // namespace gadget

}  // namespace tovira
