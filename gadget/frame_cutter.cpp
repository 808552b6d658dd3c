/*
 * Tracks frame boundaries in a byte stream that arrives in pieces of whatever size, copying
 * headers but only counting payload bytes. feed() fills a header, counts off its payload, or hunts
 * for the magic after a bad header, and keeps its place between calls. wanted() reads those same
 * counters, so it is right only once every received byte has been fed.
 */
#include "gadget/frame_cutter.h"

#include <algorithm>
#include <cstring>

namespace gadget {

namespace {
constexpr uint8_t kMagicBytes[4] = {'T', 'V', 'R', 'F'};
}

size_t FrameCutter::wanted() const {
    if (hunting) return 0;
    if (!haveHeader) return wire::kHeaderSize - headFill;
    return payloadLen - bodyFill;
}

void FrameCutter::reset() { *this = FrameCutter(); }

void FrameCutter::feed(const uint8_t* data, size_t len) {
    while (len > 0) {
        if (hunting) {
            uint8_t b = *data++;
            --len;
            if (b == kMagicBytes[magicMatched]) {
                if (++magicMatched == sizeof kMagicBytes) {
                    std::memcpy(head, kMagicBytes, sizeof kMagicBytes);
                    headFill = sizeof kMagicBytes;
                    hunting = false;
                }
            } else {
                // T occurs only at the front of the magic, so no longer partial match can survive:
                // in T V T V R F the second T restarts at 1.
                magicMatched = b == kMagicBytes[0] ? 1 : 0;
            }
            continue;
        }
        if (!haveHeader) {
            size_t take = std::min(len, wire::kHeaderSize - headFill);
            std::memcpy(head + headFill, data, take);
            headFill += take;
            data += take;
            len -= take;
            if (headFill < wire::kHeaderSize) return;
            headFill = 0;
            payloadLen = wire::getU32(head + 32);
            if (wire::getU32(head) != wire::kFrameMagic || payloadLen > wire::kMaxPayload) {
                hunting = true;
                magicMatched = 0;
                continue;
            }
            bodyFill = 0;
            // An empty payload leaves haveHeader false, so the next byte starts a new header and
            // wanted() returns 0 only while hunting.
            haveHeader = payloadLen > 0;
            continue;
        }
        uint32_t take = uint32_t(std::min<size_t>(len, payloadLen - bodyFill));
        bodyFill += take;
        data += take;
        len -= take;
        if (bodyFill == payloadLen) haveHeader = false;
    }
}

}  // namespace gadget
