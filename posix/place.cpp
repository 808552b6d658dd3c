#include "posix/place.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace tovira {

namespace {

// The one rename that leaves a taken name alone: -1 with ENOSYS where this
// system has none.
int renameExclusive(int dirFd, const char* from, const char* to) {
#if defined(__APPLE__)
    return ::renameatx_np(dirFd, from, dirFd, to, RENAME_EXCL);
#elif defined(__linux__) && defined(SYS_renameat2)
    // The system call itself: a C library older than the kernel may lack
    // the wrapper. 1 is RENAME_NOREPLACE.
    return int(::syscall(SYS_renameat2, dirFd, from, dirFd, to, 1u));
#else
    (void)dirFd, (void)from, (void)to;
    errno = ENOSYS;
    return -1;
#endif
}

// Where the kernel or the file system has no such rename (some network and
// FUSE file systems answer EINVAL).
bool refused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

bool byLink(int dirFd, const char* from, const char* to) {
    if (::linkat(dirFd, from, dirFd, to, 0) != 0) return false;
    ::unlinkat(dirFd, from, 0);
    return true;
}

bool byClaim(int dirFd, const char* from, const char* to) {
    const int claim = ::openat(dirFd, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (claim < 0) return false;
    ::close(claim);
    if (::renameat(dirFd, from, dirFd, to) == 0) return true;
    const int error = errno;
    ::unlinkat(dirFd, to, 0);
    errno = error;
    return false;
}

}  // namespace

bool placeNoReplace(int dirFd, const char* from, const char* to, NoReplaceWay first) {
    if (first == NoReplaceWay::Rename) {
        if (renameExclusive(dirFd, from, to) == 0) return true;
        if (!refused(errno)) return false;
    }
    if (first != NoReplaceWay::Claim) {
        if (byLink(dirFd, from, to)) return true;
        // Where the file system has no hard links.
        if (errno == EEXIST) return false;
    }
    return byClaim(dirFd, from, to);
}

}  // namespace tovira
