// tovira-handshake-probe: opens the console's USB link the way an embedding
// program does and runs the stream-channel handshake once. With --emu it
// does the same against an emulated console serving a folder, so that a
// scenario can compare both transports.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "emu/loopback_link.h"
#include "link/link.h"

using namespace tovira;

namespace {

constexpr const char* kUsage =
    "usage: tovira-handshake-probe [--emu <card-folder> [--code N]]\n"
    "Runs handshake(true, false, 7, 2000) on the console's USB device, or on an\n"
    "emulated console serving <card-folder> whose reply carries code N.\n";

}  // namespace

int main(int argc, char* argv[]) {
    std::string emuCard;
    unsigned long code = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--emu" && i + 1 < argc) {
            emuCard = argv[++i];
        } else if (a == "--code" && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            code = std::strtoul(argv[++i], &end, 0);
            if (errno != 0 || *end != '\0' || code > 0xFFFFFFFFul) {
                std::fputs(kUsage, stderr);
                return 1;
            }
        } else {
            std::fputs(kUsage, stderr);
            return a == "-h" || a == "--help" ? 0 : 1;
        }
    }

    std::unique_ptr<Link> link;
    if (emuCard.empty()) {
        link = std::make_unique<UsbLink>();
    } else {
        auto loopback = std::make_unique<LoopbackLink>(emuCard);
        loopback->device().setHandshakeCode(uint32_t(code));
        link = std::move(loopback);
    }
    if (!link->open()) {
        std::fprintf(stderr, "连接 Switch 失败: %s\n", link->lastError());
        return 1;
    }
    bool accepted = link->handshake(true, false, 7, 2000);
    if (accepted) {
        std::puts("握手成功");
    } else {
        std::fprintf(stderr, "握手失败: %s\n", link->lastError());
    }
    link->close();
    return accepted ? 0 : 1;
}
