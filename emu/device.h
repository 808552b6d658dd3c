// The emulated console's USB function as seen from its endpoints: the file
// channel's request stream in, response frames out, and the stream channel's
// HELLO and handshake. Transports (the in-process loopback link, the
// FunctionFS gadget) only move bytes between a host and a Device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "proto/frame.h"

namespace tovira {

namespace emu {

class CardService;
struct CardOptions;

class Device {
public:
    // Serves cardRoot as the SD card root, making the choices the device
    // contract leaves open as options says. valid() tells whether it is an
    // existing directory.
    explicit Device(const std::string& cardRoot);
    Device(const std::string& cardRoot, const CardOptions& options);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool valid() const;
    const std::string& cardRoot() const;
    CardService& card();

    // One answered request: the header the device received and its response.
    struct Response {
        FtHeader request;
        std::vector<uint8_t> frame;
    };

    // File channel, host to device: any split of bytes. Every request that
    // becomes complete is answered at once; its response frame is queued.
    void fileOut(const uint8_t* data, size_t len);
    // Bytes the request being rebuilt still lacks; 0 while the device skips
    // input after a malformed header. A device controller's OUT read ends
    // only when its buffer is full or a short packet comes, so a transport
    // sizes its reads by this rather than wait for bytes the host sends only
    // after it has its answer.
    size_t fileWanted() const;
    // Next queued response frame (40-byte header plus payload); false if none.
    bool takeResponse(std::vector<uint8_t>& frame);
    bool takeResponse(Response& response);
    // Hands back the storage of a response frame that has been sent, for
    // the next answer to fill: a Read answer then overwrites bytes that are
    // already there instead of zero-filling new ones.
    void recycle(std::vector<uint8_t>&& frame);
    // Drops half-received input and queued responses (a new connection).
    void reset();

    // For measuring the protocol's own cost: Read and Write are answered
    // without the card (a Read with as many bytes as it asks for, of whatever
    // the recycled frame holds; a Write as taken), every other request as
    // usual.
    void setPingPong(bool on);

    // Stream channel: the HELLO banner the device sends first.
    static std::vector<uint8_t> hello();
    // Host to device on the stream channel; once 16 request bytes are in, an
    // 8-byte reply is queued with the configured code.
    void streamOut(const uint8_t* data, size_t len);
    bool takeStreamReply(std::vector<uint8_t>& reply);
    void setHandshakeCode(uint32_t code);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace emu

}  // namespace tovira
