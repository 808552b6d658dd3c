// A USB gadget described in configfs: device identity, one configuration and
// one FunctionFS function instance, bound to a device controller on demand.
#pragma once

#include <string>

namespace tovira {

namespace gadget {

class ConfigfsGadget {
public:
    // name is both the gadget's folder under usb_gadget/ and the FunctionFS
    // instance name (the device name to mount FunctionFS with); serial is the
    // device's serial string, which tells two gadgets on one host apart.
    static constexpr const char* kDefaultSerial = "0001";
    ConfigfsGadget(std::string configfsRoot, std::string name, std::string serial = kDefaultSerial);
    ~ConfigfsGadget();
    ConfigfsGadget(const ConfigfsGadget&) = delete;
    ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

    // Builds the gadget's tree. A leftover tree of the same name is removed
    // first, unless it is bound to a controller (then another gadget program
    // is probably serving it and create() fails).
    bool create();
    // Writes the controller's name into the gadget's UDC file. An empty name
    // picks the first controller under /sys/class/udc.
    bool bind(const std::string& udc);
    void unbind();
    // Unbinds and removes the tree; safe to call more than once.
    void remove();

    const std::string& boundUdc() const { return udcName; }
    const std::string& lastError() const { return error; }

private:
    bool fail(const std::string& what, int err);
    bool makeDir(const std::string& path);
    bool writeAttr(const std::string& path, const std::string& value);
    void removeTree();

    std::string root;  // configfs mount point
    std::string name;
    std::string serial;
    std::string dir;   // the gadget's folder
    std::string udcName;
    bool created = false;
    std::string error;
};

// The first USB device controller the kernel offers, or "" when none.
std::string firstUdc();

}  // namespace gadget

}  // namespace tovira
