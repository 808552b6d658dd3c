// tovira-gadget: presents the emulated console on a USB device port through
// configfs and FunctionFS, serving a folder as the SD card.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emu/card_service.h"
#include "emu/device.h"
#include "gadget/configfs_gadget.h"
#include "gadget/ffs_function.h"

using namespace tovira;

namespace {

// Goes to stdout with exit status 0 when help is asked for, and to stderr with status 1 when the
// command line is refused.
constexpr const char* kUsage =
    "usage: tovira-gadget [options] <card-folder>\n"
    "\n"
    "Presents the Tovira card service as USB device 16C0:27DA on this machine's\n"
    "device controller and serves <card-folder> as the SD card until SIGTERM or\n"
    "SIGINT. It creates the configfs gadget (configfs mounted, libcomposite and\n"
    "usb_f_fs loaded), mounts its FunctionFS instance, writes the descriptors,\n"
    "binds the controller, and undoes all of it on the way out.\n"
    "\n"
    "  --name NAME            gadget folder and FunctionFS instance (default: tovira)\n"
    "  --udc NAME             controller to bind (default: the first in /sys/class/udc)\n"
    "  --ffs-dir DIR          FunctionFS mount point (default: /dev/usb-ffs/NAME)\n"
    "  --configfs DIR         configfs mount point (default: /sys/kernel/config)\n"
    "  --serial S             the device's serial string (default: 0001)\n"
    "  --handshake-code N     code of the handshake reply (default: 0, accepted)\n"
    "  --variant V            the choices the device contract leaves open: default,\n"
    "                         strictest, or a comma-separated list of keep-tail,\n"
    "                         refuse-rename, mkdir-parents, opaque-cursors,\n"
    "                         result-codes, unnumbered, page-entries=N,\n"
    "                         page-bytes=N; fat (names as on an exFAT card),\n"
    "                         fat32 (also files under 4 GiB)\n"
    "  --drop-response N      test fault: never send the N-th file-channel response\n"
    "  --sink-source          no card service: the file channel sends and takes bulk\n"
    "                         data without end, for measuring the bus\n"
    "  --ping-pong            Read and Write answered without touching the card, for\n"
    "                         measuring the protocol's own cost\n"
    "  -h, --help             this text\n"
    "\n"
    "The HELLO banner is queued on the stream channel at every ENABLE and again\n"
    "after every handshake reply; it waits there until a host reads it.\n";

// Carries a stop signal to serve(), which gets the read end as its wakeFd. Nothing here reads the
// byte back, so a signal that comes while the gadget is still being set up is not lost: serve()
// finds the pipe readable as soon as it looks.
int wakePipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed. The result
// is dropped on purpose: the pipe is non-blocking, and a write that fails because it is full means
// a wake-up byte is already waiting.
void onStop(int) {
    char c = 0;
    (void)!::write(wakePipe[1], &c, 1);
}

// Accepts the whole text or nothing: "12x" fails because end stops at the x. Base 0 lets the
// prefix choose, so "0x10" is 16 and "010" is 8. Overflow shows only in errno, hence the reset
// before the call. strtoull would turn "-1" into 2^64-1, so a minus in front is refused. A null
// text, from an option that comes last, is false too.
bool parseNumber(const char* text, unsigned long long& value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 0);
    return errno == 0 && *end == '\0' && text[0] != '-';
}

