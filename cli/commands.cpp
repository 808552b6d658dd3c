#include "cli/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/messages.h"
#include "cli/output.h"
#include "cli/paths.h"
#include "cli/tally.h"
#include "cli/walk.h"
#include "cli/transfer.h"
#include "client/file_client.h"

namespace tovira {

namespace {

// Word counts are tested by each handler: too few words give the usage.
bool enoughNames(const CommandArgs& args, size_t least) {
    if (args.names.size() >= least) return true;
    printUsage();
    return false;
}

// A destination typed with a trailing '/' names a folder, as it does for cp.
bool namesFolder(const std::string& word) { return !word.empty() && word.back() == '/'; }

// The remote name of an upload of local; reports a path that has none.
bool uploadName(const std::string& local, std::string& name) {
    if (localUploadName(local, name)) return true;
    printError(msg::kNoLocalName, local.c_str());
    return false;
}

// The name a download of remote takes inside a local folder; "." and ".."
// would write beside the folder instead of into it.
bool downloadName(const std::string& remote, std::string& name) {
    name = baseName(remote);
    if (!name.empty() && name != "." && name != "..") return true;
    printError(msg::kNoRemoteName, remote.c_str());
    return false;
}

// A destination the user meant as a remote folder: it has to be one already.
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

// A destination the user meant as a local folder: made with its parents
// when missing, refused when something else stands there.
bool makeLocalFolder(const std::string& dir) {
    if (makeLocalDirs(dir)) return true;
    std::string bare = dir;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    struct stat st;
    if (::stat(bare.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        printError(msg::kLocalNotAFolder, dir.c_str());
    } else {
        printError(msg::kMakeLocalDirFailed, dir.c_str());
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
    printError(msg::kSourcesClash, twin->c_str(), dest.c_str());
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

// A remote path as it is written in a file's line of ls.
void printFileLine(const std::string& path, uint64_t size) {
    std::printf(msg::kListSize, static_cast<unsigned long long>(size));
    writeName(path, stdout);
    std::fputc('\n', stdout);
}

// What ls has printed so far: listings are set apart by a blank line, the
// lines of files in a row stay together, as ls does.
struct LsOutput {
    bool printed = false;
    bool lastWasFile = false;
    void beginListing() {
        if (printed) std::fputc('\n', stdout);
        printed = true;
        lastWasFile = false;
    }
    void beginFile() {
        if (printed && !lastWasFile) std::fputc('\n', stdout);
        printed = true;
        lastWasFile = true;
    }
};

void printListing(const std::string& path, const std::vector<FtEntry>& entries, LsOutput& out) {
    out.beginListing();
    std::printf(msg::kListHeader, path.c_str());
    for (const FtEntry& e : entries) {
        if (e.type == kFtTypeDir) {
            std::fputs(msg::kListDirMark, stdout);
        } else {
            std::printf(msg::kListSize, static_cast<unsigned long long>(e.size));
        }
        writeName(e.name, stdout);
        std::fputc('\n', stdout);
    }
    std::printf(msg::kListCount, entries.size());
}

// One path of ls: a folder's listing, or the line of a file. Several paths
// name themselves in their failure lines.
bool listOne(FileClient& client, const std::string& path, bool several, LsOutput& out) {
    std::vector<FtEntry> entries;
    if (client.list(path, entries)) {
        printListing(path, entries, out);
        return true;
    }
    std::string reason = client.lastError();
    // The console refuses to list a file; its Stat tells what it is.
    if (client.lastFailureWasRefusal()) {
        uint8_t type = 0;
        uint64_t size = 0;
        if (client.stat(path, type, size) && type != kFtTypeDir) {
            out.beginFile();
            printFileLine(path, size);
            return true;
        }
    }
    if (several) {
        printError(msg::kListFailed, path.c_str(), reason.c_str());
    } else {
        printError(msg::kListFailedOne, reason.c_str());
    }
    return false;
}

// A remote entry a pattern stands for.
struct Match {
    std::string path;
    FtEntry entry;
};

// The entries a remote pattern stands for, from one listing of its folder,
// in name order. A listing that fails, or one without a match, is reported.
bool expandPattern(FileClient& client, const std::string& pattern, std::vector<Match>& matches) {
    const std::string folder = parentDir(pattern);
    const std::string want = baseName(pattern);
    std::vector<FtEntry> entries;
    if (!client.list(folder, entries)) {
        printError(msg::kListFailed, folder.c_str(), client.lastError().c_str());
        return false;
    }
    std::vector<Match> found;
    for (FtEntry& e : entries) {
        if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos) continue;
        if (!matchesPattern(want, e.name)) continue;
        std::string path = joinRemote(folder, e.name);
        found.push_back({std::move(path), std::move(e)});
    }
    if (found.empty()) {
        printError(msg::kNoMatch, pattern.c_str());
        return false;
    }
    std::sort(found.begin(), found.end(), [](const Match& a, const Match& b) { return a.entry.name < b.entry.name; });
    for (Match& m : found) matches.push_back(std::move(m));
    return true;
}

// The remote paths that words stand for: each word normalised, each pattern
// expanded. Returns how many patterns came to nothing (each reported); the
// rest are still there.
size_t remotePaths(FileClient& client, const std::vector<std::string>& words, std::vector<std::string>& paths) {
    size_t failed = 0;
    for (const std::string& w : words) {
        const std::string path = normRemote(w);
        if (!hasRemotePattern(path)) {
            paths.push_back(path);
            continue;
        }
        std::vector<Match> matches;
        if (!expandPattern(client, path, matches)) {
            ++failed;
            continue;
        }
        for (const Match& m : matches) paths.push_back(m.path);
    }
    return failed;
}

bool anyPattern(const std::vector<std::string>& words) {
    for (const std::string& w : words) {
        if (hasRemotePattern(normRemote(w))) return true;
    }
    return false;
}

// Whether a folder's removal was refused only because it holds entries.
bool isFullFolder(FileClient& client, const std::string& path) {
    std::vector<FtEntry> entries;
    return client.list(path, entries) && !entries.empty();
}

// mkdir -p of one path: a Stat of each folder from the root down to the
// first one missing, then one Mkdir each from there; an existing folder is
// no failure.
bool makeRemoteDirs(FileClient& client, const std::string& path) {
    // Each folder on the way, the one below the root first.
    std::vector<std::string> folders;
    for (size_t pos = 1; pos <= path.size();) {
        const size_t next = std::min(path.find('/', pos), path.size());
        if (next > pos) folders.push_back((folders.empty() ? "" : folders.back()) + "/" + path.substr(pos, next - pos));
        pos = next + 1;
    }
    bool making = false;
    for (const std::string& folder : folders) {
        if (!making) {
            uint8_t type = 0;
            uint64_t size = 0;
            if (client.stat(folder, type, size)) {
                if (type == kFtTypeDir) continue;
                printError(msg::kMkdirNotAFolder, path.c_str(), folder.c_str());
                return false;
            }
            if (!client.lastFailureWasRefusal()) {
                printError(msg::kMkdirFailed, folder.c_str(), client.lastError().c_str());
                return false;
            }
            // Missing: from here down every folder is made.
            making = true;
        }
        if (!client.mkdir(folder)) {
            printError(msg::kMkdirFailed, folder.c_str(), client.lastError().c_str());
            return false;
        }
    }
    return true;
}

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
    // A failed query is not reported: r is then the full target path.
    std::string target = r;
    if (client.stat(r, type, size) && type == kFtTypeDir) {
        if (!uploadName(local, name)) return false;
        target = joinRemote(r, name);
    }
    return uploadPath(client, local, target, tally);
}

bool cmdLs(const CommandArgs& args, FileClient& client) {
    std::vector<std::string> words = args.names;
    if (words.empty()) words.push_back("/");
    const bool several = words.size() > 1 || anyPattern(words);
    bool ok = true;
    LsOutput out;
    for (const std::string& w : words) {
        if (client.cancelled()) return false;
        const std::string path = normRemote(w);
        if (!hasRemotePattern(path)) {
            if (!listOne(client, path, several, out)) ok = false;
            continue;
        }
        std::vector<Match> matches;
        if (!expandPattern(client, path, matches)) {
            ok = false;
            continue;
        }
        // The folder's listing has told each match's type and size.
        for (const Match& m : matches) {
            if (client.cancelled()) return false;
            if (m.entry.type == kFtTypeDir) {
                if (!listOne(client, m.path, true, out)) ok = false;
            } else {
                out.beginFile();
                printFileLine(m.path, m.entry.size);
            }
        }
    }
    return ok;
}

bool cmdGet(const CommandArgs& args, FileClient& client) {
    if (!enoughNames(args, 1)) return false;
    std::vector<std::string> words = args.names;
    // Without a destination, the copies land in the working folder.
    const bool hasDest = words.size() > 1;
    const std::string local = hasDest ? words.back() : ".";
    if (hasDest) words.pop_back();
    Tally tally;
    if (words.size() == 1 && !anyPattern(words) && !(hasDest && namesFolder(local))) {
        const std::string remote = normRemote(words[0]);
        std::string target = local;
        // A folder becomes ./FOLDER, never its entries spilled into ".".
        if (!hasDest && !downloadName(remote, target)) return false;
        bool ok = downloadPath(client, remote, target, tally);
        printTallySummary(tally, remote);
        return ok;
    }
    if (words.size() == 1 && !anyPattern(words)) {
        // A folder meant by its trailing '/': a directory fills it, as it
        // does without the '/'.
        const std::string remote = normRemote(words[0]);
        if (!makeLocalFolder(local)) return false;
        bool ok = downloadPath(client, remote, local, tally);
        printTallySummary(tally, remote);
        return ok;
    }
    // Several sources, or a pattern: each lands inside the folder under its
    // own name.
    std::vector<std::string> sources;
    const size_t unmatched = remotePaths(client, words, sources);
    for (size_t i = 0; i < unmatched; ++i) tally.failed();
    bool ok = unmatched == 0;
    if (sources.empty()) return false;
    std::vector<std::string> names;
    for (const std::string& remote : sources) names.push_back(baseName(remote));
    if (sources.size() > 1 && namesClash(names, local)) return false;
    if (hasDest && !makeLocalFolder(local)) return false;
    for (const std::string& remote : sources) {
        if (client.cancelled()) return false;
        // The walk counts its own failures.
        std::string name;
        if (!downloadName(remote, name)) {
            ok = false;
            tally.failed();
        } else if (!downloadPath(client, remote, hasDest ? joinLocal(local, name) : name, tally)) {
            ok = false;
        }
    }
    printTallySummary(tally, std::string());
    return ok;
}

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
        for (const std::string& local : words) {
            if (client.cancelled()) return false;
            // The walk counts its own failures.
            std::string name;
            if (!uploadName(local, name)) {
                ok = false;
                tally.failed();
            } else if (!uploadPath(client, local, joinRemote(dest, name), tally)) {
                ok = false;
            }
        }
        printTallySummary(tally, std::string());
    }
    printTallySkipped(tally);
    return ok;
}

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
        printError(msg::kUploadFailed, local.c_str(), reasonOf(client).c_str());
        return false;
    }
    std::fputs(msg::kNroDone, stdout);
    return true;
}

