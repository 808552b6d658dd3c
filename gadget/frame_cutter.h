// Follows the file channel's request stream the way the emulated console
// rebuilds it, to tell how many bytes the current request still lacks. An
// OUT read on a device controller only ends when its buffer is full or a
// short packet arrives, and the host's payload writes may end on a packet
// boundary; a read sized past the request's end would then wait for bytes the
// host sends only after it has the answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/wire.h"

namespace gadget {

class FrameCutter {
public:
    // Bytes the current request still lacks; 0 when unknown (after a
    // malformed header, while looking for the next frame magic).
    size_t wanted() const;
    void feed(const uint8_t* data, size_t len);
    void reset();

private:
    uint8_t head[wire::kHeaderSize] = {};
    size_t headFill = 0;
    bool haveHeader = false;
    uint32_t payloadLen = 0;
    uint32_t bodyFill = 0;
    bool hunting = false;
    size_t magicMatched = 0;
};

}  // namespace gadget
