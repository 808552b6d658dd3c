// tovira-cli devices: every console attached, one a line, and whether each
// can be opened now. Opens none for longer than it takes to tell.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/messages.h"
#include "cli/streams.h"
#include "link/link.h"

namespace tovira {

namespace {

const char* speedText(int speed) {
    switch (speed) {
        case 1: return msg::kSpeedLow;
        case 2: return msg::kSpeedFull;
        case 3: return msg::kSpeedHigh;
        case 4: return msg::kSpeedSuper;
        case 5: return msg::kSpeedSuperPlus;
        default: return msg::kSpeedUnknown;
    }
}

std::string accessText(const UsbConsole& console) {
    switch (console.access) {
        case UsbConsole::Access::ready: return msg::kDeviceReady;
        case UsbConsole::Access::busy: return msg::kDeviceBusy;
        case UsbConsole::Access::noPermission: return msg::kDeviceNoPermission;
        case UsbConsole::Access::failed: break;
    }
    char text[256];
    std::snprintf(text, sizeof text, msg::kDeviceFailed, console.failure.c_str());
    return text;
}

// Names come from the devices; a byte that would break the line or the
// columns shows as '?'.
std::string shown(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}

}  // namespace

bool cmdDevices(const CommandArgs& args, UsbLink* usb) {
    if (!args.names.empty()) {
        printUsage();
        return false;
    }
    std::vector<UsbConsole> consoles;
    if (usb != nullptr && !usb->listConsoles(consoles)) {
        printError(msg::kDevicesFailed, usb->lastError());
        return false;
    }
    for (const UsbConsole& c : consoles) {
        std::printf(msg::kDeviceLine, shown(c.name).c_str(), c.port.c_str(), speedText(c.speed),
                    accessText(c).c_str());
    }
    // Standard output stays empty for scripts; the person is told.
    if (consoles.empty()) printError(msg::kNoDevices, unsigned(UsbLink::kVendorId), unsigned(UsbLink::kProductId));
    return true;
}

}  // namespace tovira
