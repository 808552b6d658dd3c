// The fake's definitions of the libusb functions, with C linkage as libusb.h
// declares them, so the real link sources link against them unchanged.
#include "fake_libusb.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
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

// Only the addresses of these objects matter. Callers hold them as opaque pointers, and the
// functions below compare those pointers to tell devices and handles apart.
libusb_context theContext;
libusb_device theDevice;
libusb_device otherDevice;  // some other device on the bus, listed before the console
libusb_device_handle theHandle;
// The consoles of State::more, by their place in it.
constexpr size_t kMostMore = 8;
libusb_device moreDevices[kMostMore];
libusb_device_handle moreHandles[kMostMore];

// The console a device or handle is: -1 the first one, i for more[i], -2 none.
int consoleOf(const libusb_device* dev) {
    // The loop stops at more.size() as well as at the array's end, so a slot the current state
    // does not use counts as no console (-2).
    if (dev == &theDevice) return -1;
    for (size_t i = 0; i < kMostMore && i < state().more.size(); ++i) {
        if (dev == &moreDevices[i]) return int(i);
    }
    return -2;
}
// Tells whose handle this is, not whether it is open; liveFlag holds that.
int consoleOf(const libusb_device_handle* handle) {
    if (handle == &theHandle) return -1;
    for (size_t i = 0; i < kMostMore && i < state().more.size(); ++i) {
        if (handle == &moreHandles[i]) return int(i);
    }
    return -2;
}
// Returns a reference so that open and close set the flag through it. Callers must rule out -2
// first: cast to size_t it would index far past the end of more.
bool& liveFlag(int console) { return console == -1 ? state().handleLive : state().more[size_t(console)].handleLive; }
// Builds the name kept in State::opened and State::claimed: bus 1 with ports {2, 3} gives "1-2.3",
// and a console without ports gives just "1".
std::string portOf(int console) {
    const uint8_t bus = console == -1 ? state().bus : state().more[size_t(console)].bus;
    const std::vector<uint8_t>& ports = console == -1 ? state().ports : state().more[size_t(console)].ports;
    std::string path = std::to_string(unsigned(bus));
    for (size_t i = 0; i < ports.size(); ++i) path += (i == 0 ? "-" : ".") + std::to_string(unsigned(ports[i]));
    return path;
}
const std::string& serialOf(int console) {
    return console == -1 ? state().serial : state().more[size_t(console)].serial;
}

// A descriptor handed out, with the storage its pointers point into.
struct ConfigStorage {
    // Its address is what the caller gets and the key in handedOut. The storage sits on the heap,
    // so moving the unique_ptr leaves that address as it was.
    libusb_config_descriptor desc{};
    // Each entry points into settings[i], and each setting there into endpoints[i][a], so none of
    // these vectors may grow once the pointers are taken.
    std::vector<libusb_interface> entries;
    std::vector<std::vector<libusb_interface_descriptor>> settings;
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};
// Owns each descriptor until libusb_free_config_descriptor erases it or reset() clears the map.
std::map<const libusb_config_descriptor*, std::unique_ptr<ConfigStorage>> handedOut;

// Works in two passes: the first fills the vectors, the second takes pointers into them. A pointer
// taken while settings or endpoints were still growing could dangle after a push_back.
// goodConfig() gives two entries, each with one setting of two endpoints.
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
            // The interface number comes from the test's config, so it may differ from the place
            // i, while the alternate setting's number is its place in the list.
            id.bInterfaceNumber = config[i][a].interfaceNumber;
            id.bAlternateSetting = uint8_t(a);
            id.bNumEndpoints = uint8_t(config[i][a].endpoints.size());
            id.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
            s->settings[i].push_back(id);
        }
    }
    for (size_t i = 0; i < config.size(); ++i) {
        for (size_t a = 0; a < config[i].size(); ++a) {
            // An empty vector's data() need not be null, so an empty list is given as null
            // explicitly.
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
    // Taken only after the loop, as each push_back on entries may move the array.
    s->desc.interface = s->entries.empty() ? nullptr : s->entries.data();
    return s;
}

void record(const std::string& call) { state().calls.push_back(call); }

// ADD_FAILURE marks the test as failed but does not stop it, so callers go on and must still cope
// with a handle that is no console. The -2 test comes first because liveFlag cannot take that
// value.
void checkHandle(libusb_device_handle* handle, const char* call) {
    const int console = consoleOf(handle);
    if (console == -2 || !liveFlag(console)) ADD_FAILURE() << call << " on a handle that is not open";
}

}  // namespace