bool cmdMkdir(const CommandArgs& args, FileClient& client) {
    if (!enoughNames(args, 1)) return false;
    const bool several = args.names.size() > 1;
    bool ok = true;
    for (const std::string& p : args.names) {
        if (client.cancelled()) return false;
        const std::string path = normRemote(p);
        if (args.parents) {
            if (!makeRemoteDirs(client, path)) ok = false;
            continue;
        }
        if (client.mkdir(path)) continue;
        ok = false;
        if (several) {
            printError(msg::kMkdirFailed, path.c_str(), client.lastError().c_str());
        } else {
            printError(msg::kMkdirFailedOne, client.lastError().c_str());
        }
    }
    return ok;
}

bool cmdRm(const CommandArgs& args, FileClient& client) {
    if (!enoughNames(args, 1)) return false;
    // A typo or an empty shell variable must not wipe the card. A pattern
    // never stands for the root: it matches names inside a folder.
    for (const std::string& w : args.names) {
        if (isRemoteRoot(normRemote(w))) {
            printError(msg::kRmRootRefused);
            return false;
        }
    }
    std::vector<std::string> paths;
    bool ok = remotePaths(client, args.names, paths) == 0;
    const bool several = paths.size() > 1 || anyPattern(args.names);
    for (const std::string& path : paths) {
        if (client.cancelled()) return false;
        if (client.remove(path, args.recursive)) continue;
        ok = false;
        const std::string reason = client.lastError();
        // A folder with entries goes only with --dir: say so.
        const char* hint = !args.recursive && client.lastFailureWasRefusal() && isFullFolder(client, path)
                               ? msg::kFullFolderHint
                               : "";
        if (several) {
            printError(msg::kRemoveFailedHinted, path.c_str(), reason.c_str(), hint);
        } else {
            printError(msg::kRemoveFailedOneHinted, reason.c_str(), hint);
        }
    }
    return ok;
}

