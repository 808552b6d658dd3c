// Whole reads and writes of a descriptor: the loops that retry after a
// signal (EINTR) and after a short transfer, written once.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tovira {

// Writes all n bytes; false on an error (errno says which; ENOSPC for a
// write that took nothing).
bool writeAll(int fd, const void* data, size_t n);
// Reads until n bytes, the end of the file or an error; the bytes read.
size_t readFull(int fd, void* data, size_t n);
// pread until n bytes or the end of the file: the bytes read, -1 on an
// error (errno says which).
ssize_t preadFull(int fd, void* data, size_t n, off_t offset);
// pwrite of all n bytes at offset; false on an error (errno says which).
bool pwriteAll(int fd, const void* data, size_t n, off_t offset);

}  // namespace tovira
