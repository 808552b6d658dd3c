// UsbLink: the console's USB device through libusb-1.0.
#include "link/link.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
// Several consoles and none chosen: one line with their names, as a list of
// them shows them.
constexpr char kSeveral[] = "找到 %zu 台 Switch 设备 %04X:%04X: %s";
// A chosen console that is not there: the not-found hint with its name, and
// then the consoles that are.
constexpr char kChosenMissing[] = "未找到 Switch 设备 %s (%04X:%04X)";
constexpr char kPresent[] = "\n  已连接的 Switch 设备: %s";
constexpr char kNonePresent[] = "\n  没有连接任何 Switch 设备";

// openFromList's result when errorBuf already tells the failure.
constexpr int kChoiceTold = 1;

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

// Bus and port path, as the kernel names the device ("1-2.3").
std::string portPath(libusb_device* device) {
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, int(sizeof(ports)));
    std::string path = std::to_string(unsigned(libusb_get_bus_number(device)));
    for (int i = 0; i < depth; ++i) path += (i == 0 ? "-" : ".") + std::to_string(unsigned(ports[i]));
    if (depth <= 0) path += "-0";
    return path;
}

// The device's serial string, or empty; bytes that would garble a line or a
// terminal become '?'.
std::string readSerial(libusb_device_handle* handle, uint8_t index) {
    if (index == 0) return "";
    unsigned char text[256];
    const int n = libusb_get_string_descriptor_ascii(handle, index, text, int(sizeof(text)));
    if (n <= 0) return "";
    std::string serial(reinterpret_cast<const char*>(text), size_t(n));
    for (char& c : serial) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    }
    return serial;
}

// The console's port path and, if it has one and the device opens, its
// serial; the device is closed again unless keep takes the handle.
UsbConsole describe(libusb_device* device, libusb_device_handle** keep = nullptr) {
    UsbConsole console;
    console.port = portPath(device);
    console.speed = libusb_get_device_speed(device);
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(device, &desc) != 0 || desc.iSerialNumber == 0) return console;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) return console;
    console.serial = readSerial(handle, desc.iSerialNumber);
    if (keep != nullptr) {
        *keep = handle;
    } else {
        libusb_close(handle);
    }
    return console;
}

// A port path's numbers, bus first, for an order that does not change with
// the order the system happens to list the devices in.
std::vector<unsigned long> portKey(const std::string& port) {
    std::vector<unsigned long> key;
    const char* p = port.c_str();
    while (*p != '\0') {
        char* end = nullptr;
        key.push_back(std::strtoul(p, &end, 10));
        p = *end != '\0' ? end + 1 : end;
    }
    return key;
}

// Each console's name: its serial when no other one here has the same, else
// its port path, which no two share; in the order of their ports.
void nameAll(std::vector<UsbConsole>& consoles) {
    std::stable_sort(consoles.begin(), consoles.end(),
                     [](const UsbConsole& a, const UsbConsole& b) { return portKey(a.port) < portKey(b.port); });
    for (UsbConsole& c : consoles) {
        size_t same = 0;
        for (const UsbConsole& other : consoles) same += !c.serial.empty() && other.serial == c.serial;
        c.name = same == 1 ? c.serial : c.port;
    }
}

// The consoles' names, joined for one line; what does not fit into room
// bytes is left out for an ellipsis.
std::string joinedNames(const std::vector<UsbConsole>& consoles, size_t room) {
    std::string all;
    for (const UsbConsole& c : consoles) {
        std::string one = c.name == c.port ? c.port : c.name + " (" + c.port + ")";
        if (all.size() + one.size() + 8 > room) return all + ", …";
        all += (all.empty() ? "" : ", ") + one;
    }
    return all;
}

