// The stream-channel handshake: wait for the device's HELLO, send the request,
// read the reply.
#include "link/handshake.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "proto/handshake.h"

namespace tovira {

namespace {

constexpr int kReadSize = 32;
constexpr unsigned int kHelloReadTimeoutMs = 500;
// Must hold kWindowKeep plus one full read: 16 + 32 = 48 bytes fit in 64.
constexpr int kWindowSize = 64;
// More than the banner's length less one, so a banner cut by a slide survives.
constexpr int kWindowKeep = 16;
constexpr int kBannerSize = int(sizeof(proto::kHello));

void setError(char* errorBuf, size_t errorSize, const char* text) {
    if (errorBuf != nullptr && errorSize > 0) std::snprintf(errorBuf, errorSize, "%s", text);
}

// Looks at every offset, since the banner may follow other bytes or arrive split over several
// reads.
bool containsBanner(const uint8_t* window, int fill) {
    for (int start = 0; start + kBannerSize <= fill; ++start) {
        if (std::memcmp(window + start, proto::kHello, kBannerSize) == 0) return true;
    }
    return false;
}

}  // namespace

bool runHandshake(StreamPort& port, bool flag1, bool flag2, unsigned char value, int timeoutMs,
                  char* errorBuf, size_t errorSize) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // A timeout of zero or less fails here, before the port is used.
    if (Clock::now() >= deadline) {
        setError(errorBuf, errorSize, "未收到 HELLO");
        return false;
    }

    uint8_t buf[kReadSize];
    uint8_t window[kWindowSize];
    int fill = 0;
    bool found = false;
    do {
        int got = 0;
        // The read is not shortened to the time left, so the wait can overrun the deadline: with
        // timeoutMs 600, two silent reads take about 1000 ms.
        int rc = port.readOnce(buf, kReadSize, kHelloReadTimeoutMs, &got);
        // A timeout is no failure here, and it may still have delivered bytes, which are used
        // below.
        if (rc != 0 && rc != StreamPort::kTimeout) {
            // Leave this failure's own reason, not an older one or none.
            if (errorBuf != nullptr && errorSize > 0) {
                std::snprintf(errorBuf, errorSize, "接收 HELLO 失败: %s", port.errorName(rc));
            }
            return false;
        }
        if (got > 0) {
            // With 40 bytes held and 32 new ones, 72 would not fit: the last 16 move to the front
            // and fill becomes 48 after the append.
            if (fill + got > kWindowSize) {
                std::memmove(window, window + fill - kWindowKeep, kWindowKeep);
                fill = kWindowKeep;
            }
            std::memcpy(window + fill, buf, size_t(got));
            fill += got;
            // Whatever follows the banner in the same read is dropped with the window; the reply
            // is read afresh from the port.
            if (fill >= kBannerSize && containsBanner(window, fill)) found = true;
        }
    } while (!found && Clock::now() < deadline);

    if (!found) {
        setError(errorBuf, errorSize, "未收到 HELLO");
        return false;
    }

    proto::HandshakeRequest rq;
    rq.flag1 = flag1;
    rq.flag2 = flag2;
    rq.value = value;
    uint8_t request[proto::HandshakeRequest::kSize];
    rq.encode(request);
    // The request and the reply each get the full timeoutMs per transfer, not what the wait for
    // HELLO left over, so the whole call can last longer than timeoutMs.
    if (!port.writeAll(request, int(sizeof(request)), unsigned(timeoutMs))) {
        setError(errorBuf, errorSize, "发送握手请求失败");
        return false;
    }

    uint8_t reply[proto::HandshakeReply::kSize] = {};
    if (!port.readAll(reply, int(sizeof(reply)), unsigned(timeoutMs))) {
        setError(errorBuf, errorSize, "接收握手响应失败");
        return false;
    }
    uint32_t code = proto::HandshakeReply::decode(reply).code;
    // The exchange itself worked here; a nonzero code is the device's refusal, and its number goes
    // into the text.
    if (code != 0) {
        if (errorBuf != nullptr && errorSize > 0) std::snprintf(errorBuf, errorSize, "握手被拒, code=%u", unsigned(code));
        return false;
    }
    return true;
}

}  // namespace tovira
