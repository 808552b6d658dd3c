/*
 * Turns folders into maps from relative path to a text entry, and such maps back into folders, so
 * that tests can compare disk contents as plain values. The deep pair works through directory
 * descriptors and passes the system one path component at a time, while the ordinary snapshot uses
 * whole paths. Expected maps are derived from a base by applying short change strings or by moving
 * everything below a prefix. A second, list-shaped notation writes and reads small folders
 * directly.
 */
#include "support/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "support/files.h"

namespace testutil {
namespace {

// The result starts with "file " and not "file:", so makeTree refuses a digest entry instead of
// writing it out as contents. The longest text is 5 + 20 + 1 + 16 characters and a null, 43 bytes,
// which fits buf.
std::string digestOf(const std::string& bytes) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    char buf[64];
    std::snprintf(buf, sizeof buf, "file %zu %016llx", bytes.size(), static_cast<unsigned long long>(h));
    return buf;
}

void snapshotBelow(int dir, const std::string& rel, Tree& out) {
    // closedir also closes the descriptor given to fdopendir, so a fresh one is opened and dir
    // stays the caller's to close. Each level of recursion keeps its descriptors open until it
    // returns, so depth is bounded by the process's descriptor limit.
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    for (const std::string& n : names) {
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        // Links are looked at themselves, not followed, so a link to a parent folder cannot cause
        // endless recursion. An entry that has gone since it was listed is left out.
        if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[r] = dirEntry();
            int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                snapshotBelow(sub, r, out);
                close(sub);
            }
        } else if (S_ISREG(st.st_mode)) {
            int f = openat(dirfd(d), n.c_str(), O_RDONLY | O_CLOEXEC);
            out[r] = fileEntry(f >= 0 ? readAllFrom(f) : "");
            if (f >= 0) close(f);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t len = readlinkat(dirfd(d), n.c_str(), buf, sizeof buf);
            // readlinkat adds no terminating null, so the length has to come from its result.
            out[r] = "link:" + std::string(buf, len > 0 ? size_t(len) : 0);
        } else {
            out[r] = "other";
        }
    }
    closedir(d);
}

}  // namespace

// A root that cannot be opened gives an empty tree, the same as an empty folder.
Tree snapshotDeep(const std::string& root) {
    Tree out;
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    snapshotBelow(fd, "", out);
    close(fd);
    return out;
}

void makeTree(const std::string& root, const Tree& tree) {
    // A map's order puts every folder before what it holds.
    for (const auto& kv : tree) {
        int at = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        size_t from = 0;
        // Steps down one folder per slash, holding one descriptor at a time. For "a/b/c" it opens
        // a, then b from there, and ends with from at 4, leaving "c" as the name. A failed step
        // sets at to -1, which ends the loop. Folders on the way must be in the tree or exist
        // already.
        for (size_t slash; at >= 0 && (slash = kv.first.find('/', from)) != std::string::npos; from = slash + 1) {
            int next = openat(at, kv.first.substr(from, slash - from).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(at);
            at = next;
        }
        if (at < 0) throw std::runtime_error("makeTree: no folder for " + kv.first);
        const std::string name = kv.first.substr(from);
        // Stays false for "other" and for unknown entries, which therefore throw.
        bool ok = false;
        if (kv.second == dirEntry()) {
            ok = mkdirat(at, name.c_str(), 0755) == 0;
        } else if (kv.second.compare(0, 5, "file:") == 0) {
            int f = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const std::string bytes = kv.second.substr(5);
            ok = f >= 0 && write(f, bytes.data(), bytes.size()) == ssize_t(bytes.size());
            if (f >= 0) close(f);
        } else if (kv.second.compare(0, 5, "link:") == 0) {
            ok = symlinkat(kv.second.substr(5).c_str(), at, name.c_str()) == 0;
        }
        close(at);
        if (!ok) throw std::runtime_error("makeTree: cannot make " + kv.first);
    }
}

std::string fileEntry(const std::string& bytes) { return "file:" + bytes; }

Tree snapshot(const std::string& root, const SnapshotOptions& options) {
    Tree out;
    walkTree(root, [&](const std::string& rel, const struct stat& st) {
        // For a top-level name rfind gives npos, and npos + 1 wraps to 0, so the whole name is
        // passed; "a/b.txt" passes "b.txt".
        if (options.skip && options.skip(rel.substr(rel.rfind('/') + 1))) return false;
        const std::string full = root + "/" + rel;
        if (S_ISDIR(st.st_mode)) {
            out[rel] = dirEntry();
        } else if (S_ISREG(st.st_mode)) {
            const std::string bytes = readFile(full);
            out[rel] = options.digest ? digestOf(bytes) : fileEntry(bytes);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = readlink(full.c_str(), buf, sizeof buf);
            out[rel] = "link:" + std::string(buf, n > 0 ? size_t(n) : 0);
        } else {
            out[rel] = "other";
        }
        return true;
    });
    return out;
}

Tree changed(Tree base, const std::vector<std::string>& changes) {
    for (const std::string& c : changes) {
        const size_t eq = c.find('=');
        const bool dir = eq == std::string::npos;
        // The first '=' ends the path, so only the bytes may hold another. "+a/" gives the
        // directory "a"; "+a=xy" has eq at 2 and gives "a" with "xy". Without '=' the last
        // character is dropped as the slash.
        const std::string path = dir ? c.substr(1, c.size() - 2) : c.substr(1, eq - 1);
        if (c[0] == '-') {
            // Takes out this one entry; entries below a removed folder need changes of their own.
            base.erase(path);
        } else {
            base[path] = dir ? dirEntry() : fileEntry(c.substr(eq + 1));
        }
    }
    return base;
}

Tree under(const std::string& prefix, const Tree& tree) {
    Tree out{{prefix, dirEntry()}};
    for (const auto& kv : tree) out[prefix + "/" + kv.first] = kv.second;
    return out;
}

// Entries are made in the order given, and mkdir makes a single level, so "a/" has to come before
// "a/b/". An entry may not be empty, and one ending in '/' is taken as a folder even if it holds
// '='.
void makeEntries(const std::string& root, const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
        if (e.back() == '/') {
            const std::string dir = root + "/" + e.substr(0, e.size() - 1);
            if (::mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + dir);
        } else {
            const size_t eq = e.find('=');
            writeFile(root + "/" + e.substr(0, eq), e.substr(eq + 1));
        }
    }
}

std::vector<std::string> entriesIn(const std::string& root) {
    std::vector<std::string> got;
    for (const std::string& rel : listTree(root)) {
        // Folders are told apart first, because only files have bytes to read.
        got.push_back(isDir(root + "/" + rel) ? rel + "/" : rel + "=" + readFile(root + "/" + rel));
    }
    return got;
}

}  // namespace testutil
