/*
 * Repeats POSIX reads and writes until the whole count is moved, since one call may move less, and
 * retries calls a signal interrupted. The positioned pair leaves the descriptor's own offset
 * alone.
 */
#include "posix/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tovira {

bool writeAll(int fd, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        if (w == 0) {
            // A zero return sets no errno, so the caller would otherwise find a stale one.
            errno = ENOSPC;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

size_t readFull(int fd, void* data, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(data);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        // An error ends the loop as end of file does, so a short count can mean either.
        if (r <= 0) break;
        got += size_t(r);
    }
    return got;
}

ssize_t preadFull(int fd, void* data, size_t n, off_t offset) {
    uint8_t* p = static_cast<uint8_t*>(data);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, p + got, n - got, offset + off_t(got));
        if (r < 0 && errno == EINTR) continue;
        // Here an error drops the count, so a short result means end of file.
        if (r < 0) return -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

bool pwriteAll(int fd, const void* data, size_t n, off_t offset) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < n) {
        // After 4 of 10 bytes, the next call writes 6 at offset + 4.
        const ssize_t w = ::pwrite(fd, p + done, n - done, offset + off_t(done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        if (w == 0) {
            errno = EIO;
            return false;
        }
        done += size_t(w);
    }
    return true;
}

}  // namespace tovira
