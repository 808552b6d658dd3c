#include "cli/interrupt.h"

#include <csignal>

#include "client/file_client.h"

namespace tovira {

namespace {

// A handler may only touch lock-free atomics.
std::atomic<bool> gCancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the cancel flag must be lock-free");

void onStopSignal(int sig) {
    if (gCancel.exchange(true)) {
        // The user asked twice: stop waiting for the exchange, leaving no
        // partial download behind.
        FileClient::removeTempFilesNow();
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

}  // namespace

const std::atomic<bool>& cancelFlag() { return gCancel; }

bool InterruptScope::clearFlag() {
    gCancel.store(false);
    return true;
}

// Restarted, so a console write the signal lands in is not lost to EINTR.
InterruptScope::InterruptScope()
    : cleared(clearFlag()), handlers({SIGINT, SIGTERM, SIGHUP}, onStopSignal, SA_RESTART) {}

}  // namespace tovira
