// usage: write-fsync FILE <DATA
//
// Opens FILE for reading and writing as it is (no creation, no truncation),
// writes its standard input at offset 0, fsyncs, prints "fsync 0" and keeps
// the file open until it is killed. A scenario pulls the cable then: no
// close can have put on the card what fsync alone must have. Any failure is
// one line on standard error and status 1, without waiting.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

static int failed(const char* what) {
    std::fprintf(stderr, "write-fsync: %s: %s\n", what, std::strerror(errno));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write-fsync FILE <DATA\n");
        return 2;
    }
    std::vector<char> data;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(0, chunk, sizeof chunk);
        if (n < 0) return failed("read standard input");
        if (n == 0) break;
        data.insert(data.end(), chunk, chunk + n);
    }
    const int fd = open(argv[1], O_RDWR);
    if (fd < 0) return failed("open");
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = pwrite(fd, data.data() + done, data.size() - done, off_t(done));
        if (n < 0) return failed("write");
        if (n == 0) {
            errno = EIO;
            return failed("write");
        }
        done += size_t(n);
    }
    if (fsync(fd) != 0) return failed("fsync");
    std::printf("fsync 0\n");
    std::fflush(stdout);
    for (;;) pause();
}