// The outer list holds interfaces, the next one their alternate settings, each with its interface
// number and endpoints. Bit 0x80 of an address marks the IN direction, so each interface has one
// IN and one OUT endpoint.
Config goodConfig() {
    return {
        {{0, {{0x81, kBulk}, {0x01, kBulk}}}},
        {{1, {{0x82, kBulk}, {0x02, kBulk}}}},
    };
}

// A negative count stands for the whole length asked for; startTransfer works it out.
Reply accept(int transferred) { return Reply{0, transferred, {}}; }
// The count of -1 lets startTransfer take it from data.size() on an IN transfer. With a nonzero rc
// the bytes still arrive, along with the error.
Reply bytes(std::vector<uint8_t> data, int rc) { return Reply{rc, -1, std::move(data)}; }
// libusb_bulk_transfer returns this error at once. A submitted transfer with this answer moves its
// bytes and then stays in flight until it is cancelled.
Reply timeout(int transferred) { return Reply{LIBUSB_ERROR_TIMEOUT, transferred, {}}; }
Reply error(int rc, int transferred) { return Reply{rc, transferred, {}}; }
// The delay counts for submitted transfers, from the moment they start; libusb_bulk_transfer does
// not read it.
Reply later(unsigned int delayMs, Reply reply) {
    reply.delayMs = delayMs;
    return reply;
}

// Index 0 gives 7, index 1 gives 138 and index 2 gives 18. The sequence repeats only after 251
// bytes, which divides no power of two, so data lost or shifted by a 512-byte block shows as a
// mismatch.
uint8_t patternByte(size_t index) { return uint8_t((index * 131 + 7) % 251); }

// Built at the first call, so it does not depend on the order in which globals are initialised.
// reset() assigns to this same object: a State& stays good, but references to elements of its
// containers do not.
State& state() {
    static State s;
    return s;
}

bool anyHandleLive() {
    bool live = state().handleLive;
    for (const Console& c : state().more) live = live || c.handleLive;
    return live;
}

