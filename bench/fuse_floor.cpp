// The cheapest file system FUSE can serve: a host folder passed through,
// each write one pwrite of the host file and each read handed to libfuse as
// the host file's descriptor and offset (read_buf), which libfuse splices
// into the kernel's answer with no copy in this process, as the mount hands
// it the frames it holds; files are opened as the mount opens its files
// (past the page cache, the same block size). What a cp through it costs is
// what any FUSE file system costs on this machine before it does any work
// of its own; bench/mount-bench.sh sets the mount against it.
//   tovira-fuse-floor SOURCE MOUNTPOINT   (serves in the foreground)
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proto/frame.h"

namespace {

std::string gSource;

std::string real(const char* path) { return gSource + path; }

int floorGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
    if (::lstat(real(path).c_str(), st) != 0) return -errno;
    st->st_blksize = blksize_t(tovira::proto::kMaxPayload);
    return 0;
}

int floorReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
                 enum fuse_readdir_flags) {
    DIR* d = ::opendir(real(path).c_str());
    if (!d) return -errno;
    while (struct dirent* e = ::readdir(d)) filler(buf, e->d_name, nullptr, 0, fuse_fill_dir_flags(0));
    ::closedir(d);
    return 0;
}

int opened(int fd, struct fuse_file_info* fi) {
    if (fd < 0) return -errno;
    fi->fh = uint64_t(fd);
    fi->direct_io = 1;
    return 0;
}

int floorOpen(const char* path, struct fuse_file_info* fi) { return opened(::open(real(path).c_str(), fi->flags), fi); }

int floorCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
    return opened(::open(real(path).c_str(), fi->flags | O_CREAT, mode), fi);
}

int floorRead(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    const ssize_t n = ::pread(int(fi->fh), buf, size, off);
    return n < 0 ? -errno : int(n);
}

int floorReadBuf(const char*, struct fuse_bufvec** bufp, size_t size, off_t off, struct fuse_file_info* fi) {
    auto* out = static_cast<struct fuse_bufvec*>(std::malloc(sizeof(struct fuse_bufvec)));
    if (!out) return -ENOMEM;
    std::memset(out, 0, sizeof *out);
    out->count = 1;
    out->buf[0].size = size;
    out->buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    out->buf[0].fd = int(fi->fh);
    out->buf[0].pos = off;
    *bufp = out;
    return 0;
}

void* floorInit(struct fuse_conn_info* conn, struct fuse_config*) {
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    return nullptr;
}

int floorWrite(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    const ssize_t n = ::pwrite(int(fi->fh), buf, size, off);
    return n < 0 ? -errno : int(n);
}

int floorRelease(const char*, struct fuse_file_info* fi) { return ::close(int(fi->fh)) == 0 ? 0 : -errno; }

int floorUnlink(const char* path) { return ::unlink(real(path).c_str()) == 0 ? 0 : -errno; }

int floorTruncate(const char* path, off_t size, struct fuse_file_info*) {
    return ::truncate(real(path).c_str(), size) == 0 ? 0 : -errno;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tovira-fuse-floor SOURCE MOUNTPOINT\n");
        return 2;
    }
    gSource = argv[1];
    struct fuse_operations ops = {};
    ops.getattr = floorGetattr;
    ops.readdir = floorReaddir;
    ops.open = floorOpen;
    ops.create = floorCreate;
    ops.init = floorInit;
    ops.read = floorRead;
    ops.read_buf = floorReadBuf;
    ops.write = floorWrite;
    ops.release = floorRelease;
    ops.unlink = floorUnlink;
    ops.truncate = floorTruncate;
    char* args[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"),
                    const_cast<char*>("fsname=tovira-floor,auto_unmount"), argv[2], nullptr};
    return fuse_main(5, args, &ops, nullptr);
}
