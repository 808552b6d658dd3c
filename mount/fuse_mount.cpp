// The card file system behind FUSE's high-level interface: libfuse 3 on
// Linux, the FUSE 2.9 interface of macFUSE and FUSE-T on macOS.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/ioctl.h>
#include <sys/uio.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if TOVIRA_FUSE_API >= 3
#define FUSE_USE_VERSION 31
#else
#define FUSE_USE_VERSION 29
#endif
#include <fuse.h>

#include "mount/card_fs.h"
#include "mount/mount.h"
#include "posix/format.h"
#include "posix/signal_scope.h"

namespace tovira {
namespace mount {

namespace {

CardFs& fs() { return *static_cast<CardFs*>(fuse_get_context()->private_data); }

// The session the signal handlers end, and the thread that waits in it.
std::atomic<struct fuse*> gSession{nullptr};
pthread_t gServer;
std::atomic<bool> gServing{false};

void onStopSignal(int) {
    struct fuse* s = gSession.load();
    if (s) fuse_exit(s);
}

// What libfuse says about a failed mount, kept for the one line the user sees.
std::mutex gLogMutex;
std::string gLastLog;

#if TOVIRA_FUSE_API >= 3
void keepLog(enum fuse_log_level level, const char* fmt, va_list ap) {
    if (level > FUSE_LOG_ERR) return;
    std::string line = vformatted(fmt, ap);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (line.compare(0, 6, "fuse: ") == 0) line.erase(0, 6);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLastLog = line;
}
#endif

// An open file's attributes come through its descriptor: its name may be
// gone (removed or replaced while open), and libfuse then passes no path.
int opGetattrCommon(const char* path, struct stat* st, struct fuse_file_info* fi) {
    if (fi && fi->fh) return fs().fgetattr(fi->fh, *st);
    return path ? fs().getattr(path, *st) : -ESTALE;
}

int opTruncateCommon(const char* path, off_t size, struct fuse_file_info* fi) {
    if (size < 0) return -EINVAL;
    if (fi && fi->fh) return fs().ftruncate(fi->fh, uint64_t(size));
    return path ? fs().truncate(path, uint64_t(size)) : -ESTALE;
}

// An open folder: its path, its listing, read when the kernel asks from the
// start, handed out from where the kernel stands in it.
struct OpenDir {
    std::string path;
    std::vector<std::pair<std::string, struct stat>> entries;
    bool loaded = false;
};

int opOpendir(const char* path, struct fuse_file_info* fi) {
    auto* dir = new OpenDir;
    if (path) dir->path = path;
    fi->fh = reinterpret_cast<uint64_t>(dir);
    return 0;
}

int opReleasedir(const char*, struct fuse_file_info* fi) {
    delete reinterpret_cast<OpenDir*>(fi->fh);
    fi->fh = 0;
    return 0;
}

// Each entry carries its offset, the index after it, so that a folder is
// handed out in as many pieces as the kernel asks for, with the attributes
// of every entry (ls -l then asks nothing more).
int opReaddirCommon(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
                    bool plus) {
    OpenDir* dir = reinterpret_cast<OpenDir*>(fi->fh);
    if (!dir) return -EBADF;
    if (offset == 0 || !dir->loaded) {
        int e = fs().readdir(path ? std::string(path) : dir->path, dir->entries);
        if (e) return e;
        dir->loaded = true;
        struct stat dot;
        std::memset(&dot, 0, sizeof dot);
        dot.st_mode = S_IFDIR | 0755;
        dir->entries.insert(dir->entries.begin(), {{".", dot}, {"..", dot}});
    }
    for (size_t i = size_t(offset < 0 ? 0 : offset); i < dir->entries.size(); ++i) {
        const auto& p = dir->entries[i];
#if TOVIRA_FUSE_API >= 3
        const auto flags = plus && i >= 2 ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags(0);
        if (filler(buf, p.first.c_str(), &p.second, off_t(i + 1), flags)) break;
#else
        (void)plus;
        if (filler(buf, p.first.c_str(), &p.second, off_t(i + 1))) break;
#endif
    }
    return 0;
}

// Reads and writes of an open file pass the kernel's page cache by: each
// request then comes as large as the program asks for (a frame, with the
// block size the attributes give) rather than in the cache's 128 KiB pieces,
// and no byte is copied through the cache on its way to the card. What the
// card holds has no other writer the cache would have to follow, and the
// file system keeps frames of its own (the read-ahead). The price: where
// kernel or library cannot keep them coherent, shared mappings of such a
// file are refused (ENODEV); private ones, which most programs that map a
// file use, work.
void passCache(struct fuse_file_info* fi) { fi->direct_io = 1; }

int opOpen(const char* path, struct fuse_file_info* fi) {
    uint64_t fh = 0;
    int e = fs().open(path, fi->flags, fh);
    if (e == 0) {
        fi->fh = fh;
        passCache(fi);
    }
    return e;
}

int opCreate(const char* path, mode_t, struct fuse_file_info* fi) {
    uint64_t fh = 0;
    int e = fs().create(path, fi->flags, fh);
    if (e == 0) {
        fi->fh = fh;
        passCache(fi);
    }
    return e;
}

int opRead(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    return int(fs().read(fi->fh, buf, size, uint64_t(off)));
}

#if TOVIRA_FUSE_API >= 3 && defined(__linux__)
// A read answered with the frames the file system already holds, with no
// copy of their bytes in this process: vmsplice puts references to their
// pages into a pipe of this thread's, and libfuse splices that pipe into the
// kernel's answer, which copies the bytes once, straight to the reader. The
// pages must not change until then, after read_buf has returned: what
// holds them is kept until the thread's next read, by which time libfuse
// has sent the answer. Where a pipe or vmsplice fails, the bytes are copied
// into a buffer libfuse frees, as read does.
struct ReadPipe {
    int fds[2] = {-1, -1};
    size_t room = 0;
    std::vector<std::shared_ptr<const void>> held;  // the pages of the last answer
    std::vector<mount::CardFs::Piece> pieces;
    std::vector<iovec> iov;
    ~ReadPipe() { reset(); }
    void reset() {
        for (int& fd : fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        room = 0;
    }
    // An empty pipe with room for the iovecs, or false. A pipe holds a page
    // or less per slot, so the pages they touch count, not their bytes.
    bool ready() {
        const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
        size_t pages = 0;
        for (const iovec& v : iov) {
            const uintptr_t from = uintptr_t(v.iov_base);
            pages += (from + v.iov_len + page - 1) / page - from / page;
        }
        const size_t size = pages * page;
        int waiting = 0;
        // What libfuse did not take of an answer it could not send.
        if (fds[0] >= 0 && (::ioctl(fds[0], FIONREAD, &waiting) != 0 || waiting != 0)) reset();
        if (fds[0] < 0) {
            if (::pipe(fds) != 0) {
                fds[0] = fds[1] = -1;
                return false;
            }
            for (int fd : fds) {
                if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
                    reset();
                    return false;
                }
            }
            const int got = ::fcntl(fds[1], F_GETPIPE_SZ);
            room = got > 0 ? size_t(got) : 0;
        }
        if (room < size) {
            const int got = ::fcntl(fds[1], F_SETPIPE_SZ, int(size));
            if (got < 0) return false;
            room = size_t(got);
        }
        return true;
    }
    // All of the iovecs into the pipe, or false with the pipe dropped.
    bool put(size_t total) {
        size_t first = 0;
        while (total > 0) {
            // Never waits: only this thread, through libfuse, empties the pipe.
            const ssize_t n = ::vmsplice(fds[1], iov.data() + first, iov.size() - first, SPLICE_F_NONBLOCK);
            if (n <= 0) {
                reset();
                return false;
            }
            total -= size_t(n);
            size_t left = size_t(n);
            while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
            if (left > 0) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
        }
        return true;
    }
};

// Zeros for the stretches past what the card holds; never written.
const uint8_t kZeros[65536] = {};

int opReadBuf(const char*, struct fuse_bufvec** bufp, size_t size, off_t off, struct fuse_file_info* fi) {
    thread_local ReadPipe pipe;
    pipe.held.clear();  // libfuse has sent the answer they were in
    pipe.pieces.clear();
    const long got = fs().readPieces(fi->fh, size, uint64_t(off), pipe.pieces, pipe.held);
    if (got < 0) return int(got);
    auto* out = static_cast<struct fuse_bufvec*>(std::malloc(sizeof(struct fuse_bufvec)));
    if (!out) return -ENOMEM;
    std::memset(out, 0, sizeof *out);
    out->count = 1;
    out->buf[0].size = size_t(got);
    out->buf[0].fd = -1;
    pipe.iov.clear();
    for (const mount::CardFs::Piece& p : pipe.pieces) {
        for (size_t at = 0; at < p.size;) {
            const size_t len = p.data ? p.size - at : std::min(p.size - at, sizeof kZeros);
            const uint8_t* from = p.data ? p.data + at : kZeros;
            pipe.iov.push_back({const_cast<uint8_t*>(from), len});
            at += len;
        }
    }
    if (got > 0 && pipe.ready() && pipe.put(size_t(got))) {
        out->buf[0].flags = FUSE_BUF_IS_FD;
        out->buf[0].fd = pipe.fds[0];
        *bufp = out;
        return 0;
    }
    void* mem = got > 0 ? std::malloc(size_t(got)) : nullptr;
    if (got > 0 && !mem) {
        std::free(out);
        return -ENOMEM;
    }
    size_t at = 0;
    for (const mount::CardFs::Piece& p : pipe.pieces) {
        if (p.data) {
            std::memcpy(static_cast<char*>(mem) + at, p.data, p.size);
        } else {
            std::memset(static_cast<char*>(mem) + at, 0, p.size);
        }
        at += p.size;
    }
    out->buf[0].mem = mem;
    *bufp = out;
    return 0;
}
#endif

int opWrite(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    return int(fs().write(fi->fh, buf, size, uint64_t(off)));
}

int opFlush(const char*, struct fuse_file_info* fi) { return fs().flush(fi->fh); }
int opRelease(const char*, struct fuse_file_info* fi) { return fs().release(fi->fh); }
int opFsync(const char*, int, struct fuse_file_info* fi) { return fs().fsync(fi->fh); }
int opMkdir(const char* path, mode_t) { return fs().mkdir(path); }
int opRmdir(const char* path) { return fs().rmdir(path); }
int opUnlink(const char* path) { return fs().unlink(path); }
int opStatFs(const char*, struct statvfs* st) { return fs().statFs(*st); }
// The card keeps no links, modes, owners or times: links are refused, the
// rest accepted and not kept, so that cp -a and rsync -a succeed.
int opSymlink(const char*, const char*) { return -EPERM; }
int opLink(const char*, const char*) { return -EPERM; }
// Nor FIFOs, sockets or devices: refused as links are.
int opMknod(const char*, mode_t, dev_t) { return -EPERM; }

// libfuse hides an open file that is removed or replaced by renaming it to
// ".fuse_hidden" and a number, and removes that name at its last close: the
// file system hides it under a name of its own instead, which the sweep of
// leftovers knows.
int hideRename(const char* from, const char* to) {
    const char* leaf = std::strrchr(to, '/');
    if (!leaf || std::strncmp(leaf + 1, ".fuse_hidden", 12) != 0) return -ENOENT;
    return fs().hideOpen(from, to);
}

#if TOVIRA_FUSE_API >= 3
int opGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) { return opGetattrCommon(path, st, fi); }
int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
              enum fuse_readdir_flags flags) {
    return opReaddirCommon(path, buf, filler, offset, fi, (flags & FUSE_READDIR_PLUS) != 0);
}
int opRename(const char* from, const char* to, unsigned int flags) {
    // Linux's rename flags: 1 no-replace, 2 exchange (which the card cannot).
    if (flags & 2u) return -EINVAL;
    if (int e = hideRename(from, to); e != -ENOENT) return e;
    return fs().rename(from, to, (flags & 1u) != 0);
}
int opTruncate(const char* path, off_t size, struct fuse_file_info* fi) { return opTruncateCommon(path, size, fi); }
int opChmod(const char*, mode_t, struct fuse_file_info*) { return 0; }
int opChown(const char*, uid_t, gid_t, struct fuse_file_info*) { return 0; }
int opUtimens(const char*, const struct timespec*, struct fuse_file_info*) { return 0; }

void* opInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    // An open file that is removed or replaced is hidden (see hideRename),
    // so that its descriptors, fstat included, keep working.
    cfg->hard_remove = 0;
    cfg->entry_timeout = 1.0;
    cfg->attr_timeout = 1.0;
    cfg->negative_timeout = 0;
    // open(O_TRUNC) comes as one open, so the old file stays until the new
    // one is complete, rather than as a truncate first.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Listings carry the attributes, always: ls -l then asks nothing more.
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~unsigned(FUSE_CAP_READDIRPLUS_AUTO);
#ifdef __linux__
    // Reads answer from a pipe (opReadBuf): spliced on, not copied out.
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
#endif
#ifdef FUSE_CAP_DIRECT_IO_ALLOW_MMAP
    // Where kernel and library allow it, shared mappings work as well.
    if (conn->capable & FUSE_CAP_DIRECT_IO_ALLOW_MMAP) conn->want |= FUSE_CAP_DIRECT_IO_ALLOW_MMAP;
#endif
    return fuse_get_context()->private_data;
}
#else
int opGetattr(const char* path, struct stat* st) { return opGetattrCommon(path, st, nullptr); }
int opFgetattr(const char* path, struct stat* st, struct fuse_file_info* fi) { return opGetattrCommon(path, st, fi); }
int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi) {
    return opReaddirCommon(path, buf, filler, offset, fi, false);
}
int opRename(const char* from, const char* to) {
    if (int e = hideRename(from, to); e != -ENOENT) return e;
    return fs().rename(from, to, false);
}
int opTruncate(const char* path, off_t size) { return opTruncateCommon(path, size, nullptr); }
int opFtruncate(const char* path, off_t size, struct fuse_file_info* fi) { return opTruncateCommon(path, size, fi); }
int opChmod(const char*, mode_t) { return 0; }
int opChown(const char*, uid_t, gid_t) { return 0; }
int opUtimens(const char*, const struct timespec*) { return 0; }

