/*
 * Settles where copies go before any data moves. The folder tests on words judge spelling alone,
 * while isRemoteFolder asks the console and makeLocalFolder may create directories. The checks
 * that report a problem return false, except namesClash, where true means the copy must not start.
 */
#include "cli/destinations.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "cli/errno_text.h"
#include "cli/messages.h"
#include "cli/names.h"
#include "cli/paths.h"
#include "cli/streams.h"
#include "client/file_client.h"

namespace tovira {

bool namesFolder(const std::string& word) { return !word.empty() && word.back() == '/'; }

bool namesLocalFolder(const std::string& word) {
    if (namesFolder(word)) return true;
    // For "a/.." this leaves "..", so a path ending in a dot name counts as a folder without the
    // disk being asked.
    const std::string last = word.substr(word.rfind('/') + 1);  // npos + 1 is 0
    return last == "." || last == "..";
}

bool uploadName(const std::string& local, std::string& name) {
    if (localUploadName(local, name)) return true;
    printError(msg::kNoLocalName, local.c_str());
    return false;
}

bool downloadName(const std::string& remote, std::string& name) {
    name = baseName(remote);
    if (!name.empty() && name != "." && name != "..") return true;
    printError(msg::kNoRemoteName, remote.c_str());
    return false;
}

bool isRemoteFolder(FileClient& client, const std::string& dir) {
    uint8_t type = 0;
    uint64_t size = 0;
    if (!client.stat(dir, type, size)) {
        printError(msg::kNotAnExistingFolder, dir.c_str(), client.lastError().c_str());
        return false;
    }
    if (type != kFtTypeDir) {
        printError(msg::kNotAFolder, dir.c_str());
        return false;
    }
    return true;
}

bool makeLocalFolder(const std::string& dir) {
    if (makeLocalDirs(dir)) return true;
    // Saved at once, because the stat below may overwrite errno.
    const int why = errno;
    // With its trailing '/', a path to a plain file fails stat, which would hide the real cause.
    // "out/" becomes "out", while "/" keeps its one character.
    std::string bare = dir;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    struct stat st;
    if (::stat(bare.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        printError(msg::kLocalNotAFolder, dir.c_str());
    } else {
        printError(msg::kMakeLocalDirFailed, dir.c_str(), errnoText(why).c_str());
    }
    return false;
}

bool namesClash(const std::vector<std::string>& names, const std::string& dest) {
    std::vector<std::string> sorted;
    for (const std::string& n : names) {
        if (!n.empty()) sorted.push_back(n);
    }
    // Sorting puts equal names side by side, which is all adjacent_find compares.
    std::sort(sorted.begin(), sorted.end());
    auto twin = std::adjacent_find(sorted.begin(), sorted.end());
    if (twin != sorted.end()) {
        printError(msg::kSourcesClash, twin->c_str(), dest.c_str());
        return true;
    }
    // A card or a Mac's disk may take two spellings for one name: the
    // second would land on the first as surely.
    std::map<std::string, const std::string*> seen;
    for (const std::string& n : names) {
        if (n.empty()) continue;
        // emplace keeps an entry already under the key, so for "A.txt" then "a.txt" this finds
        // "A.txt".
        auto it = seen.emplace(nameKey(n), &n).first;
        // The same address means this name was the one just inserted.
        if (it->second == &n) continue;
        printError(msg::kSourcesFoldClash, it->second->c_str(), n.c_str(), dest.c_str());
        return true;
    }
    return false;
}

}  // namespace tovira
