// The transport under the file-transfer client, and its libusb implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// libusb's own types stay in the global namespace, where libusb.h puts them.
struct libusb_config_descriptor;
struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

namespace tovira {

// Abstract transport with two channels: the stream channel (interface 0) and
// the file channel (interface 1). Failures are reported through the result;
// open() and handshake() also leave a text behind for lastError().
// A link starts no thread and holds no lock: callers serialise their use of a
// channel (FileClient does so for the file channel).
// The tool itself uses only open(), close(), lastError() and the file
// channel; the stream channel, its handshake and supportsFileTransfer() are
// the library's contract for the programs that embed it, and stay so.
class Link {
public:
    virtual ~Link() {}

    // Opens the device and prepares both channels. False leaves the reason in
    // lastError() and the link closed.
    virtual bool open() = 0;
    // Releases everything open() took. Safe in any state, any number of times.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Greets the device on the stream channel: waits up to timeoutMs for its
    // HELLO, sends the request carrying the flags and value, reads the reply.
    // True when the device accepted. Only on an open link; never closes it.
    // For embedding programs: the tool never greets.
    virtual bool handshake(bool flag1, bool flag2, unsigned char value, int timeoutMs) = 0;
    // One single read of up to len bytes. Returns the bytes received, 0 when
    // the timeout passed with nothing, -1 on any other failure.
    virtual int streamReadSome(void* data, int len, unsigned int timeoutMs) = 0;
    virtual int fileReadSome(void* data, int len, unsigned int timeoutMs) = 0;
    // Writes all len bytes on the file channel; true when all were taken.
    virtual bool fileWrite(void const* data, int len, unsigned int timeoutMs) = 0;
    // The most bytes one fileWrite moves in one transfer of the link. A
    // writer with a header and a small payload hands them over together
    // when they fit, since a transfer costs about the same whatever it
    // carries; larger writes are split by the link itself.
    virtual int fileTransferSize() const { return 32768; }
    // Whether answers nobody on this link asked for may still come on the
    // file channel (an earlier run's, left when it gave up or was killed):
    // the client then waits before it takes an answer that carries no
    // number (see FileClient::takeAnswer). True unless the link knows better: UsbLink says so only
    // when open() found such leftovers.
    virtual bool mayHoldStrayAnswers() const { return true; }
    // Whether open() reads away what an earlier run left on the file channel
    // (readUntilQuiet) before it returns, as it does unless told otherwise
    // before it is called. A caller that says no takes that on itself:
    // FileClient then reads the channel quiet before a first request that
    // changes something, and sends one that changes nothing at once, reading
    // the channel quiet and sending it again only when the first answer is
    // not that request's. A link with nothing to read away ignores it.
    virtual void setQuietAtOpen(bool quiet) { (void)quiet; }
    // True when the last open() was told not to read the channel quiet and
    // nothing has done so since: an earlier run's leftovers may be waiting.
    virtual bool quietLeftToCaller() const { return false; }
    // Reads the file channel until a short read brings nothing, for a
    // bounded while, and drops what came; true when anything did. Only on an
    // open link, before a request whose answer is still owed.
    virtual bool readUntilQuiet() { return false; }
    // Whether the link carries the file channel: every link does unless it
    // says otherwise. For embedding programs; the tool does not ask.
    virtual bool supportsFileTransfer() const { return true; }
    // Text of the last failing open() or handshake(); never null, empty until
    // the first such failure, valid as long as the link lives.
    virtual const char* lastError() const = 0;
};

// One console on the bus, as UsbLink::listConsoles() finds it.
struct UsbConsole {
    enum class Access { ready, busy, noPermission, failed };

    // How to choose it: its serial when it has one that no other console
    // attached shares, else its port path.
    std::string name;
    // Bus and port path, as in "1-2.3": the same while it stays in that port.
    std::string port;
    // Empty when it has none, or it could not be read (no permission).
    std::string serial;
    int speed = 0;  // libusb's numbering: 1 low, 2 full, 3 high, 4 super, 5 super+; 0 unknown
    Access access = Access::ready;
    std::string failure;  // for Access::failed, libusb's text
};

// The console's USB device 16C0:27DA through libusb-1.0.
class UsbLink : public Link {
public:
    static constexpr uint16_t kVendorId = 0x16C0;
    static constexpr uint16_t kProductId = 0x27DA;
    static constexpr int kMaxTransfer = 32768;  // bytes per bulk transfer in the whole-buffer loops
    // open() (unless told otherwise) and readUntilQuiet() read away what an
    // earlier run left on the file channel: reads of this many milliseconds
    // until one brings nothing, for at most kDrainLimitMs.
    static constexpr unsigned int kDrainReadMs = 20;
    static constexpr int kDrainLimitMs = 2000;
    // Transfers the file channel's whole-buffer writes keep queued: a whole
    // frame's payload, so the bus never waits for the host to hand it the
    // next 32768 bytes.
    static constexpr int kQueueDepth = 16;

    UsbLink() = default;
    ~UsbLink() override;
    UsbLink(const UsbLink&) = delete;
    UsbLink& operator=(const UsbLink&) = delete;

