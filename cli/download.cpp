// The download walk: a remote file or tree to the host.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/download.h"
#include "cli/errno_text.h"
#include "cli/messages.h"
#include "cli/names.h"
#include "cli/paths.h"
#include "cli/streams.h"
#include "cli/tally.h"
#include "cli/walk.h"
#include "client/file_client.h"
#include "posix/fd.h"

namespace tovira {

namespace {

bool isLocalDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A listing entry the walk may turn into a local path. "." and ".." are
// skipped elsewhere; anything that could leave the target is refused.
bool isSafeName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool isDotName(const std::string& name) {
    // By its bytes: asked of every listed entry more than once.
    return !name.empty() && name.size() <= 2 && name[0] == '.' && name.back() == '.';
}

bool hasDuplicateNames(const std::vector<FtEntry>& entries) {
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    for (const FtEntry& e : entries) names.emplace_back(e.name);
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// The names of a local folder that was there before the walk. A remote
// name it holds only under another spelling (case, NFC and NFD) meets that
// entry on a disk that folds names, where the copy would replace or merge
// with it, and stands beside it on one that does not: either way it is left
// alone, as the upload walk leaves a name the card holds under another case.
class LocalNames {
public:
    LocalNames() = default;
    // The entries of the folder at path (relative to at); none when it
    // cannot be read.
    LocalNames(int at, const char* path) {
        const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            if (fd >= 0) ::close(fd);
            return;
        }
        while (dirent* d = ::readdir(dir)) {
            const std::string name = d->d_name;
            if (isDotName(name)) continue;
            exact.insert(name);
            byKey.emplace(nameKey(name), name);
        }
        ::closedir(dir);
    }
    // The entry under another spelling of name, when none has name itself.
    const std::string* twin(const std::string& name) const {
        if (exact.count(name)) return nullptr;
        auto it = byKey.find(nameKey(name));
        return it == byKey.end() ? nullptr : &it->second;
    }

private:
    std::set<std::string> exact;
    std::map<std::string, std::string> byKey;  // nameKey -> the first name of that key
};

class Download {
public:
    Download(FileClient& client, Tally& tally) : client(client), tally(tally) {}

    Step entry(const WalkItem& e) {
        if (e.remoteSide.kind == Side::Kind::File) return file(e);
        return folder(e);
    }

private:
    // A failure of this entry, once its line is out.
    Step failed() {
        tally.failed();
        return Step::Failed;
    }
    // A failure of the client's, once its line is out.
    Step clientFailed() {
        tally.failed();
        return afterFailure(client);
    }

    // What a listed entry is now, once a request about it was refused: the
    // walk would otherwise have asked first. False when it is gone.
    bool statAgain(const std::string& remote, Side& now) {
        uint8_t type = 0;
        uint64_t size = 0;
        if (!client.stat(remote, type, size)) return false;
        now = Side::remote(type, size, false);
        return true;
    }

    // Where the local side of e is: a folder's descriptor (or AT_FDCWD) and
    // a path relative to it, path itself for the command's own entry.
    static int dirOf(const WalkItem& e) { return e.localDir >= 0 ? e.localDir : AT_FDCWD; }
    static const char* nameIn(const WalkItem& e, const std::string& path) {
        return e.localDir >= 0 ? e.localName.c_str() : path.c_str();
    }

    bool isOurs(const struct stat& st) const { return ours.count({st.st_dev, st.st_ino}) != 0; }
    void remember(int at, const char* name) {
        struct stat st;
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) ours.insert({st.st_dev, st.st_ino});
    }

    // The path under which the local disk holds what stands at path (name
    // in at): on a disk that folds case or normalises names, the spelling it
    // was made with, which may differ from path's.
    static std::string storedPath(int at, const char* rel, const std::string& path) {
        struct stat st;
        const std::string name = baseName(path);
        if (::fstatat(at, rel, &st, AT_SYMLINK_NOFOLLOW) != 0 || name.empty()) return path;
        const std::string head = path.substr(0, path.rfind(name));
        const int fd = at != AT_FDCWD ? ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                      : ::open(head.empty() ? "." : head.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            if (fd >= 0) ::close(fd);
            return path;
        }
        std::string stored = path;
        while (dirent* d = ::readdir(dir)) {
            struct stat other;
            if (name != d->d_name && ::fstatat(dirfd(dir), d->d_name, &other, AT_SYMLINK_NOFOLLOW) == 0 &&
                other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
                stored = head + d->d_name;
                break;
            }
        }
        ::closedir(dir);
        return stored;
    }

