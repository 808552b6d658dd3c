// Owns one POSIX file descriptor and closes it on every path, so that the
// client (local files), the tool and the emulated console (the card folder's
// directories) hold descriptors the same way.
#pragma once

#include <unistd.h>

#include <utility>

namespace tovira {

class Fd {
public:
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd, -1));
        return *this;
    }

    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    // Closes now; false when the close reported an error (for a file written
    // to: data perhaps not written).
    bool close() {
        const int f = std::exchange(fd, -1);
        return f < 0 || ::close(f) == 0;
    }

private:
    int fd;
};

}  // namespace tovira