void* opInit(struct fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    return fuse_get_context()->private_data;
}
#endif

struct fuse_operations operations() {
    struct fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.init = opInit;
    ops.getattr = opGetattr;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.releasedir = opReleasedir;
    ops.open = opOpen;
    ops.create = opCreate;
    ops.read = opRead;
#if TOVIRA_FUSE_API >= 3 && defined(__linux__)
    ops.read_buf = opReadBuf;
#endif
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.mkdir = opMkdir;
    ops.rmdir = opRmdir;
    ops.unlink = opUnlink;
    ops.rename = opRename;
    ops.truncate = opTruncate;
    ops.statfs = opStatFs;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.utimens = opUtimens;
    ops.symlink = opSymlink;
    ops.link = opLink;
    ops.mknod = opMknod;
#if TOVIRA_FUSE_API < 3
    ops.fgetattr = opFgetattr;
    ops.ftruncate = opFtruncate;
    ops.flag_nullpath_ok = 0;
#endif
    return ops;
}

#if TOVIRA_FUSE_API >= 3
std::string lastLog(const char* fallback) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gLastLog.empty() ? fallback : gLastLog;
}
#endif

}  // namespace

bool available() { return true; }

const char* unmountCommand() {
#ifdef __APPLE__
    return "umount";
#else
    return "fusermount3 -u";
#endif
}

