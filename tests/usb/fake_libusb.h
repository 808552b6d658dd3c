// A scripted stand-in for the libusb functions the link calls. Tests describe
// the device (its configuration, claim results, transfer answers) in
// fakeusb::state() and read back what the link asked for.
// Single-threaded: one test at a time drives it.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace fakeusb {

struct Endpoint {
    uint8_t address;
    uint8_t attributes;  // bmAttributes; the low two bits are the transfer type
};
constexpr uint8_t kControl = 0, kIsochronous = 1, kBulk = 2, kInterrupt = 3;

struct AltSetting {
    uint8_t interfaceNumber;  // bInterfaceNumber
    std::vector<Endpoint> endpoints;
};
// One entry of the configuration's interface list: its alternate settings.
using Interface = std::vector<AltSetting>;
using Config = std::vector<Interface>;

// Interface 0 with bulk 0x81/0x01, interface 1 with bulk 0x82/0x02.
Config goodConfig();

// One answer of a transfer, synchronous (libusb_bulk_transfer) or submitted
// (libusb_submit_transfer). Answers are used in order, whatever the endpoint,
// as transfers start; the record of transfers shows where each went.
//
// Submitted transfers form one queue and start one after the other, as an
// endpoint's do: each takes the next answer when the one before it has
// ended, and moves its bytes then. An answer with LIBUSB_ERROR_TIMEOUT moves
// its bytes and then nothing more: the transfer stays in flight until it is
// cancelled (the link keeps the clock; libusb is given none). When a started
// transfer is cancelled, the next one in the queue that is not cancelled yet
// starts at once, as a host controller would, so a link that cancelled the
// older transfers first would see bytes move behind a gap.
struct Reply {
    int rc = 0;
    // Bytes moved; -1 means all that was asked (or all of data, for IN).
    int transferred = -1;
    // Bytes an IN transfer delivers. Empty: the fake delivers patternByte()
    // of the running count of IN bytes, so loops can be checked for order.
    std::vector<uint8_t> data;
    // A submitted transfer ends this long after it started.
    unsigned int delayMs = 0;
};
Reply accept(int transferred = -1);
Reply bytes(std::vector<uint8_t> data, int rc = 0);
Reply timeout(int transferred = 0);
Reply error(int rc, int transferred = 0);
Reply later(unsigned int delayMs, Reply reply);

uint8_t patternByte(size_t index);

// A transfer that started (a submitted one that was cancelled before its
// turn never did, and is not recorded).
struct Transfer {
    uint8_t endpoint;
    int length;
    unsigned int timeoutMs;     // what libusb was told
    std::vector<uint8_t> sent;  // what an OUT transfer took
    bool submitted = false;     // through libusb_submit_transfer
};

// A console on the bus besides the one State's own fields describe, listed
// after it, in order.
struct Console {
    std::string serial;  // empty: the device has no serial string
    uint8_t bus = 1;
    std::vector<uint8_t> ports = {2};
    int speed = LIBUSB_SPEED_HIGH;
    int openRc = 0;
    int claimRc[2] = {0, 0};
    bool handleLive = false;  // record
};

struct State {
    // Script.
    int initRc = 0;
    bool devicePresent = true;
    // The first console's place on the bus and its serial (empty: none).
    std::string serial;
    uint8_t bus = 1;
    std::vector<uint8_t> ports = {1};
    int speed = LIBUSB_SPEED_HIGH;
    std::vector<Console> more;
    // Non-zero: the device is in the list, but opening it fails with this
    // (the lookup by ids then yields null, as libusb's does).
    int openRc = 0;
    int configRc = 0;
    Config config = goodConfig();
    bool kernelDriverActive[2] = {false, false};
    int claimRc[2] = {0, 0};
    std::deque<Reply> replies;
    // With no reply left, a transfer times out with nothing after
    // min(its timeout, this) milliseconds, like a silent device but quicker.
    unsigned int idleSleepCapMs = 5;
    // Non-negative: libusb_alloc_transfer call number allocFailsAt (from 0)
    // yields null, as libusb's does when memory runs out.
    int allocFailsAt = -1;
    // Non-negative: libusb_submit_transfer call number refuseSubmitAt (from
    // 0) returns submitRc and queues nothing.
    int refuseSubmitAt = -1;
    int submitRc = LIBUSB_ERROR_NO_DEVICE;

    // Record.
    // Every libusb call but libusb_strerror and those of submitted transfers
    // (allocation, submission, cancellation, event handling), in order.
    std::vector<std::string> calls;
    std::vector<Transfer> transfers;
    int transfersAllocated = 0;  // libusb_alloc_transfer calls
    int transfersLive = 0;       // allocated and not freed
    int submissions = 0;         // libusb_submit_transfer calls
    size_t inFlight = 0;         // submitted, callback not yet delivered
    size_t mostInFlight = 0;
    size_t inBytesDelivered = 0;
    int configsOutstanding = 0;
    bool contextLive = false;
    bool handleLive = false;  // the first console's; more[i].handleLive for the others
    // Port paths ("1-2.3") of the consoles opened (each libusb_open that
    // succeeded) and claimed (each libusb_claim_interface), in order.
    std::vector<std::string> opened;
    std::vector<std::string> claimed;
};

State& state();
// Whether any console is still open.
bool anyHandleLive();
// Back to a present, well-formed device with nothing recorded.
void reset();
// The text the fake's libusb_strerror gives for rc.
std::string errorText(int rc);

}  // namespace fakeusb
