// UsbLink: the console's USB device through libusb-1.0.
#include "link/link.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "link/handshake.h"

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
    drainFileChannel();
    return true;
}

// An earlier run may have left an answer, or the rest of one, on the file
// channel: it gave up waiting, or was killed while an answer came. A console
// still sending that answer may read nothing new until it is taken. Nothing
// waiting there now can be for this run, which has sent nothing yet: it is
// read away, each read a short one, for at most a bounded while.
void UsbLink::drainFileChannel() {
    uint8_t scrap[16384];  // whole packets at every speed, so no packet overflows it
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kDrainLimitMs)) {
        if (readSome(epFileIn, scrap, int(sizeof(scrap)), kDrainReadMs) <= 0) return;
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

// The one whole-buffer loop, for both directions (the endpoint's direction bit
// tells libusb which). On a closed link it fails rather than hand libusb a
// null handle.
bool UsbLink::transferExact(unsigned char endpoint, uint8_t* data, int32_t len, uint32_t timeoutMs) {
    if (len <= 0) return true;
    if (handle == nullptr) return false;
    int32_t done = 0;
    while (done < len) {
        int chunk = int(std::min<int32_t>(len - done, kMaxTransfer));
        int transferred = 0;
        int rc = libusb_bulk_transfer(handle, endpoint, data + done, chunk, &transferred, timeoutMs);
        if (rc == LIBUSB_ERROR_TIMEOUT && transferred == 0) return false;
        if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) return false;
        done += transferred;
    }
    return true;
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
