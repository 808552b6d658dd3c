// tovira-usb-bench: the raw bus beside the tool, for scripts/bench-usb.
//
//   tovira-usb-bench in <bytes> <transfer-bytes>
//   tovira-usb-bench out <bytes> <transfer-bytes>
//       Bulk transfers of the given size, one at a time, on the file channel
//       (interface 1) of device 16C0:27DA, which must be tovira-gadget in its
//       sink/source mode. Prints "<MB/s> <bytes> <seconds>". Both ends stamp
//       the stream with its own offset every 4096 bytes; a byte count or a
//       stamp that does not match fails the run.
//   tovira-usb-bench pingpong-in <bytes>
//   tovira-usb-bench pingpong-out <bytes>
//       Read or Write frames of 0x80000 payload bytes through UsbLink, one
//       exchange at a time as the client makes them, against tovira-gadget
//       --ping-pong, which answers them without touching its card; nothing
//       is read from or written to a file on this end either. Each request
//       goes out in one whole-buffer write, each answer comes in through
//       fileReadSome as the client collects it. The figure is the protocol's
//       own limit on this bus. Prints "<MB/s> <bytes> <seconds>".
//   tovira-usb-bench pingpong-in-file <bytes> <file>
//   tovira-usb-bench pingpong-out-file <bytes> <file>
//       The same ping-pong with the local file's own work that get and put
//       have: each Read answer's data go to the file (made anew) with plain
//       write calls, and each Write request's data come from the file with
//       plain read calls, straight into the request. What the tool costs
//       beyond what any program that moves the bytes to or from a file must.
//   tovira-usb-bench floor
//       What any program that talks to the console costs at the least: a
//       bare libusb run that opens device 16C0:27DA, claims both interfaces,
//       releases them and closes, with nothing sent. Its time is the floor
//       a short command of the tool is held against.
//   tovira-usb-bench phases <runs>
//       Where a short command's time goes, against tovira-gadget serving its
//       card. Each run takes two passes. The first makes
//       UsbLink::open's libusb calls itself, with the link's own parameters,
//       timing each step: "init" (libusb_init), "lookup" (finding and
//       opening the device, its configuration), "claims" (the kernel-driver
//       checks and claiming both interfaces), "drain" (the quiet reads of
//       what an earlier run left on the file channel, kDrainReadMs each, as
//       the link makes them), "release-close" (releasing both interfaces,
//       closing, libusb_exit). The second goes through the tool's own code:
//       "link-open" (UsbLink::open as the tool opens it for ls: all of
//       the above but the drain, which the List's echoed answer makes
//       needless, and the release),
//       "exchange" (FileClient::list of "/", as `ls /` makes it) and
//       "link-close" (UsbLink::close). Prints "<phase> <median ms>" for each,
//       and "drained <bytes>" if the first pass found anything left over.
//       Each pass runs in a child process of its own, the two taking turns
//       at going first, so that both find libusb as a fresh program does.
//   tovira-usb-bench time <file> <command> [arguments]
//       Runs the command and writes its wall-clock time in seconds to the
//       file, and the processor time the command used (user and system,
//       from getrusage of the child) in seconds to <file>.cpu; the status is
//       the command's. (Busybox's date has no clock finer than a second.)
//
// One transfer at a time, synchronously, as UsbLink moves its bytes: the
// figure is what the bus gives a program built the way the tool is.
#include <fcntl.h>
#include <libusb.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <algorithm>
#include <string>
#include <vector>

#include "bench/pingpong.h"
#include "client/file_client.h"
#include "link/link.h"
#include "proto/bytes.h"

using namespace tovira;