    // Whether the local disk can hold the name of path, checked before the
    // first Read; reported when it cannot.
    bool nameFits(const WalkItem& e, const std::string& path) {
        const std::string name = baseName(path);
        // The folder as parentDir names it, looked up without a copy: the
        // walk asks this for every file.
        const size_t slash = path.rfind('/');
        const std::string_view folder = slash == std::string::npos ? std::string_view(".")
                                        : slash == 0              ? std::string_view("/")
                                                                  : std::string_view(path).substr(0, slash);
        auto it = nameMax.find(folder);
        if (it == nameMax.end()) {
            const std::string named(folder);
            errno = 0;
            long max = e.localDir >= 0 ? ::fpathconf(e.localDir, _PC_NAME_MAX)
                                       : ::pathconf(named.c_str(), _PC_NAME_MAX);
            if (max <= 0) max = NAME_MAX;
            it = nameMax.emplace(named, max).first;
        }
        if (long(name.size()) <= it->second) return true;
        printError(msg::kLocalNameTooLong, e.remote.c_str(), it->second);
        return false;
    }

    // Whether the folder of the command's own path, whose name the walk
    // gave it, holds that name only under another spelling; reported when
    // it does. A path the user typed is taken as it is.
    bool spellingTaken(const WalkItem& e, const std::string& path) {
        const std::string name = baseName(path);
        const LocalNames names(AT_FDCWD, parentDir(path).c_str());
        const std::string* there = names.twin(name);
        if (!there) return false;
        const std::string shown = path.substr(0, path.size() - name.size()) + *there;
        printError(msg::kLocalNameTaken, e.remote.c_str(), shown.c_str());
        return true;
    }

    Step file(const WalkItem& e) {
        std::string target = e.local;
        bool ownName = e.top && e.ownName;
        // Only the command's own path may be a folder to put the file in;
        // inside a tree a folder there is the local side of a conflict.
        if (e.top && isLocalDirectory(e.local)) {
            target = joinLocal(e.local, baseName(e.remote));
            ownName = true;
        }
        if (e.top) {
            const std::string parent = parentDir(target);
            if (!makeLocalDirs(parent)) {
                printError(msg::kMakeLocalDirFailed, parent.c_str(), errnoText(errno).c_str());
                return failed();
            }
        }
        if (!nameFits(e, target)) return failed();
        if (ownName && spellingTaken(e, target)) return failed();
        const int at = dirOf(e);
        const char* rel = nameIn(e, target);
        // In a folder the walk made, whatever stands at the name came from
        // the walk itself, and the placement's own EEXIST tells that clash.
        const bool inMadeFolder = !e.top && e.localSide.kind == Side::Kind::Absent;
        struct stat st;
        const bool exists = !inMadeFolder && ::fstatat(at, rel, &st, 0) == 0;
        if (exists && isOurs(st)) {
            printError(msg::kLocalNameClash, e.remote.c_str(), storedPath(at, rel, target).c_str());
            return failed();
        }
        if (exists && !e.top && S_ISDIR(st.st_mode)) {
            printError(msg::kFileMeetsFolder, e.remote.c_str(), target.c_str());
            return failed();
        }
        uint64_t moved = 0;
        // Where nothing stood, the finished file never replaces what may have
        // come there since, under any spelling.
        const bool absent = e.localSide.kind == Side::Kind::Absent || (!exists && !e.top);
        const auto localPath = absent ? FileClient::LocalPath::Absent : FileClient::LocalPath::Unknown;
        // The size is what the walk was told; the Reads decide where the file ends.
        // Handed over, not copied: a copy of the line's function is an allocation per file.
        ProgressFn progress = showProgress(baseName(e.remote), moved, client);
        bool ok = e.localDir >= 0 ? client.readFileAt(e.remote, e.remoteSide.size, e.localDir, e.localName,
                                                      std::move(progress), localPath)
                                  : client.readFileOfSize(e.remote, e.remoteSide.size, target, std::move(progress),
                                                          localPath);
        if (!ok && e.remoteSide.listed && client.lastFailureWasRefusal()) {
            // Gone, or now a directory, since it was listed?
            const std::string reason = client.lastError();
            WalkItem now = e;
            if (!statAgain(e.remote, now.remoteSide)) {
                printError(msg::kReadFailed, e.remote.c_str(), client.lastError().c_str());
                return clientFailed();
            }
            if (now.remoteSide.kind != Side::Kind::File) return folder(now);
            printError(msg::kDownloadFailed, e.remote.c_str(), reason.c_str());
            return failed();
        }
        if (!ok && absent && client.lastLocalError() == EEXIST) {
            printError(msg::kLocalNameClash, e.remote.c_str(), storedPath(at, rel, target).c_str());
            return failed();
        }
        if (!ok) {
            printError(msg::kDownloadFailed, e.remote.c_str(), reasonOf(client).c_str());
            printKept(client);
            return clientFailed();
        }
        if (!inMadeFolder) remember(at, rel);
        tally.copied(e.remote, moved);
        tally.continuedFrom(client.lastContinuedFrom());
        return Step::Done;
    }

