// What a run wrote: a program's run in a child process, or this process's
// own standard output and standard error while a Capture lives. Nothing here
// needs GoogleTest: tovira-bench links it too.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace testutil {

// A run's exit status and both of its output streams.
struct RunResult {
    int status = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs a program with the given arguments (argv[0] is the program path),
// optionally in a working directory, and captures both output streams.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& cwd = "");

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
    const RunResult& finish();

private:
    std::FILE* outFile = nullptr;
    std::FILE* errFile = nullptr;
    int savedOut = -1;
    int savedErr = -1;
    RunResult text;
};

}  // namespace testutil