    // Which console open() takes, set before it. Unset, open() takes the
    // first console the bus lists that it can open. A name (a serial or a
    // port path, as UsbConsole::name) takes that console only; onlyOne
    // refuses, with no name, to pick one of several. Either way no console
    // but the one taken is claimed.
    struct DeviceFilter {
        std::string name;
        bool onlyOne = false;
    };
    void setDeviceFilter(DeviceFilter chosen) { filter = std::move(chosen); }

    // How many consoles the last open() found that the filter let through.
    // After a failed open(), several means the choice was left to the
    // caller: lastError() names them on one line.
    enum class Found { none, one, several };
    Found found() const { return foundKind; }

    // Every console attached, in the bus's order, each tried for whether it
    // could be opened now (opened and its interfaces claimed and released
    // at once). Only on a closed link; false leaves the reason in lastError().
    bool listConsoles(std::vector<UsbConsole>& consoles);

    bool open() override;
    void close() override;
    bool isOpen() const override { return handle != nullptr; }
    bool handshake(bool flag1, bool flag2, unsigned char value, int timeoutMs) override;
    int streamReadSome(void* data, int len, unsigned int timeoutMs) override;
    int fileReadSome(void* data, int len, unsigned int timeoutMs) override;
    bool fileWrite(void const* data, int len, unsigned int timeoutMs) override;
    int fileTransferSize() const override { return kMaxTransfer; }
    bool mayHoldStrayAnswers() const override { return drainFound || quietLeft; }
    void setQuietAtOpen(bool quiet) override { quietAtOpen = quiet; }
    bool quietLeftToCaller() const override { return quietLeft; }
    bool readUntilQuiet() override;
    const char* lastError() const override { return errorBuf; }

    // Read or write all len bytes on the given endpoint, at most 32768 bytes
    // per transfer, in order, each transfer with the whole timeoutMs (0 waits
    // forever) counted from when the transfers before it have ended. A
    // timeout after some bytes moved goes on; a timeout with nothing, or any
    // other error, fails. None of these touch lastError().
    bool readExact(unsigned char endpoint, uint8_t* data, int32_t len, uint32_t timeoutMs);
    bool writeExact(unsigned char endpoint, const uint8_t* data, int32_t len, uint32_t timeoutMs);
    bool streamRead(uint8_t* data, int32_t len, uint32_t timeoutMs) { return readExact(epStreamIn, data, len, timeoutMs); }
    bool fileRead(uint8_t* data, int32_t len, uint32_t timeoutMs) { return readExact(epFileIn, data, len, timeoutMs); }

    uint8_t streamInEndpoint() const { return epStreamIn; }
    uint8_t streamOutEndpoint() const { return epStreamOut; }
    uint8_t fileInEndpoint() const { return epFileIn; }
    uint8_t fileOutEndpoint() const { return epFileOut; }

private:
    class StreamChannel;  // the handshake's view of the stream channel

    // The transfers of one endpoint's whole-buffer loop, made by open() so
    // that no transfer call allocates.
    struct TransferQueue {
        libusb_transfer* slots[kQueueDepth] = {};
        int ended[kQueueDepth] = {};  // set by each transfer's callback
        int depth = 0;
    };

    bool transferExact(unsigned char endpoint, uint8_t* data, int32_t len, uint32_t timeoutMs);
    int32_t queuedRun(TransferQueue& queue, unsigned char endpoint, uint8_t* data, int32_t from, int32_t len,
                      uint32_t timeoutMs);
    TransferQueue& queueFor(unsigned char endpoint);
    int readSome(unsigned char endpoint, void* data, int len, unsigned int timeoutMs);
    void discoverEndpoints(const libusb_config_descriptor& config);
    // Opens the console the filter takes from the device list into handle:
    // 0, LIBUSB_ERROR_NOT_FOUND when none is there, else the first refusal;
    // sets foundKind, and errorBuf where the failure is the choice's.
    int openFromList();
    int openChosen(const std::vector<libusb_device*>& consoles);
    void tellSeveral(const std::vector<UsbConsole>& consoles);
    void tellChosenMissing(const std::vector<UsbConsole>& consoles);
    // Reads away what an earlier run left on the file channel; drainFound
    // tells whether there was anything.
    void drainFileChannel();
    bool prepareQueues();
    void freeQueues();

    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    uint8_t epStreamIn = 0;
    uint8_t epStreamOut = 0;
    uint8_t epFileIn = 0;
    uint8_t epFileOut = 0;
    bool drainFound = false;
    DeviceFilter filter;
    Found foundKind = Found::none;
    bool quietAtOpen = true;  // what setQuietAtOpen said
    bool quietLeft = false;   // open() skipped its drain, and none came since
    // Holds the longest text the link composes (the device-not-found hint,
    // with the consoles that are there when a chosen one is not) whole.
    char errorBuf[2048] = {};
    // Queued for the file channel's writes; one transfer at a time elsewhere
    // (a short IN transfer must end a read there, not leave a gap before the
    // next one's bytes, and the stream channel carries only the handshake).
    TransferQueue fileOutQueue;
    TransferQueue fileInQueue;
    TransferQueue streamOutQueue;
    TransferQueue streamInQueue;
};

}  // namespace tovira
