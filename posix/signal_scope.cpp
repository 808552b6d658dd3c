/*
 * Installs one handler for several signals and puts the former actions back on destruction.
 */
#include "posix/signal_scope.h"

#include <cstring>

namespace tovira {

SignalScope::SignalScope(std::initializer_list<int> signals, void (*handler)(int), int flags) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    for (int sig : signals) {
        if (count == kMax) break;
        // Counted only on success, so the destructor restores no action that was never saved.
        if (sigaction(sig, &action, &previous[count]) == 0) numbers[count++] = sig;
    }
}

SignalScope::~SignalScope() {
    for (size_t i = 0; i < count; ++i) sigaction(numbers[i], &previous[i], nullptr);
}

}  // namespace tovira
