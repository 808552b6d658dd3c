// UsbLink: the console's USB device through libusb-1.0.
#include "link/link.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "link/handshake.h"

namespace tovira {

namespace {

// The vendor and product ids replace "%04X:%04X" with exactly as many
// characters, so the format's size is the size of the finished text.
constexpr char kNotFoundHint[] =
    "未找到 Switch 设备 %04X:%04X\n"
    "  1) 确认用的是数据线(不是充电线),且 Switch 已开机\n"
    "  2) 确认已安装 Tovira sysmodule:SD:/atmosphere/contents/0100F2C9A76E3B14/ 下需有 exefs.nsp、toolbox.json、flags/boot2.flag\n"
    "  3) 装好后重启主机,或在 Tesla 菜单的 Sysmodules 里启用 Tovira\n"
    "  安装包: https://github.com/tovira-project/tovira-sysmodule/releases/latest (解压到 SD 卡根目录即可)\n"
    "  4) 若 Tovira.app 正在运行,先退出它(USB 接口独占)";

// The console is there but the system lets this user not open it. On Linux
// that is the missing udev rule, which lets the user at the seat in.
#ifdef __linux__
constexpr char kNoPermissionHint[] =
    "找到 Switch 设备 %04X:%04X,但没有权限打开它\n"
    "  1) 安装 udev 规则(源码里的 packaging/60-tovira.rules;deb 包已自带):\n"
    "     sudo cp packaging/60-tovira.rules /etc/udev/rules.d/\n"
    "     sudo udevadm control --reload-rules && sudo udevadm trigger\n"
    "  2) 拔下数据线重新插上后再试\n"
    "  3) 该规则只放行在本机桌面登录的用户;通过 ssh 登录时需用 sudo 运行";
#else
constexpr char kNoPermissionHint[] = "找到 Switch 设备 %04X:%04X,但没有权限打开它";
#endif
// Opened, but the interfaces are claimed by someone else: Linux says busy,
// macOS says access denied.
constexpr char kHeldHint[] =
    "Switch 设备 %04X:%04X 的 USB 接口已被另一个程序占用\n"
    "  1) 若 Tovira.app 正在运行,先退出它(USB 接口独占)\n"
    "  2) 若另一个 tovira-cli 正在运行,等它结束后再试";
constexpr char kOpenFailed[] = "找到 Switch 设备 %04X:%04X,但无法打开: %s";

constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kTransferTypeBulk = 0x02;
constexpr uint8_t kDirectionIn = 0x80;

using Clock = std::chrono::steady_clock;

void LIBUSB_CALL onTransferEnded(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

// Handles libusb's events on this thread until the flag is set by its
// transfer's callback. False when timeoutMs (0: no limit) has passed since
// `since` first.
bool waitFor(libusb_context* context, int& ended, Clock::time_point since, uint32_t timeoutMs) {
    while (!ended) {
        timeval tv = {1, 0};
        if (timeoutMs != 0) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                since + std::chrono::milliseconds(timeoutMs) - Clock::now());
            if (left.count() <= 0) return false;
            tv.tv_sec = long(left.count() / 1000000);
            tv.tv_usec = long(left.count() % 1000000);
        }
        // An error here is the event loop's, not a transfer's: the flag
        // still decides.
        libusb_handle_events_timeout_completed(context, &tv, &ended);
    }
    return true;
}

}  // namespace

// The stream channel as the shared handshake algorithm sees it.
class UsbLink::StreamChannel : public StreamPort {
public:
    explicit StreamChannel(UsbLink& link) : link(link) {}

    int readOnce(uint8_t* data, int len, unsigned int timeoutMs, int* got) override {
        *got = 0;
        if (link.handle == nullptr) return LIBUSB_ERROR_NO_DEVICE;
        int transferred = 0;
        int rc = libusb_bulk_transfer(link.handle, link.epStreamIn, data, len, &transferred, timeoutMs);
        *got = transferred;
        return rc;
    }
    bool writeAll(const uint8_t* data, int len, unsigned int timeoutMs) override {
        return link.writeExact(link.epStreamOut, data, len, timeoutMs);
    }
    bool readAll(uint8_t* data, int len, unsigned int timeoutMs) override {
        return link.readExact(link.epStreamIn, data, len, timeoutMs);
    }
    const char* errorName(int rc) const override { return libusb_strerror(rc); }

private:
    UsbLink& link;
};