namespace {

constexpr uint16_t kVendorId = 0x16C0;
constexpr uint16_t kProductId = 0x27DA;
constexpr int kFileInterface = 1;
constexpr unsigned kTimeoutMs = 10000;
// Must match the sink/source mode of tovira-gadget.
constexpr uint64_t kStampEvery = 4096;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using proto::getU64;
using proto::putU64;

// The stamps that lie wholly inside the len bytes at stream offset pos.
void stamp(uint8_t* buf, size_t len, uint64_t pos) {
    for (uint64_t s = (pos + kStampEvery - 1) / kStampEvery * kStampEvery; s + 8 <= pos + len; s += kStampEvery) {
        putU64(buf + (s - pos), s);
    }
}

// Offset of the first stamp that does not read base + its stream offset;
// UINT64_MAX when all do.
uint64_t badStamp(const uint8_t* buf, size_t len, uint64_t pos, uint64_t base) {
    for (uint64_t s = (pos + kStampEvery - 1) / kStampEvery * kStampEvery; s + 8 <= pos + len; s += kStampEvery) {
        if (getU64(buf + (s - pos)) != base + s) return s;
    }
    return UINT64_MAX;
}

bool parseSize(const char* text, uint64_t& value) {
    if (!text || !*text || text[0] == '-') return false;
    char* end = nullptr;
    value = std::strtoull(text, &end, 0);
    return *end == '\0' && value > 0;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "tovira-usb-bench: %s\n", what.c_str());
    return 1;
}

class Device {
public:
    ~Device() {
        if (handle) {
            libusb_release_interface(handle, kFileInterface);
            libusb_close(handle);
        }
        if (context) libusb_exit(context);
    }

    bool open(std::string& error) {
        int rc = libusb_init(&context);
        if (rc != 0) {
            context = nullptr;
            error = std::string("libusb_init: ") + libusb_strerror(rc);
            return false;
        }
        handle = libusb_open_device_with_vid_pid(context, kVendorId, kProductId);
        if (!handle) {
            error = "no device 16C0:27DA";
            return false;
        }
        libusb_config_descriptor* config = nullptr;
        rc = libusb_get_active_config_descriptor(libusb_get_device(handle), &config);
        if (rc != 0) {
            error = std::string("get_active_config: ") + libusb_strerror(rc);
            return false;
        }
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& itf = config->interface[i];
            if (itf.num_altsetting <= 0 || itf.altsetting[0].bInterfaceNumber != kFileInterface) continue;
            for (int e = 0; e < itf.altsetting[0].bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = itf.altsetting[0].endpoint[e];
                if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN ? epIn : epOut) = ep.bEndpointAddress;
            }
        }
        libusb_free_config_descriptor(config);
        if (epIn == 0 || epOut == 0) {
            error = "no bulk endpoint pair on interface 1";
            return false;
        }
        if (libusb_kernel_driver_active(handle, kFileInterface) == 1) {
            libusb_detach_kernel_driver(handle, kFileInterface);
        }
        rc = libusb_claim_interface(handle, kFileInterface);
        if (rc != 0) {
            libusb_close(handle);
            handle = nullptr;
            error = std::string("claim_interface: ") + libusb_strerror(rc);
            return false;
        }
        return true;
    }

    libusb_device_handle* handle = nullptr;
    uint8_t epIn = 0;
    uint8_t epOut = 0;

private:
    libusb_context* context = nullptr;
};

// Whole transfers of the given size until at least `total` bytes have moved.
int runBulk(bool in, uint64_t total, uint64_t size) {
    if (size > 0x7FFFFFFF) return fail("transfer size too large");
    Device dev;
    std::string error;
    if (!dev.open(error)) return fail(error);
    std::vector<uint8_t> buf(size);
    const uint64_t count = (total + size - 1) / size;
    uint64_t pos = 0;
    uint64_t base = 0;
    Clock::time_point start = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        if (!in) stamp(buf.data(), size, pos);
        int moved = 0;
        int rc = libusb_bulk_transfer(dev.handle, in ? dev.epIn : dev.epOut, buf.data(), int(size), &moved,
                                      kTimeoutMs);
        if (rc != 0) {
            return fail(std::string(in ? "bulk IN" : "bulk OUT") + " transfer " + std::to_string(i + 1) + ": " +
                        libusb_strerror(rc) + " after " + std::to_string(moved) + " bytes");
        }
        if (uint64_t(moved) != size) {
            return fail("transfer " + std::to_string(i + 1) + " moved " + std::to_string(moved) + " of " +
                        std::to_string(size) + " bytes");
        }
        if (in) {
            // The source's stream may have moved on since it was enabled: the
            // first stamp gives its offset, every later one must follow it.
            if (i == 0) base = getU64(buf.data());
            uint64_t bad = badStamp(buf.data(), size, pos, base);
            if (bad != UINT64_MAX) return fail("wrong bytes at stream offset " + std::to_string(bad));
        }
        pos += size;
    }
    double seconds = secondsSince(start);
    std::printf("%.2f %llu %.4f\n", double(pos) / seconds / 1e6, static_cast<unsigned long long>(pos), seconds);
    return 0;
}

