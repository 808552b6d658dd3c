// tovira-emu <card-folder> <command> [arguments]: the tool's own command
// frame over the loopback link, with the emulated console serving the folder
// as its SD card. Output and exit status are those of tovira-cli.
#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "cli/tool.h"
#include "emu/loopback_link.h"

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fputs("用法: tovira-emu <卡目录> <命令> [参数]\n", stderr);
        return 1;
    }
    struct stat st;
    if (stat(argv[1], &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "卡目录不存在: %s\n", argv[1]);
        return 1;
    }
    LoopbackLink link(argv[1]);
    // The tool sees its own command line: a program name, then the command.
    std::vector<char*> args;
    args.push_back(argv[0]);
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return runTool(int(args.size() - 1), args.data(), link);
}