Outcome serve(FileClient& client, const std::string& folder, const std::function<void()>& ready) {
    Outcome out;
    CardFs::Options options;
    options.uid = ::getuid();
    options.gid = ::getgid();
    options.time = std::time(nullptr);
    CardFs cardFs(client, options);
    gServer = pthread_self();
    cardFs.setOnLost([] {
        struct fuse* s = gSession.load();
        if (s) fuse_exit(s);
        // Wakes the thread that waits for the workers.
        if (gServing.load()) pthread_kill(gServer, SIGHUP);
    });

    const struct fuse_operations ops = operations();
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLastLog.clear();
    }
#if TOVIRA_FUSE_API >= 3
    fuse_set_log_func(keepLog);
    // auto_unmount: a helper unmounts the folder should this process die.
    // Not every system has it (no fusermount3): then without.
    struct fuse* f = nullptr;
    for (const char* extra : {",auto_unmount", ""}) {
        std::string opts = std::string("fsname=tovira,subtype=tovira,default_permissions") + extra;
        char* argv[] = {const_cast<char*>("tovira"), const_cast<char*>("-o"), const_cast<char*>(opts.c_str()),
                        nullptr};
        struct fuse_args args = FUSE_ARGS_INIT(3, argv);
        f = fuse_new(&args, &ops, sizeof ops, &cardFs);
        fuse_opt_free_args(&args);
        if (!f) continue;
        if (fuse_mount(f, folder.c_str()) == 0) break;
        fuse_destroy(f);
        f = nullptr;
    }
    if (!f) {
        out.how = Ended::Failed;
        out.reason = lastLog("无法挂载");
        cardFs.shutdown();
        return out;
    }
