// tovira-emu [--variant V] [--cut-after-bytes N] <card-folder> <command>
// [arguments], or tovira-emu --help | --version: the tool's own command frame over the loopback link, with the
// emulated console serving the folder as its SD card and making the choices
// the device contract leaves open as V says (see emu::CardOptions). Output
// and exit status are those of tovira-cli. With --cut-after-bytes the cable
// is cut once the console has stored N bytes of Write data: the answer to
// that Write never comes, and nothing after it goes through. SIGUSR1 cuts
// it at the next request, whatever that is (a mount's ping, say).
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/tool.h"
#include "emu/card_service.h"
#include "emu/loopback_link.h"

using namespace tovira;

namespace {

std::atomic<bool> gCutNow{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets it");

void onCutSignal(int) { gCutNow.store(true); }

#ifndef TOVIRA_VERSION
#define TOVIRA_VERSION "unknown"  // the build names the project's version
#endif

constexpr char kUsageLine[] = "用法: tovira-emu [--variant 变体] <卡目录> <命令> [参数]\n";

void printHelp() {
    // The variant list in the column of its option.
    std::string variants = emu::kCardOptionsHelp;
    for (size_t at = 0; (at = variants.find('\n', at)) != std::string::npos; at += 2) variants.insert(at + 1, 28, ' ');
    std::printf(
        "用法: tovira-emu [--variant 变体] [--cut-after-bytes 字节数] <卡目录> <命令> [参数]\n"
        "\n"
        "以 <卡目录> 为 SD 卡的模拟控制台,经回环连接运行 tovira-cli 的命令;\n"
        "输出与退出状态同 tovira-cli (命令见 tovira-cli --help)。\n"
        "\n"
        "  --variant 变体            设备约定未定之处控制台如何选择:\n"
        "                            %s\n"
        "  --cut-after-bytes 字节数  控制台收下这么多写入数据后切断连接\n"
        "  -h, --help                显示本帮助\n"
        "  --version                 显示版本\n",
        variants.c_str());
}

}  // namespace

int main(int argc, char* argv[]) {
    // Its own words first: help and the version need no card folder.
    if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        printHelp();
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tovira-emu %s\n", TOVIRA_VERSION);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    emu::CardOptions options;
    uint64_t cutAfterBytes = 0;
    int first = 1;
    for (;;) {
        const std::string word = argc > first ? argv[first] : "";
        if (word == "--variant") {
            std::string bad;
            if (argc < first + 2 || !emu::CardOptions::parse(argv[first + 1], options, bad)) {
                std::fprintf(stderr, "未知的控制台变体: %s\n可用: %s\n", argc < first + 2 ? "" : bad.c_str(),
                             emu::kCardOptionsHelp);
                return 1;
            }
        } else if (word == "--cut-after-bytes") {
            char* end = nullptr;
            cutAfterBytes = argc < first + 2 ? 0 : std::strtoull(argv[first + 1], &end, 10);
            if (cutAfterBytes == 0 || !end || *end != '\0') {
                std::fputs("--cut-after-bytes 需要一个正整数\n", stderr);
                return 1;
            }
        } else {
            break;
        }
        first += 2;
    }
    if (argc <= first) {
        std::fputs(kUsageLine, stderr);
        return 1;
    }
    struct stat st;
    if (stat(argv[first], &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "卡目录不存在: %s\n", argv[first]);
        return 1;
    }
    LoopbackLink link(argv[first], options);
    uint64_t stored = 0;  // Write data the console has taken, for --cut-after-bytes
    link.hooks().rewrite = [&link, &stored, cutAfterBytes](uint64_t exchange, const FtHeader& request,
                                                           std::vector<uint8_t>& frame) {
        if (request.opcode == static_cast<uint32_t>(FtOp::Write)) stored += request.arg1;
        if (!gCutNow.load() && (cutAfterBytes == 0 || stored < cutAfterBytes)) return;
        link.hooks().cutAfterExchanges = exchange;
        frame.clear();
    };
    struct sigaction cut;
    std::memset(&cut, 0, sizeof cut);
    cut.sa_handler = onCutSignal;
    cut.sa_flags = SA_RESTART;
    sigemptyset(&cut.sa_mask);
    sigaction(SIGUSR1, &cut, nullptr);
    // The tool sees its own command line: a program name, then the command.
    std::vector<char*> args;
    args.push_back(argv[0]);
    for (int i = first + 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return runTool(int(args.size() - 1), args.data(), link);
}
