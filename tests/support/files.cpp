/*
 * Makes, reads, lists and removes files and folders for tests. Listing is layered: namesIn reads
 * one folder, walkBelow recurses over it with lstat, and listTree collects what the walk visits.
 * Removal goes its own way through directory descriptors, and TempDir ties it to an object's
 * lifetime. Neither recursion follows symbolic links found on the way, so both stay inside the
 * tree they were given.
 */
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // The stat did not follow links, so a link to a folder takes the other branch and is unlinked
    // itself, its target untouched.
    if (S_ISDIR(st.st_mode)) {
        // Tests drop permissions on purpose; where this fails, the removal
        // below meets it and leaves what it cannot take.
        const bool opened = fchmodat(at, name, 0700, 0) == 0;
        static_cast<void>(opened);
        int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // On success the stream owns fd and closedir releases it; close(fd) is needed only where
        // fdopendir failed.
        if (DIR* d = fd >= 0 ? fdopendir(fd) : nullptr) {
            // Names are gathered before anything is removed, because POSIX leaves open what
            // readdir returns for entries deleted during the scan.
            std::vector<std::string> names;
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            for (const std::string& n : names) removeBelow(dirfd(d), n.c_str());
            closedir(d);
        } else if (fd >= 0) {
            close(fd);
        }
        unlinkat(at, name, AT_REMOVEDIR);
    } else {
        unlinkat(at, name, 0);
    }
}

void walkBelow(const std::string& root, const std::string& rel,
               const std::function<bool(const std::string&, const struct stat&)>& visit) {
    for (const std::string& n : namesIn(rel.empty() ? root : root + "/" + rel)) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        // An entry that went away after its folder was listed is skipped.
        if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
        // visit stands first so that it is called for files as well as folders; its answer matters
        // only for folders.
        if (visit(r, st) && S_ISDIR(st.st_mode)) walkBelow(root, r, visit);
    }
}

}  // namespace

std::string makeTempDir(const std::string& base, const std::string& prefix) {
    std::string tmpl = base + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

TempDir::TempDir() {
    const char* env = std::getenv("TMPDIR");
    const std::string base = env && *env ? env : "/tmp";
    dir = makeTempDir(base, "tovira-test");
    // Why, and where: a full disk under a loaded run is told from a
    // descriptor limit or a TMPDIR that went away.
    if (dir.empty()) throw std::runtime_error("mkdtemp failed in " + base + ": " + std::strerror(errno));
}

TempDir::~TempDir() { removeTree(dir); }

void removeTree(const std::string& path) { removeBelow(AT_FDCWD, path.c_str()); }

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), std::streamsize(content.size()));
    // A failed open shows up here as well, since the stream stays in its failed state through the
    // write.
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string readAllFrom(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    return s;
}

// A file that cannot be opened gives "", the same as an empty one; exists() tells a missing file
// apart.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string readStream(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// Uses lstat, so a dangling symbolic link counts as existing, while isDir follows links.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened looks empty to the caller, so a walk passes over it without
    // an error.
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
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
    // The walk's order is not the order of whole paths: it gives "a", "a/b", "a.txt", but '.'
    // sorts before '/', so the result is "a", "a.txt", "a/b".
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testutil
