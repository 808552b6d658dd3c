// tovira-cli put <local>... [remote]: files and trees up to the card.
#include <string>
#include <vector>

#include "cli/destinations.h"
#include "cli/handlers.h"
#include "cli/paths.h"
#include "cli/summary.h"
#include "cli/tally.h"
#include "cli/upload.h"
#include "client/file_client.h"

namespace tovira {

namespace {

// The single-source put: the destination resolved as it always was, except
// that a trailing '/' insists on an existing folder.
bool putOne(FileClient& client, const std::string& local, const std::string* dest, Tally& tally) {
    std::string name;
    if (!dest) {
        if (!uploadName(local, name)) return false;
        return uploadPath(client, local, joinRemote("/", name), tally);
    }
    const std::string r = normRemote(*dest);
    if (namesFolder(*dest)) {
        if (!isRemoteFolder(client, r)) return false;
        if (!uploadName(local, name)) return false;
        return uploadPath(client, local, joinRemote(r, name), tally);
    }
    uint8_t type = 0;
    uint64_t size = 0;
    // Only the card's refusal says r is no folder, and then it is the full
    // target path. Without an answer a file still goes to r: its temporary
    // name's Rename onto a folder is refused. A tree's walk asks again,
    // and a folder it finds there takes the tree inside.
    std::string target = r;
    const Result looked = client.stat(r, type, size);
    if (looked && type == kFtTypeDir) {
        if (!uploadName(local, name)) return false;
        target = joinRemote(r, name);
    } else if (!looked && !looked.wasRefusal()) {
        if (localUploadName(local, name)) return uploadSource(client, local, target, tally, name) == Step::Done;
    }
    return uploadPath(client, local, target, tally);
}

}  // namespace

bool cmdPut(const CommandArgs& args, FileClient& client) {
    if (!enoughNames(args, 1)) return false;
    std::vector<std::string> words = args.names;
    Tally tally;
    bool ok = true;
    if (words.size() <= 2) {
        ok = putOne(client, words[0], words.size() == 2 ? &words[1] : nullptr, tally);
        printTallySummary(tally, words[0]);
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
        for (size_t i = 0; i < words.size(); ++i) {
            const std::string& local = words[i];
            // The walk counts its own failures, and says so at Ctrl-C or a
            // failed exchange, after which no further source is tried.
            std::string name;
            if (!uploadName(local, name)) {
                ok = false;
                tally.failed();
                continue;
            }
            const Step step = uploadSource(client, local, joinRemote(dest, name), tally);
            if (step != Step::Done) ok = false;
            if (step == Step::Stop) {
                tally.notTried(words.size() - i - 1);
                break;
            }
        }
        printTallySummary(tally, std::string());
    }
    printTallySkipped(tally);
    return ok;
}

}  // namespace tovira
