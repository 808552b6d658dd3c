// The stream-channel handshake, written once over a small port interface so
// that UsbLink and the in-process loopback link run the very same algorithm.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovira {

// What the handshake needs from a stream channel. Results follow libusb:
// 0 for success, -7 (LIBUSB_ERROR_TIMEOUT) for a timeout, another negative
// value for any other failure.
class StreamPort {
public:
    static constexpr int kTimeout = -7;
    virtual ~StreamPort() = default;
    // One bulk read of up to len bytes; *got receives the bytes moved, also on a timeout.
    virtual int readOnce(uint8_t* data, int len, unsigned int timeoutMs, int* got) = 0;
    // Whole-buffer loops with timeoutMs per transfer; true when all len bytes moved.
    virtual bool writeAll(const uint8_t* data, int len, unsigned int timeoutMs) = 0;
    virtual bool readAll(uint8_t* data, int len, unsigned int timeoutMs) = 0;
    // Text for a failing result of readOnce.
    virtual const char* errorName(int rc) const = 0;
};

// Waits up to timeoutMs (steady clock) for the 10-byte HELLO banner, sends the
// 16-byte request, reads the 8-byte reply. True when the reply's code is 0;
// otherwise the reason is formatted into errorBuf.
bool runHandshake(StreamPort& port, bool flag1, bool flag2, unsigned char value, int timeoutMs,
                  char* errorBuf, size_t errorSize);

}  // namespace tovira