#else
    char* argv[] = {const_cast<char*>("tovira"), const_cast<char*>("-o"),
                    const_cast<char*>("fsname=tovira,default_permissions,entry_timeout=1,attr_timeout=1,"
                                      "negative_timeout=0"),
                    nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    struct fuse_chan* chan = fuse_mount(folder.c_str(), &args);
    if (!chan) {
        fuse_opt_free_args(&args);
        out.how = Ended::Failed;
        out.reason = "无法挂载";
        cardFs.shutdown();
        return out;
    }
    struct fuse* f = fuse_new(chan, &args, &ops, sizeof ops, &cardFs);
    fuse_opt_free_args(&args);
    if (!f) {
        fuse_unmount(folder.c_str(), chan);
        out.how = Ended::Failed;
        out.reason = "无法挂载";
        cardFs.shutdown();
        return out;
    }
#endif
    {
        // The signals that end the mount, handled while it is served; not
        // restarted, so that the wait for the workers sees them.
        SignalScope signals({SIGINT, SIGTERM, SIGHUP}, onStopSignal, 0);
        gSession.store(f);
        gServing.store(true);
        if (ready) ready();
        // A console that went away before the loop started ends it at once.
        if (cardFs.lost()) fuse_exit(f);
#if TOVIRA_FUSE_API >= 3
        fuse_loop_mt(f, 0);
#else
        fuse_loop_mt(f);
#endif
        // No thread of the file system runs from here on: the kernel sends
        // nothing more, and what was left open keeps its old contents.
        cardFs.shutdown();
        gServing.store(false);
        gSession.store(nullptr);
#if TOVIRA_FUSE_API >= 3
        fuse_unmount(f);
#else
        fuse_unmount(folder.c_str(), chan);
#endif
        fuse_destroy(f);
    }
#if TOVIRA_FUSE_API >= 3
    fuse_set_log_func(nullptr);
#endif
    if (cardFs.lost()) {
        out.how = Ended::ConsoleLost;
        out.reason = cardFs.lostReason();
    } else {
        out.how = Ended::Unmounted;
    }
    return out;
}

}  // namespace mount
}  // namespace tovira
