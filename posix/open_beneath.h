// One open of a whole path below a folder, confined to it: no symbolic link
// followed on the way or at the end, no way out through "..", an absolute
// link or a mount point. Where the system has no such call, the caller walks
// the path one component at a time.
#pragma once

#include <sys/types.h>

namespace tovira {

// Opens path below dirFd with flags (O_NOFOLLOW and O_CLOEXEC added) and
// mode, for O_CREAT. -1 with errno on a failure: ENOSYS where this system
// has no such call (macOS, a Linux before 5.6); ELOOP for a symbolic link on
// the way, EXDEV for a way out of the folder, otherwise what open gives.
int openBeneath(int dirFd, const char* path, int flags, mode_t mode);

}  // namespace tovira