UsbLink::~UsbLink() {
    // Not the virtual close(): a derived link's part is already gone here.
    UsbLink::close();
}

bool UsbLink::open() {
    static_assert(sizeof(kNotFoundHint) <= sizeof(errorBuf), "the device-not-found hint must fit whole");
    static_assert(sizeof(kNoPermissionHint) <= sizeof(errorBuf), "the permission hint must fit whole");
    static_assert(sizeof(kHeldHint) <= sizeof(errorBuf), "the busy hint must fit whole");

    int rc = libusb_init(&context);
    if (rc != 0) {
        context = nullptr;
        std::snprintf(errorBuf, sizeof(errorBuf), "%s: %s", "libusb_init", libusb_strerror(rc));
        return false;
    }

    handle = libusb_open_device_with_vid_pid(context, kVendorId, kProductId);
    if (handle == nullptr) {
        // The lookup says null both when there is no such device and when
        // it cannot be opened; only the device list tells which.
        rc = openFromList();
        if (rc != 0) {
            if (rc == LIBUSB_ERROR_NOT_FOUND || rc == LIBUSB_ERROR_NO_DEVICE) {
                std::snprintf(errorBuf, sizeof(errorBuf), kNotFoundHint, unsigned(kVendorId), unsigned(kProductId));
            } else if (rc == LIBUSB_ERROR_ACCESS) {
                std::snprintf(errorBuf, sizeof(errorBuf), kNoPermissionHint, unsigned(kVendorId), unsigned(kProductId));
            } else {
                std::snprintf(errorBuf, sizeof(errorBuf), kOpenFailed, unsigned(kVendorId), unsigned(kProductId),
                              libusb_strerror(rc));
            }
            close();
            return false;
        }
    }

    libusb_config_descriptor* config = nullptr;
    rc = libusb_get_active_config_descriptor(libusb_get_device(handle), &config);
    if (rc != 0) {
        std::snprintf(errorBuf, sizeof(errorBuf), "%s: %s", "get_active_config", libusb_strerror(rc));
        close();
        return false;
    }
    discoverEndpoints(*config);
    libusb_free_config_descriptor(config);

    if (epStreamIn == 0 || epStreamOut == 0 || epFileIn == 0 || epFileOut == 0) {
        std::snprintf(errorBuf, sizeof(errorBuf), "%s", "端点不全 (设备固件异常)");
        close();
        return false;
    }

    for (int n = 0; n <= 1; ++n) {
        if (libusb_kernel_driver_active(handle, n) == 1) libusb_detach_kernel_driver(handle, n);
    }

    rc = libusb_claim_interface(handle, 0);
    if (rc == 0) rc = libusb_claim_interface(handle, 1);
    if (rc == LIBUSB_ERROR_BUSY || rc == LIBUSB_ERROR_ACCESS) {
        std::snprintf(errorBuf, sizeof(errorBuf), kHeldHint, unsigned(kVendorId), unsigned(kProductId));
        close();
        return false;
    }
    if (rc != 0) {
        std::snprintf(errorBuf, sizeof(errorBuf), "%s: %s", "claim_interface", libusb_strerror(rc));
        close();
        return false;
    }
    if (!prepareQueues()) {
        std::snprintf(errorBuf, sizeof(errorBuf), "%s: %s", "alloc_transfer", libusb_strerror(LIBUSB_ERROR_NO_MEM));
        close();
        return false;
    }
    // Without the drain the caller reads the channel quiet where it must.
    drainFound = false;
    quietLeft = !quietAtOpen;
    if (quietAtOpen) drainFileChannel();
    return true;
}

bool UsbLink::readUntilQuiet() {
    if (handle == nullptr) return false;
    drainFileChannel();
    quietLeft = false;
    return drainFound;
}

// An earlier run may have left an answer, or the rest of one, on the file
// channel: it gave up waiting, or was killed while an answer came. A console
// still sending that answer may read nothing new until it is taken. Nothing
// waiting there now can be for this run, which has sent nothing yet: it is
// read away, each read a short one, for at most a bounded while.
void UsbLink::drainFileChannel() {
    uint8_t scrap[16384];  // whole packets at every speed, so no packet overflows it
    const auto start = std::chrono::steady_clock::now();
    drainFound = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kDrainLimitMs)) {
        if (readSome(epFileIn, scrap, int(sizeof(scrap)), kDrainReadMs) <= 0) return;
        drainFound = true;
    }
}

