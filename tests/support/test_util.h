// Small helpers shared by the tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace testutil {

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs a program with the given arguments (argv[0] is the program path),
// optionally in a working directory, and captures both output streams.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& cwd = "");

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Names below dir, recursively, relative to it, sorted ("a", "a/b", ...).
std::vector<std::string> listTree(const std::string& dir);

}  // namespace testutil

namespace testutil {

// Sends standard error (descriptor 2) into a temporary file while it lives,
// so that a walk's progress lines and failure lines can be looked at, or
// kept out of the test's own output. finish() ends the capture early and
// returns what was written.
class CaptureStderr {
public:
    CaptureStderr();
    ~CaptureStderr();
    CaptureStderr(const CaptureStderr&) = delete;
    CaptureStderr& operator=(const CaptureStderr&) = delete;
    std::string finish();

private:
    std::FILE* file = nullptr;
    int saved = -1;
    std::string text;
};

}  // namespace testutil
