// The emulated console's USB function on FunctionFS: ep0 events in the
// calling thread, one worker thread per channel moving bytes between the
// endpoint files and an emu::Device.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu/device.h"

// The kernel's record, from <linux/usb/functionfs.h>.
struct usb_functionfs_event;

namespace tovira {

namespace gadget {

class FfsFunction {
public:
    struct Faults {
        // Never send this response of the file channel, counted from 1 over
        // the program's life (0: send all). For tests of the host's timeouts.
        uint64_t dropResponse = 0;
    };

    enum class Mode {
        Service,  // the card service on both channels
        // For measuring the bus: the file channel's IN endpoint sends
        // frame-sized transfers without end and its OUT endpoint takes
        // whatever comes, both stamped with their stream offset every
        // kStampEvery bytes; the device is not used.
        SinkSource,
    };
    static constexpr uint64_t kStampEvery = 4096;

    // The device must outlive the function; the function serialises its use.
    FfsFunction(emu::Device& device, Faults faults, Mode mode = Mode::Service);
    ~FfsFunction();
    FfsFunction(const FfsFunction&) = delete;
    FfsFunction& operator=(const FfsFunction&) = delete;

    // Opens ep0 of the FunctionFS instance mounted at dir, writes the
    // descriptors and strings, and opens the four endpoint files. After this
    // the gadget may be bound to a controller.
    bool open(const std::string& dir);
    // Handles ep0 events until wakeFd becomes readable (true) or ep0 fails
    // (false). Channels are served from each ENABLE to the next DISABLE,
    // UNBIND or ENABLE; every ENABLE starts the device afresh.
    bool serve(int wakeFd);
    // Stops the workers and closes every file; safe to call more than once.
    void close();

    const std::string& lastError() const { return error; }

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void handleEvent(const usb_functionfs_event& event);
    void startWorkers();
    void stopWorkers();
    void fileLoop(Worker& self);
    void streamLoop(Worker& self);
    void sourceLoop(Worker& self);
    void sinkLoop(Worker& self);
    bool ioFailed(const char* what, int err);
    bool sendTransfer(int fd, const uint8_t* data, size_t len, uint16_t packet);

    emu::Device& device;
    std::mutex deviceMutex;
    Faults faults;
    Mode mode;
    uint64_t responsesSeen = 0;
    int ep0 = -1;
    int eps[5] = {-1, -1, -1, -1, -1};  // endpoint files ep1..ep4 at their numbers
    std::atomic<bool> stopping{false};
    Worker fileWorker;
    Worker streamWorker;
    bool running = false;
    std::string error;
};

}  // namespace gadget

}  // namespace tovira
