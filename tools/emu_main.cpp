// tovira-emu [--variant V] <card-folder> <command> [arguments]: the tool's
// own command frame over the loopback link, with the emulated console serving
// the folder as its SD card and making the choices the device contract
// leaves open as V says (see emu::CardOptions). Output and exit status are
// those of tovira-cli.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/tool.h"
#include "emu/card_service.h"
#include "emu/loopback_link.h"

using namespace tovira;

int main(int argc, char* argv[]) {
    emu::CardOptions options;
    int first = 1;
    if (argc > 1 && std::string(argv[1]) == "--variant") {
        std::string bad;
        if (argc < 3 || !emu::CardOptions::parse(argv[2], options, bad)) {
            std::fprintf(stderr, "未知的控制台变体: %s\n可用: %s\n", argc < 3 ? "" : bad.c_str(), emu::kCardOptionsHelp);
            return 1;
        }
        first = 3;
    }
    if (argc <= first) {
        std::fputs("用法: tovira-emu [--variant 变体] <卡目录> <命令> [参数]\n", stderr);
        return 1;
    }
    struct stat st;
    if (stat(argv[first], &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "卡目录不存在: %s\n", argv[first]);
        return 1;
    }
    LoopbackLink link(argv[first], options);
    // The tool sees its own command line: a program name, then the command.
    std::vector<char*> args;
    args.push_back(argv[0]);
    for (int i = first + 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return runTool(int(args.size() - 1), args.data(), link);
}
