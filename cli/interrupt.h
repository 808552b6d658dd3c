// Ctrl-C handling of the command-line tool: SIGINT, SIGTERM and SIGHUP ask
// the running command to stop at its next chunk or page.
#pragma once

#include <atomic>

#include "posix/signal_scope.h"

namespace tovira {

// The run's cancellation flag, set from the signal handlers. It is the flag
// the client polls; the transfer walks poll it too between entries.
const std::atomic<bool>& cancelFlag();

// Installs the handlers for its lifetime and clears the flag; the previous
// handlers come back on destruction. The first signal sets the flag and lets
// the exchange under way complete; a second one ends the process at once.
class InterruptScope {
public:
    InterruptScope();

private:
    static bool clearFlag();
    // The flag is cleared before the handlers go in: no signal is lost between.
    bool cleared;
    SignalScope handlers;
};

}  // namespace tovira
