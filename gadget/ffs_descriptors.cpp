/*
 * Serialises the two blobs that FunctionFS reads from ep0 before the endpoint files appear.
 * buildDescriptors() has putSpeed() lay out the same two interfaces once per speed, then joins the
 * sets behind a header of counts. buildStrings() writes the names those interfaces refer to by
 * index. Both patch the total length in last, when the size is known.
 */
#include "gadget/ffs_descriptors.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <cstring>

#include "proto/bytes.h"

namespace tovira {

namespace gadget {

namespace {

constexpr uint8_t kVendorClass = 0xFF;
constexpr const char* kInterfaceNames[2] = {"Tovira stream channel", "Tovira file channel"};

void putU16(std::vector<uint8_t>& out, uint16_t v) {
    uint8_t b[2];
    proto::putU16(b, v);
    out.insert(out.end(), b, b + 2);
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    proto::putU32(b, v);
    out.insert(out.end(), b, b + 4);
}

void putInterface(std::vector<uint8_t>& out, uint8_t number) {
    out.push_back(USB_DT_INTERFACE_SIZE);
    out.push_back(USB_DT_INTERFACE);
    out.push_back(number);
    out.push_back(0);  // alternate setting
    out.push_back(2);  // endpoints
    out.push_back(kVendorClass);
    out.push_back(kVendorClass);
    out.push_back(0);           // protocol
    // String index 0 means no string in USB, so interface 0 uses entry 1 and interface 1 entry 2,
    // in the order of kInterfaceNames.
    out.push_back(number + 1);  // iInterface: the string table's entry
}

void putBulkEndpoint(std::vector<uint8_t>& out, uint8_t address, uint16_t packet, bool superSpeed) {
    out.push_back(USB_DT_ENDPOINT_SIZE);
    out.push_back(USB_DT_ENDPOINT);
    out.push_back(address);
    out.push_back(USB_ENDPOINT_XFER_BULK);
    putU16(out, packet);
    out.push_back(0);  // bInterval
    if (superSpeed) {
        // Super speed wants a companion after every endpoint: no bursts,
        // no streams.
        out.push_back(USB_DT_SS_EP_COMP_SIZE);
        out.push_back(USB_DT_SS_ENDPOINT_COMP);
        out.push_back(0);
        out.push_back(0);
        putU16(out, 0);
    }
}

// One speed's set; returns the number of descriptors it holds.
uint32_t putSpeed(std::vector<uint8_t>& out, uint16_t packet, bool superSpeed) {
    uint32_t count = 0;
    // Runs on across both interfaces, giving 0x81, 0x02, 0x83 and 0x04. This order decides which
    // of ep1 to ep4 is which, so it must match EndpointFile.
    uint8_t address = 1;
    for (uint8_t intf = 0; intf < 2; ++intf) {
        putInterface(out, intf);
        ++count;
        putBulkEndpoint(out, uint8_t(USB_DIR_IN | address++), packet, superSpeed);
        putBulkEndpoint(out, uint8_t(USB_DIR_OUT | address++), packet, superSpeed);
        // Each companion counts as a descriptor of its own: super speed totals 2 * (1 + 4) = 10,
        // the other speeds 2 * (1 + 2) = 6.
        count += superSpeed ? 4 : 2;
    }
    return count;
}

}  // namespace

std::vector<uint8_t> buildDescriptors() {
    std::vector<uint8_t> fs, hs, ss;
    uint32_t fsCount = putSpeed(fs, kFullSpeedPacket, false);
    uint32_t hsCount = putSpeed(hs, kHighSpeedPacket, false);
    uint32_t ssCount = putSpeed(ss, kSuperSpeedPacket, true);

    std::vector<uint8_t> out;
    putU32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    putU32(out, 0);  // total length, filled in below
    putU32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_SS_DESC);
    // The counts, and the sets after them, must follow the order of the flags: full, high, super.
    putU32(out, fsCount);
    putU32(out, hsCount);
    putU32(out, ssCount);
    out.insert(out.end(), fs.begin(), fs.end());
    out.insert(out.end(), hs.begin(), hs.end());
    out.insert(out.end(), ss.begin(), ss.end());
    // The length covers the header too: 24 bytes of header, 46 each for full and high speed and 70
    // for super speed make 186.
    proto::putU32(out.data() + 4, uint32_t(out.size()));
    return out;
}

std::vector<uint8_t> buildStrings() {
    std::vector<uint8_t> out;
    putU32(out, FUNCTIONFS_STRINGS_MAGIC);
    putU32(out, 0);  // total length, filled in below
    putU32(out, 2);  // strings per language
    putU32(out, 1);  // languages
    putU16(out, 0x0409);
    // The + 1 copies the terminating NUL, which is what separates one string from the next.
    for (const char* name : kInterfaceNames) out.insert(out.end(), name, name + std::strlen(name) + 1);
    proto::putU32(out.data() + 4, uint32_t(out.size()));
    return out;
}

}  // namespace gadget

}  // namespace tovira
