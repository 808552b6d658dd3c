#include "gadget/ffs_function.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "gadget/ffs_descriptors.h"
#include "proto/bytes.h"
#include "proto/frame.h"

namespace gadget {

namespace {

// Interrupts a worker's blocking endpoint I/O: FunctionFS dequeues the
// request and the call fails with EINTR.
constexpr int kInterruptSignal = SIGUSR1;

void onInterrupt(int) {}

void installInterruptHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa = {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the blocked call must return
        sigaction(kInterruptSignal, &sa, nullptr);
    });
}

// Workers take no signal but the interrupt, so a SIGTERM meant for the main
// thread never cuts a transfer short.
class WorkerSignalMask {
public:
    WorkerSignalMask() {
        sigset_t all;
        sigfillset(&all);
        sigdelset(&all, kInterruptSignal);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
    }
    ~WorkerSignalMask() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }

private:
    sigset_t saved;
};

bool writeAll(int fd, const std::vector<uint8_t>& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The endpoint as the host sees it at the speed it chose: its packet size
// and bus address. False when the endpoint is not enabled.
struct EndpointInfo {
    uint16_t packet = 0;
    unsigned address = 0;
};

bool endpointInfo(int fd, EndpointInfo& info) {
    usb_endpoint_descriptor desc = {};
    if (::ioctl(fd, FUNCTIONFS_ENDPOINT_DESC, &desc) < 0) return false;
    info.packet = uint16_t(proto::getU16(reinterpret_cast<const uint8_t*>(&desc.wMaxPacketSize)) & 0x7FF);
    info.address = desc.bEndpointAddress;
    return info.packet != 0;
}

size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

const char* speedName(uint16_t packet) {
    switch (packet) {
        case kFullSpeedPacket: return "full speed";
        case kHighSpeedPacket: return "high speed";
        case kSuperSpeedPacket: return "super speed";
        default: return "unknown speed";
    }
}

}  // namespace

FfsFunction::FfsFunction(emu::Device& dev, Faults f, Mode m) : device(dev), faults(f), mode(m) {
    installInterruptHandler();
}

FfsFunction::~FfsFunction() { close(); }

