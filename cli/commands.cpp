#include "cli/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/paths.h"
#include "cli/transfer.h"
#include "client/file_client.h"

namespace tovira {

namespace {

// Argument counts are tested by each handler: too few words give the usage.
bool enoughArgs(int argc, int least) {
    if (argc >= least) return true;
    printUsage();
    return false;
}

// The words after the command word.
std::vector<std::string> wordsOf(int argc, char* argv[]) {
    return argc > 2 ? std::vector<std::string>(argv + 2, argv + argc) : std::vector<std::string>();
}

// A destination typed with a trailing '/' names a folder, as it does for cp.
bool namesFolder(const std::string& word) { return !word.empty() && word.back() == '/'; }

// The remote name of an upload of local; reports a path that has none.
bool uploadName(const std::string& local, std::string& name) {
    if (localUploadName(local, name)) return true;
    printError("无法确定本地路径的名称 %s\n", local.c_str());
    return false;
}

// The name a download of remote takes inside a local folder; "." and ".."
// would write beside the folder instead of into it.
bool downloadName(const std::string& remote, std::string& name) {
    name = baseName(remote);
    if (!name.empty() && name != "." && name != "..") return true;
    printError("无法确定远端路径的名称 %s\n", remote.c_str());
    return false;
}

// A destination the user meant as a remote folder: it has to be one already.
bool isRemoteFolder(FileClient& client, const std::string& dir) {
    uint8_t type = 0;
    uint64_t size = 0;
    if (!client.stat(dir, type, size)) {
        printError("目标不是已存在的目录 %s: %s\n", dir.c_str(), client.lastError().c_str());
        return false;
    }
    if (type != kFtTypeDir) {
        printError("目标不是目录 %s\n", dir.c_str());
        return false;
    }
    return true;
}

// A destination the user meant as a local folder: made with its parents
// when missing, refused when something else stands there.
bool makeLocalFolder(const std::string& dir) {
    if (makeLocalDirs(dir)) return true;
    std::string bare = dir;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    struct stat st;
    if (::stat(bare.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        printError("本地目标不是目录 %s\n", dir.c_str());
    } else {
        printError("无法创建本地目录 %s\n", dir.c_str());
    }
    return false;
}

// Ends with a clear line where the role of a word would be a guess.
bool refuse(const char* text) {
    printError("%s\n", text);
    return false;
}

// Two sources of one name would land on the same destination, the second
// over the first: refused before anything is copied. Sources without a name
// are left to the copy, which reports them.
bool namesClash(const std::vector<std::string>& names, const std::string& dest) {
    std::vector<std::string> sorted;
    for (const std::string& n : names) {
        if (!n.empty()) sorted.push_back(n);
    }
    std::sort(sorted.begin(), sorted.end());
    auto twin = std::adjacent_find(sorted.begin(), sorted.end());
    if (twin == sorted.end()) return false;
    printError("有两个来源都叫 %s,在 %s 中会互相覆盖\n", twin->c_str(), dest.c_str());
    return true;
}

bool hasNroName(const std::string& path) {
    const std::string ext = ".nro";
    if (path.size() <= ext.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = path[path.size() - ext.size() + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != ext[i]) return false;
    }
    return true;
}

bool isLocalFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One listing; several paths name themselves in their failure lines.
bool listOne(FileClient& client, const std::string& path, bool several, bool& printedBefore) {
    std::vector<FtEntry> entries;
    if (!client.list(path, entries)) {
        if (several) {
            printError("列目录失败 %s: %s\n", path.c_str(), client.lastError().c_str());
        } else {
            printError("列目录失败: %s\n", client.lastError().c_str());
        }
        return false;
    }
    // As ls does: a blank line between the listings of several folders.
    if (printedBefore) std::fputc('\n', stdout);
    printedBefore = true;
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

// The single-source put: the destination resolved as it always was, except
// that a trailing '/' insists on an existing folder.
bool putOne(FileClient& client, const std::string& local, const std::string* dest) {
    std::string name;
    if (!dest) {
        if (!uploadName(local, name)) return false;
        return uploadPath(client, local, joinRemote("/", name));
    }
    const std::string r = normRemote(*dest);
    if (namesFolder(*dest)) {
        if (!isRemoteFolder(client, r)) return false;
        if (!uploadName(local, name)) return false;
        return uploadPath(client, local, joinRemote(r, name));
    }
    uint8_t type = 0;
    uint64_t size = 0;
    // A failed query is not reported: r is then the full target path.
    std::string target = r;
    if (client.stat(r, type, size) && type == kFtTypeDir) {
        if (!uploadName(local, name)) return false;
        target = joinRemote(r, name);
    }
    return uploadPath(client, local, target);
}

}  // namespace

bool cmdLs(int argc, char* argv[], FileClient& client) {
    std::vector<std::string> paths = wordsOf(argc, argv);
    if (paths.empty()) paths.push_back("/");
    bool ok = true;
    bool printedBefore = false;
    for (const std::string& p : paths) {
        if (client.cancelled()) return false;
        if (!listOne(client, normRemote(p), paths.size() > 1, printedBefore)) ok = false;
    }
    return ok;
}

bool cmdGet(int argc, char* argv[], FileClient& client) {
    if (!enoughArgs(argc, 4)) return false;
    std::vector<std::string> words = wordsOf(argc, argv);
    const std::string local = words.back();
    words.pop_back();
    beginTally();
    if (words.size() == 1 && !namesFolder(local)) {
        const std::string remote = normRemote(words[0]);
        bool ok = downloadPath(client, remote, local);
        if (ok) printTallySummary(remote);
        return ok;
    }
    // Several sources, or a folder meant by its trailing '/': each source
    // lands inside the folder under its own name.
    if (words.size() > 1) {
        std::vector<std::string> names;
        for (const std::string& word : words) names.push_back(baseName(normRemote(word)));
        if (namesClash(names, local)) return false;
    }
    if (!makeLocalFolder(local)) return false;
    bool ok = true;
    for (const std::string& word : words) {
        if (client.cancelled()) return false;
        const std::string remote = normRemote(word);
        if (words.size() == 1) {
            // A directory fills the folder, as it does without the '/'.
            ok = downloadPath(client, remote, local);
            break;
        }
        std::string name;
        if (!downloadName(remote, name) || !downloadPath(client, remote, joinLocal(local, name))) {
            ok = false;
            tallyFailed();
        }
    }
    if (ok) printTallySummary(words.size() == 1 ? normRemote(words[0]) : std::string());
    return ok;
}

bool cmdPut(int argc, char* argv[], FileClient& client) {
    if (!enoughArgs(argc, 3)) return false;
    std::vector<std::string> words = wordsOf(argc, argv);
    beginTally();
    bool ok = true;
    if (words.size() <= 2) {
        ok = putOne(client, words[0], words.size() == 2 ? &words[1] : nullptr);
        if (ok) printTallySummary(words[0]);
    } else {
        // Several sources, the destination last, as cp, scp and adb push take
        // them: the destination must be a remote folder already.
        const std::string dest = normRemote(words.back());
        words.pop_back();
        std::vector<std::string> names;
        for (const std::string& local : words) {
            std::string name;
            names.push_back(localUploadName(local, name) ? name : std::string());
        }
        if (namesClash(names, dest)) return false;
        if (!isRemoteFolder(client, dest)) return false;
        for (const std::string& local : words) {
            if (client.cancelled()) return false;
            std::string name;
            if (!uploadName(local, name) || !uploadPath(client, local, joinRemote(dest, name))) {
                ok = false;
                tallyFailed();
            }
        }
        if (ok) printTallySummary(std::string());
    }
    printTallySkipped();
    return ok;
}

bool cmdNro(int argc, char* argv[], FileClient& client) {
    if (!enoughArgs(argc, 3)) return false;
    if (argc > 4) return refuse("nro 只推送一个文件;多个文件请用 put <本地>... /switch");
    const std::string local = argv[2];
    // "nro *.nro" with two files would push the first under the second's name.
    if (argc == 4 && hasNroName(local) && hasNroName(argv[3]) && isLocalFile(local) && isLocalFile(argv[3])) {
        return refuse("nro 的两个词都是本地 .nro 文件,无法判断哪个是远端路径;多个文件请用 put <本地>... /switch");
    }
    std::string remote;
    const bool intoFolder = argc >= 4 && namesFolder(argv[3]);
    if (argc >= 4 && !intoFolder) {
        remote = normRemote(argv[3]);
    } else {
        std::string name;
        if (!uploadName(local, name)) return false;
        remote = intoFolder ? joinRemote(normRemote(argv[3]), name) : normRemote("switch/" + name);
    }
    const std::string folder = "/switch";
    uint8_t type = 0;
    uint64_t size = 0;
    if (!(client.stat(folder, type, size) && type == kFtTypeDir) && !client.mkdir(folder)) {
        printError("创建目录失败 %s: %s\n", folder.c_str(), client.lastError().c_str());
        return false;
    }
    // "/switch/" itself has just been made sure of.
    if (intoFolder && normRemote(argv[3]) != folder && !isRemoteFolder(client, normRemote(argv[3]))) return false;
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
    const std::vector<std::string> paths = wordsOf(argc, argv);
    const bool several = paths.size() > 1;
    if (several) {
        // "mkdir -p /a/b" would make a folder named -p.
        for (const std::string& p : paths) {
            if (p.size() > 1 && p[0] == '-') {
                printError("mkdir 不认识选项 %s;以 - 开头的名称请写成 /%s\n", p.c_str(), p.c_str());
                return false;
            }
        }
    }
    bool ok = true;
    for (const std::string& p : paths) {
        if (client.cancelled()) return false;
        const std::string path = normRemote(p);
        if (client.mkdir(path)) continue;
        ok = false;
        if (several) {
            printError("创建目录失败 %s: %s\n", path.c_str(), client.lastError().c_str());
        } else {
            printError("创建目录失败: %s\n", client.lastError().c_str());
        }
    }
    return ok;
}

bool cmdRm(int argc, char* argv[], FileClient& client) {
    if (!enoughArgs(argc, 3)) return false;
    bool recursive = false;
    std::vector<std::string> paths;
    for (const std::string& w : wordsOf(argc, argv)) {
        if (w == "--dir") {
            recursive = true;
        } else if (w.size() > 1 && w[0] == '-') {
            // A slip like -d or --DIR must neither be ignored nor removed.
            printError("rm 只认选项 --dir,不认识 %s;以 - 开头的名称请写成 /%s\n", w.c_str(), w.c_str());
            return false;
        } else {
            paths.push_back(normRemote(w));
        }
    }
    if (paths.empty()) {
        printUsage();
        return false;
    }
    // A typo or an empty shell variable must not wipe the card.
    for (const std::string& path : paths) {
        if (isRemoteRoot(path)) {
            printError("拒绝删除根目录 /\n");
            return false;
        }
    }
    const bool several = paths.size() > 1;
    bool ok = true;
    for (const std::string& path : paths) {
        if (client.cancelled()) return false;
        if (client.remove(path, recursive)) continue;
        ok = false;
        if (several) {
            printError("删除失败 %s: %s\n", path.c_str(), client.lastError().c_str());
        } else {
            printError("删除失败: %s\n", client.lastError().c_str());
        }
    }
    return ok;
}

bool cmdMv(int argc, char* argv[], FileClient& client) {
    if (!enoughArgs(argc, 4)) return false;
    if (argc > 4) return refuse("mv 只接受两个路径: mv <远端旧> <远端新>");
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

}  // namespace tovira
