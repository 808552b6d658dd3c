#include "cli/paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace tovira {

std::string normRemote(const std::string& path) {
    if (path.empty()) return "/";
    std::string p = path;
    if (p[0] != '/') p.insert(p.begin(), '/');
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Only the root may end in '/': a base of "/a/" would give "/a//x", so base is expected as
// normRemote leaves it.
std::string joinRemote(const std::string& base, const std::string& name) {
    if (base.empty() || base == "/") return "/" + name;
    return base + "/" + name;
}

std::string joinLocal(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    if (base.back() == '/') return base + name;
    return base + "/" + name;
}

std::string baseName(const std::string& path) {
    // Trailing slashes aside, without a copy of the whole path.
    const size_t last = path.find_last_not_of('/');
    if (last == std::string::npos) return std::string();
    const size_t slash = path.rfind('/', last);
    const size_t from = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(from, last + 1 - from);
}

// A trailing '/' is not dropped first, unlike in baseName: "a/b/" gives "a/b". makeLocalDirs thus
// creates "a/b" as the parent of "a/b/".
std::string parentDir(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

namespace {

// stat follows links, so a link to a directory counts as one; a failed stat reads as no.
bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool makeLocalDirs(const std::string& path) {
    if (path.empty() || path == "/") return true;
    if (isDirectory(path)) return true;
    std::string parent = parentDir(path);
    // "." is its own parent; recursing there would never end.
    if (parent != path && !makeLocalDirs(parent)) return false;
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    // Made meanwhile by someone else, or reached through a trailing '/'.
    // Otherwise errno stays the failed creation's, for the caller's line;
    // what stands there is no folder.
    const int why = errno;
    if (isDirectory(path)) return true;
    errno = why == EEXIST ? ENOTDIR : why;
    return false;
}

bool isRemoteRoot(const std::string& path) {
    size_t depth = 0;
    size_t pos = 0;
    // The bound includes path.size(), so an empty last part is read too and changes nothing. For
    // "/a/../b" depth goes 0, 1, 0, 1: not the root. A ".." at depth 0 stays there.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        std::string part = path.substr(pos, next - pos);
        if (part == "..") {
            if (depth > 0) --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        pos = next + 1;
    }
    return depth == 0;
}

bool localUploadName(const std::string& local, std::string& name) {
    std::string base = baseName(local);
    if (!base.empty() && base != "." && base != "..") {
        name = base;
        return true;
    }
    // "put .", "nro ./", "dir/..": name the upload after the directory meant.
    char* real = ::realpath(local.c_str(), nullptr);
    if (!real) return false;
    std::string resolved = baseName(real);
    std::free(real);
    if (resolved.empty()) return false;
    name = resolved;
    return true;
}

bool isFinderMetadata(int dirFd, const std::string& name) {
    if (name == ".DS_Store") return true;
    if (name.size() <= 2 || name.compare(0, 2, "._") != 0) return false;
    // A "._name" with nothing beside it is a file of its own.
    struct stat st;
    // The companion is looked up in the open directory itself, and a dangling link counts as
    // present.
    return ::fstatat(dirFd, name.substr(2).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool hasRemotePattern(const std::string& path) {
    return baseName(path).find_first_of("*?") != std::string::npos;
}

namespace {

// The index after the character that starts at i.
size_t nextChar(const std::string& text, size_t i) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    return i;
}

}  // namespace

// Only the last '*' needs retrying. With "*.nro" and "a.b.nro", the '.' at 1 matches but 'b' is
// not 'n', so the '*' grows until it covers "a.b" and the rest fits.
bool matchesPattern(const std::string& pattern, const std::string& name) {
    if (!name.empty() && name[0] == '.' && (pattern.empty() || pattern[0] != '.')) return false;
    size_t p = 0;
    size_t n = 0;
    size_t starP = std::string::npos;  // just after the last '*' met
    size_t starN = 0;                  // where that '*' began to match
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = ++p;
            starN = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n = nextChar(name, n);
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (starP != std::string::npos) {
            // The last '*' takes one character more.
            starN = nextChar(name, starN);
            n = starN;
            p = starP;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up here, so whatever pattern is left after trailing '*' means no match:
    // "a*" takes "a", "a?" does not.
    return p == pattern.size();
}
}  // namespace tovira
