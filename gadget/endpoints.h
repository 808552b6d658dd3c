// FunctionFS endpoint files: what the host chose for them, and transfers on
// them through kernel AIO.
#pragma once

#include <linux/aio_abi.h>

#include <cstddef>
#include <cstdint>

namespace tovira {

namespace gadget {

// The endpoint as the host sees it at the speed it chose: its packet size
// and bus address.
struct EndpointInfo {
    uint16_t packet = 0;
    unsigned address = 0;
};
// False when the endpoint is not enabled.
bool endpointInfo(int fd, EndpointInfo& info);
const char* speedName(uint16_t packet);

inline size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// A queued transfer belongs to the controller until it completes: a signal
// that stops or traces the process only interrupts the wait for it, so no
// byte of it is lost or sent twice. (A blocking read or write, by contrast,
// is dequeued half done when a signal interrupts it, and fails with EINTR.)
// FunctionFS completes an endpoint's transfers in the order they were queued.
class EndpointAio {
public:
    // Room for depth transfers queued at once.
    explicit EndpointAio(size_t depth);
    // Cancels what is still queued and waits until it has ended, so that no
    // transfer outlives the buffers it points into.
    ~EndpointAio();
    EndpointAio(const EndpointAio&) = delete;
    EndpointAio& operator=(const EndpointAio&) = delete;

    bool ready() const { return ctx != 0; }

    // Queues a transfer of len bytes at data on fd: a write for an IN
    // endpoint (in), a read for an OUT one. tag comes back with its
    // completion. False with errno set when it could not be queued.
    bool submit(int fd, bool in, const uint8_t* data, size_t len, uint64_t tag);
    // Waits for the next finished transfer: its tag and result (bytes moved,
    // or a negative errno). False with errno set when the wait itself ended
    // without one (EINTR on a signal; the transfers stay queued).
    bool next(uint64_t& tag, long long& result);

private:
    aio_context_t ctx = 0;
};

}  // namespace gadget

}  // namespace tovira
