#include "posix/io.h"
#include "gadget/ffs_function.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "gadget/endpoints.h"
#include "gadget/ffs_descriptors.h"
#include "proto/frame.h"
#include "proto/ops.h"

namespace tovira {

namespace gadget {

namespace {

// Interrupts a worker's wait for its endpoints when the workers stop: a
// blocking call fails with EINTR (FunctionFS dequeues its request), an AIO
// wait returns EINTR. Stops and tracers interrupt the same waits, so EINTR
// ends a loop only when `stopping` says so.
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
    const std::vector<uint8_t> descriptors = buildDescriptors();
    if (!writeAll(ep0, descriptors.data(), descriptors.size())) {
        error = "writing the descriptors to " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::vector<uint8_t> strings = buildStrings();
    if (!writeAll(ep0, strings.data(), strings.size())) {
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
    // A transfer of the stream channel is a single packet: one that a signal
    // interrupted was either sent whole (and the write reports it) or not at
    // all, so it is written again.
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR && !stopping) continue;
        if (n < 0) return ioFailed("write", errno);
        done += size_t(n);
    }
    // A transfer that fills its last packet is ended by a zero-length packet,
    // or the host's read would wait for its timeout.
    while (len % packet == 0 && ::write(fd, data, 0) < 0) {
        if (errno != EINTR || stopping) return ioFailed("write", errno);
    }
    return true;
}

namespace {

// What a file-channel transfer is, in the tag of its completion.
enum FileTransfer : uint64_t { kRequestRead, kResponseWrite, kEndPacket };

// Responses that may wait for the host at once. The host reads each answer
// before it sends the next request, so one is the rule; a second one comes
// when a host gave up on an answer (a timeout while the console was stopped)
// and sent a new request: the late answer waits on IN, and the new request
// is still read and answered behind it, rather than left unread while the
// console waits for a host that reads only after it has written.
constexpr size_t kMaxWaitingResponses = 4;
// How many times in a row a read waits 10 ms for the kernel to find room
// for its buffer before the connection is given up: five seconds.
constexpr int kRoomWaits = 500;

// An opcode as the log's count of answers names it: in lower case, "other"
// for a number that is no opcode.
std::string logName(uint32_t opcode) {
    std::string s = opName(opcode);
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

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
        std::vector<uint8_t> big(capacity);
        std::vector<uint8_t> small[2] = {std::vector<uint8_t>(outPacket), std::vector<uint8_t>(outPacket)};
        // Reads queued on OUT, oldest first (they complete in this order).
        std::deque<uint8_t*> reads;
        // Answers not yet sent whole, oldest first; the first `queued` of
        // them are queued on IN.
        std::deque<std::vector<uint8_t>> sending;
        size_t queued = 0;
        // Requests answered, by opcode (the last slot: any other), for the
        // benchmarks' exchanges per file.
        uint64_t answered[kOpCount + 1] = {};
        // Declared last, so that its end cancels and waits out every queued
        // transfer before the buffers go.
        EndpointAio aio(2 + 2 * kMaxWaitingResponses);
        bool ok = aio.ready();
        if (!ok) ioFailed("io_setup", errno);
        // The kernel's function driver takes a buffer of the transfer's size
        // for each read; on a machine short of contiguous memory it may find
        // none for a moment (ENOMEM). Nothing was read then, so the read is
        // tried again a little later rather than the connection dropped.
        int roomWaits = 0;
        auto roomAgain = [&]() {
            if (stopping || ++roomWaits > kRoomWaits) return false;
            if (roomWaits == 1) std::fprintf(stderr, "tovira-gadget: no room for a read's buffer yet, waiting\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return true;
        };
        auto queueRead = [&](uint8_t* data, size_t size) {
            while (!(ok = aio.submit(out, false, data, size, kRequestRead))) {
                if (errno != ENOMEM || !roomAgain()) {
                    ioFailed("file channel read", errno);
                    return;
                }
            }
            reads.push_back(data);
        };
        while (ok && !stopping) {
            while (ok && queued < sending.size() && queued < kMaxWaitingResponses) {
                const std::vector<uint8_t>& f = sending[queued++];
                // A transfer that fills its last packet is ended by a
                // zero-length packet, or the host's read would wait for its
                // timeout.
                ok = aio.submit(in, true, f.data(), f.size(), kResponseWrite) &&
                     (f.size() % inPacket != 0 || aio.submit(in, true, f.data(), 0, kEndPacket));
                if (!ok) ioFailed("file channel write", errno);
            }
            if (ok && sending.size() < kMaxWaitingResponses) {
                size_t want;
                {
                    std::lock_guard<std::mutex> lock(deviceMutex);
                    want = device.fileWanted();
                }
                // A read of one packet ends with that packet, whatever comes,
                // so two of them wait while the device expects the start of
                // a request: a request the host sends while the console is
                // stopped is then taken whole, header and path, instead of
                // being cut after its header when the host gives up on the
                // rest. A larger read is sized by what the request lacks and
                // queued alone, since one queued ahead of it would take some
                // of those bytes and leave it waiting for more than come.
                if (want != 0 && want <= outPacket) {
                    while (ok && reads.size() < 2) {
                        bool firstBusy = !reads.empty() && reads.front() == small[0].data();
                        queueRead(small[firstBusy ? 1 : 0].data(), outPacket);
                    }
                } else if (reads.empty()) {
                    queueRead(big.data(), want == 0 ? capacity : std::min(roundUp(want, outPacket), capacity));
                }
            }
            uint64_t tag = 0;
            long long result = 0;
            if (!ok) break;
            if (!aio.next(tag, result)) {
                // A signal: a stop, a tracer, or stopWorkers() asking to end.
                if (errno == EINTR) continue;
                ok = ioFailed("file channel io_getevents", errno);
                break;
            }
            if (result == -ENOMEM && tag == kRequestRead && reads.size() == 1 && roomAgain()) {
                // A read queued alone, which took nothing: queued again above.
                reads.pop_front();
                continue;
            }
            if (result < 0) {
                ok = ioFailed(tag == kRequestRead ? "file channel read" : "file channel write", int(-result));
                break;
            }
            if (tag == kRequestRead) roomWaits = 0;
            if (tag == kResponseWrite) {
                // The next Read answer fills a sent frame's storage instead
                // of faulting in and zeroing half a megabyte of new memory.
                std::lock_guard<std::mutex> lock(deviceMutex);
                device.recycle(std::move(sending.front()));
                sending.pop_front();
                --queued;
            } else if (tag == kRequestRead) {
                const uint8_t* data = reads.front();
                reads.pop_front();
                std::lock_guard<std::mutex> lock(deviceMutex);
                device.fileOut(data, size_t(result));
                std::vector<uint8_t> frame;
                while (device.takeResponse(frame)) {
                    ++answered[std::min<uint32_t>(FtHeader::decode(frame.data()).opcode, kOpCount)];
                    if (++responsesSeen == faults.dropResponse) {
                        std::fprintf(stderr, "tovira-gadget: dropping response %llu\n",
                                     static_cast<unsigned long long>(responsesSeen));
                        continue;
                    }
                    sending.push_back(std::move(frame));
                }
            }
        }
        std::string counts;
        for (uint32_t op = 0; op <= kOpCount; ++op) counts += " " + logName(op) + " " + std::to_string(answered[op]);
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
                if (n < 0 && errno == EINTR && !stopping) continue;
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

}  // namespace gadget

}  // namespace tovira
