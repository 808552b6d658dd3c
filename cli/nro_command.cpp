// tovira-cli nro <local.nro> [remote]: one homebrew executable into
// /switch, where the homebrew menu finds it.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/destinations.h"
#include "cli/handlers.h"
#include "cli/hints.h"
#include "cli/messages.h"
#include "cli/paths.h"
#include "cli/streams.h"
#include "cli/upload.h"
#include "cli/walk.h"
#include "client/file_client.h"

namespace tovira {

namespace {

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

}  // namespace

bool cmdNro(const CommandArgs& args, FileClient& client) {
    if (!enoughNames(args, 1)) return false;
    const std::vector<std::string>& words = args.names;
    if (words.size() > 2) return refuse(msg::kNroOneFile);
    const std::string local = words[0];
    const bool hasDest = words.size() == 2;
    // "nro *.nro" with two files would push the first under the second's name.
    if (hasDest && hasNroName(local) && hasNroName(words[1]) && isLocalFile(local) && isLocalFile(words[1])) {
        return refuse(msg::kNroTwoLocals);
    }
    const bool intoFolder = hasDest && namesFolder(words[1]);
    const std::string dest = hasDest ? normRemote(words[1]) : std::string();
    std::string name;
    if ((!hasDest || intoFolder) && !uploadName(local, name)) return false;
    std::string remote = !hasDest ? normRemote("switch/" + name) : intoFolder ? joinRemote(dest, name) : dest;
    const std::string folder = "/switch";
    uint8_t type = 0;
    uint64_t size = 0;
    if (!(client.stat(folder, type, size) && type == kFtTypeDir) && !client.mkdir(folder)) {
        printError(msg::kMkdirFailed, folder.c_str(), client.lastError().c_str());
        return false;
    }
    // "/switch" itself has just been made sure of.
    if (intoFolder && dest != folder && !isRemoteFolder(client, dest)) return false;
    if (hasDest && !intoFolder) {
        // An existing folder takes the file inside, as put does; decided
        // here, before the first byte goes out.
        type = 0;
        const bool isFolder = dest == folder || (client.stat(dest, type, size) && type == kFtTypeDir);
        if (isFolder) {
            if (!uploadName(local, name)) return false;
            remote = joinRemote(dest, name);
        }
    }
    std::printf(msg::kNroPushing, local.c_str(), remote.c_str());
    std::fflush(stdout);
    if (!uploadFile(client, local, remote)) {
        const std::string reason = reasonOf(client);
        // The line above names the remote path; a refusal may be for want
        // of its folder.
        const std::string hint =
            client.lastFailureWasRefusal() ? folderHint(client, remote, true) : std::string();
        printError(msg::kUploadFailedHinted, local.c_str(), reason.c_str(), hint.c_str());
        printKept(client);
        return false;
    }
    std::fputs(msg::kNroDone, stdout);
    return true;
}

}  // namespace tovira
