/*
 * Makes, binds and tears down a USB gadget through folders, attribute files and a link in
 * configfs. create() has to succeed before bind(), because the UDC file that bind() writes lies in
 * the folder create() makes; unbind() and remove() do nothing unless created is set. The helpers
 * return false once fail() has stored a message, so calls can be chained and lastError() names the
 * step that broke. Teardown lists what the tree holds instead of remembering it, so it also clears
 * a leftover gadget.
 */
#include "gadget/configfs_gadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace tovira {

namespace gadget {

namespace {

constexpr const char* kVendorId = "0x16C0";
constexpr const char* kProductId = "0x27DA";
constexpr const char* kDeviceVersion = "0x0100";
constexpr const char* kManufacturer = "Tovira";
constexpr const char* kProduct = "Tovira SD card service";
constexpr const char* kConfigName = "c.1";
constexpr const char* kEnglish = "0x409";

// A folder that can't be opened gives an empty list, so the loops in removeTree() pass over it.
// The names are sorted because readdir() promises no order and firstUdc() takes the first.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Trailing newlines and spaces are cut, so a UDC file holding just a newline reads as empty, which
// callers take as not bound. A failed open or read gives the same empty result.
std::string readAttr(const std::string& path) {
    std::string value;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return value;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) value.assign(buf, size_t(n));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value;
}

}  // namespace

std::string firstUdc() {
    std::vector<std::string> udcs = listDir("/sys/class/udc");
    return udcs.empty() ? std::string() : udcs.front();
}

ConfigfsGadget::ConfigfsGadget(std::string configfsRoot, std::string gadgetName, std::string serialString)
    : root(std::move(configfsRoot)),
      name(std::move(gadgetName)),
      serial(std::move(serialString)),
      dir(root + "/usb_gadget/" + name) {}

ConfigfsGadget::~ConfigfsGadget() { remove(); }

bool ConfigfsGadget::fail(const std::string& what, int err) {
    error = what + ": " + std::strerror(err);
    return false;
}

bool ConfigfsGadget::makeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail("mkdir " + path, errno);
    return true;
}

bool ConfigfsGadget::writeAttr(const std::string& path, const std::string& value) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail("open " + path, errno);
    // configfs takes an attribute in one write.
    ssize_t n = ::write(fd, value.data(), value.size());
    // Kept before close(), which may change errno.
    int err = errno;
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO.
    if (n != ssize_t(value.size())) return fail("write " + path, n < 0 ? err : EIO);
    return true;
}

bool ConfigfsGadget::create() {
    struct stat st;
    if (::stat((root + "/usb_gadget").c_str(), &st) != 0) {
        error = "no " + root + "/usb_gadget: load libcomposite and mount configfs on " + root;
        return false;
    }
    if (::stat(dir.c_str(), &st) == 0) {
        // On a new object this returns while created is still false, so the destructor leaves the
        // bound gadget alone.
        if (!readAttr(dir + "/UDC").empty()) {
            error = "gadget " + name + " exists and is bound to " + readAttr(dir + "/UDC");
            return false;
        }
        removeTree();
    }
    // Set before the first mkdir, so that remove() also clears a tree left half built by a failed
    // step.
    created = true;
    std::string config = dir + "/configs/" + kConfigName;
    std::string function = dir + "/functions/ffs." + name;
    // The chain stops at the first failure. Parents come before children, and the function before
    // its link: for the name g, configs/c.1/ffs.g points to functions/ffs.g.
    return makeDir(dir) && writeAttr(dir + "/idVendor", kVendorId) && writeAttr(dir + "/idProduct", kProductId) &&
           writeAttr(dir + "/bcdDevice", kDeviceVersion) && makeDir(dir + "/strings/" + kEnglish) &&
           writeAttr(dir + "/strings/" + kEnglish + "/manufacturer", kManufacturer) &&
           writeAttr(dir + "/strings/" + kEnglish + "/product", kProduct) &&
           writeAttr(dir + "/strings/" + kEnglish + "/serialnumber", serial) && makeDir(config) &&
           writeAttr(config + "/MaxPower", "100") && makeDir(config + "/strings/" + kEnglish) &&
           writeAttr(config + "/strings/" + kEnglish + "/configuration", "Tovira") && makeDir(function) &&
           (::symlink(function.c_str(), (config + "/ffs." + name).c_str()) == 0 || errno == EEXIST ||
            fail("symlink " + function, errno));
}

bool ConfigfsGadget::bind(const std::string& udc) {
    std::string chosen = udc.empty() ? firstUdc() : udc;
    if (chosen.empty()) {
        error = "no USB device controller in /sys/class/udc";
        return false;
    }
    if (!writeAttr(dir + "/UDC", chosen)) return false;
    udcName = chosen;
    return true;
}

void ConfigfsGadget::unbind() {
    if (!created) return;
    // An empty string would write no bytes at all, so a newline stands for the empty controller
    // name that unbinds.
    if (!readAttr(dir + "/UDC").empty()) writeAttr(dir + "/UDC", "\n");
    udcName.clear();
}

void ConfigfsGadget::remove() {
    if (!created) return;
    unbind();
    removeTree();
    created = false;
}

// Attribute files are not deleted one by one: configfs drops them with their folder. Failed
// removals are passed over without a message.
void ConfigfsGadget::removeTree() {
    // configfs removes in reverse order of creation: links, strings, configs,
    // functions, then the gadget itself.
    for (const std::string& c : listDir(dir + "/configs")) {
        std::string config = dir + "/configs/" + c;
        for (const std::string& e : listDir(config)) {
            struct stat st;
            // lstat() looks at the link itself; stat() would follow it to the function's folder
            // and the link would stay.
            if (::lstat((config + "/" + e).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink((config + "/" + e).c_str());
        }
        for (const std::string& s : listDir(config + "/strings")) ::rmdir((config + "/strings/" + s).c_str());
        ::rmdir(config.c_str());
    }
    for (const std::string& f : listDir(dir + "/functions")) ::rmdir((dir + "/functions/" + f).c_str());
    for (const std::string& s : listDir(dir + "/strings")) ::rmdir((dir + "/strings/" + s).c_str());
    ::rmdir(dir.c_str());
}

}  // namespace gadget

}  // namespace tovira
