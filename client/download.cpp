// The download: its local end (a temporary file beside the target, renamed
// over it at the end) and the loop of Reads that fills it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "client/file_client.h"
#include "client/side_thread.h"
#include "posix/fd.h"
#include "posix/io.h"
#include "posix/path.h"
#include "posix/place.h"

namespace tovira {

namespace {

// Creates a fresh temporary file in dir for name (FileClient::tempNameFor).
// Open with O_EXCL ourselves rather than mkstemp: the mode then passes
// through the umask like any new file, without reading the umask (which is
// not thread-safe).
// The path is relative to dirFd (which may be AT_FDCWD).
int createTemp(int dirFd, const std::string& dir, const std::string& name, mode_t mode, std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        path.assign(dir).append(FileClient::tempNameFor(name));
        int fd = ::openat(dirFd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Temporary files of the downloads under way, for removeTempFilesNow(),
// which may run in a signal handler: fixed slots, no allocation, each slot's
// path readable only while its state says so. A path is relative to the
// slot's folder descriptor, which the download keeps open until the slot is
// released: a file deeper than PATH_MAX is reached that way.
struct TempSlot {
    std::atomic<int> state{0};  // 0 free, 1 being filled or emptied, 2 holds a path
    int dirFd = AT_FDCWD;
    char path[4096];
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots");
TempSlot gTempSlots[16];

// A slot for path, or -1 when none is free (the file is then only removed
// the usual way).
int holdTemp(int dirFd, const std::string& path) {
    if (path.size() >= sizeof gTempSlots[0].path) return -1;
    for (int i = 0; i < int(sizeof gTempSlots / sizeof gTempSlots[0]); ++i) {
        int expected = 0;
        if (!gTempSlots[i].state.compare_exchange_strong(expected, 1)) continue;
        gTempSlots[i].dirFd = dirFd;
        std::memcpy(gTempSlots[i].path, path.c_str(), path.size() + 1);
        gTempSlots[i].state.store(2);
        return i;
    }
    return -1;
}

void releaseTemp(int slot) {
    if (slot < 0) return;
    gTempSlots[slot].state.store(1);
    gTempSlots[slot].path[0] = '\0';
    gTempSlots[slot].state.store(0);
}

// The local end of a download. Normally a temporary file beside the target,
// renamed over it once everything has arrived, so that a failed download
// destroys nothing and leaves nothing. A target that exists but is neither a
// regular file nor a directory (a device, a pipe), or a file in a folder the
// user may not write to, cannot be replaced that way and is written in place.
class DownloadTarget {
public:
    ~DownloadTarget() {
        fd.close();
        if (!tempPath.empty()) ::unlinkat(dirFd, tempPath.c_str(), 0);
        releaseTemp(slot);
    }

    // The errno of the step that failed.
    int error() const { return err; }

    // Large downloads: the kept part to look for and to leave behind (see
    // FileClient::Resume). Set before open().
    struct Keeping {
        bool look = false;     // find a kept part of this target, removing those not its
        bool keep = false;     // go on from it
        std::string remote;    // the source: its path and size bind the part
        uint64_t size = 0;
        const FileClient* client = nullptr;
    } keeping;
    // Where the file goes on from: the bytes already there (0: none).
    uint64_t startAt() const { return start; }

    // local is relative to at, a folder's descriptor or AT_FDCWD; the
    // descriptor stays the caller's and open until the target is gone.
    bool open(int at, const std::string& local, bool knownAbsent) {
        dirFd = at;
        mustBeAbsent = knownAbsent;
        struct stat st;
        bool exists = !knownAbsent && ::fstatat(dirFd, local.c_str(), &st, 0) == 0;
        if (exists && S_ISDIR(st.st_mode)) return failed(EISDIR);
        if (exists && !S_ISREG(st.st_mode)) {
            fd.reset(::openat(dirFd, local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            return fd.get() >= 0 || failed(errno);
        }
        finalPath = local;
        if (exists) {
            // Replace what a symbolic link points at, not the link itself.
            struct stat lst;
            if (::fstatat(dirFd, local.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode) &&
                !followLinks()) {
                return false;
            }
        }
        size_t slash = finalPath.rfind('/');
        std::string dir = finalPath.substr(0, slash + 1);  // "" when there is no '/'
        std::string name = finalPath.substr(slash + 1);
        if (name.empty()) return failed(EISDIR);
        // An existing target's permission bits carry over; a new file gets 0666 less the umask.
        mode_t mode = exists ? 0600 : 0666;
        folder = dir;
        targetName = name;
        int f = keeping.look ? keptPart(dir, name) : -1;
        if (f < 0) f = createTemp(dirFd, dir, name, mode, tempPath);
        if (f < 0 && errno == ENAMETOOLONG) f = createTemp(dirFd, dir, "", mode, tempPath);
        if (f < 0) {
            const int error = errno;
            tempPath.clear();
            // A file the user may write in a folder the user may not: its
            // bytes are replaced where they are. Not truncated until the
            // end, so a download that fails before its first chunk leaves it
            // as it was.
            if (!exists || (error != EACCES && error != EPERM)) return failed(error);
            fd.reset(::openat(dirFd, finalPath.c_str(), O_WRONLY | O_CLOEXEC));
            inPlace = fd.get() >= 0;
            return inPlace || failed(errno);
        }
        fd.reset(f);
        slot = holdTemp(dirFd, tempPath);
        if (exists && start == 0) {
            // Run as root over another user's file, the new one keeps its
            // owner (before the mode, which a change of owner may reset).
            // Best effort, as for the mode; a failure is no reason to stop
            // (and a cast to void does not hush a fortified fchown).
            if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(f, st.st_uid, st.st_gid) != 0) {
            }
            // Best effort: some file systems (FAT on a card reader) keep no permission bits.
            (void)::fchmod(f, st.st_mode & 0777);
        }
        return true;
    }

    // After a cut of the link: the temporary file becomes a kept part under
    // a name that binds what it holds, for the next run to go on from.
    // False when there is nothing to keep or it cannot be named so.
    bool keep() {
        if (tempPath.empty() || !fd.close()) return false;
        const uint64_t length = start + written;
        if (length == 0) return false;
        const std::string kept =
            folder + leafOf(FileClient::keptNameFor(targetName, identity(length), int64_t(std::time(nullptr))));
        if (::renameat(dirFd, tempPath.c_str(), dirFd, kept.c_str()) != 0) return false;
        tempPath.clear();
        releaseTemp(slot);
        slot = -1;
        keptLength = length;
        return true;
    }
    uint64_t kept() const { return keptLength; }

    bool write(const uint8_t* p, size_t n) {
        if (!writeAll(fd.get(), p, n)) return failed(errno != 0 ? errno : ENOSPC);
        written += n;
        return true;
    }
    bool close() {
        // In place, the old file's tail goes only now, with the whole file there.
        if (inPlace && ::ftruncate(fd.get(), off_t(written)) != 0) {
            const int error = errno;
            fd.close();
            return failed(error);
        }
        return fd.close() || failed(errno);
    }
    // Puts the finished file in place of the target.
    bool commit() {
        if (tempPath.empty()) return true;
        if (mustBeAbsent ? !placeNew() : ::renameat(dirFd, tempPath.c_str(), dirFd, finalPath.c_str()) != 0) {
            return failed(errno);
        }
        tempPath.clear();
        releaseTemp(slot);
        slot = -1;
        return true;
    }

private:
    bool failed(int error) {
        err = error;
        return false;
    }

    // What a kept part of length bytes of the source, for this target, is named by.
    uint64_t identity(uint64_t length) const {
        return FileClient::keptIdentity("get\n" + targetName + '\n' + keeping.remote, {keeping.size, length});
    }

    // The kept part of this target in dir, opened to go on from with start
    // set, or -1. On the way, kept parts of this name that are not the
    // source's (or no longer of the length they were kept with) are
    // removed, and so are those of any name past their time.
    int keptPart(const std::string& dir, const std::string& name) {
        const int dfd = ::openat(dirFd, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
        if (!d) {
            if (dfd >= 0) ::close(dfd);
            return -1;
        }
        std::string found;
        uint64_t length = 0;
        while (dirent* entry = ::readdir(d)) {
            std::string of;
            uint64_t id = 0;
            int64_t made = 0;
            if (!FileClient::readKeptName(entry->d_name, of, id, made)) continue;
            const bool expired = keeping.client->keptPartExpired(made);
            if (of != name && !of.empty() && !expired) continue;
            struct stat st;
            if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            const bool ours = id == identity(uint64_t(st.st_size));
            if (of.empty() && !ours && !expired) continue;  // some other long name's
            if (keeping.keep && ours && !expired && found.empty()) {
                found = entry->d_name;
                length = uint64_t(st.st_size);
                continue;
            }
            ::unlinkat(::dirfd(d), entry->d_name, 0);
        }
        ::closedir(d);
        if (found.empty()) return -1;
        const std::string path = dir + found;
        const int f = ::openat(dirFd, path.c_str(), O_WRONLY | O_CLOEXEC);
        if (f < 0) return -1;
        // The last chunk kept is read again: what a cut leaves in flight is not trusted.
        const uint64_t from = length > proto::kMaxPayload ? length - proto::kMaxPayload : 0;
        if (::ftruncate(f, off_t(from)) != 0 || ::lseek(f, off_t(from), SEEK_SET) != off_t(from)) {
            ::close(f);
            ::unlinkat(dirFd, path.c_str(), 0);
            return -1;
        }
        tempPath = path;
        start = from;
        return f;
    }

    // The temporary file to its name only if nothing stands there, even
    // under a name that the local file system takes for the same (a
    // case-folding disk).
    bool placeNew() { return placeNoReplace(dirFd, tempPath.c_str(), finalPath.c_str()); }

    // finalPath, a symbolic link, becomes what it points at. From the
    // current folder the whole path resolves at once; below a folder's
    // descriptor (a path perhaps too long to be resolved whole) the links
    // are followed one at a time, each one's folder opened from the last.
    bool followLinks() {
        if (dirFd == AT_FDCWD) {
            char* real = ::realpath(finalPath.c_str(), nullptr);
            if (!real) return failed(errno);
            finalPath = real;
            std::free(real);
            return true;
        }
        for (int hops = 0; hops < 40; ++hops) {
            struct stat lst;
            if (::fstatat(dirFd, finalPath.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
            if (!S_ISLNK(lst.st_mode)) return true;
            char buf[4096];
            const ssize_t n = ::readlinkat(dirFd, finalPath.c_str(), buf, sizeof buf);
            if (n < 0) return failed(errno);
            if (size_t(n) >= sizeof buf) return failed(ENAMETOOLONG);
            const std::string to(buf, size_t(n));
            const size_t slash = to.rfind('/');
            if (slash == std::string::npos) {
                finalPath = to;
                continue;
            }
            const std::string folder = slash == 0 ? "/" : to.substr(0, slash);
            Fd next(::openat(dirFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (next.get() < 0) return failed(errno);
            linkDir = std::move(next);
            dirFd = linkDir.get();
            finalPath = to.substr(slash + 1);
        }
        return failed(ELOOP);
    }

    int dirFd = AT_FDCWD;  // what finalPath and tempPath are relative to
    Fd linkDir;            // the folder a followed link led to, while dirFd is it
    Fd fd;
    std::string finalPath;
    std::string tempPath;  // empty when writing in place or once committed
    int slot = -1;         // in gTempSlots while tempPath is the download's
    bool inPlace = false;  // an existing regular file written over
    bool mustBeAbsent = false;  // the commit never replaces what stands at the target
    int err = 0;
    uint64_t written = 0;
    uint64_t start = 0;       // the bytes a kept part brought
    uint64_t keptLength = 0;  // what keep() left
    std::string folder;       // of finalPath, with its '/' ("" for none)
    std::string targetName;   // finalPath's name
};

}  // namespace

void FileClient::removeTempFilesNow() {
    for (TempSlot& t : gTempSlots) {
        if (t.state.load() == 2) ::unlinkat(t.dirFd, t.path, 0);
    }
}

Result FileClient::readFile(const std::string& remote, const std::string& local, ProgressFn progress,
                           LocalPath known) {
    uint8_t type = 0;
    uint64_t total = 0;
    if (Result r = stat(remote, type, total); !r) return r;
    if (type != kFtTypeFile) return note(fail("不是文件"));
    return note(readInto(remote, total, false, AT_FDCWD, local, progress, known));
}

Result FileClient::readFileOfSize(const std::string& remote, uint64_t size, const std::string& local,
                                  ProgressFn progress, LocalPath known) {
    if (Result r = pathFits(remote); !r) return note(std::move(r));
    return note(readInto(remote, size, true, AT_FDCWD, local, progress, known));
}

Result FileClient::readFileAt(const std::string& remote, uint64_t size, int dirFd, const std::string& name,
                              ProgressFn progress, LocalPath known) {
    if (Result r = pathFits(remote); !r) return note(std::move(r));
    return note(readInto(remote, size, true, dirFd, name, progress, known));
}

Result FileClient::readInto(const std::string& remote, uint64_t total, bool sizeIsHint, int dirFd,
                            const std::string& local, const ProgressFn& progress, LocalPath known) {
    FtReadRequest rq;  // the callers have checked the path's length
    rq.path = remote;
    std::vector<uint8_t> payload;

    noteTransfer(0, 0);
    DownloadTarget target;
    const Resume settings = resumeSettings();
    const bool keepable = settings.keep && total >= settings.from;
    target.keeping.look = keepable || (settings.dropKept && total >= settings.from);
    target.keeping.keep = keepable;
    if (target.keeping.look) target.keeping.remote = remote;  // what binds a kept part, only where one is looked for
    target.keeping.size = total;
    target.keeping.client = this;
    if (!target.open(dirFd, local, known == LocalPath::Absent)) return failLocal("无法创建本地文件", target.error());
    // A cut of the link leaves what arrived for the next run; Ctrl-C, a
    // refusal and a local failure leave nothing, as before.
    auto cut = [&](Result r) {
        if (keepable && r.kind() == Result::Kind::Failed && !cancelled() && target.keep()) {
            noteTransfer(target.startAt(), target.kept());
        }
        return r;
    };
    // Each chunk is written while the next one crosses the cable, from the
    // buffer it arrived in; the other buffer receives meanwhile. Declared
    // after the buffers and target, the side thread is done (its last chunk
    // written) before either goes.
    Reply reply;
    std::unique_ptr<uint8_t[]> writing;  // the chunk the side thread writes
    client::SideThread side;
    // A chunk that could not be written failed before whatever came after
    // it: its reason is the one given.
    auto writeFailed = [&] { return !side.wait(); };
    const auto writeFailure = [&] { return failLocal("写入本地文件失败", target.error()); };
    uint64_t done = target.startAt();
    if (done > 0) noteTransfer(done, 0);
    // Without a hint the loop starts only where there is something to read.
    for (bool more = sizeIsHint || total > done; more;) {
        uint64_t want = 0;
        if (!sizeIsHint) {
            want = std::min<uint64_t>(total - done, proto::kMaxPayload);
        } else if (done <= total) {
            // One byte beyond the hint is asked for: an answer one short of
            // that shows the file ending where the hint said, with no
            // further Read to find it out.
            want = total - done >= proto::kMaxPayload ? proto::kMaxPayload : total - done + 1;
        } else {
            want = proto::kMaxPayload;  // the file has grown past the hint
        }
        if (cancelled()) return writeFailed() ? writeFailure() : fail("已取消");
        // The chunk goes to the file straight from the receive buffer.
        rq.offset = done;
        rq.want = want;
        FtReadReply answer;
        if (Result r = ask(rq, payload, reply); !r) return writeFailed() ? writeFailure() : cut(std::move(r));
        proto::ByteReader r(reply.payload(), reply.header.payloadLen);
        if (!FtReadReply::decode(reply.header, r, answer) || answer.length > want) {
            return writeFailed() ? writeFailure() : cut(fail("响应数据长度不符"));
        }
        const uint64_t got = answer.length;
        if (got == 0) break;  // the remote file ended early: keep what arrived
        done += got;
        // Past the hint, only a full frame says that more may follow.
        more = sizeIsHint ? done < total || (done > total && got == want) : done < total;
        // The chunk before is written and its buffer free for the next answer.
        if (writeFailed()) return writeFailure();
        std::swap(writing, reply.buf);  // answer.data stays where it is, now in writing
        const uint8_t* chunk = answer.data;
        const size_t n = size_t(got);
        // A file of one chunk is written here: a thread would only cost.
        const bool written = more || side.started() ? side.start([&target, chunk, n] { return target.write(chunk, n); })
                                                    : target.write(chunk, n);
        if (!written) return writeFailure();
        // A file that has grown shows as one byte short of complete until it ends.
        if (progress) progress(done, more ? std::max(total, done + 1) : std::max(total, done));
    }
    if (writeFailed()) return writeFailure();
    if (!target.close()) return writeFailure();
    if (!target.commit()) return failLocal("无法创建本地文件", target.error());
    return Result();
}

Result FileClient::readAt(const std::string& remote, uint64_t offset, uint64_t want, ReadChunk& out) {
    FtReadRequest rq;
    rq.path = remote;
    rq.offset = offset;
    rq.want = want;
    std::vector<uint8_t> payload;
    Reply reply;
    reply.buf = std::move(out.buf);
    if (Result r = ask(rq, payload, reply); !r) return note(std::move(r));
    FtReadReply answer;
    proto::ByteReader r(reply.payload(), reply.header.payloadLen);
    if (!FtReadReply::decode(reply.header, r, answer) || answer.length > want) {
        return note(fail("响应数据长度不符"));
    }
    out.buf = std::move(reply.buf);
    out.data = answer.data;
    out.size = size_t(answer.length);
    return Result();
}

}  // namespace tovira
