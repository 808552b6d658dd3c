/*
 * Carries both USB channels to an emulated device by direct calls, so a read finds only what is
 * already queued. On the file channel, fileWrite feeds the device and queues the answers it
 * completes, and fileReadSome hands them out in that order. The stream channel holds one message
 * at a time, a greeting or a reply, which streamTake cuts into packets for the handshake and for
 * streamReadSome. Transfers need a successful open() first, and the hooks' faults are applied as
 * each call is made.
 */
#include "emu/loopback_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "link/handshake.h"

namespace tovira {

namespace emu {

namespace {
// The packet sizes the console uses on its stream channel.
constexpr size_t kHelloPacket = 32;
constexpr size_t kReplyPacket = 8;
constexpr int kNoDevice = -4;  // LIBUSB_ERROR_NO_DEVICE
}  // namespace

// Built on the stack for one handshake() call, so its reference cannot outlive the link. The
// timeouts are ignored: waiting would bring nothing more.
class LoopbackLink::Port : public StreamPort {
public:
    explicit Port(LoopbackLink& l) : link(l) {}

    int readOnce(uint8_t* data, int len, unsigned int, int* got) override {
        *got = 0;
        if (!link.opened || link.cutNow()) return kNoDevice;
        int n = link.streamTake(data, len);
        if (n == 0) return kTimeout;
        *got = n;
        return 0;
    }
    bool writeAll(const uint8_t* data, int len, unsigned int) override {
        if (!link.opened || link.cutNow() || len < 0) return false;
        link.dev.streamOut(data, size_t(len));
        return true;
    }
    // Loops because streamTake gives at most one packet: 40 bytes of a longer greeting come as 32
    // and then 8. On failure, the bytes already copied are consumed.
    bool readAll(uint8_t* data, int len, unsigned int) override {
        int done = 0;
        while (done < len) {
            if (!link.opened || link.cutNow()) return false;
            int n = link.streamTake(data + done, len - done);
            if (n == 0) return false;  // a timeout with nothing moved
            done += n;
        }
        return true;
    }
    const char* errorName(int rc) const override { return rc == kTimeout ? "超时" : "连接已断开"; }

private:
    LoopbackLink& link;
};

LoopbackLink::LoopbackLink(const std::string& cardRoot, const CardOptions& options) : dev(cardRoot, options) {}

LoopbackLink::~LoopbackLink() { close(); }

bool LoopbackLink::open() {
    if (!hk.openError.empty()) {
        errorText = hk.openError;
        return false;
    }
    if (!dev.valid()) {
        errorText = "卡目录不存在: " + dev.cardRoot();
        return false;
    }
    // Opening an open link keeps its queued answers and unread greeting.
    if (opened) return true;
    dev.reset();
    outbound.clear();
    pending.clear();
    pendingPos = 0;
    emptyLeft = 0;
    // The console greets a new connection on the stream channel.
    streamPending = Device::hello();
    streamPos = 0;
    streamPacket = kHelloPacket;
    opened = true;
    return true;
}

// The log and the call and answer counters survive close() and open(), so failWriteAt counts
// across connections and a cut link stays cut.
void LoopbackLink::close() {
    opened = false;
    dev.reset();
    outbound.clear();
    pending.clear();
    pendingPos = 0;
    emptyLeft = 0;
    streamPending.clear();
    streamPos = 0;
}

int LoopbackLink::streamTake(uint8_t* data, int len) {
    if (streamPos >= streamPending.size()) {
        // The next reply is fetched only after the current message is used up, so a greeting and a
        // reply never mix in one read.
        if (!dev.takeStreamReply(streamPending)) {
            streamPending.clear();
            streamPos = 0;
            return 0;
        }
        streamPos = 0;
        streamPacket = kReplyPacket;
    }
    if (len <= 0) return 0;
    size_t n = std::min({size_t(len), streamPacket, streamPending.size() - streamPos});
    std::memcpy(data, streamPending.data() + streamPos, n);
    streamPos += n;
    return int(n);
}

bool LoopbackLink::handshake(bool flag1, bool flag2, unsigned char value, int timeoutMs) {
    if (!opened) {
        errorText = "连接未打开";
        return false;
    }
    // Each handshake starts afresh: the console greets again once its last
    // greeting has been taken.
    if (streamPos >= streamPending.size()) {
        streamPending = Device::hello();
        streamPos = 0;
        streamPacket = kHelloPacket;
    }
    // The handshake keeps a failure's text in a buffer, as UsbLink does; a
    // path that leaves no text keeps the previous one.
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s", errorText.c_str());
    Port port(*this);
    bool ok = runHandshake(port, flag1, flag2, value, timeoutMs, buf, sizeof buf);
    buf[sizeof buf - 1] = '\0';
    errorText = buf;
    return ok;
}

int LoopbackLink::streamReadSome(void* data, int len, unsigned int) {
    if (!opened || cutNow() || len < 0) return -1;
    return streamTake(static_cast<uint8_t*>(data), len);
}

bool LoopbackLink::fileWrite(void const* data, int len, unsigned int) {
    if (!opened) return false;
    ++writeCalls;
    // Fails before the device sees a byte, so the request is not carried out.
    if (hk.failWriteAt != 0 && writeCalls == hk.failWriteAt) return false;
    if (cutNow() || len < 0 || (len > 0 && !data)) return false;
    dev.fileOut(static_cast<const uint8_t*>(data), size_t(len));
    Device::Response r;
    while (dev.takeResponse(r)) {
        ++answered;
        // Logged before rewrite runs, so the log keeps what the device received.
        log.push_back(r.request);
        if (hk.rewrite) hk.rewrite(answered, r.request, r.frame);
        outbound.push_back(std::move(r.frame));
    }
    return true;
}

int LoopbackLink::fileReadSome(void* data, int len, unsigned int) {
    if (!opened) return -1;
    ++readCalls;
    if (hk.failReadAt != 0 && readCalls == hk.failReadAt) return -1;
    if (len < 0 || (len > 0 && !data)) return -1;
    // One read delivers bytes of one response at most, as a transfer that
    // ends in a short packet does. A response emptied by rewrite never comes.
    while (pendingPos >= pending.size() && !outbound.empty()) {
        pending = std::move(outbound.front());
        outbound.pop_front();
        pendingPos = 0;
        emptyLeft = hk.emptyReadsBefore;
    }
    // The cut is tested only once nothing is left to deliver, so answers made before it still
    // arrive.
    if (pendingPos >= pending.size()) return cutNow() ? -1 : 0;
    if (emptyLeft > 0) {
        --emptyLeft;
        return 0;
    }
    size_t n = std::min(size_t(len), pending.size() - pendingPos);
    // With pieceSize 16, a 40-byte frame read with a large buffer comes as 16, 16 and 8 bytes.
    if (hk.pieceSize != 0) n = std::min(n, hk.pieceSize);
    std::memcpy(data, pending.data() + pendingPos, n);
    pendingPos += n;
    if (pendingPos == pending.size()) {
        dev.recycle(std::move(pending));
        pending.clear();
        pendingPos = 0;
    }
    return int(n);
}

}  // namespace emu

}  // namespace tovira
