// The command-line tool's frame run in this process, as the tests watch it:
// its two output streams captured, or shown on a pseudo-terminal.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "link/link.h"

using namespace tovira;

namespace testutil {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Sends standard output and standard error (descriptors 1 and 2) into files
// of its own while it lives, or onto the given descriptors (a terminal, say,
// whose output the caller then reads itself). What went to the files so far
// can be measured mid-run; finish() ends the capture and returns it.
class Capture {
public:
    explicit Capture(int outFd = -1, int errFd = -1);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    size_t outSize() const;
    size_t errSize() const;
    // Only the first call ends the capture; later ones return the same.
    const ToolRun& finish();

private:
    std::FILE* outFile = nullptr;
    std::FILE* errFile = nullptr;
    int savedOut = -1;
    int savedErr = -1;
    ToolRun text;
};

// Runs the frame over link with args after the program name; its output
// goes wherever descriptors 1 and 2 point.
int runFrame(const std::vector<std::string>& args, Link& link);

// Runs the frame over link with args after the program name, its output
// captured as Capture does with the same descriptors.
ToolRun runCaptured(const std::vector<std::string>& args, Link& link, int outFd = -1, int errFd = -1);

// Runs the frame in a child process whose standard output and standard
// error are one raw terminal; out holds everything the terminal showed.
ToolRun runOnTerminal(const std::vector<std::string>& args, Link& link);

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