namespace {

using Clock = std::chrono::steady_clock;

// A submitted transfer that has not ended yet.
struct Queued {
    // Borrowed: the caller allocates and frees it.
    libusb_transfer* transfer = nullptr;
    // Only the front of the queue is ever started, so a transfer further back has taken no reply
    // and moved no bytes.
    bool started = false;
    bool stalled = false;  // moved what its answer said and waits for cancellation
    int status = LIBUSB_TRANSFER_COMPLETED;
    // Means something only once the transfer has started and is not stalled.
    Clock::time_point endsAt = {};
};
// One line for all endpoints, in order of submission: a transfer waits for those before it even
// when they use another endpoint.
std::deque<Queued> queue;
// Filled by submit, cancel and event handling, but emptied only by
// libusb_handle_events_timeout_completed, so submitting or cancelling never runs a callback
// itself.
std::deque<libusb_transfer*> ended;  // callbacks still to deliver

// A timeout has no case of its own because advance() holds such a transfer as stalled, and
// cancelling then sets its status.
int statusOf(int rc) {
    switch (rc) {
        case 0: return LIBUSB_TRANSFER_COMPLETED;
        case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
        case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
        case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
        default: return LIBUSB_TRANSFER_ERROR;
    }
}

// Takes the next answer for a transfer of length bytes at data, moves its
// bytes and records the transfer; returns the answer.
Reply startTransfer(uint8_t endpoint, unsigned char* data, int length, unsigned int timeout, bool submitted,
                    int& moved) {
    State& s = state();
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    Transfer t{endpoint, length, timeout, {}, submitted};
    Reply r;
    if (s.replies.empty()) {
        r = Reply{LIBUSB_ERROR_TIMEOUT, 0, {}};  // a silent device
    } else {
        r = std::move(s.replies.front());
        s.replies.pop_front();
    }
    // Settles the count. For a 512-byte IN transfer, a count of -1 with 20 bytes of data gives 20,
    // and -1 without data gives 512. A count above the length fails the test and is cut, so the
    // caller's buffer is not overrun.
    int n = r.transferred;
    if (in && !r.data.empty() && n < 0) n = int(r.data.size());
    if (n < 0) n = length;
    if (n > length) {
        ADD_FAILURE() << "scripted reply moves " << n << " bytes, the transfer asked for " << length;
        n = length;
    }
    if (in) {
        for (int i = 0; i < n; ++i) {
            // inBytesDelivered carries the pattern on across transfers: after 512 bytes the next
            // one starts with patternByte(512), which is 62, not with 7 again. Scripted data needs
            // n no larger than its size, which holds for bytes() since it leaves the count open.
            data[i] = r.data.empty() ? patternByte(s.inBytesDelivered + size_t(i)) : r.data[size_t(i)];
        }
        s.inBytesDelivered += size_t(n);
    } else {
        // Keeps only the bytes the device took, so a short write shows as fewer bytes than length.
        t.sent.assign(data, data + n);
    }
    // Recorded at the start, so the list follows the order in which transfers began, and one
    // cancelled while still waiting does not appear.
    s.transfers.push_back(std::move(t));
    moved = n;
    return r;
}

void endFront(int status) {
    // Copied before the pop, which destroys the queue's own element.
    Queued q = queue.front();
    queue.pop_front();
    q.transfer->status = libusb_transfer_status(status);
    ended.push_back(q.transfer);
}

// Starts and ends queued transfers in order, as far as their answers let.
void advance() {
    // Never sleeps. Three queued transfers whose answers have no delay all end in one call, while
    // a stalled or delayed front holds back everything behind it.
    while (!queue.empty()) {
        Queued& q = queue.front();
        if (!q.started) {
            q.started = true;
            int moved = 0;
            Reply r = startTransfer(q.transfer->endpoint, q.transfer->buffer, q.transfer->length, q.transfer->timeout,
                                    true, moved);
            q.transfer->actual_length = moved;
            q.stalled = r.rc == LIBUSB_ERROR_TIMEOUT;
            q.status = statusOf(r.rc);
            // Timed from the start, not the submission: two transfers submitted together with 10
            // ms each end after about 10 and 20 ms at the earliest.
            q.endsAt = Clock::now() + std::chrono::milliseconds(r.delayMs);
        }
        if (q.stalled || Clock::now() < q.endsAt) return;
        endFront(q.status);
    }
}

}  // namespace

// The queue, the ended list and the descriptors live outside State, so each is cleared by itself.
// Transfers left over are reported and dropped here, not deleted.
void reset() {
    handedOut.clear();
    if (!queue.empty() || !ended.empty()) ADD_FAILURE() << "transfers still in flight at the end of a test";
    queue.clear();
    ended.clear();
    state() = State{};
}

// libusb_strerror returns this same text, so a test can build the message it expects from the code
// alone.
std::string errorText(int rc) { return "fake error " + std::to_string(rc); }

}  // namespace fakeusb

using fakeusb::record;
using fakeusb::state;

int libusb_init(libusb_context** ctx) {
    record("init");
    // A failed init leaves no live context, so a libusb_exit after it is reported.
    if (state().initRc != 0) return state().initRc;
    if (state().contextLive) ADD_FAILURE() << "libusb_init while a context is live";
    state().contextLive = true;
    // With a null ctx the caller gets no pointer, and passing null on to a function that checks
    // its context fails the test.
    if (ctx != nullptr) *ctx = &fakeusb::theContext;
    return 0;
}

void libusb_exit(libusb_context* ctx) {
    record("exit");
    if (ctx != &fakeusb::theContext || !state().contextLive) ADD_FAILURE() << "libusb_exit on a context not live";
    // Handles must be closed before the context goes.
    if (fakeusb::anyHandleLive()) ADD_FAILURE() << "libusb_exit with a device still open";
    state().contextLive = false;
}

libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor_id, uint16_t product_id) {
    // The ids are only recorded, as in "open_device_with_vid_pid 16C0:27DA", not matched against a
    // device. This path opens the first console alone and, unlike libusb_open, adds nothing to
    // State::opened.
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
    if (state().more.size() > fakeusb::kMostMore) ADD_FAILURE() << "more consoles than the fake has";
    // Room for the other device, the first console, the eight of moreDevices and the closing null.
    // Being static, the array is overwritten by the next call and needs no freeing.
    static libusb_device* devices[3 + fakeusb::kMostMore];
    ssize_t n = 0;
    devices[n++] = &fakeusb::otherDevice;
    if (state().devicePresent) devices[n++] = &fakeusb::theDevice;
    for (size_t i = 0; i < state().more.size() && i < fakeusb::kMostMore; ++i) devices[n++] = &fakeusb::moreDevices[i];
    devices[n] = nullptr;
    *list = devices;
    return n;
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    record("free_device_list");
    // With unref_devices at 0 the references taken for the listed devices would stay held in the
    // real library, so the fake insists on 1.
    if (list == nullptr || unref_devices != 1) ADD_FAILURE() << "device list freed without its devices";
}

int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    const int console = fakeusb::consoleOf(dev);
    if (console != -2) {
        desc->idVendor = 0x16C0;
        desc->idProduct = 0x27DA;
        // Index 3 is the one libusb_get_string_descriptor_ascii answers to; 0 tells the caller
        // that the device has no serial string.
        desc->iSerialNumber = fakeusb::serialOf(console).empty() ? 0 : 3;
    } else {
        desc->idVendor = 0x1D6B;  // a root hub
        desc->idProduct = 0x0002;
    }
    return 0;
}

int libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    record("open");
    const int console = fakeusb::consoleOf(dev);
    if (console == -2) {
        // The other device comes first in the list, so a caller that opens the first entry without
        // looking at its ids ends up here.
        ADD_FAILURE() << "opening a device that is not the console";
        return LIBUSB_ERROR_ACCESS;
    }
    const int rc = console == -1 ? state().openRc : state().more[size_t(console)].openRc;
    // A refused open leaves the flag, State::opened and the caller's pointer untouched.
    if (rc != 0) return rc;
    if (fakeusb::liveFlag(console)) ADD_FAILURE() << "opening a console twice";
    fakeusb::liveFlag(console) = true;
    state().opened.push_back(fakeusb::portOf(console));
    *dev_handle = console == -1 ? &fakeusb::theHandle : &fakeusb::moreHandles[console];
    return 0;
}

libusb_device* libusb_get_device(libusb_device_handle* dev_handle) {
    record("get_device");
    fakeusb::checkHandle(dev_handle, "libusb_get_device");
    const int console = fakeusb::consoleOf(dev_handle);
    // A handle that is no console also gets theDevice; checkHandle has already failed the test by
    // then.
    return console >= 0 ? &fakeusb::moreDevices[console] : &fakeusb::theDevice;
}

void libusb_close(libusb_device_handle* dev_handle) {
    record("close");
    fakeusb::checkHandle(dev_handle, "libusb_close");
    const int console = fakeusb::consoleOf(dev_handle);
    // Clearing the flag makes a second close, or any later checked call on this handle, fail the
    // test.
    if (console != -2) fakeusb::liveFlag(console) = false;
}

uint8_t libusb_get_bus_number(libusb_device* dev) {
    const int console = fakeusb::consoleOf(dev);
    if (console == -2) return 1;
    return console == -1 ? state().bus : state().more[size_t(console)].bus;
}

int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    const int console = fakeusb::consoleOf(dev);
    if (console == -2) return 0;  // a root hub
    const std::vector<uint8_t>& ports = console == -1 ? state().ports : state().more[size_t(console)].ports;
    // Nothing is copied when the path does not fit, so the caller never sees part of one.
    if (int(ports.size()) > port_numbers_len) return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return int(ports.size());
}

