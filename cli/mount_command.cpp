// tovira-cli mount <folder>: the card as a folder until it is unmounted.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/output.h"
#include "mount/mount.h"

bool cmdMount(int argc, char* argv[], FileClient& client) {
    if (argc < 3) {
        printUsage();
        return false;
    }
    if (argc > 3) {
        printError("mount 只挂载到一个目录: tovira-cli mount <本地目录>\n");
        return false;
    }
    const std::string folder = argv[2];
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        printError("挂载点不是已存在的目录: %s\n", folder.c_str());
        return false;
    }
    const tovira::mount::Outcome out = tovira::mount::serve(client, folder, [&folder] {
        std::printf("SD 卡已挂载到 %s (卸载: %s %s,或按 Ctrl-C)\n", folder.c_str(), tovira::mount::unmountCommand(),
                    folder.c_str());
        std::fflush(stdout);
    });
    switch (out.how) {
        case tovira::mount::Ended::Unmounted:
            return true;
        case tovira::mount::Ended::ConsoleLost:
            printError("与 Switch 的连接中断,已卸载 %s: %s\n", folder.c_str(), out.reason.c_str());
            return false;
        case tovira::mount::Ended::Failed:
            break;
    }
    printError("无法挂载 %s: %s\n", folder.c_str(), out.reason.c_str());
    return false;
}