bool cmdMv(const CommandArgs& args, FileClient& client) {
    if (!enoughNames(args, 2)) return false;
    if (args.names.size() > 2) return refuse(msg::kMvTwoPaths);
    if (!client.rename(normRemote(args.names[0]), normRemote(args.names[1]))) {
        printError(msg::kRenameFailed, client.lastError().c_str());
        return false;
    }
    return true;
}

bool cmdDf(const CommandArgs&, FileClient& client) {
    uint64_t total = 0;
    uint64_t free = 0;
    if (!client.statFs("/", total, free)) {
        printError(msg::kStatFsFailed, client.lastError().c_str());
        return false;
    }
    const double gib = 1073741824.0;
    std::printf(msg::kCapacity, static_cast<double>(total) / gib, static_cast<double>(free) / gib);
    return true;
}

// Looked up in this order; a word matches only when it is equal.
const Command kCommands[] = {
    {"ls", cmdLs, "", msg::kFormsLs},
    {"get", cmdGet, "", msg::kFormsGet},
    {"put", cmdPut, "", msg::kFormsPut},
    {"nro", cmdNro, "", msg::kFormsNro},
    {"mkdir", cmdMkdir, "-p", msg::kFormsMkdir},
    {"rm", cmdRm, "--dir -r", msg::kFormsRm},
    {"mv", cmdMv, "", msg::kFormsMv},
    // Output is always in GB; -h is taken, as df users type it by habit.
    {"df", cmdDf, "-h", msg::kFormsDf},
    {"mount", cmdMount, "", msg::kFormsMount},
};

bool isOptionOf(const Command& command, const std::string& word) {
    const std::string options = std::string(" ") + command.options + " ";
    return options.find(" " + word + " ") != std::string::npos;
}

}  // namespace

const Command* findCommand(const std::string& word) {
    for (const Command& c : kCommands) {
        if (word == c.word) return &c;
    }
    return nullptr;
}

bool readArgs(const Command& command, int argc, char* argv[], CommandArgs& args) {
    bool options = true;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (options && word == "--") {
            options = false;
            continue;
        }
        // "-" alone is a name, as it is for cp.
        if (!options || word.size() < 2 || word[0] != '-') {
            args.names.push_back(word);
            continue;
        }
        if (!isOptionOf(command, word)) {
            printError(msg::kUnknownOption, command.word, word.c_str(),
                       command.forms);
            return false;
        }
        if (word == "-p") args.parents = true;
        if (word == "--dir" || word == "-r") args.recursive = true;
    }
    return true;
}

}  // namespace tovira