    // The local folder of e, made or found; false when it is not to be
    // filled (reported).
    bool localFolder(const WalkItem& e, bool& made) {
        if (!e.top && !nameFits(e, e.local)) return false;
        if (e.top && e.ownName && spellingTaken(e, e.local)) return false;
        const int at = dirOf(e);
        const char* rel = nameIn(e, e.local);
        made = ::mkdirat(at, rel, 0755) == 0;
        if (made) {
            remember(at, rel);
            return true;
        }
        if (!e.top && e.localSide.kind == Side::Kind::Absent && errno == EEXIST) {
            // In a folder the walk made: another name of the walk's own is there.
            printError(msg::kLocalNameClash, e.remote.c_str(), storedPath(at, rel, e.local).c_str());
            return false;
        }
        int why = errno;
        if (!e.top) {
            // Inside a tree a folder merges only with one that was there
            // before the walk: not with one it made for another name, nor
            // with a file.
            struct stat st;
            if (::fstatat(at, rel, &st, 0) == 0) {
                if (isOurs(st)) {
                    printError(msg::kLocalNameClash, e.remote.c_str(), storedPath(at, rel, e.local).c_str());
                    return false;
                }
                if (!S_ISDIR(st.st_mode)) {
                    printError(msg::kFolderMeetsFile, e.remote.c_str(), e.local.c_str());
                    return false;
                }
                return true;
            }
        }
        if (e.localDir < 0) {
            if (makeLocalDirs(e.local)) return true;
            why = errno;
        }
        printError(msg::kMakeLocalDirFailed, e.local.c_str(), errnoText(why).c_str());
        return false;
    }

