// What the card service's files share of the confined walk (card_walk.cpp):
// a request's path split into components that can only name entries below
// the card, and the walk that opens them one at a time. Not installed: the
// service's own.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/card_service.h"
#include "posix/fd.h"

namespace tovira {

namespace emu {

// The status for the errno the last host call left.
inline uint32_t lastStatus() { return statusFromErrno(errno); }

// Splits a remote path into its components. Leading, repeated and trailing
// '/' and "." components are harmless; a NUL byte or a ".." is refused, so
// no component can name anything but an entry of the directory above it.
uint32_t splitPath(const std::string& raw, std::vector<std::string>& parts);

// Opens the directory that the count components at parts name below start,
// one component at a time. No symbolic link is followed at any step
// (O_NOFOLLOW fails on one), so the walk cannot leave the card whatever the
// folder holds. When ids is given, the identity of each directory opened is
// appended to it; with makeMissing, a missing component is made first.
uint32_t walk(int start, const std::string* parts, size_t count, Fd& out, std::vector<DirId>* ids = nullptr,
              bool makeMissing = false);

// Opens the entry that parts name below rootFd with flags (and mode, for
// O_CREAT) in one call, confined as walk() confines it: no symbolic link on
// the way or at the end, nothing outside the card (Linux's openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS). False, with nothing done, where
// that call is missing (an old kernel, macOS) or gives no answer the walk
// would not, or the path is too long for one call: the caller walks instead.
// Otherwise rc is the status, and file the open entry on kOk.
bool openBeneath(int rootFd, const std::vector<std::string>& parts, int flags, unsigned mode, Fd& file,
                 uint32_t& rc);

// The names in a directory but "." and "..", in the order the host gives.
bool readNames(int dirFd, std::vector<std::string>& names);

// Removes name below dirFd with everything in it. Symbolic links are removed
// themselves, never followed. A few descriptors are open at a time whatever
// the depth, so a tree deeper than the process's limit goes too.
uint32_t removeTree(int dirFd, const std::string& name);

}  // namespace emu

}  // namespace tovira