int UsbLink::openFromList() {
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return LIBUSB_ERROR_NOT_FOUND;
    int rc = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
        if (desc.idVendor != kVendorId || desc.idProduct != kProductId) continue;
        int r = libusb_open(list[i], &handle);
        if (r == 0) {
            rc = 0;
            break;
        }
        handle = nullptr;
        if (rc == LIBUSB_ERROR_NOT_FOUND) rc = r;  // the first refusal is the one told
    }
    libusb_free_device_list(list, 1);
    return rc;
}

// False when memory runs out; close() frees what was made.
bool UsbLink::prepareQueues() {
    for (TransferQueue* q : {&fileOutQueue, &fileInQueue, &streamOutQueue, &streamInQueue}) {
        q->depth = q == &fileOutQueue ? kQueueDepth : 1;
        for (int i = 0; i < q->depth; ++i) {
            if (q->slots[i] == nullptr) q->slots[i] = libusb_alloc_transfer(0);
            if (q->slots[i] == nullptr) return false;
        }
    }
    return true;
}

void UsbLink::freeQueues() {
    for (TransferQueue* q : {&fileOutQueue, &fileInQueue, &streamOutQueue, &streamInQueue}) {
        for (libusb_transfer*& t : q->slots) {
            if (t != nullptr) libusb_free_transfer(t);
            t = nullptr;
        }
        q->depth = 0;
    }
}

void UsbLink::discoverEndpoints(const libusb_config_descriptor& config) {
    // Start from nothing, so a link opened again never keeps an address of
    // the device it saw before.
    epStreamIn = epStreamOut = epFileIn = epFileOut = 0;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& entry = config.interface[i];
        if (entry.num_altsetting <= 0) continue;
        const libusb_interface_descriptor& setting = entry.altsetting[0];
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = setting.endpoint[e];
            if ((ep.bmAttributes & kTransferTypeMask) != kTransferTypeBulk) continue;
            bool in = (ep.bEndpointAddress & kDirectionIn) != 0;
            if (setting.bInterfaceNumber == 0) {
                (in ? epStreamIn : epStreamOut) = ep.bEndpointAddress;
            } else if (setting.bInterfaceNumber == 1) {
                (in ? epFileIn : epFileOut) = ep.bEndpointAddress;
            }
        }
    }
}

void UsbLink::close() {
    freeQueues();
    if (handle != nullptr) {
        // Both, whether or not open() got as far as claiming them.
        libusb_release_interface(handle, 0);
        libusb_release_interface(handle, 1);
        libusb_close(handle);
        handle = nullptr;
    }
    if (context != nullptr) {
        libusb_exit(context);
        context = nullptr;
    }
}

bool UsbLink::handshake(bool flag1, bool flag2, unsigned char value, int timeoutMs) {
    StreamChannel port(*this);
    return runHandshake(port, flag1, flag2, value, timeoutMs, errorBuf, sizeof(errorBuf));
}

UsbLink::TransferQueue& UsbLink::queueFor(unsigned char endpoint) {
    if (endpoint == epFileOut) return fileOutQueue;
    if (endpoint == epFileIn) return fileInQueue;
    return (endpoint & kDirectionIn) != 0 ? streamInQueue : streamOutQueue;
}

// The one whole-buffer loop, for both directions (the endpoint's direction
// bit tells libusb which). On a closed link it fails rather than hand libusb
// a null handle.
bool UsbLink::transferExact(unsigned char endpoint, uint8_t* data, int32_t len, uint32_t timeoutMs) {
    if (len <= 0) return true;
    if (handle == nullptr) return false;
    TransferQueue& queue = queueFor(endpoint);
    int32_t done = 0;
    while (done < len) {
        int32_t moved = queuedRun(queue, endpoint, data, done, len, timeoutMs);
        if (moved < 0) return false;
        done += moved;
    }
    return true;
}

