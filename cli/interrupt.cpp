#include "cli/interrupt.h"

#include <cstring>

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

InterruptScope::InterruptScope() {
    gCancel.store(false);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    // Restarted, so a console write the signal lands in is not lost to EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &previous[i]);
}

InterruptScope::~InterruptScope() {
    for (size_t i = 0; i < 3; ++i) sigaction(kSignals[i], &previous[i], nullptr);
}

}  // namespace tovira
