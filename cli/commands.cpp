#include "cli/commands.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/paths.h"
#include "cli/transfer.h"
#include "client/file_client.h"

namespace {

// Argument counts are tested by each handler: too few words give the usage.
bool enoughArgs(int argc, int least) {
    if (argc >= least) return true;
    printUsage();
    return false;
}

// The remote name of an upload of local; reports a path that has none.
bool uploadName(const std::string& local, std::string& name) {
    if (localUploadName(local, name)) return true;
    printError("无法确定本地路径的名称 %s\n", local.c_str());
    return false;
}

}  // namespace

bool cmdLs(int argc, char* argv[], FileClient& client) {
    const std::string path = normRemote(argc >= 3 ? argv[2] : "/");
    std::vector<FtEntry> entries;
    if (!client.list(path, entries)) {
        printError("列目录失败: %s\n", client.lastError().c_str());
        return false;
    }
    std::printf("%s:\n", path.c_str());
    for (const FtEntry& e : entries) {
        if (e.type == kFtTypeDir) {
            std::fputs("  [目录] ", stdout);
        } else {
            std::printf("  %12llu  ", static_cast<unsigned long long>(e.size));
        }
        writeName(e.name, stdout);
        std::fputc('\n', stdout);
    }
    std::printf("共 %zu 项\n", entries.size());
    return true;
}

bool cmdGet(int argc, char* argv[], FileClient& client) {
    if (!enoughArgs(argc, 4)) return false;
    return downloadPath(client, normRemote(argv[2]), argv[3]);
}

bool cmdPut(int argc, char* argv[], FileClient& client) {
    if (!enoughArgs(argc, 3)) return false;
    const std::string local = argv[2];
    std::string target;
    std::string name;
    if (argc < 4) {
        if (!uploadName(local, name)) return false;
        target = joinRemote("/", name);
    } else {
        const std::string r = normRemote(argv[3]);
        uint8_t type = 0;
        uint64_t size = 0;
        // A failed query is not reported: r is then the full target path.
        if (client.stat(r, type, size) && type == kFtTypeDir) {
            if (!uploadName(local, name)) return false;
            target = joinRemote(r, name);
        } else {
            target = r;
        }
    }
    return uploadPath(client, local, target);
}

bool cmdNro(int argc, char* argv[], FileClient& client) {
    if (!enoughArgs(argc, 3)) return false;
    const std::string local = argv[2];
    std::string remote;
    if (argc >= 4) {
        remote = normRemote(argv[3]);
    } else {
        std::string name;
        if (!uploadName(local, name)) return false;
        remote = normRemote("switch/" + name);
    }
    const std::string folder = "/switch";
    uint8_t type = 0;
    uint64_t size = 0;
    if (!(client.stat(folder, type, size) && type == kFtTypeDir) && !client.mkdir(folder)) {
        printError("创建目录失败 %s: %s\n", folder.c_str(), client.lastError().c_str());
        return false;
    }
    std::printf("推送 %s -> %s\n", local.c_str(), remote.c_str());
    std::fflush(stdout);
    if (!uploadFile(client, local, remote)) {
        printError("上传失败 %s: %s\n", local.c_str(), client.lastError().c_str());
        return false;
    }
    std::printf("完成,在 Switch 的 hbmenu 中即可看到它\n");
    return true;
}

bool cmdMkdir(int argc, char* argv[], FileClient& client) {
    if (!enoughArgs(argc, 3)) return false;
    if (!client.mkdir(normRemote(argv[2]))) {
        printError("创建目录失败: %s\n", client.lastError().c_str());
        return false;
    }
    return true;
}

bool cmdRm(int argc, char* argv[], FileClient& client) {
    if (!enoughArgs(argc, 3)) return false;
    const std::string path = normRemote(argv[2]);
    // A typo or an empty shell variable must not wipe the card.
    if (isRemoteRoot(path)) {
        printError("拒绝删除根目录 /\n");
        return false;
    }
    const bool recursive = argc >= 4 && std::string(argv[3]) == "--dir";
    if (!client.remove(path, recursive)) {
        printError("删除失败: %s\n", client.lastError().c_str());
        return false;
    }
    return true;
}

bool cmdMv(int argc, char* argv[], FileClient& client) {
    if (!enoughArgs(argc, 4)) return false;
    if (!client.rename(normRemote(argv[2]), normRemote(argv[3]))) {
        printError("重命名失败: %s\n", client.lastError().c_str());
        return false;
    }
    return true;
}

bool cmdDf(int, char*[], FileClient& client) {
    uint64_t total = 0;
    uint64_t free = 0;
    if (!client.statFs("/", total, free)) {
        printError("读取容量失败: %s\n", client.lastError().c_str());
        return false;
    }
    const double gib = 1073741824.0;
    std::printf("总容量 %.2f GB,可用 %.2f GB\n", static_cast<double>(total) / gib, static_cast<double>(free) / gib);
    return true;
}