// Moves data[from, len) with up to queue.depth transfers of at most 32768
// bytes in flight, submitted in order; the bus completes them in order. The
// oldest gets timeoutMs from the moment the ones before it ended (libusb
// itself is given no timeout: it would start every clock at submission).
// Returns the bytes that moved, all that were owed unless the oldest
// transfer came short or timed out after some bytes, in which case the
// caller goes on from the first byte not moved; -1 when a transfer timed out
// with nothing or failed.
int32_t UsbLink::queuedRun(TransferQueue& queue, unsigned char endpoint, uint8_t* data, int32_t from, int32_t len,
                           uint32_t timeoutMs) {
    int32_t next = from;  // first byte no transfer has been given yet
    int32_t moved = 0;    // bytes of the transfers that ended whole
    int oldest = 0;
    int outstanding = 0;
    bool submitFailed = false;
    bool timedOut = false;
    Clock::time_point oldestSince = Clock::now();
    for (;;) {
        while (outstanding < queue.depth && next < len) {
            const int slot = (oldest + outstanding) % queue.depth;
            const int chunk = int(std::min<int32_t>(len - next, kMaxTransfer));
            queue.ended[slot] = 0;
            libusb_fill_bulk_transfer(queue.slots[slot], handle, endpoint, data + next, chunk, onTransferEnded,
                                      &queue.ended[slot], 0);
            if (libusb_submit_transfer(queue.slots[slot]) != 0) {
                submitFailed = true;
                break;
            }
            next += chunk;
            ++outstanding;
        }
        if (submitFailed || outstanding == 0) break;
        const libusb_transfer* first = queue.slots[oldest];
        if (!waitFor(context, queue.ended[oldest], oldestSince, timeoutMs)) {
            timedOut = true;
            break;
        }
        if (first->status != LIBUSB_TRANSFER_COMPLETED || first->actual_length != first->length) break;
        moved += first->actual_length;
        oldest = (oldest + 1) % queue.depth;
        --outstanding;
        oldestSince = Clock::now();
        if (outstanding == 0 && next == len) return moved;
    }

    // The oldest transfer came short, timed out or failed, or one could not
    // be submitted. None behind it may move bytes after the gap: cancel the
    // newest first, so that none starts when an older one ends, and wait
    // until every one has ended; then count what moved, in order.
    for (int k = outstanding - 1; k >= 0; --k) {
        const int slot = (oldest + k) % queue.depth;
        if (!queue.ended[slot]) libusb_cancel_transfer(queue.slots[slot]);
    }
    for (int k = 0; k < outstanding; ++k) waitFor(context, queue.ended[(oldest + k) % queue.depth], oldestSince, 0);
    bool failed = submitFailed;
    bool gap = false;
    int32_t movedByOldest = 0;
    for (int k = 0; k < outstanding; ++k) {
        const libusb_transfer* t = queue.slots[(oldest + k) % queue.depth];
        // Bytes behind a gap would be on the wire out of order: nothing to go on from.
        if (gap && t->actual_length > 0) return -1;
        if (t->status != LIBUSB_TRANSFER_COMPLETED && t->status != LIBUSB_TRANSFER_CANCELLED) failed = true;
        if (k == 0) movedByOldest = t->actual_length;
        moved += t->actual_length;
        gap = gap || t->actual_length != t->length;
    }
    if (failed || (timedOut && movedByOldest == 0)) return -1;
    return moved;
}

bool UsbLink::readExact(unsigned char endpoint, uint8_t* data, int32_t len, uint32_t timeoutMs) {
    return transferExact(endpoint, data, len, timeoutMs);
}

bool UsbLink::writeExact(unsigned char endpoint, const uint8_t* data, int32_t len, uint32_t timeoutMs) {
    // libusb takes one buffer type for both directions; an OUT transfer only reads it.
    return transferExact(endpoint, const_cast<uint8_t*>(data), len, timeoutMs);
}

int UsbLink::readSome(unsigned char endpoint, void* data, int len, unsigned int timeoutMs) {
    if (handle == nullptr) return -1;
    int transferred = 0;
    int rc = libusb_bulk_transfer(handle, endpoint, static_cast<unsigned char*>(data), len, &transferred, timeoutMs);
    if (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT) return transferred;
    return -1;
}

int UsbLink::streamReadSome(void* data, int len, unsigned int timeoutMs) {
    return readSome(epStreamIn, data, len, timeoutMs);
}

int UsbLink::fileReadSome(void* data, int len, unsigned int timeoutMs) {
    return readSome(epFileIn, data, len, timeoutMs);
}

bool UsbLink::fileWrite(void const* data, int len, unsigned int timeoutMs) {
    return writeExact(epFileOut, static_cast<const uint8_t*>(data), len, timeoutMs);
}

}  // namespace tovira
