#include "cli/transfer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/messages.h"
#include "cli/output.h"
#include "cli/paths.h"
#include "client/file_client.h"

namespace tovira {

namespace {

bool isLocalDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A listing entry the walk may turn into a local path. "." and ".." are
// skipped elsewhere; anything that could leave the target is refused.
bool isSafeName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool isDotName(const std::string& name) { return name == "." || name == ".."; }

// What the walk already knows about a local path it is about to fill.
enum class Known {
    Nothing,     // the path as the user gave it
    ParentThere, // an entry of a directory the walk has made sure of
    Missing,     // an entry of a directory the walk has just created: nothing is there yet
};

// An entry as the walk found it: from a listing, or from the Stat of the
// command's own path. A listing may be stale by the time the entry's turn
// comes; a Stat has just been answered.
struct Found {
    uint8_t type = 0;
    uint64_t size = 0;
    bool listed = false;
};

bool downloadDirectory(FileClient& client, const std::string& remote, const std::string& local, Known known,
                       bool listed);

// What a listed entry is now, once a request about it was refused: today's
// walk would have asked first. False (reported) when it is gone.
bool statAgain(FileClient& client, const std::string& remote, Found& now) {
    if (!client.stat(remote, now.type, now.size)) {
        printError(msg::kReadFailed, remote.c_str(), client.lastError().c_str());
        return false;
    }
    now.listed = false;
    return true;
}

bool downloadFile(FileClient& client, const std::string& remote, const std::string& local, Known known,
                  const Found& found) {
    std::string target = local;
    if (known != Known::Missing && isLocalDirectory(local)) target = joinLocal(local, baseName(remote));
    std::string parent = parentDir(target);
    if (known == Known::Nothing && !makeLocalDirs(parent)) {
        printError(msg::kMakeLocalDirFailed, parent.c_str());
        return false;
    }
    const std::string label = baseName(remote);
    const auto localPath = known == Known::Missing ? FileClient::LocalPath::Absent : FileClient::LocalPath::Unknown;
    // The size is what the walk was told; the Reads decide where the file ends.
    bool ok = client.readFileOfSize(
        remote, found.size, target, [&label](uint64_t done, uint64_t total) { printProgress(label, done, total); },
        localPath);
    if (!ok && found.listed && client.lastFailureWasRefusal()) {
        // Gone, or now a directory, since it was listed?
        const std::string reason = client.lastError();
        Found now;
        if (!statAgain(client, remote, now)) return false;
        if (now.type != kFtTypeFile) return downloadDirectory(client, remote, local, known, false);
        printError(msg::kDownloadFailed, remote.c_str(), reason.c_str());
        return false;
    }
    if (!ok) printError(msg::kDownloadFailed, remote.c_str(), client.lastError().c_str());
    if (ok) tallyCopied(remote);
    return ok;
}

bool downloadEntry(FileClient& client, const std::string& remote, const std::string& local, Known known,
                   const Found& found);

bool hasDuplicateNames(const std::vector<FtEntry>& entries) {
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    for (const FtEntry& e : entries) names.emplace_back(e.name);
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
}

bool downloadDirectory(FileClient& client, const std::string& remote, const std::string& local, Known known,
                       bool listed) {
    // A directory made here and now is empty, which spares a look at every
    // entry's local path; one that was there already goes the long way.
    const bool made = ::mkdir(local.c_str(), 0755) == 0;
    if (!made && !makeLocalDirs(local)) {
        printError(msg::kMakeLocalDirFailed, local.c_str());
        return false;
    }
    std::vector<FtEntry> entries;
    if (!client.list(remote, entries)) {
        if (listed && client.lastFailureWasRefusal()) {
            // Gone, or now a file, since it was listed? The folder made for
            // it goes again, as the walk would not have made it.
            const std::string reason = client.lastError();
            Found now;
            const bool there = statAgain(client, remote, now);
            if ((!there || now.type == kFtTypeFile) && made) ::rmdir(local.c_str());
            if (!there) return false;
            if (now.type == kFtTypeFile) return downloadFile(client, remote, local, made ? known : Known::ParentThere, now);
            printError(msg::kListFailed, remote.c_str(), reason.c_str());
            return false;
        }
        printError(msg::kListFailed, remote.c_str(), client.lastError().c_str());
        return false;
    }
    // The names come from the device: check them all before anything is written.
    for (const FtEntry& e : entries) {
        if (!isDotName(e.name) && !isSafeName(e.name)) {
            printError(msg::kBadRemoteName, remote.c_str());
            return false;
        }
    }
    // A name listed twice finds its first copy on disk.
    const Known inner = made && !hasDuplicateNames(entries) ? Known::Missing : Known::ParentThere;
    for (const FtEntry& e : entries) {
        if (isDotName(e.name)) continue;
        const std::string path = joinRemote(remote, e.name);
        // Empty files never reach a point where the client polls the flag,
        // so the walk looks at it before every entry.
        if (client.cancelled()) {
            printError(msg::kReadFailed, path.c_str(), msg::kCancelled);
            return false;
        }
        Found found;
        found.type = e.type;
        found.size = e.size;
        found.listed = true;
        if (!downloadEntry(client, path, joinLocal(local, e.name), inner, found)) return false;
    }
    return true;
}

// Directories on the current upload path, to notice a link back into one.
using DirChain = std::vector<std::pair<dev_t, ino_t>>;

// What the upload walk knows of a remote path before it sends anything there.
enum class Remote {
    Unknown,  // nothing: asked where it matters
    Absent,   // the folder was just made, or its listing lacks the name
    Dir,      // the folder's listing shows a directory of that name
    Other,    // the listing shows something else of that name
};

bool uploadEntry(FileClient& client, const std::string& local, const std::string& remote, Remote known,
                 DirChain& chain);

bool sendFile(FileClient& client, const std::string& local, const std::string& remote, Remote known) {
    const std::string label = baseName(local);
    const auto state = known == Remote::Absent ? FileClient::RemotePath::Absent : FileClient::RemotePath::Unknown;
    return client.writeFile(
        local, remote, [&label](uint64_t done, uint64_t total) { printProgress(label, done, total); }, state);
}

// The path the user named goes through uploadFile; entries of a tree use
// what the walk knows.
bool uploadSingle(FileClient& client, const std::string& local, const std::string& remote, Remote known, bool top) {
    if (!(top ? uploadFile(client, local, remote) : sendFile(client, local, remote, known))) {
        printError(msg::kUploadFailed, local.c_str(), client.lastError().c_str());
        return false;
    }
    tallyCopied(local);
    return true;
}

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Card file systems may not tell "A.txt" from "a.txt", nor "Ä.txt" from
// "ä.txt". ASCII letters fold; every other character that may have a case
// stands for any such character, so those names count as possibly the same
// and go the safe way, through a temporary name. Chinese, Japanese and
// Korean characters have no case and are kept as they are, so that trees of
// such names still cost one Write a file.
std::string folded(const std::string& name) {
    std::string f;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            f += foldAscii(char(c));
            ++i;
            continue;
        }
        if ((c & 0xF0) == 0xE0 && i + 2 < name.size() && isContinuation(name[i + 1]) && isContinuation(name[i + 2])) {
            const unsigned cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu) << 6 |
                                (static_cast<unsigned char>(name[i + 2]) & 0x3Fu);
            if ((cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF)) {
                f.append(name, i, 3);
                i += 3;
                continue;
            }
        }
        f += '\x80';
        ++i;
        while (i < name.size() && isContinuation(name[i])) ++i;
    }
    return f;
}