// Exchanges of Read or Write frames until at least `total` payload bytes
// have moved.
// All of len bytes with plain write calls; false on an error.
bool writeAll(int fd, const uint8_t* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

// Up to len bytes with plain read calls, fewer only at the file's end; -1 on an error.
ssize_t readUpTo(int fd, uint8_t* data, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::read(fd, data + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

// file: null for no local file; else where the Read data go, or the Write data come from.
int runPingPong(bool in, uint64_t total, const char* file) {
    int fd = -1;
    if (file) {
        fd = in ? ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : ::open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(std::string(file) + ": " + std::strerror(errno));
    }
    UsbLink link;
    if (!link.open()) return fail(link.lastError());
    bench::PingPong pingPong(in);
    const uint64_t count = (total + pingPong.bytes() - 1) / pingPong.bytes();
    uint64_t moved = 0;
    Clock::time_point start = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        const size_t part = size_t(std::min<uint64_t>(pingPong.bytes(), total - moved));
        if (fd >= 0 && !in) {
            const ssize_t got = readUpTo(fd, pingPong.writeData(), part);
            if (got != ssize_t(part)) return fail(std::string(file) + ": " + (got < 0 ? std::strerror(errno) : "too short"));
        }
        if (!pingPong.exchange(link, moved, uint32_t(i + 1), kTimeoutMs)) {
            return fail("exchange " + std::to_string(i + 1) + " failed (is the gadget in --ping-pong?)");
        }
        if (fd >= 0 && in && !writeAll(fd, pingPong.readData(), part)) {
            return fail(std::string(file) + ": " + std::strerror(errno));
        }
        moved += fd >= 0 ? part : pingPong.bytes();
    }
    if (fd >= 0 && ::close(fd) != 0) return fail(std::string(file) + ": " + std::strerror(errno));
    double seconds = secondsSince(start);
    std::printf("%.2f %llu %.4f\n", double(moved) / seconds / 1e6, static_cast<unsigned long long>(moved), seconds);
    return 0;
}

int runFloor() {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return fail("libusb_init failed");
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, UsbLink::kVendorId, UsbLink::kProductId);
    if (!h) {
        libusb_exit(ctx);
        return fail("no device 16C0:27DA");
    }
    int rc = 0;
    for (int i = 0; i < 2 && rc == 0; ++i) {
        if (libusb_kernel_driver_active(h, i) == 1) libusb_detach_kernel_driver(h, i);
        rc = libusb_claim_interface(h, i);
    }
    libusb_release_interface(h, 1);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    return rc == 0 ? 0 : fail("claim_interface failed");
}

double msSince(Clock::time_point start) { return secondsSince(start) * 1000; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// UsbLink::open's steps, made here with the link's parameters so that each
// can be timed apart; the link itself is left as the tool has it.
struct PhaseTimes {
    double init = 0, lookup = 0, claims = 0, drain = 0, releaseClose = 0;
    uint64_t drained = 0;
};

bool openPhases(PhaseTimes& t, std::string& error) {
    libusb_context* ctx = nullptr;
    Clock::time_point start = Clock::now();
    if (libusb_init(&ctx) != 0) {
        error = "libusb_init failed";
        return false;
    }
    t.init = msSince(start);
    start = Clock::now();
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, UsbLink::kVendorId, UsbLink::kProductId);
    uint8_t epFileIn = 0;
    libusb_config_descriptor* config = nullptr;
    if (h && libusb_get_active_config_descriptor(libusb_get_device(h), &config) == 0) {
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& itf = config->interface[i];
            if (itf.num_altsetting <= 0 || itf.altsetting[0].bInterfaceNumber != kFileInterface) continue;
            for (int e = 0; e < itf.altsetting[0].bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = itf.altsetting[0].endpoint[e];
                if ((ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK && (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN)) {
                    epFileIn = ep.bEndpointAddress;
                }
            }
        }
        libusb_free_config_descriptor(config);
    }
    t.lookup = msSince(start);
    bool ok = h != nullptr && epFileIn != 0;
    if (!ok) error = h ? "no bulk IN endpoint on interface 1" : "no device 16C0:27DA";
    if (ok) {
        start = Clock::now();
        for (int n = 0; n <= 1; ++n) {
            if (libusb_kernel_driver_active(h, n) == 1) libusb_detach_kernel_driver(h, n);
        }
        ok = libusb_claim_interface(h, 0) == 0 && libusb_claim_interface(h, 1) == 0;
        t.claims = msSince(start);
        if (!ok) error = "claim_interface failed";
    }
    if (ok) {
        uint8_t scrap[16384];
        start = Clock::now();
        while (Clock::now() - start < std::chrono::milliseconds(UsbLink::kDrainLimitMs)) {
            int got = 0;
            int rc = libusb_bulk_transfer(h, epFileIn, scrap, int(sizeof(scrap)), &got, UsbLink::kDrainReadMs);
            if ((rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) || got <= 0) break;
            t.drained += uint64_t(got);
        }
        t.drain = msSince(start);
    }
    start = Clock::now();
    if (h) {
        libusb_release_interface(h, 0);
        libusb_release_interface(h, 1);
        libusb_close(h);
    }
    libusb_exit(ctx);
    t.releaseClose = msSince(start);
    return ok;
}

// One run's figures, written by the child processes that take its passes.
struct PhaseRun {
    PhaseTimes bare;
    double linkOpen = 0, exchange = 0, linkClose = 0;
    char error[1024] = {};
};

void linkPass(PhaseRun& r) {
    UsbLink link;
    // As the tool opens it for ls: the List goes out before any quiet read.
    link.setQuietAtOpen(false);
    Clock::time_point start = Clock::now();
    if (!link.open()) {
        std::snprintf(r.error, sizeof(r.error), "%s", link.lastError());
        return;
    }
    r.linkOpen = msSince(start);
    FileClient client(&link);
    std::vector<FtEntry> entries;
    start = Clock::now();
    if (!client.list("/", entries)) {
        std::snprintf(r.error, sizeof(r.error), "List of /: %s", client.lastError().c_str());
        return;
    }
    r.exchange = msSince(start);
    start = Clock::now();
    link.close();
    r.linkClose = msSince(start);
}

// Each pass in a child process of its own, so that each finds libusb as a
// freshly started program does (nothing bound, nothing faulted in yet).
bool inChild(PhaseRun& r, bool bare) {
    pid_t pid = fork();
    if (pid < 0) {
        std::snprintf(r.error, sizeof(r.error), "fork: %s", std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        if (bare) {
            std::string error;
            if (!openPhases(r.bare, error)) std::snprintf(r.error, sizeof(r.error), "%s", error.c_str());
        } else {
            linkPass(r);
        }
        _exit(r.error[0] ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    if (!r.error[0] && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        std::snprintf(r.error, sizeof(r.error), "a pass ended with status %d", status);
    }
    return !r.error[0];
}

int runPhases(uint64_t runs) {
    void* mem = mmap(nullptr, sizeof(PhaseRun), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return fail(std::string("mmap: ") + std::strerror(errno));
    PhaseRun* shared = new (mem) PhaseRun;
    std::vector<double> init, lookup, claims, drain, releaseClose, linkOpen, exchange, linkClose;
    uint64_t drained = 0;
    for (uint64_t i = 0; i < runs; ++i) {
        *shared = PhaseRun();
        // The two passes take turns at going first.
        for (int k = 0; k < 2; ++k) {
            if (!inChild(*shared, (k == 0) == (i % 2 == 0))) return fail(shared->error);
        }
        const PhaseRun& r = *shared;
        init.push_back(r.bare.init);
        lookup.push_back(r.bare.lookup);
        claims.push_back(r.bare.claims);
        drain.push_back(r.bare.drain);
        releaseClose.push_back(r.bare.releaseClose);
        drained += r.bare.drained;
        linkOpen.push_back(r.linkOpen);
        exchange.push_back(r.exchange);
        linkClose.push_back(r.linkClose);
    }
    const std::pair<const char*, std::vector<double>*> phases[] = {
        {"init", &init},         {"lookup", &lookup},       {"claims", &claims},
        {"drain", &drain},       {"release-close", &releaseClose}, {"link-open", &linkOpen},
        {"exchange", &exchange}, {"link-close", &linkClose}};
    for (const auto& p : phases) std::printf("%s %.2f\n", p.first, median(*p.second));
    if (drained) std::printf("drained %llu\n", static_cast<unsigned long long>(drained));
    return 0;
}

int runTimed(const char* file, char* argv[]) {
    Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        execvp(argv[0], argv);
        std::fprintf(stderr, "tovira-usb-bench: %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(std::string("waitpid: ") + std::strerror(errno));
    }
    double seconds = secondsSince(start);
    // The one child this process has had: its user and system time.
    struct rusage ru;
    double cpu = 0;
    if (getrusage(RUSAGE_CHILDREN, &ru) == 0) {
        cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    FILE* out = std::fopen(file, "w");
    if (!out || std::fprintf(out, "%.4f\n", seconds) < 0 || std::fclose(out) != 0) {
        return fail(std::string("cannot write ") + file);
    }
    const std::string cpuFile = std::string(file) + ".cpu";
    out = std::fopen(cpuFile.c_str(), "w");
    if (!out || std::fprintf(out, "%.4f\n", cpu) < 0 || std::fclose(out) != 0) {
        return fail("cannot write " + cpuFile);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

constexpr const char* kUsage =
    "usage: tovira-usb-bench in|out <bytes> <transfer-bytes>\n"
    "       tovira-usb-bench pingpong-in|pingpong-out <bytes>\n"
    "       tovira-usb-bench pingpong-in-file|pingpong-out-file <bytes> <file>\n"
    "       tovira-usb-bench floor\n"
    "       tovira-usb-bench phases <runs>\n"
    "       tovira-usb-bench time <file> <command> [arguments]\n";

}  // namespace

int main(int argc, char* argv[]) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "time" && argc > 3) return runTimed(argv[2], argv + 3);
    if (mode == "floor" && argc == 2) return runFloor();
    uint64_t total = 0;
    uint64_t size = 0;
    if (mode == "phases" && argc == 3 && parseSize(argv[2], total)) return runPhases(total);
    if ((mode == "pingpong-in" || mode == "pingpong-out") && argc == 3 && parseSize(argv[2], total)) {
        return runPingPong(mode == "pingpong-in", total, nullptr);
    }
    if ((mode == "pingpong-in-file" || mode == "pingpong-out-file") && argc == 4 && parseSize(argv[2], total)) {
        return runPingPong(mode == "pingpong-in-file", total, argv[3]);
    }
    if ((mode == "in" || mode == "out") && argc == 4 && parseSize(argv[2], total) && parseSize(argv[3], size)) {
        return runBulk(mode == "in", total, size);
    }
    std::fputs(kUsage, stderr);
    return 1;
}
