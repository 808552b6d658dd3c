// The fake's definitions of the libusb functions, with C linkage as libusb.h
// declares them, so the real link sources link against them unchanged.
#include "fake_libusb.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

// libusb leaves these opaque; the fake hands out one of each.
struct libusb_context {
    int unused;
};
struct libusb_device {
    int unused;
};
struct libusb_device_handle {
    int unused;
};

namespace fakeusb {
namespace {

libusb_context theContext;
libusb_device theDevice;
libusb_device otherDevice;  // some other device on the bus, listed before the console
libusb_device_handle theHandle;

// A descriptor handed out, with the storage its pointers point into.
struct ConfigStorage {
    libusb_config_descriptor desc{};
    std::vector<libusb_interface> entries;
    std::vector<std::vector<libusb_interface_descriptor>> settings;
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};
std::map<const libusb_config_descriptor*, std::unique_ptr<ConfigStorage>> handedOut;

std::unique_ptr<ConfigStorage> build(const Config& config) {
    auto s = std::make_unique<ConfigStorage>();
    s->settings.resize(config.size());
    s->endpoints.resize(config.size());
    for (size_t i = 0; i < config.size(); ++i) {
        s->endpoints[i].resize(config[i].size());
        for (size_t a = 0; a < config[i].size(); ++a) {
            for (const Endpoint& e : config[i][a].endpoints) {
                libusb_endpoint_descriptor ed{};
                ed.bLength = LIBUSB_DT_ENDPOINT_SIZE;
                ed.bDescriptorType = LIBUSB_DT_ENDPOINT;
                ed.bEndpointAddress = e.address;
                ed.bmAttributes = e.attributes;
                ed.wMaxPacketSize = 512;
                s->endpoints[i][a].push_back(ed);
            }
            libusb_interface_descriptor id{};
            id.bLength = LIBUSB_DT_INTERFACE_SIZE;
            id.bDescriptorType = LIBUSB_DT_INTERFACE;
            id.bInterfaceNumber = config[i][a].interfaceNumber;
            id.bAlternateSetting = uint8_t(a);
            id.bNumEndpoints = uint8_t(config[i][a].endpoints.size());
            id.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
            s->settings[i].push_back(id);
        }
    }
    for (size_t i = 0; i < config.size(); ++i) {
        for (size_t a = 0; a < config[i].size(); ++a) {
            s->settings[i][a].endpoint = s->endpoints[i][a].empty() ? nullptr : s->endpoints[i][a].data();
        }
        libusb_interface entry{};
        entry.altsetting = s->settings[i].empty() ? nullptr : s->settings[i].data();
        entry.num_altsetting = int(s->settings[i].size());
        s->entries.push_back(entry);
    }
    s->desc.bLength = LIBUSB_DT_CONFIG_SIZE;
    s->desc.bDescriptorType = LIBUSB_DT_CONFIG;
    s->desc.bNumInterfaces = uint8_t(config.size());
    s->desc.bConfigurationValue = 1;
    s->desc.interface = s->entries.empty() ? nullptr : s->entries.data();
    return s;
}

void record(const std::string& call) { state().calls.push_back(call); }

void checkHandle(libusb_device_handle* handle, const char* call) {
    if (handle != &theHandle || !state().handleLive) ADD_FAILURE() << call << " on a handle that is not open";
}

}  // namespace

Config goodConfig() {
    return {
        {{0, {{0x81, kBulk}, {0x01, kBulk}}}},
        {{1, {{0x82, kBulk}, {0x02, kBulk}}}},
    };
}

Reply accept(int transferred) { return Reply{0, transferred, {}}; }
Reply bytes(std::vector<uint8_t> data, int rc) { return Reply{rc, -1, std::move(data)}; }
Reply timeout(int transferred) { return Reply{LIBUSB_ERROR_TIMEOUT, transferred, {}}; }
Reply error(int rc, int transferred) { return Reply{rc, transferred, {}}; }

uint8_t patternByte(size_t index) { return uint8_t((index * 131 + 7) % 251); }

State& state() {
    static State s;
    return s;
}

void reset() {
    handedOut.clear();
    state() = State{};
}

std::string errorText(int rc) { return "fake error " + std::to_string(rc); }

}  // namespace fakeusb

using fakeusb::record;
using fakeusb::state;

int libusb_init(libusb_context** ctx) {
    record("init");
    if (state().initRc != 0) return state().initRc;
    if (state().contextLive) ADD_FAILURE() << "libusb_init while a context is live";
    state().contextLive = true;
    if (ctx != nullptr) *ctx = &fakeusb::theContext;
    return 0;
}

void libusb_exit(libusb_context* ctx) {
    record("exit");
    if (ctx != &fakeusb::theContext || !state().contextLive) ADD_FAILURE() << "libusb_exit on a context not live";
    if (state().handleLive) ADD_FAILURE() << "libusb_exit with the device still open";
    state().contextLive = false;
}

libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor_id, uint16_t product_id) {
    char text[64];
    std::snprintf(text, sizeof(text), "open_device_with_vid_pid %04X:%04X", unsigned(vendor_id), unsigned(product_id));
    record(text);
    if (ctx != &fakeusb::theContext || !state().contextLive) ADD_FAILURE() << "open without a live context";
    if (!state().devicePresent || state().openRc != 0) return nullptr;
    state().handleLive = true;
    return &fakeusb::theHandle;
}

ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    record("get_device_list");
    if (ctx != &fakeusb::theContext || !state().contextLive) ADD_FAILURE() << "device list without a live context";
    static libusb_device* devices[3];
    ssize_t n = 0;
    devices[n++] = &fakeusb::otherDevice;
    if (state().devicePresent) devices[n++] = &fakeusb::theDevice;
    devices[n] = nullptr;
    *list = devices;
    return n;
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    record("free_device_list");
    if (list == nullptr || unref_devices != 1) ADD_FAILURE() << "device list freed without its devices";
}

int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    if (dev == &fakeusb::theDevice) {
        desc->idVendor = 0x16C0;
        desc->idProduct = 0x27DA;
    } else {
        desc->idVendor = 0x1D6B;  // a root hub
        desc->idProduct = 0x0002;
    }
    return 0;
}

int libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    record("open");
    if (dev != &fakeusb::theDevice) {
        ADD_FAILURE() << "opening a device that is not the console";
        return LIBUSB_ERROR_ACCESS;
    }
    if (state().openRc != 0) return state().openRc;
    state().handleLive = true;
    *dev_handle = &fakeusb::theHandle;
    return 0;
}

libusb_device* libusb_get_device(libusb_device_handle* dev_handle) {
    record("get_device");
    fakeusb::checkHandle(dev_handle, "libusb_get_device");
    return &fakeusb::theDevice;
}

void libusb_close(libusb_device_handle* dev_handle) {
    record("close");
    fakeusb::checkHandle(dev_handle, "libusb_close");
    state().handleLive = false;
}

int libusb_get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** config) {
    record("get_active_config_descriptor");
    if (dev != &fakeusb::theDevice) ADD_FAILURE() << "config of an unknown device";
    if (state().configRc != 0) return state().configRc;
    auto storage = fakeusb::build(state().config);
    *config = &storage->desc;
    fakeusb::handedOut[*config] = std::move(storage);
    ++state().configsOutstanding;
    return 0;
}

void libusb_free_config_descriptor(libusb_config_descriptor* config) {
    record("free_config_descriptor");
    if (config == nullptr) return;
    if (fakeusb::handedOut.erase(config) == 0) {
        ADD_FAILURE() << "freeing a descriptor the fake did not hand out";
        return;
    }
    --state().configsOutstanding;
}

int libusb_kernel_driver_active(libusb_device_handle* dev_handle, int interface_number) {
    record("kernel_driver_active " + std::to_string(interface_number));
    fakeusb::checkHandle(dev_handle, "libusb_kernel_driver_active");
    if (interface_number < 0 || interface_number > 1) return LIBUSB_ERROR_NOT_FOUND;
    return state().kernelDriverActive[interface_number] ? 1 : 0;
}

int libusb_detach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
    record("detach_kernel_driver " + std::to_string(interface_number));
    fakeusb::checkHandle(dev_handle, "libusb_detach_kernel_driver");
    return 0;
}

int libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
    record("claim_interface " + std::to_string(interface_number));
    fakeusb::checkHandle(dev_handle, "libusb_claim_interface");
    if (interface_number < 0 || interface_number > 1) return LIBUSB_ERROR_NOT_FOUND;
    return state().claimRc[interface_number];
}

int libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
    record("release_interface " + std::to_string(interface_number));
    fakeusb::checkHandle(dev_handle, "libusb_release_interface");
    return 0;
}

int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint, unsigned char* data, int length,
                         int* transferred, unsigned int timeout) {
    record("bulk_transfer");
    fakeusb::checkHandle(dev_handle, "libusb_bulk_transfer");
    if (transferred == nullptr) {
        ADD_FAILURE() << "libusb_bulk_transfer without a transferred count";
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    *transferred = 0;
    fakeusb::State& s = state();
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    fakeusb::Transfer t{endpoint, length, timeout, {}};

    if (s.replies.empty()) {
        s.transfers.push_back(t);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(timeout == 0 ? s.idleSleepCapMs : std::min(timeout, s.idleSleepCapMs)));
        return LIBUSB_ERROR_TIMEOUT;
    }
    fakeusb::Reply r = std::move(s.replies.front());
    s.replies.pop_front();

    int n = r.transferred;
    if (in && !r.data.empty() && n < 0) n = int(r.data.size());
    if (n < 0) n = length;
    if (n > length) {
        ADD_FAILURE() << "scripted reply moves " << n << " bytes, the transfer asked for " << length;
        n = length;
    }
    if (in) {
        for (int i = 0; i < n; ++i) {
            data[i] = r.data.empty() ? fakeusb::patternByte(s.inBytesDelivered + size_t(i)) : r.data[size_t(i)];
        }
        s.inBytesDelivered += size_t(n);
    } else {
        t.sent.assign(data, data + n);
    }
    s.transfers.push_back(std::move(t));
    *transferred = n;
    return r.rc;
}

const char* libusb_strerror(int errcode) {
    // Stable pointers: the link may keep one while asking for another.
    static std::map<int, std::string> texts;
    auto it = texts.find(errcode);
    if (it == texts.end()) it = texts.emplace(errcode, fakeusb::errorText(errcode)).first;
    return it->second.c_str();
}