bool FfsFunction::open(const std::string& dir) {
    std::string path = dir + "/ep0";
    ep0 = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (ep0 < 0) {
        error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!writeAll(ep0, buildDescriptors())) {
        error = "writing the descriptors to " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!writeAll(ep0, buildStrings())) {
        error = "writing the strings to " + path + ": " + std::strerror(errno);
        return false;
    }
    for (int n = kStreamIn; n <= kFileOut; ++n) {
        std::string ep = dir + "/ep" + std::to_string(n);
        bool in = n == kStreamIn || n == kFileIn;
        // Non-blocking only while the endpoint is disabled: I/O then fails at
        // once with EAGAIN instead of waiting for the next ENABLE.
        eps[n] = ::open(ep.c_str(), (in ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
        if (eps[n] < 0) {
            error = "open " + ep + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

void FfsFunction::close() {
    stopWorkers();
    for (int& fd : eps) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (ep0 >= 0) ::close(ep0);
    ep0 = -1;
}

bool FfsFunction::serve(int wakeFd) {
    for (;;) {
        pollfd fds[2] = {{ep0, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        if (fds[1].revents != 0) return true;
        if (fds[0].revents & POLLIN) {
            usb_functionfs_event events[4];
            ssize_t n = ::read(ep0, events, sizeof events);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                error = std::string("reading ep0: ") + std::strerror(errno);
                return false;
            }
            for (size_t i = 0; i < size_t(n) / sizeof events[0]; ++i) handleEvent(events[i]);
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            error = "ep0 closed";
            return false;
        }
    }
}

void FfsFunction::handleEvent(const usb_functionfs_event& event) {
    switch (event.type) {
        case FUNCTIONFS_BIND:
            std::fprintf(stderr, "tovira-gadget: bound\n");
            break;
        case FUNCTIONFS_UNBIND:
            stopWorkers();
            std::fprintf(stderr, "tovira-gadget: unbound\n");
            break;
        case FUNCTIONFS_ENABLE:
            // A new configuration from the host: a new connection.
            stopWorkers();
            device.reset();
            startWorkers();
            break;
        case FUNCTIONFS_DISABLE:
            stopWorkers();
            std::fprintf(stderr, "tovira-gadget: disabled\n");
            break;
        case FUNCTIONFS_SETUP: {
            // The function has no control requests of its own: stall them.
            // FunctionFS stalls when ep0 is used against the data direction.
            char none = 0;
            if (event.u.setup.bRequestType & USB_DIR_IN) {
                (void)!::read(ep0, &none, 0);
            } else {
                (void)!::write(ep0, &none, 0);
            }
            break;
        }
        default:
            break;  // suspend and resume change nothing here
    }
}

void FfsFunction::startWorkers() {
    stopping = false;
    WorkerSignalMask mask;
    // In the sink/source mode both workers are the file channel's: the one
    // source, the other sink.
    const bool service = mode == Mode::Service;
    fileWorker.finished = false;
    fileWorker.thread = std::thread([this, service] { service ? fileLoop(fileWorker) : sourceLoop(fileWorker); });
    streamWorker.finished = false;
    streamWorker.thread = std::thread([this, service] { service ? streamLoop(streamWorker) : sinkLoop(streamWorker); });
    running = true;
}

void FfsFunction::stopWorkers() {
    if (!running) return;
    stopping = true;
    for (Worker* w : {&fileWorker, &streamWorker}) {
        // A worker may be about to block when the first signal comes, so the
        // signal is repeated until it has left its loop.
        while (!w->finished) {
            pthread_kill(w->thread.native_handle(), kInterruptSignal);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        w->thread.join();
    }
    running = false;
}

bool FfsFunction::ioFailed(const char* what, int err) {
    // Disabling the function ends pending I/O with ESHUTDOWN and refuses new
    // I/O with EAGAIN; neither is worth a message.
    if (!stopping && err != ESHUTDOWN && err != EAGAIN && err != EINTR) {
        std::fprintf(stderr, "tovira-gadget: %s: %s\n", what, std::strerror(err));
    }
    return false;
}

bool FfsFunction::sendTransfer(int fd, const uint8_t* data, size_t len, uint16_t packet) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0) return ioFailed("write", errno);
        done += size_t(n);
    }
    // A transfer that fills its last packet is ended by a zero-length packet,
    // or the host's read would wait for its timeout.
    if (len % packet == 0 && ::write(fd, data, 0) < 0) return ioFailed("write", errno);
    return true;
}

void FfsFunction::fileLoop(Worker& self) {
    int in = eps[kFileIn];
    int out = eps[kFileOut];
    EndpointInfo inInfo, outInfo;
    if (endpointInfo(in, inInfo) && endpointInfo(out, outInfo)) {
        const uint16_t inPacket = inInfo.packet;
        const uint16_t outPacket = outInfo.packet;
        std::fprintf(stderr, "tovira-gadget: enabled at %s, file channel IN 0x%02x OUT 0x%02x\n",
                     speedName(inPacket), inInfo.address, outInfo.address);
        // Whole packets only, so that no packet overflows the buffer.
        const size_t capacity = roundUp(proto::kMaxFrame, outPacket);
        std::vector<uint8_t> buf(capacity);
        std::vector<std::vector<uint8_t>> responses;
        // Requests answered, by opcode (the last slot: any other), for the
        // benchmarks' exchanges per file.
        uint64_t answered[10] = {};
        while (!stopping) {
            size_t want;
            {
                std::lock_guard<std::mutex> lock(deviceMutex);
                want = device.fileWanted();
            }
            size_t size = want == 0 ? capacity : std::min(roundUp(want, outPacket), capacity);
            ssize_t n = ::read(out, buf.data(), size);
            if (n < 0) {
                ioFailed("file channel read", errno);
                break;
            }
            {
                std::lock_guard<std::mutex> lock(deviceMutex);
                device.fileOut(buf.data(), size_t(n));
                std::vector<uint8_t> frame;
                while (device.takeResponse(frame)) responses.push_back(std::move(frame));
            }
            bool ok = true;
            for (const std::vector<uint8_t>& frame : responses) {
                ++answered[std::min<uint32_t>(FtHeader::decode(frame.data()).opcode, 9)];
                if (++responsesSeen == faults.dropResponse) {
                    std::fprintf(stderr, "tovira-gadget: dropping response %llu\n",
                                 static_cast<unsigned long long>(responsesSeen));
                    continue;
                }
                if (!(ok = sendTransfer(in, frame.data(), frame.size(), inPacket))) break;
            }
            {
                // The next Read answer fills a sent frame's storage instead
                // of faulting in and zeroing half a megabyte of new memory.
                std::lock_guard<std::mutex> lock(deviceMutex);
                for (std::vector<uint8_t>& frame : responses) device.recycle(std::move(frame));
            }
            responses.clear();
            if (!ok) break;
        }
        static const char* const kNames[] = {"ping",   "list",   "stat",   "read",   "write",
                                             "mkdir",  "remove", "rename", "statfs", "other"};
        std::string counts;
        for (size_t op = 0; op < 10; ++op) counts += std::string(" ") + kNames[op] + " " + std::to_string(answered[op]);
        std::fprintf(stderr, "tovira-gadget: answered%s\n", counts.c_str());
    }
    self.finished = true;
}

void FfsFunction::streamLoop(Worker& self) {
    int in = eps[kStreamIn];
    int out = eps[kStreamOut];
    EndpointInfo inInfo, outInfo;
    if (endpointInfo(in, inInfo) && endpointInfo(out, outInfo)) {
        const uint16_t inPacket = inInfo.packet;
        const uint16_t outPacket = outInfo.packet;
        const std::vector<uint8_t> hello = emu::Device::hello();
        std::vector<uint8_t> buf(outPacket);
        // One greeting per handshake: the HELLO waits on IN until a host reads
        // it, then the request is read and answered, then the next HELLO is
        // queued. Sending HELLOs ahead would put one between a host's request
        // and its reply.
        while (!stopping && sendTransfer(in, hello.data(), hello.size(), inPacket)) {
            std::vector<uint8_t> reply;
            bool replied = false;
            while (!replied) {
                // One packet per read: the request is short, and a read never
                // waits for more than the host sent.
                ssize_t n = ::read(out, buf.data(), buf.size());
                if (n < 0) {
                    ioFailed("stream channel read", errno);
                    break;
                }
                std::lock_guard<std::mutex> lock(deviceMutex);
                device.streamOut(buf.data(), size_t(n));
                replied = device.takeStreamReply(reply);
            }
            if (!replied || !sendTransfer(in, reply.data(), reply.size(), inPacket)) break;
        }
    }
    self.finished = true;
}

namespace {

using proto::getU64;
using proto::putU64;

// First stamp position at or after pos.
uint64_t firstStamp(uint64_t pos) {
    return (pos + FfsFunction::kStampEvery - 1) / FfsFunction::kStampEvery * FfsFunction::kStampEvery;
}

// Transfers of one endpoint file through kernel AIO, several queued at a
// time, so that the host never waits for the device to queue the next one.
// FunctionFS completes an endpoint's transfers in the order they were queued.
class EndpointQueue {
public:
    EndpointQueue(int fd, size_t depth, size_t size, bool in) : fd(fd), in(in), buffers(depth), iocbs(depth) {
        for (std::vector<uint8_t>& b : buffers) b.resize(size);
        if (::syscall(SYS_io_setup, long(depth), &ctx) != 0) ctx = 0;
    }
    ~EndpointQueue() {
        // Cancels what is still queued and waits until it has ended.
        if (ctx) ::syscall(SYS_io_destroy, ctx);
    }
    EndpointQueue(const EndpointQueue&) = delete;
    EndpointQueue& operator=(const EndpointQueue&) = delete;

    bool ready() const { return ctx != 0; }
    size_t depth() const { return buffers.size(); }
    uint8_t* buffer(size_t i) { return buffers[i].data(); }
    size_t size() const { return buffers[0].size(); }

    bool submit(size_t i) {
        iocb& cb = iocbs[i];
        cb = iocb();
        cb.aio_data = i;
        cb.aio_fildes = uint32_t(fd);
        cb.aio_lio_opcode = in ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
        cb.aio_buf = reinterpret_cast<uintptr_t>(buffers[i].data());
        cb.aio_nbytes = buffers[i].size();
        iocb* list[1] = {&cb};
        return ::syscall(SYS_io_submit, ctx, 1L, list) == 1;
    }
    // The next finished transfer: its buffer and its result (bytes moved, or
    // a negative errno). False with errno set when the wait itself failed.
    bool next(size_t& index, long long& result) {
        io_event event = {};
        long n = ::syscall(SYS_io_getevents, ctx, 1L, 1L, &event, nullptr);
        if (n != 1) return false;
        index = size_t(event.data);
        result = event.res;
        return true;
    }

private:
    int fd;
    bool in;
    aio_context_t ctx = 0;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<iocb> iocbs;
};

constexpr size_t kQueueDepth = 3;

}  // namespace

void FfsFunction::sourceLoop(Worker& self) {
    int in = eps[kFileIn];
    EndpointInfo info;
    uint64_t queued = 0;
    uint64_t sent = 0;
    if (endpointInfo(in, info)) {
        std::fprintf(stderr, "tovira-gadget: enabled at %s, source on IN 0x%02x\n", speedName(info.packet),
                     info.address);
        // Frame-sized transfers, as Read answers go out: each ends in a short
        // packet, since a frame is not a whole number of packets.
        static_assert(proto::kMaxFrame % kFullSpeedPacket != 0, "a source transfer must end in a short packet");
        EndpointQueue queue(in, kQueueDepth, proto::kMaxFrame, true);
        auto submit = [&](size_t i) {
            uint8_t* buf = queue.buffer(i);
            for (uint64_t s = firstStamp(queued); s + 8 <= queued + queue.size(); s += kStampEvery) {
                putU64(buf + (s - queued), s);
            }
            queued += queue.size();
            return queue.submit(i);
        };
        bool ok = queue.ready();
        if (!ok) ioFailed("io_setup", errno);
        for (size_t i = 0; ok && i < queue.depth(); ++i) {
            if (!(ok = submit(i))) ioFailed("source io_submit", errno);
        }
        while (ok && !stopping) {
            size_t i = 0;
            long long result = 0;
            if (!queue.next(i, result)) {
                if (errno != EINTR) ioFailed("source io_getevents", errno);
                break;
            }
            if (result < 0) {
                ioFailed("source write", int(-result));
                break;
            }
            sent += uint64_t(result);
            if (!submit(i)) {
                ioFailed("source io_submit", errno);
                break;
            }
        }
    }
    std::fprintf(stderr, "tovira-gadget: source: %llu bytes sent\n", static_cast<unsigned long long>(sent));
    self.finished = true;
}

void FfsFunction::sinkLoop(Worker& self) {
    int out = eps[kFileOut];
    EndpointInfo info;
    uint64_t pos = 0;
    uint64_t base = 0;
    uint64_t wrong = 0;
    if (endpointInfo(out, info)) {
        std::fprintf(stderr, "tovira-gadget: enabled at %s, sink on OUT 0x%02x\n", speedName(info.packet),
                     info.address);
        // Large reads, several queued, so that the device is not what limits
        // the bus.
        EndpointQueue queue(out, kQueueDepth, roundUp(proto::kMaxPayload, info.packet), false);
        bool ok = queue.ready();
        if (!ok) ioFailed("io_setup", errno);
        for (size_t i = 0; ok && i < queue.depth(); ++i) {
            if (!(ok = queue.submit(i))) ioFailed("sink io_submit", errno);
        }
        while (ok && !stopping) {
            size_t i = 0;
            long long result = 0;
            if (!queue.next(i, result)) {
                if (errno != EINTR) ioFailed("sink io_getevents", errno);
                break;
            }
            if (result < 0) {
                ioFailed("sink read", int(-result));
                break;
            }
            // Each run of the host stamps from offset 0 again.
            const uint8_t* buf = queue.buffer(i);
            for (uint64_t s = firstStamp(pos); s + 8 <= pos + uint64_t(result); s += kStampEvery) {
                uint64_t v = getU64(buf + (s - pos));
                if (v == 0) base = s;
                if (v != s - base) ++wrong;
            }
            pos += uint64_t(result);
            if (!queue.submit(i)) {
                ioFailed("sink io_submit", errno);
                break;
            }
        }
    }
    std::fprintf(stderr, "tovira-gadget: sink: %llu bytes received, %llu wrong stamps\n",
                 static_cast<unsigned long long>(pos), static_cast<unsigned long long>(wrong));
    self.finished = true;
}

}  // namespace gadget
