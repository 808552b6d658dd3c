/*
 * Gives the tests throwaway directories, child processes with captured output, repeatable letters
 * and plain file access. Removal works through directory descriptors, deepest entries first, while
 * the walk behind walkTree and listTree builds whole paths and hands entries to a callback.
 * runProgram sends a child's output into temporary files and reads them back once the child has
 * ended.
 */
#include "support/test_util.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {
namespace {

// Through descriptors, so that a tree deeper than the host takes paths
// whole (PATH_MAX) goes too.
void removeBelow(int at, const char* name) {
    struct stat st;
    // The link itself is examined, not its target, so a symbolic link is unlinked below and what
    // it points to stays. A missing name ends here quietly.
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // Tests drop permissions on purpose; where this fails, the removal
        // below meets it and leaves what it cannot take.
        const bool opened = fchmodat(at, name, 0700, 0) == 0;
        static_cast<void>(opened);
        int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (DIR* d = fd >= 0 ? fdopendir(fd) : nullptr) {
            // The names are gathered first because removing entries while readdir is still going
            // through the directory may upset the iteration.
            std::vector<std::string> names;
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            for (const std::string& n : names) removeBelow(dirfd(d), n.c_str());
            // This also closes fd, which belongs to the stream once fdopendir succeeds; the branch
            // below closes it when no stream took it over.
            closedir(d);
        } else if (fd >= 0) {
            close(fd);
        }
        unlinkat(at, name, AT_REMOVEDIR);
    } else {
        unlinkat(at, name, 0);
    }
}

void removeTreeAt(const std::string& path) { removeBelow(AT_FDCWD, path.c_str()); }

void walkBelow(const std::string& root, const std::string& rel,
               const std::function<bool(const std::string&, const struct stat&)>& visit) {
    DIR* d = opendir((rel.empty() ? root : root + "/" + rel).c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    // Closed before the recursion, so the walk holds no more than one directory open at a time
    // however deep it goes.
    closedir(d);
    // readdir promises no order; sorting makes visits repeatable from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
        // lstat reports a link to a directory as a link, so it is visited but not entered, and
        // link cycles cannot trap the walk.
        if (visit(r, st) && S_ISDIR(st.st_mode)) walkBelow(root, r, visit);
    }
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovira-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir = buf.data();
}

TempDir::~TempDir() { removeTree(dir); }

void removeTree(const std::string& path) { removeTreeAt(path); }

RunResult runProgram(const std::vector<std::string>& argv, const std::string& cwd) {
    RunResult r;
    std::string outPath, errPath;
    char outT[] = "/tmp/tovira-out-XXXXXX";
    char errT[] = "/tmp/tovira-err-XXXXXX";
    // With files instead of pipes the child can write any amount without blocking, and the parent
    // may simply wait before it reads.
    int outFd = mkstemp(outT);
    int errFd = mkstemp(errT);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        int nul = ::open("/dev/null", O_RDONLY);
        if (nul >= 0) dup2(nul, 0);
        // 126 marks a working directory that could not be entered, 127 below a program that could
        // not be started. _exit skips the exit handlers and stdio buffers inherited from the
        // parent.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] has to be a path and argv must not be empty.
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The child's copies share their file offset with these descriptors, which therefore stand at
    // the end of what it wrote.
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

std::string letters(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        // The arithmetic wraps at 32 bits, and the letter comes from the upper half of x. With
        // seed 0, x starts at 1 and becomes 1103527590; shifted by 16 that is 16838, and 16838 %
        // 26 = 16 gives 'q'.
        x = x * 1103515245u + 12345u;
        s[i] = char('a' + (x >> 16) % 26);
    }
    return s;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), std::streamsize(content.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string readAllFrom(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    return s;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A failed ASSERT returns from this helper only; the calling test goes on unless it checks for the
// failure.
void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

void makeLink(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string readStream(std::FILE* f) {
    // After the flush and rewind the whole file is read, which leaves the position at its end, so
    // later writes append.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void walkTree(const std::string& root, const std::function<bool(const std::string&, const struct stat&)>& visit) {
    walkBelow(root, "", visit);
}

std::vector<std::string> listTree(const std::string& dir) {
    std::vector<std::string> out;
    walkTree(dir, [&](const std::string& rel, const struct stat&) {
        out.push_back(rel);
        return true;
    });
    // The walk's order is not plain string order: it yields "a", "a/b", "a-b", whereas sorted
    // strings put "a-b" before "a/b" because '-' is less than '/'.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testutil