    Step folder(const WalkItem& e) {
        // A directory made here and now is empty, which spares a look at every
        // entry's local path; one that was there already goes the long way.
        bool made = false;
        if (!localFolder(e, made)) return failed();
        std::vector<FtEntry> entries;
        if (!client.list(e.remote, entries)) {
            if (e.remoteSide.listed && client.lastFailureWasRefusal()) {
                // Gone, or now a file, since it was listed? The folder made for
                // it goes again, as the walk would not have made it.
                const std::string reason = client.lastError();
                WalkItem now = e;
                const bool there = statAgain(e.remote, now.remoteSide);
                const bool isFile = there && now.remoteSide.kind == Side::Kind::File;
                if ((!there || isFile) && made) {
                    struct stat st;
                    if (::fstatat(dirOf(e), nameIn(e, e.local), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                        ours.erase({st.st_dev, st.st_ino});
                    }
                    ::unlinkat(dirOf(e), nameIn(e, e.local), AT_REMOVEDIR);
                }
                if (!there) {
                    printError(msg::kReadFailed, e.remote.c_str(), client.lastError().c_str());
                    return clientFailed();
                }
                if (isFile) {
                    // A folder that was there already holds the file.
                    if (!made) now.localSide = Side{Side::Kind::Dir, 0, false};
                    return file(now);
                }
                printError(msg::kListFailed, e.remote.c_str(), reason.c_str());
                return failed();
            }
            printError(msg::kListFailed, e.remote.c_str(), client.lastError().c_str());
            return clientFailed();
        }
        // The names come from the device: check them all before anything is written.
        for (const FtEntry& listed : entries) {
            if (!isDotName(listed.name) && !isSafeName(listed.name)) {
                printError(msg::kBadRemoteName, e.remote.c_str());
                return failed();
            }
        }
        // The entries are reached through the folder's descriptor, held
        // while they are copied: one per level of the branch under way.
        Fd dir(::openat(dirOf(e), nameIn(e, e.local), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) {
            printError(msg::kMakeLocalDirFailed, e.local.c_str(), errnoText(errno).c_str());
            return failed();
        }
        // A name listed twice finds its first copy on disk.
        const bool fresh = made && !hasDuplicateNames(entries);
        // A folder that was there may hold names under other spellings.
        const LocalNames localNames = made ? LocalNames() : LocalNames(dir.get(), ".");
        Step result = Step::Done;
        // The entries from i on that a stopped walk never comes to.
        auto untriedFrom = [&entries](size_t i) {
            return uint64_t(std::count_if(entries.begin() + i, entries.end(),
                                          [](const FtEntry& l) { return !isDotName(l.name); }));
        };
        for (size_t i = 0; i < entries.size(); ++i) {
            const FtEntry& listed = entries[i];
            if (isDotName(listed.name)) continue;
            WalkItem inner;
            inner.remote = joinRemote(e.remote, listed.name);
            inner.local = joinLocal(e.local, listed.name);
            inner.localDir = dir.get();
            inner.localName = listed.name;
            // Empty files never reach a point where the client polls the flag,
            // so the walk looks at it before every entry.
            if (client.cancelled()) {
                printError(msg::kReadFailed, inner.remote.c_str(), msg::kCancelled);
                tally.notTried(untriedFrom(i));
                return Step::Stop;
            }
            inner.remoteSide = Side::remote(listed.type, listed.size, true);
            inner.localSide.kind = fresh ? Side::Kind::Absent : Side::Kind::Unknown;
            if (const std::string* there = localNames.twin(listed.name)) {
                printError(msg::kLocalNameTaken, inner.remote.c_str(), joinLocal(e.local, *there).c_str());
                result = failed();
                continue;
            }
            const Step step = entry(inner);
            if (step == Step::Stop) {
                tally.notTried(untriedFrom(i + 1));
                return step;
            }
            if (step == Step::Failed) result = Step::Failed;
        }
        return result;
    }

    FileClient& client;
    Tally& tally;
    std::set<std::pair<dev_t, ino_t>> ours;  // what this walk has made or written
    std::map<std::string, long, std::less<>> nameMax;  // the longest name each local folder takes
};

}  // namespace

Step downloadSource(FileClient& client, const std::string& remote, const std::string& local, Tally& tally,
                    bool ownName) {
    if (client.cancelled()) {
        printError(msg::kReadFailed, remote.c_str(), msg::kCancelled);
        tally.notTried(1);
        return Step::Stop;
    }
    // The one Stat of the walk: below it, the listings tell each entry's
    // type and size.
    uint8_t type = 0;
    uint64_t size = 0;
    if (const Result r = client.stat(remote, type, size); !r) {
        printError(msg::kReadFailed, remote.c_str(), r.text().c_str());
        tally.failed();
        return afterFailure(client);
    }
    WalkItem top;
    top.remote = remote;
    top.local = local;
    top.remoteSide = Side::remote(type, size, false);
    top.top = true;
    top.ownName = ownName;
    return Download(client, tally).entry(top);
}

bool downloadPath(FileClient& client, const std::string& remote, const std::string& local, Tally& tally) {
    return downloadSource(client, remote, local, tally, false) == Step::Done;
}

bool downloadPath(FileClient& client, const std::string& remote, const std::string& local) {
    Tally tally;
    return downloadPath(client, remote, local, tally);
}

}  // namespace tovira
