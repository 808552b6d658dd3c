/*
 * Runs the tool's entry point for tests and collects what it prints. Both collecting runs go
 * through one call that builds an argv and hands it to runTool: one captures the output within
 * this process, the other forks a child whose output goes to a pseudo-terminal that the parent
 * reads until it closes. The pseudo-terminal object is separate from these runs: a test writes to
 * its slave stream and reads the bytes back from the master.
 */
#include "support/tool_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cli/tool.h"

using namespace tovira;

namespace testutil {
namespace {

// The tool's argv: its name, then args; the words stay alive in words.
std::vector<char*> argvOf(const std::vector<std::string>& args, std::vector<std::string>& words) {
    words = {"tovira-cli"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once words is complete, since a later insertion could move the
    // strings. The closing null is not counted in argc, which runFrame takes from words.
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return argv;
}

// Raw mode: no "\n" -> "\r\n" translation, so the bytes read back are the tool's own.
void makeRaw(int fd) {
    termios t;
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
}

}  // namespace

int runFrame(const std::vector<std::string>& args, Link& link) {
    std::vector<std::string> words;
    std::vector<char*> argv = argvOf(args, words);
    return ::runTool(int(words.size()), argv.data(), link);
}

RunResult runCaptured(const std::vector<std::string>& args, Link& link, int outFd, int errFd) {
    Capture cap(outFd, errFd);
    int status = runFrame(args, link);
    // The status is filled in after finish(), whose result replaces the whole of r.
    RunResult r = cap.finish();
    r.status = status;
    return r;
}

RunResult runOnTerminal(const std::vector<std::string>& args, Link& link) {
    RunResult r;
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        if (master >= 0) ::close(master);
        return r;
    }
    std::string slaveName = ::ptsname(master);
    // Text still buffered here would be copied into the child by fork and come out twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int slave = ::open(slaveName.c_str(), O_RDWR);
        if (slave < 0) _exit(127);
        makeRaw(slave);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master);
        int status = runFrame(args, link);
        // _exit skips the flushing of stdio as well as the exit handlers inherited from the test
        // program, so buffered output has to be pushed out first.
        std::fflush(stdout);
        _exit(status);
    }
    char buf[4096];
    for (;;) {
        // Reading comes before waitpid: a child that fills the terminal's buffer blocks until
        // someone reads, and would never exit.
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            r.out.append(buf, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child's end is closed
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    // A child ended by a signal has no exit code and is reported as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

Pty::Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // An early return leaves slave null; the destructor still closes a master that was opened.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    int fd = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (fd < 0) return;
    makeRaw(fd);
    slave = ::fdopen(fd, "w");
}

Pty::~Pty() {
    // fclose writes out what is still buffered, so the master has to be open until then.
    if (slave) std::fclose(slave);
    if (master >= 0) ::close(master);
}

std::string Pty::take(size_t want) {
    std::fflush(slave);
    std::string s;
    char buf[256];
    while (s.size() < want) {
        pollfd p{master, POLLIN, 0};
        // The second is counted anew for each chunk, not for the whole call. A read takes all that
        // is waiting, up to 256 bytes, so with want 3 and ten bytes there, ten come back.
        if (::poll(&p, 1, 1000) <= 0) break;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, size_t(n));
    }
    return s;
}

std::string Pty::takeWritten() {
    std::fflush(slave);
    std::string s;
    char buf[256];
    for (;;) {
        // The bytes are in the terminal already; the pause only lets them
        // cross from one side to the other.
        pollfd p{master, POLLIN, 0};
        // With no count to reach, 50 ms without a byte is what ends the reading.
        if (::poll(&p, 1, 50) <= 0) break;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, size_t(n));
    }
    return s;
}

}  // namespace testutil
