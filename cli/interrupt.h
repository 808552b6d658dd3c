// Ctrl-C handling of the command-line tool: SIGINT, SIGTERM and SIGHUP ask
// the running command to stop at its next chunk or page.
#pragma once

#include <atomic>
#include <signal.h>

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
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous[3];
};

}  // namespace tovira
