// The command-line tool's frame run in this process, as the tests watch it:
// its two output streams captured (capture.h), or shown on a pseudo-terminal.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "link/link.h"
#include "support/capture.h"

using namespace tovira;

namespace testutil {

// Runs the frame over link with args after the program name; its output
// goes wherever descriptors 1 and 2 point.
int runFrame(const std::vector<std::string>& args, Link& link);

// Runs the frame over link with args after the program name, its output
// captured as Capture does with the same descriptors.
RunResult runCaptured(const std::vector<std::string>& args, Link& link, int outFd = -1, int errFd = -1);

// Runs the frame in a child process whose standard output and standard
// error are one raw terminal; out holds everything the terminal showed.
RunResult runOnTerminal(const std::vector<std::string>& args, Link& link);

// A pseudo-terminal: what the tool writes to slave is read back from the
// master side. Both stay null/-1 where the system has none to give.
struct Pty {
    int master = -1;
    std::FILE* slave = nullptr;
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    // What has been written so far, waiting up to a second for want bytes.
    std::string take(size_t want);
    // Everything written so far, for a caller that knows the writer is done.
    std::string takeWritten();
};

}  // namespace testutil
