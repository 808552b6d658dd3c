/*
 * Hands the whole path to Linux's openat2 in one system call, so the kernel itself confines every
 * step of the walk; a build without that call fails with ENOSYS.
 */
#include "posix/open_beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace tovira {

int openBeneath(int dirFd, const char* path, int flags, mode_t mode) {
#if defined(__linux__) && __has_include(<linux/openat2.h>) && defined(SYS_openat2)
    open_how how{};
    how.flags = uint64_t(flags | O_NOFOLLOW | O_CLOEXEC);
    // openat2 refuses a mode given without O_CREAT (EINVAL), where open would ignore it.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return int(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
#else
    (void)dirFd, (void)path, (void)flags, (void)mode;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace tovira