int libusb_get_device_speed(libusb_device* dev) {
    const int console = fakeusb::consoleOf(dev);
    if (console == -2) return LIBUSB_SPEED_HIGH;
    return console == -1 ? state().speed : state().more[size_t(console)].speed;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle, uint8_t desc_index, unsigned char* data,
                                       int length) {
    record("get_string_descriptor");
    fakeusb::checkHandle(dev_handle, "libusb_get_string_descriptor_ascii");
    const int console = fakeusb::consoleOf(dev_handle);
    if (console == -2 || desc_index != 3 || fakeusb::serialOf(console).empty()) return LIBUSB_ERROR_PIPE;
    const std::string& serial = fakeusb::serialOf(console);
    // Leaves room for the closing zero, so length must be at least 1: a serial of 10 characters
    // with length 8 gives 7 characters and returns 7.
    const int n = std::min(int(serial.size()), length - 1);
    std::copy(serial.begin(), serial.begin() + n, data);
    data[n] = 0;
    return n;
}

int libusb_get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** config) {
    record("get_active_config_descriptor");
    if (fakeusb::consoleOf(dev) == -2) ADD_FAILURE() << "config of an unknown device";
    // The result and the config are shared by all consoles. On an error nothing is handed out, so
    // there is nothing to free.
    if (state().configRc != 0) return state().configRc;
    auto storage = fakeusb::build(state().config);
    *config = &storage->desc;
    fakeusb::handedOut[*config] = std::move(storage);
    // Goes down again only when a descriptor from handedOut is freed, so a count above 0 means one
    // is still held.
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
    // Also keeps the number within the two entries of kernelDriverActive.
    if (interface_number < 0 || interface_number > 1) return LIBUSB_ERROR_NOT_FOUND;
    // Only the first console can be scripted to have a kernel driver.
    if (fakeusb::consoleOf(dev_handle) != -1) return 0;
    return state().kernelDriverActive[interface_number] ? 1 : 0;
}

int libusb_detach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
    record("detach_kernel_driver " + std::to_string(interface_number));
    fakeusb::checkHandle(dev_handle, "libusb_detach_kernel_driver");
    // The detach is only recorded: kernelDriverActive keeps its value, so asking again gives the
    // same answer.
    return 0;
}

int libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
    record("claim_interface " + std::to_string(interface_number));
    fakeusb::checkHandle(dev_handle, "libusb_claim_interface");
    if (interface_number < 0 || interface_number > 1) return LIBUSB_ERROR_NOT_FOUND;
    const int console = fakeusb::consoleOf(dev_handle);
    if (console == -2) return LIBUSB_ERROR_NO_DEVICE;
    // Noted before the result is looked up, so the list holds attempts, refused ones included.
    state().claimed.push_back(fakeusb::portOf(console));
    return console == -1 ? state().claimRc[interface_number] : state().more[size_t(console)].claimRc[interface_number];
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
    // A blocking transfer would take the next scripted reply ahead of the queued ones still
    // waiting for theirs.
    if (!fakeusb::queue.empty()) ADD_FAILURE() << "libusb_bulk_transfer while submitted transfers are in flight";
    *transferred = 0;
    fakeusb::State& s = state();
    // A silent device: sleeps for the timeout, but no longer than the cap, so tests stay quick. A
    // timeout of 0 means no limit in libusb and here sleeps for the cap.
    if (s.replies.empty()) {
        s.transfers.push_back(fakeusb::Transfer{endpoint, length, timeout, {}, false});
        std::this_thread::sleep_for(
            std::chrono::milliseconds(timeout == 0 ? s.idleSleepCapMs : std::min(timeout, s.idleSleepCapMs)));
        return LIBUSB_ERROR_TIMEOUT;
    }
    int n = 0;
    fakeusb::Reply r = fakeusb::startTransfer(endpoint, data, length, timeout, false, n);
    *transferred = n;
    return r.rc;
}

libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    if (iso_packets != 0) ADD_FAILURE() << "a bulk transfer needs no isochronous packets";
    // Counted from 0, failures included: with allocFailsAt at 2 the third call fails and the
    // fourth works again.
    if (state().transfersAllocated++ == state().allocFailsAt) return nullptr;
    ++state().transfersLive;
    return new libusb_transfer();
}

