// A Link that connects a FileClient to an emulated console in the same
// process, with hooks to inject the faults a real cable and device can show.
// Timeouts are simulated: a read with nothing to deliver returns 0 at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "emu/card_service.h"
#include "emu/device.h"
#include "link/link.h"

namespace tovira {

namespace emu {

class LoopbackLink : public Link {
public:
    struct Hooks {
        // Deliver each response in pieces of at most this many bytes (0: whole).
        size_t pieceSize = 0;
        // Empty reads (simulated timeouts) before each response's first byte.
        int emptyReadsBefore = 0;
        // Fail the N-th fileWrite / fileReadSome call, counted from 1 (0: never).
        uint64_t failWriteAt = 0;
        uint64_t failReadAt = 0;
        // After this many answered requests the cable is cut: every further
        // transfer fails (0: never).
        uint64_t cutAfterExchanges = 0;
        // Called with each response frame before it is delivered; may change,
        // grow, shrink or empty it. exchange counts answered requests from 1.
        std::function<void(uint64_t exchange, const FtHeader& request, std::vector<uint8_t>& frame)> rewrite;
        // Make open() fail with this text (empty: open succeeds).
        std::string openError;
    };

    // Serves cardRoot, with the console's choices as options says; the link
    // owns its Device.
    explicit LoopbackLink(const std::string& cardRoot, const CardOptions& options = CardOptions());
    ~LoopbackLink() override;

    bool open() override;
    void close() override;
    bool isOpen() const override { return opened; }
    bool handshake(bool flag1, bool flag2, unsigned char value, int timeoutMs) override;
    int streamReadSome(void* data, int len, unsigned int timeoutMs) override;
    int fileReadSome(void* data, int len, unsigned int timeoutMs) override;
    bool fileWrite(void const* data, int len, unsigned int timeoutMs) override;
    const char* lastError() const override { return errorText.c_str(); }

    Device& device() { return dev; }
    Hooks& hooks() { return hk; }
    // Headers of every request the device has received, in order.
    const std::vector<FtHeader>& requests() const { return log; }
    uint64_t exchanges() const { return answered; }

private:
    class Port;  // the handshake's StreamPort over the emulated stream channel

    // The cable is cut once cutAfterExchanges requests have been answered;
    // bytes of those answers still waiting are delivered first.
    bool cutNow() const { return hk.cutAfterExchanges != 0 && answered >= hk.cutAfterExchanges; }
    // Moves up to len bytes of the stream channel's output, one packet at most.
    int streamTake(uint8_t* data, int len);

    Device dev;
    Hooks hk;
    bool opened = false;
    std::string errorText;
    std::vector<FtHeader> log;
    uint64_t answered = 0;
    uint64_t writeCalls = 0;
    uint64_t readCalls = 0;
    std::deque<std::vector<uint8_t>> outbound;  // answers not yet begun
    std::vector<uint8_t> pending;               // the answer being delivered
    size_t pendingPos = 0;
    int emptyLeft = 0;
    std::vector<uint8_t> streamPending;  // HELLO or a handshake reply
    size_t streamPos = 0;
    size_t streamPacket = 0;  // largest packet the channel sends for streamPending
};

}  // namespace emu

// Tests, benchmarks and embedding programs name it beside the other Links.
using LoopbackLink = emu::LoopbackLink;

}  // namespace tovira
