// The upload walk: a local file or tree to the card.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/messages.h"
#include "cli/output.h"
#include "cli/paths.h"
#include "cli/tally.h"
#include "cli/transfer.h"
#include "cli/walk.h"
#include "client/file_client.h"

namespace tovira {

namespace {

bool isDotName(const std::string& name) { return name == "." || name == ".."; }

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
    RemoteNames(std::vector<FtEntry> listing, bool listed, bool isNew)
        : entries(std::move(listing)), known(listed || isNew) {
        for (const FtEntry& e : entries) seen.push_back(folded(e.name));
    }
    Side of(const std::string& name) {
        if (!known) return Side{};
        for (const FtEntry& e : entries) {
            if (e.name == name) return Side::remote(e.type, e.size, true);
        }
        // A name that only differs in case may be the same one on the card.
        const std::string f = folded(name);
        const bool clash = std::find(seen.begin(), seen.end(), f) != seen.end();
        seen.push_back(f);
        return clash ? Side{} : Side{Side::Kind::Absent, 0, true};
    }

private:
    std::vector<FtEntry> entries;
    std::vector<std::string> seen;
    bool known;
};

// One local file to one remote path, sent as what the walk knows of the
// remote side allows.
bool sendFile(FileClient& client, const WalkEntry& e, uint64_t& moved) {
    const auto state =
        e.remoteSide.kind == Side::Kind::Absent ? FileClient::RemotePath::Absent : FileClient::RemotePath::Unknown;
    return client.writeFile(e.local, e.remote, showProgress(baseName(e.local), moved), state);
}

// The path the user named. Every upload that may replace a file goes
// through a temporary name (writeFile); the size decides only the sweep:
// for a file over one frame the folder's listing is one exchange beside the
// file's many Writes, and it shows any leftovers of an upload cut short (a
// pulled cable, say), which go first, as the card may need their room. A
// failed listing is no matter here.
bool sendNamedFile(FileClient& client, const WalkEntry& e, uint64_t& moved) {
    struct stat st;
    if (::stat(e.local.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        uint64_t(st.st_size) > proto::kMaxPayload - proto::packedPathSize(e.remote.size())) {
        const std::string folder = parentDir(e.remote);
        std::vector<FtEntry> listing;
        if (client.list(folder, listing)) client.removeStaleTemps(folder, listing);
    }
    return sendFile(client, e, moved);
}

// Directories on the current upload path, to notice a link back into one.
using DirChain = std::vector<std::pair<dev_t, ino_t>>;

class Upload {
public:
    Upload(FileClient& client, Tally& tally) : client(client), tally(tally) {}

    Step entry(const WalkEntry& e) {
        // stat, mkdir and empty files never reach a point where the client
        // polls the flag, so the walk looks at it before every entry.
        if (client.cancelled()) {
            printError(msg::kUploadFailed, e.local.c_str(), msg::kCancelled);
            return Step::Stop;
        }
        struct stat st;
        if (::stat(e.local.c_str(), &st) != 0) return file(e);
        if (S_ISDIR(st.st_mode)) {
            for (const auto& d : chain) {
                if (d.first == st.st_dev && d.second == st.st_ino) {
                    printError(msg::kSkippedLinkLoop, e.local.c_str());
                    return Step::Done;
                }
            }
            chain.emplace_back(st.st_dev, st.st_ino);
            const Step step = folder(e);
            chain.pop_back();
            return step;
        }
        // A pipe or device inside a tree would block or never end; the one
        // path the user named goes to the client, which refuses it with its
        // reason.
        if (!e.top && !S_ISREG(st.st_mode)) {
            printError(msg::kSkippedNotRegular, e.local.c_str());
            return Step::Done;
        }
        return file(e);
    }

private:
    Step failed() {
        tally.failed();
        return Step::Failed;
    }

    Step file(const WalkEntry& e) {
        uint64_t moved = 0;
        if (!(e.top ? sendNamedFile(client, e, moved) : sendFile(client, e, moved))) {
            printError(msg::kUploadFailed, e.local.c_str(), client.lastError().c_str());
            return failed();
        }
        tally.copied(e.local, moved);
        return Step::Done;
    }

    Step folder(const WalkEntry& e) {
        bool existing = e.remoteSide.kind == Side::Kind::Dir;
        if (e.remoteSide.kind == Side::Kind::Unknown) {
            uint8_t type = 0;
            uint64_t size = 0;
            existing = client.stat(e.remote, type, size) && type == kFtTypeDir;
        }
        if (!existing && !client.mkdir(e.remote)) {
            printError(msg::kMkdirFailed, e.remote.c_str(), client.lastError().c_str());
            return failed();
        }
        // One listing tells which names an existing folder holds, and shows
        // temporary files that an upload cut short has left there. A failed
        // one only costs the walk its knowledge; a broken link fails the next
        // step.
        std::vector<FtEntry> listing;
        const bool listed = existing && client.list(e.remote, listing);
        if (listed) client.removeStaleTemps(e.remote, listing);
        RemoteNames names(std::move(listing), listed, !existing);

        DIR* dir = ::opendir(e.local.c_str());
        if (!dir) {
            printError(msg::kReadLocalDirFailed, e.local.c_str());
            return failed();
        }
        Step result = Step::Done;
        while (dirent* d = ::readdir(dir)) {
            std::string name = d->d_name;
            if (isDotName(name)) continue;
            if (isFinderMetadata(e.local, name)) {
                ++tally.skipped;
                continue;
            }
            WalkEntry inner;
            inner.local = joinLocal(e.local, name);
            inner.remote = joinRemote(e.remote, name);
            inner.remoteSide = names.of(name);
            inner.inMadeFolder = !existing;
            const Step step = entry(inner);
            if (step != Step::Done) {
                result = step;
                break;
            }
        }
        ::closedir(dir);
        return result;
    }

    FileClient& client;
    Tally& tally;
    DirChain chain;
};

}  // namespace

bool uploadPath(FileClient& client, const std::string& local, const std::string& remote, Tally& tally) {
    WalkEntry top;
    top.local = local;
    top.remote = remote;
    top.top = true;
    return Upload(client, tally).entry(top) == Step::Done;
}

bool uploadPath(FileClient& client, const std::string& local, const std::string& remote) {
    Tally tally;
    return uploadPath(client, local, remote, tally);
}

bool uploadFile(FileClient& client, const std::string& local, const std::string& remote) {
    WalkEntry e;
    e.local = local;
    e.remote = remote;
    e.top = true;
    uint64_t moved = 0;
    return sendNamedFile(client, e, moved);
}

}  // namespace tovira