std::vector<libusb_device*> consolesIn(libusb_device** list, ssize_t count) {
    std::vector<libusb_device*> consoles;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
        if (desc.idVendor == UsbLink::kVendorId && desc.idProduct == UsbLink::kProductId) consoles.push_back(list[i]);
    }
    return consoles;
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

    // One walk of the device list finds the console and tells an absent
    // one from one that is there but refused, or from several.
    rc = openFromList();
    if (rc != 0) {
        if (rc == kChoiceTold) {
            // errorBuf says which consoles are there.
        } else if (rc == LIBUSB_ERROR_NOT_FOUND || rc == LIBUSB_ERROR_NO_DEVICE) {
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
    foundKind = Found::none;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return filter.name.empty() ? LIBUSB_ERROR_NOT_FOUND : (tellChosenMissing({}), kChoiceTold);
    // The handle opened keeps its device; the list can go.
    const int rc = openChosen(consolesIn(list, count));
    libusb_free_device_list(list, 1);
    return rc;
}

int UsbLink::openChosen(const std::vector<libusb_device*>& consoles) {
    if (filter.name.empty()) {
        if (consoles.empty()) return LIBUSB_ERROR_NOT_FOUND;
        foundKind = consoles.size() == 1 ? Found::one : Found::several;
        if (consoles.size() > 1 && filter.onlyOne) {
            std::vector<UsbConsole> all;
            for (libusb_device* d : consoles) all.push_back(describe(d));
            nameAll(all);
            tellSeveral(all);
            return kChoiceTold;
        }
        int rc = LIBUSB_ERROR_NOT_FOUND;
        for (libusb_device* d : consoles) {
            const int r = libusb_open(d, &handle);
            if (r == 0) return 0;
            handle = nullptr;
            if (rc == LIBUSB_ERROR_NOT_FOUND) rc = r;  // the first refusal is the one told
        }
        return rc;
    }
    // A port path needs no device opened to be told.
    for (libusb_device* d : consoles) {
        if (portPath(d) != filter.name) continue;
        foundKind = Found::one;
        const int r = libusb_open(d, &handle);
        if (r != 0) handle = nullptr;
        return r;
    }
    // A serial does: each console that has one is opened to read it, and
    // closed again unless it is the chosen one.
    std::vector<UsbConsole> all;
    std::vector<libusb_device_handle*> handles;
    for (libusb_device* d : consoles) {
        libusb_device_handle* h = nullptr;
        all.push_back(describe(d, &h));
        if (h != nullptr && all.back().serial != filter.name) {
            libusb_close(h);
            h = nullptr;
        }
        handles.push_back(h);
    }
    size_t matches = 0;
    for (libusb_device_handle* h : handles) matches += h != nullptr;
    foundKind = matches == 0 ? Found::none : matches == 1 ? Found::one : Found::several;
    for (libusb_device_handle* h : handles) {
        if (h != nullptr && matches == 1) {
            handle = h;
        } else if (h != nullptr) {
            libusb_close(h);
        }
    }
    if (matches == 1) return 0;
    nameAll(all);
    if (matches == 0) {
        tellChosenMissing(all);
    } else {
        // Consoles that share the serial are told by their ports.
        tellSeveral(all);
    }
    return kChoiceTold;
}

void UsbLink::tellSeveral(const std::vector<UsbConsole>& consoles) {
    const std::string names = joinedNames(consoles, sizeof(errorBuf) - 64);
    std::snprintf(errorBuf, sizeof(errorBuf), kSeveral, consoles.size(), unsigned(kVendorId), unsigned(kProductId),
                  names.c_str());
}

void UsbLink::tellChosenMissing(const std::vector<UsbConsole>& consoles) {
    // The name is cut to 128 bytes; the list of those present gets what is left.
    static_assert(sizeof(kChosenMissing) + 128 + sizeof(kNotFoundHint) + sizeof(kPresent) + 256 <= sizeof(errorBuf),
                  "the hint for a chosen console must fit with room for the list");
    // The checklist of the hint, without its first line, which this one replaces.
    const char* checklist = std::strchr(kNotFoundHint, '\n');
    std::string name = filter.name.substr(0, 128);
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    int n = std::snprintf(errorBuf, sizeof(errorBuf), kChosenMissing, name.c_str(), unsigned(kVendorId),
                          unsigned(kProductId));
    size_t used = std::min(size_t(std::max(n, 0)), sizeof(errorBuf) - 1);
    n = std::snprintf(errorBuf + used, sizeof(errorBuf) - used, "%s", checklist);
    used = std::min(used + size_t(std::max(n, 0)), sizeof(errorBuf) - 1);
    if (consoles.empty()) {
        std::snprintf(errorBuf + used, sizeof(errorBuf) - used, "%s", kNonePresent);
    } else {
        const std::string names = joinedNames(consoles, sizeof(errorBuf) - used - sizeof(kPresent));
        std::snprintf(errorBuf + used, sizeof(errorBuf) - used, kPresent, names.c_str());
    }
}

bool UsbLink::listConsoles(std::vector<UsbConsole>& consoles) {
    consoles.clear();
    if (context != nullptr) {
        std::snprintf(errorBuf, sizeof(errorBuf), "%s", "listConsoles: the link is open");
        return false;
    }
    libusb_context* own = nullptr;
    int rc = libusb_init(&own);
    if (rc != 0) {
        std::snprintf(errorBuf, sizeof(errorBuf), "%s: %s", "libusb_init", libusb_strerror(rc));
        return false;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(own, &list);
    if (count < 0) {
        std::snprintf(errorBuf, sizeof(errorBuf), "%s: %s", "get_device_list", libusb_strerror(int(count)));
        libusb_exit(own);
        return false;
    }
    for (libusb_device* d : consolesIn(list, count)) {
        UsbConsole c;
        c.port = portPath(d);
        c.speed = libusb_get_device_speed(d);
        libusb_device_handle* h = nullptr;
        rc = libusb_open(d, &h);
        if (rc == LIBUSB_ERROR_ACCESS) {
            c.access = UsbConsole::Access::noPermission;
        } else if (rc != 0) {
            c.access = UsbConsole::Access::failed;
            c.failure = libusb_strerror(rc);
        } else {
            libusb_device_descriptor desc;
            if (libusb_get_device_descriptor(d, &desc) == 0) c.serial = readSerial(h, desc.iSerialNumber);
            // Held by another program: its claim refuses ours. An interface a
            // kernel driver has is one open() would take over, so it is not tried.
            for (int n = 0; n <= 1 && c.access == UsbConsole::Access::ready; ++n) {
                if (libusb_kernel_driver_active(h, n) == 1) continue;
                const int claimed = libusb_claim_interface(h, n);
                if (claimed == LIBUSB_ERROR_BUSY || claimed == LIBUSB_ERROR_ACCESS) {
                    c.access = UsbConsole::Access::busy;
                } else if (claimed != 0) {
                    c.access = UsbConsole::Access::failed;
                    c.failure = libusb_strerror(claimed);
                } else {
                    libusb_release_interface(h, n);
                }
            }
            libusb_close(h);
        }
        consoles.push_back(c);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(own);
    nameAll(consoles);
    return true;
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