void libusb_free_transfer(libusb_transfer* transfer) {
    if (transfer == nullptr) return;
    for (const fakeusb::Queued& q : fakeusb::queue) {
        if (q.transfer == transfer) ADD_FAILURE() << "freeing a transfer in flight";
    }
    --state().transfersLive;
    delete transfer;
}

int libusb_submit_transfer(libusb_transfer* transfer) {
    fakeusb::checkHandle(transfer->dev_handle, "libusb_submit_transfer");
    if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK) ADD_FAILURE() << "a submitted transfer that is not bulk";
    fakeusb::State& s = state();
    // Also counted from 0. A refused transfer is neither queued nor counted as in flight, and it
    // gets no callback.
    if (s.submissions++ == s.refuseSubmitAt) return s.submitRc;
    fakeusb::Queued queued;
    queued.transfer = transfer;
    fakeusb::queue.push_back(queued);
    // inFlight goes down only when a callback is delivered, so the peak includes transfers that
    // have ended but whose callback has not yet run.
    s.mostInFlight = std::max(s.mostInFlight, ++s.inFlight);
    fakeusb::advance();
    return 0;
}

int libusb_cancel_transfer(libusb_transfer* transfer) {
    auto& queue = fakeusb::queue;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->transfer != transfer) continue;
        const bool wasFront = it == queue.begin();
        transfer->status = LIBUSB_TRANSFER_CANCELLED;
        // A started transfer keeps the count of bytes it moved; one that never started could still
        // carry the count of an earlier use.
        if (!it->started) transfer->actual_length = 0;
        queue.erase(it);
        // Queued before advance() runs, so its callback comes ahead of those of the transfers that
        // end after it.
        fakeusb::ended.push_back(transfer);
        // The controller goes on with the next transfer at once.
        if (wasFront) fakeusb::advance();
        return 0;
    }
    // A transfer that has already ended is no longer in the queue, so cancelling it changes
    // nothing and its callback still comes with its own status.
    return LIBUSB_ERROR_NOT_FOUND;
}

int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
    if (ctx != &fakeusb::theContext || !state().contextLive) ADD_FAILURE() << "events without a live context";
    // Checked before anything else, so a caller whose condition is already met neither waits nor
    // runs callbacks.
    if (completed != nullptr && *completed) return 0;
    fakeusb::advance();
    if (fakeusb::ended.empty()) {
        // Nothing ends until a delay passes or the link cancels: wait a
        // little, as long as tv allows and no longer than the next end.
        auto wait = std::chrono::milliseconds(state().idleSleepCapMs);
        if (tv != nullptr) {
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec)));
        }
        if (!fakeusb::queue.empty() && fakeusb::queue.front().started && !fakeusb::queue.front().stalled) {
            auto untilEnd = std::chrono::duration_cast<std::chrono::milliseconds>(fakeusb::queue.front().endsAt -
                                                                                   fakeusb::Clock::now());
            // The end may have passed since advance() looked, which makes untilEnd negative; the
            // wait is then 0.
            wait = std::max(std::chrono::milliseconds(0), std::min(wait, untilEnd));
        }
        std::this_thread::sleep_for(wait);
        // Waits at most once, so the call may return with no callback run, and the caller has to
        // call again until its condition is met.
        fakeusb::advance();
    }
    while (!fakeusb::ended.empty()) {
        libusb_transfer* t = fakeusb::ended.front();
        // Popped and counted out before the callback, which may submit the same transfer again or
        // free it; t is not touched afterwards. If that new submission ends at once, this loop
        // delivers it too.
        fakeusb::ended.pop_front();
        --state().inFlight;
        t->callback(t);
    }
    return 0;
}

const char* libusb_strerror(int errcode) {
    // Stable pointers: the link may keep one while asking for another.
    static std::map<int, std::string> texts;
    // A map's nodes stay where they are when others are added, and reset() does not clear this
    // one, so the pointers returned stay good.
    auto it = texts.find(errcode);
    if (it == texts.end()) it = texts.emplace(errcode, fakeusb::errorText(errcode)).first;
    return it->second.c_str();
}
