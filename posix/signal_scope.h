// Handlers for a few signals for as long as an object lives; the ones before
// come back when it goes. The tool's Ctrl-C and the mount's end both use it.
#pragma once

#include <signal.h>

#include <cstddef>
#include <initializer_list>

namespace tovira {

class SignalScope {
public:
    // handler for each of signals (at most kMax), with the flags of
    // sigaction (SA_RESTART, or 0 so that a blocking call sees the signal).
    SignalScope(std::initializer_list<int> signals, void (*handler)(int), int flags);
    ~SignalScope();
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;

    static constexpr size_t kMax = 4;

private:
    int numbers[kMax] = {};
    struct sigaction previous[kMax];
    size_t count = 0;
};

}  // namespace tovira