// Creates each prefix that ends before a slash, then the full path: "/a/b" makes "/a" and "/a/b".
// Starting at 1 keeps a leading slash from giving an empty first part. Parts that exist already
// are passed over; on any other failure errno is left for the caller's message.
bool makeDirs(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

// Returns the exit status, so a caller can report and leave, or report and set status, in one
// statement.
int fail(const std::string& what) {
    std::fprintf(stderr, "tovira-gadget: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string name = "tovira";
    std::string udc;
    std::string ffsDir;
    std::string configfs = "/sys/kernel/config";
    std::string card;
    std::string serial = gadget::ConfigfsGadget::kDefaultSerial;
    unsigned long long code = 0;
    emu::CardOptions options;
    gadget::FfsFunction::Faults faults;
    gadget::FfsFunction::Mode mode = gadget::FfsFunction::Mode::Service;
    bool pingPong = false;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Null after the last argument. An option that lacks its value, or whose value is refused,
        // matches no branch of its own and ends at the bad-option message; a branch that uses the
        // value steps i past it.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long n = 0;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if ((a == "--name" || a == "--udc" || a == "--ffs-dir" || a == "--configfs") && value) {
            (a == "--name" ? name : a == "--udc" ? udc : a == "--ffs-dir" ? ffsDir : configfs) = value;
            ++i;
        } else if (a == "--serial" && value && *value) {
            serial = value;
            ++i;
        } else if (a == "--handshake-code" && parseNumber(value, n) && n <= 0xFFFFFFFFull) {
            code = n;
            ++i;
        } else if (a == "--variant" && value) {
            std::string bad;
            if (!emu::CardOptions::parse(value, options, bad)) {
                std::fprintf(stderr, "tovira-gadget: unknown variant word: %s\n%s", bad.c_str(), kUsage);
                return 1;
            }
            ++i;
        } else if (a == "--drop-response" && parseNumber(value, n) && n > 0) {
            // Zero does not get here, since dropResponse reads it as dropping nothing.
            faults.dropResponse = n;
            ++i;
        } else if (a == "--sink-source") {
            mode = gadget::FfsFunction::Mode::SinkSource;
        } else if (a == "--ping-pong") {
            pingPong = true;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "tovira-gadget: bad option or value: %s\n%s", a.c_str(), kUsage);
            return 1;
        } else if (card.empty()) {
            // A lone "-" is taken as a folder name, because the option test above wants more than
            // one character.
            card = a;
        } else {
            std::fprintf(stderr, "tovira-gadget: more than one card folder\n%s", kUsage);
            return 1;
        }
    }
    if (card.empty()) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    if (name.empty() || name.find('/') != std::string::npos) return fail("bad gadget name: " + name);
    // Derived only after the loop, so that --name counts wherever it stands among the options.
    if (ffsDir.empty()) ffsDir = "/dev/usb-ffs/" + name;

    // Declared outside the block that holds the FfsFunction, which keeps a reference to it and
    // must end first.
    emu::Device device(card, options);
    if (!device.valid()) return fail("not a folder: " + card);
    // The cast loses nothing: parsing refused codes above 0xFFFFFFFF.
    device.setHandshakeCode(uint32_t(code));
    device.setPingPong(pingPong);

    // Must exist before the handlers are installed, or an early signal would write to descriptor
    // -1.
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    struct sigaction sa = {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    // Lets restartable system calls resume after a signal instead of failing with EINTR; the stop
    // request travels through the pipe.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Otherwise a write to a closed pipe, such as a stderr whose reader has gone, would kill the
    // process before it could undo the gadget.
    signal(SIGPIPE, SIG_IGN);

    // configfs takes one line of text; a newline would end it early.
    if (serial.find('\n') != std::string::npos) return fail("bad serial: a line break in it");
    gadget::ConfigfsGadget usbGadget(configfs, name, serial);
    if (!usbGadget.create()) return fail(usbGadget.lastError());

    if (!makeDirs(ffsDir)) return fail("mkdir " + ffsDir + ": " + std::strerror(errno));
    // The mount source is the instance name, which the kernel knows only once the gadget's
    // function exists, so create() has to come first.
    if (::mount(name.c_str(), ffsDir.c_str(), "functionfs", 0, nullptr) != 0) {
        return fail("mounting FunctionFS " + name + " on " + ffsDir + ": " + std::strerror(errno));
    }

    // From here on a failure is kept in status instead of returned, so that the unmount and
    // removal below still run.
    int status = 0;
    {
        gadget::FfsFunction function(device, faults, mode);
        // The descriptors must be written before the controller is bound; the first step that
        // fails skips the later ones.
        if (!function.open(ffsDir)) {
            status = fail(function.lastError());
        } else if (!usbGadget.bind(udc)) {
            status = fail(usbGadget.lastError());
        } else {
            std::fprintf(stderr, "tovira-gadget: serving %s on %s\n", card.c_str(), usbGadget.boundUdc().c_str());
            if (!function.serve(wakePipe[0])) status = fail(function.lastError());
        }
        // The host sees the device leave before its channels close.
        usbGadget.unbind();
        // Open endpoint files would keep the mount busy, and the plain unmount below would then
        // fail.
        function.close();
    }
    ::umount2(ffsDir.c_str(), 0);
    usbGadget.remove();
    std::fprintf(stderr, "tovira-gadget: stopped\n");
    return status;
}