// The names of an existing remote folder, from its one listing, and those
// the walk has sent into it since.
class RemoteNames {
public:
    // Without a listing (the folder is new) every name is absent, unless it
    // has been sent already under another case; after a failed listing
    // nothing is known.
    RemoteNames(std::vector<FtEntry> listing, bool listed, bool isNew) : entries(std::move(listing)), known(listed || isNew) {
        for (const FtEntry& e : entries) seen.push_back(folded(e.name));
    }
    Remote of(const std::string& name) {
        if (!known) return Remote::Unknown;
        for (const FtEntry& e : entries) {
            if (e.name == name) return e.type == kFtTypeDir ? Remote::Dir : Remote::Other;
        }
        // A name that only differs in case may be the same one on the card.
        const std::string f = folded(name);
        const bool clash = std::find(seen.begin(), seen.end(), f) != seen.end();
        seen.push_back(f);
        return clash ? Remote::Unknown : Remote::Absent;
    }

private:
    std::vector<FtEntry> entries;
    std::vector<std::string> seen;
    bool known;
};

bool uploadDirectory(FileClient& client, const std::string& local, const std::string& remote, Remote known,
                     DirChain& chain) {
    bool existing = known == Remote::Dir;
    if (known == Remote::Unknown) {
        uint8_t type = 0;
        uint64_t size = 0;
        existing = client.stat(remote, type, size) && type == kFtTypeDir;
    }
    if (!existing && !client.mkdir(remote)) {
        printError(msg::kMkdirFailed, remote.c_str(), client.lastError().c_str());
        return false;
    }
    // One listing tells which names an existing folder holds, and shows
    // temporary files that an upload cut short has left there. A failed one
    // only costs the walk its knowledge; a broken link fails the next step.
    std::vector<FtEntry> listing;
    const bool listed = existing && client.list(remote, listing);
    if (listed) client.removeStaleTemps(remote, listing);
    RemoteNames names(std::move(listing), listed, !existing);

    DIR* dir = ::opendir(local.c_str());
    if (!dir) {
        printError(msg::kReadLocalDirFailed, local.c_str());
        return false;
    }
    bool ok = true;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (isDotName(name)) continue;
        if (isFinderMetadata(local, name)) {
            tallySkipped();
            continue;
        }
        if (!uploadEntry(client, joinLocal(local, name), joinRemote(remote, name), names.of(name), chain)) {
            ok = false;
            break;
        }
    }
    ::closedir(dir);
    return ok;
}

