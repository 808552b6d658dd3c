// Helpers of the command-line tool's tests: running the tool's frame in this
// process with its output captured, links that record or fail, and crafted
// device answers for the loopback link's rewrite hook.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/tool.h"
#include "client/file_client.h"
#include "emu/loopback_link.h"
#include "link/link.h"
#include "proto/records.h"
#include "support/test_util.h"

namespace clitest {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// Runs the frame over link with args after the program name, standard output
// and standard error redirected into files for the run, or onto the given
// descriptors (a terminal, say), whose output the caller then reads itself.
inline ToolRun runCaptured(const std::vector<std::string>& args, Link& link, int outFd = -1, int errFd = -1) {
    std::vector<std::string> words{"tovira-cli"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    std::fflush(stdout);
    std::fflush(stderr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    int savedOut = ::dup(1);
    int savedErr = ::dup(2);
    ::dup2(outFd >= 0 ? outFd : fileno(out), 1);
    ::dup2(errFd >= 0 ? errFd : fileno(err), 2);
    ToolRun r;
    r.status = ::runTool(int(words.size()), argv.data(), link);
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    r.out = slurp(out);
    r.err = slurp(err);
    std::fclose(out);
    std::fclose(err);
    return r;
}

// A link with no device behind it that records which operations were called.
class RecordingLink : public Link {
public:
    explicit RecordingLink(std::string openError) : error(std::move(openError)) {}
    bool open() override {
        calls.push_back("open");
        return false;
    }
    void close() override { calls.push_back("close"); }
    bool isOpen() const override { return false; }
    bool handshake(bool, bool, unsigned char, int) override {
        calls.push_back("handshake");
        return false;
    }
    int streamReadSome(void*, int, unsigned int) override {
        calls.push_back("streamReadSome");
        return -1;
    }
    int fileReadSome(void*, int, unsigned int) override {
        calls.push_back("fileReadSome");
        return -1;
    }
    bool fileWrite(void const*, int, unsigned int) override {
        calls.push_back("fileWrite");
        return false;
    }
    const char* lastError() const override { return error.c_str(); }

    std::vector<std::string> calls;

private:
    std::string error;
};

// A card folder served over a loopback link.
struct Card {
    testutil::TempDir dir;
    LoopbackLink link{dir.path()};
    std::string operator/(const std::string& name) const { return dir / name; }
    ToolRun run(const std::vector<std::string>& args) { return runCaptured(args, link); }
    std::vector<FtOp> ops() const {
        std::vector<FtOp> v;
        for (const FtHeader& h : link.requests()) v.push_back(FtOp(h.opcode));
        return v;
    }
};

// Replaces the payload, status and arg0 of a response frame.
inline void setResponse(std::vector<uint8_t>& frame, const std::vector<uint8_t>& payload, uint32_t status = 0,
                        uint64_t arg0 = 0) {
    FtHeader h = FtHeader::decode(frame.data());
    h.status = status;
    h.arg0 = arg0;
    h.payloadLen = uint32_t(payload.size());
    frame.assign(proto::kHeaderSize, 0);
    h.encode(frame.data());
    frame.insert(frame.end(), payload.begin(), payload.end());
}

// A listing page holding the given records.
inline std::vector<uint8_t> listPage(const std::vector<FtEntry>& entries) {
    std::vector<uint8_t> p;
    for (const FtEntry& e : entries) proto::appendEntry(p, e.type, e.size, e.name);
    return p;
}

// A pseudo-terminal: what the tool writes to the returned stream is read back
// from the master side.
struct Pty {
    int master = -1;
    FILE* slave = nullptr;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        int fd = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        if (fd < 0) return;
        termios t;
        if (::tcgetattr(fd, &t) == 0) {
            ::cfmakeraw(&t);  // no newline translation, bytes as written
            ::tcsetattr(fd, TCSANOW, &t);
        }
        slave = ::fdopen(fd, "w");
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty() {
        if (slave) std::fclose(slave);
        if (master >= 0) ::close(master);
    }
    // What has been written so far, waiting up to a second for want bytes.
    std::string take(size_t want) {
        std::fflush(slave);
        std::string s;
        char buf[256];
        while (s.size() < want) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            s.append(buf, size_t(n));
        }
        return s;
    }
};

// The emulated console as a separate process: tovira-emu <card> <args...>.
inline testutil::RunResult runEmu(const std::string& card, const std::vector<std::string>& args,
                                  const std::string& cwd = "") {
    std::vector<std::string> argv{TOVIRA_EMU_PATH, card};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::runProgram(argv, cwd);
}

using testutil::usage;

}  // namespace clitest
