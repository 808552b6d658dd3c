/*
 * Runs code with descriptors 1 and 2 pointed at temporary files, then reads the files back as
 * text. A file, unlike a pipe, needs no reader while the run goes on, so large output on either
 * stream cannot stall it. A child process gets its redirection after the fork; a Capture swaps
 * this process's own descriptors and keeps duplicates to put back.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/files.h"

namespace testutil {
namespace {

// Flushes first, since fstat cannot see bytes still in the stdio buffer; a failed fstat counts as
// 0.
size_t sizeOf(std::FILE* stream, int fd) {
    std::fflush(stream);
    struct stat st;
    return fstat(fd, &st) == 0 ? size_t(st.st_size) : 0;
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const std::string& cwd) {
    RunResult r;
    char outT[] = "/tmp/tovira-out-XXXXXX";
    char errT[] = "/tmp/tovira-err-XXXXXX";
    int outFd = mkstemp(outT);
    int errFd = mkstemp(errT);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        int nul = ::open("/dev/null", O_RDONLY);
        if (nul >= 0) dup2(nul, 0);
        // _exit leaves the stdio buffers copied by fork unflushed, so the parent's pending text is
        // not written twice.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1; 127 can mean that execv failed.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The child shared this file offset and left it past its output.
    lseek(outFd, 0, SEEK_SET);
    lseek(errFd, 0, SEEK_SET);
    r.out = readAllFrom(outFd);
    r.err = readAllFrom(errFd);
    ::close(outFd);
    ::close(errFd);
    unlink(outT);
    unlink(errT);
    return r;
}

Capture::Capture(int outFd, int errFd) {
    // Text buffered before the capture must still reach the old destination.
    std::fflush(stdout);
    std::fflush(stderr);
    outFile = std::tmpfile();
    errFile = std::tmpfile();
    savedOut = ::dup(1);
    savedErr = ::dup(2);
    if (!outFile || !errFile || savedOut < 0 || savedErr < 0) throw std::runtime_error("cannot capture the output");
    ::dup2(outFd >= 0 ? outFd : fileno(outFile), 1);
    ::dup2(errFd >= 0 ? errFd : fileno(errFile), 2);
}

Capture::~Capture() { finish(); }

size_t Capture::outSize() const { return sizeOf(stdout, 1); }
size_t Capture::errSize() const { return sizeOf(stderr, 2); }

const RunResult& Capture::finish() {
    // savedOut doubles as the mark of a finished capture, so the destructor may follow an explicit
    // call.
    if (savedOut < 0) return text;
    // Flushed before the descriptors are restored, or the buffered tail would escape the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    savedOut = savedErr = -1;
    text.out = readStream(outFile);
    text.err = readStream(errFile);
    std::fclose(outFile);
    std::fclose(errFile);
    outFile = errFile = nullptr;
    return text;
}

}  // namespace testutil
