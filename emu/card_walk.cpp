// The confined walk, the one way a request's path reaches the host folder:
// the path split so that it names only entries below the card, each
// component opened without following a symbolic link, names folded on a FAT
// card, and the folder cache that spares the walk from the root for the
// requests of one file.
#include "emu/card_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "posix/open_beneath.h"

namespace tovira {

namespace emu {
namespace {

// Why a directory component could not be opened. Systems differ on a
// symbolic link (ELOOP, ENOTDIR or EMLINK); it is always refused as access.
uint32_t walkStatus(int dirFd, const std::string& name) {
    int err = errno;
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return status::kAccess;
    return statusFromErrno(err);
}

// Looks in dirFd for the entry that name names without regard to case.
bool findFolded(int dirFd, const std::string& name, std::string& stored) {
    const std::string want = foldName(name);
    std::vector<std::string> names;
    if (!readNames(dirFd, names)) return false;
    // The smallest of several candidates, so that a host folder holding two
    // names a card could not (made beside the service) answers the same way
    // each time.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        if (foldName(n) == want) {
            stored = n;
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t splitPath(const std::string& raw, std::vector<std::string>& parts) {
    parts.clear();
    if (raw.find('\0') != std::string::npos) return status::kInvalid;
    parts.reserve(size_t(std::count(raw.begin(), raw.end(), '/')) + 1);
    size_t i = 0;
    while (i < raw.size()) {
        size_t j = raw.find('/', i);
        if (j == std::string::npos) j = raw.size();
        // "." and ".." told by their bytes, before any copy: every request splits its path.
        const size_t n = j - i;
        const bool dots = n > 0 && n <= 2 && raw[i] == '.' && raw[j - 1] == '.';
        if (dots && n == 2) return status::kAccess;
        if (n > 0 && !dots) parts.emplace_back(raw, i, n);
        i = j + 1;
    }
    return status::kOk;
}

uint32_t walk(int start, const std::string* parts, size_t count, Fd& out, std::vector<DirId>* ids,
              bool makeMissing) {
    Fd cur;
    if (count == 0) {
        cur.reset(fcntl(start, F_DUPFD_CLOEXEC, 0));
        if (cur.get() < 0) return lastStatus();
    }
    for (size_t i = 0; i < count; ++i) {
        const int from = i == 0 ? start : cur.get();
        if (makeMissing && mkdirat(from, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return lastStatus();
        int next = openat(from, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return walkStatus(from, parts[i]);
        cur.reset(next);
        if (ids) {
            struct stat st;
            if (fstat(cur.get(), &st) != 0) return lastStatus();
            // dev_t is a signed 32-bit number on macOS.
            ids->push_back(DirId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
        }
    }
    out = std::move(cur);
    return status::kOk;
}

bool openBeneath(int rootFd, const std::vector<std::string>& parts, int flags, unsigned mode, Fd& file,
                 uint32_t& rc) {
    // Once the host has said it has no such call, it is not asked again.
    static std::atomic<bool> missing{false};
    if (parts.empty() || missing.load(std::memory_order_relaxed)) return false;
    char path[PATH_MAX];
    size_t len = 0;
    for (const std::string& part : parts) {
        if (len + part.size() + 1 >= sizeof path) return false;
        if (len != 0) path[len++] = '/';
        std::memcpy(path + len, part.data(), part.size());
        len += part.size();
    }
    path[len] = '\0';
    const int fd = tovira::openBeneath(rootFd, path, flags, mode_t(mode));
    if (fd >= 0) {
        file.reset(fd);
        rc = status::kOk;
        return true;
    }
    switch (errno) {
        case ENOSYS:
            missing.store(true, std::memory_order_relaxed);
            return false;
        // A refusal of the call itself (a filter on system calls, flags an
        // older kernel does not know), a race the kernel would not resolve,
        // a permission the walk reports as well: the walk decides.
        case EPERM:
        case EACCES:
        case EINVAL:
        case E2BIG:
        case EAGAIN:
            return false;
        // A symbolic link on the way or at the end, a way out of the card,
        // or a pipe without a writer or a device without a device: none of
        // them is a card's file.
        case ELOOP:
        case EXDEV:
        case ENXIO:
            rc = status::kAccess;
            return true;
        default:
            rc = lastStatus();
            return true;
    }
}

bool readNames(int dirFd, std::vector<std::string>& names) {
    names.clear();
    // A new open file description: a duplicate would share (and leave behind)
    // the read position of the directory stream.
    int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '\0' || std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        names.emplace_back(n);
    }
    closedir(d);
    return true;
}

namespace {

DirId idOf(const struct stat& st) {
    return DirId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool isSameDir(int fd, const DirId& id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    const DirId now = idOf(st);
    return now.dev == id.dev && now.ino == id.ino;
}

// A folder of the tree being removed: its name in the one above, what it
// was when opened, and the names in it still to go (the next at the back).
struct Level {
    std::string name;
    DirId id;
    std::vector<std::string> left;
};

// Opens name below from as the next level down; cur becomes it.
uint32_t enterLevel(int from, const std::string& name, Fd& cur, std::vector<Level>& levels) {
    Fd sub(openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return lastStatus();
    struct stat st;
    if (fstat(sub.get(), &st) != 0) return lastStatus();
    Level level{name, idOf(st), {}};
    if (!readNames(sub.get(), level.left)) return lastStatus();
    std::reverse(level.left.begin(), level.left.end());  // taken in the host's order
    levels.push_back(std::move(level));
    cur = std::move(sub);
    return status::kOk;
}

// Makes cur the folder of levels.back(), one level up from where cur is.
// ".." is taken only when it leads to the folder opened on the way down:
// the host may have moved the folder meanwhile, out of the card even.
// Otherwise the folder is found again from top by its names, no link
// followed; if that is another folder too, the host has changed the tree
// under the removal, which stops there.
uint32_t leaveLevel(int top, const std::vector<Level>& levels, Fd& cur) {
    Fd up(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (up.get() >= 0 && isSameDir(up.get(), levels.back().id)) {
        cur = std::move(up);
        return status::kOk;
    }
    Fd at;
    for (const Level& level : levels) {
        Fd next(openat(at.get() >= 0 ? at.get() : top, level.name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return walkStatus(at.get() >= 0 ? at.get() : top, level.name);
        at = std::move(next);
    }
    if (!isSameDir(at.get(), levels.back().id)) return status::kIo;
    cur = std::move(at);
    return status::kOk;
}

}  // namespace

// Depth first without recursion, so that the depth of a tree costs memory
// for its names but no descriptors: only the folder being emptied is open
// (and, for a moment, one to read its names or to go up).
uint32_t removeTree(int dirFd, const std::string& name) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastStatus();
    if (!S_ISDIR(st.st_mode)) return unlinkat(dirFd, name.c_str(), 0) == 0 ? status::kOk : lastStatus();
    std::vector<Level> levels;
    Fd cur;
    uint32_t rc = enterLevel(dirFd, name, cur, levels);
    while (rc == status::kOk) {
        Level& level = levels.back();
        if (!level.left.empty()) {
            const std::string entry = std::move(level.left.back());
            level.left.pop_back();
            if (fstatat(cur.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastStatus();
            if (S_ISDIR(st.st_mode)) {
                rc = enterLevel(cur.get(), entry, cur, levels);
            } else if (unlinkat(cur.get(), entry.c_str(), 0) != 0) {
                return lastStatus();
            }
            continue;
        }
        // Empty now: it goes from the folder above.
        const std::string emptied = std::move(level.name);
        levels.pop_back();
        if (levels.empty()) {
            cur.reset();
            return unlinkat(dirFd, emptied.c_str(), AT_REMOVEDIR) == 0 ? status::kOk : lastStatus();
        }
        rc = leaveLevel(dirFd, levels, cur);
        if (rc == status::kOk && unlinkat(cur.get(), emptied.c_str(), AT_REMOVEDIR) != 0) return lastStatus();
    }
    return rc;
}

// The folder cache: the last directory a request resolved, kept open while
// its path still leads to it.

void CardService::dropCache() {
    if (dirFd >= 0) ::close(dirFd);
    dirFd = -1;
    dirParts.clear();
    dirIds.clear();
    dirPath.clear();
    leafDir = -1;
    leafName.clear();
}

bool CardService::cacheHolds() {
    // Each step is looked up from the root by its whole path, the last
    // component not followed: a step that is a symbolic link now, or another
    // directory, or none, fails its own check before a later step is looked
    // up through it.
    size_t end = 0;
    for (size_t i = 0; i < dirParts.size(); ++i) {
        end += (i == 0 ? 0 : 1) + dirParts[i].size();
        const bool last = i + 1 == dirParts.size();
        if (!last) dirPath[end] = '\0';
        struct stat st;
        const bool same = fstatat(rootFd, dirPath.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                          uint64_t(st.st_dev) == dirIds[i].dev && uint64_t(st.st_ino) == dirIds[i].ino;
        if (!last) dirPath[end] = '/';
        if (!same) return false;
    }
    return true;
}

uint32_t CardService::cachedDir(const std::vector<std::string>& parts, size_t count, int& fd, bool makeMissing) {
    if (count == 0) {
        fd = rootFd;
        return status::kOk;
    }
    // A cached directory on the way down is as good as the root to start
    // from, once it is known to be still where it was found.
    const size_t have = dirParts.size();
    bool onTheWay = dirFd >= 0 && have <= count && std::equal(dirParts.begin(), dirParts.end(), parts.begin());
    if (onTheWay && !cacheHolds()) {
        dropCache();
        onTheWay = false;
    }
    if (onTheWay && have == count) {
        fd = dirFd;
        return status::kOk;
    }
    const size_t from = onTheWay ? have : 0;
    std::vector<DirId> ids;
    if (onTheWay) ids = dirIds;
    Fd cur;
    uint32_t rc = walk(onTheWay ? dirFd : rootFd, parts.data() + from, count - from, cur, &ids, makeMissing);
    if (rc != status::kOk) return rc;
    dropCache();
    dirFd = cur.release();
    dirParts.assign(parts.begin(), parts.begin() + std::ptrdiff_t(count));
    dirIds = std::move(ids);
    for (size_t i = 0; i < count; ++i) dirPath += (i == 0 ? "" : "/") + parts[i];
    fd = dirFd;
    return status::kOk;
}

// A request's path as it reaches the card, folded on a FAT card, and the
// folder that holds its entry.

void CardService::foldPath(std::vector<std::string>& parts, size_t& found) {
    found = 0;
    Fd cur;
    int at = rootFd;
    for (size_t i = 0; i < parts.size(); ++i) {
        struct stat st;
        if (fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A name that reaches nothing exactly may reach an entry stored in
            // another case; the name read from the folder is one component
            // of it, never "." or "..".
            std::string stored;
            if (errno != ENOENT || !findFolded(at, parts[i], stored)) return;
            if (fstatat(at, stored.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            parts[i] = std::move(stored);
        }
        found = i + 1;
        if (found == parts.size() || !S_ISDIR(st.st_mode)) return;
        cur.reset(openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (cur.get() < 0) return;
        at = cur.get();
    }
}

uint32_t CardService::pathForMaking(std::vector<std::string>& parts) {
    if (!opts.fatNames) return status::kOk;
    size_t found = 0;
    foldPath(parts, found);
    for (size_t i = found; i < parts.size(); ++i) {
        uint32_t rc = fatNameStatus(parts[i]);
        if (rc != status::kOk) return rc;
    }
    return status::kOk;
}

void CardService::pathForLooking(std::vector<std::string>& parts) {
    size_t found = 0;
    if (opts.fatNames) foldPath(parts, found);
}

uint32_t CardService::locate(uint32_t atRoot, Located& at, bool makeParents) {
    if (at.parts.empty()) return atRoot;
    return cachedDir(at.parts, at.parts.size() - 1, at.dir, makeParents);
}

uint32_t CardService::resolve(const std::string& raw, uint32_t atRoot, Located& at, PathUse use, bool makeParents) {
    uint32_t rc = splitPath(raw, at.parts);
    if (rc != status::kOk) return rc;
    if (use == PathUse::Makes) {
        if ((rc = pathForMaking(at.parts)) != status::kOk) return rc;
    } else {
        pathForLooking(at.parts);
    }
    return locate(atRoot, at, makeParents);
}

}  // namespace emu

}  // namespace tovira