bool uploadEntry(FileClient& client, const std::string& local, const std::string& remote, Remote known,
                 DirChain& chain) {
    // stat, mkdir and empty files never reach a point where the client polls
    // the flag, so the walk looks at it before every entry.
    if (client.cancelled()) {
        printError(msg::kUploadFailed, local.c_str(), msg::kCancelled);
        return false;
    }
    const bool top = chain.empty();
    struct stat st;
    if (::stat(local.c_str(), &st) != 0) return uploadSingle(client, local, remote, known, top);
    if (S_ISDIR(st.st_mode)) {
        for (const auto& d : chain) {
            if (d.first == st.st_dev && d.second == st.st_ino) {
                printError(msg::kSkippedLinkLoop, local.c_str());
                return true;
            }
        }
        chain.emplace_back(st.st_dev, st.st_ino);
        bool ok = uploadDirectory(client, local, remote, known, chain);
        chain.pop_back();
        return ok;
    }
    // A pipe or device inside a tree would block or never end; the one path
    // the user named goes to the client, which refuses it with its reason.
    if (!top && !S_ISREG(st.st_mode)) {
        printError(msg::kSkippedNotRegular, local.c_str());
        return true;
    }
    return uploadSingle(client, local, remote, known, top);
}

bool downloadEntry(FileClient& client, const std::string& remote, const std::string& local, Known known,
                   const Found& found) {
    if (found.type == kFtTypeFile) return downloadFile(client, remote, local, known, found);
    return downloadDirectory(client, remote, local, known, found.listed);
}

}  // namespace

bool downloadPath(FileClient& client, const std::string& remote, const std::string& local) {
    if (client.cancelled()) {
        printError(msg::kReadFailed, remote.c_str(), msg::kCancelled);
        return false;
    }
    // The one Stat of the walk: below it, the listings tell each entry's
    // type and size.
    Found found;
    if (!client.stat(remote, found.type, found.size)) {
        printError(msg::kReadFailed, remote.c_str(), client.lastError().c_str());
        return false;
    }
    return downloadEntry(client, remote, local, Known::Nothing, found);
}

bool uploadPath(FileClient& client, const std::string& local, const std::string& remote) {
    DirChain chain;
    return uploadEntry(client, local, remote, Remote::Unknown, chain);
}

bool uploadFile(FileClient& client, const std::string& local, const std::string& remote) {
    // Every upload that may replace a file goes through a temporary name
    // (writeFile); the size decides only the sweep. For a file over one
    // frame the folder's listing is one exchange beside its many Writes: it
    // shows any temporary file that an upload cut short (a pulled cable,
    // say) has left there, and they go first: the card may need their
    // room. A failed listing is no matter here.
    struct stat st;
    if (::stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        uint64_t(st.st_size) > proto::kMaxPayload - proto::packedPathSize(remote.size())) {
        const std::string folder = parentDir(remote);
        std::vector<FtEntry> listing;
        if (client.list(folder, listing)) client.removeStaleTemps(folder, listing);
    }
    return sendFile(client, local, remote, Remote::Unknown);
}

void printProgress(const std::string& label, uint64_t done, uint64_t total) {
    printProgress(stderr, label, done, total);
}

void printProgress(FILE* out, const std::string& label, uint64_t done, uint64_t total) {
    drawProgress(out, label, done, total);
}

}  // namespace tovira
