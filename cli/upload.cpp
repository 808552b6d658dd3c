// The upload walk: a local file or tree to the card.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "cli/errno_text.h"
#include "cli/hints.h"
#include "cli/messages.h"
#include "cli/names.h"
#include "cli/paths.h"
#include "cli/streams.h"
#include "cli/tally.h"
#include "cli/upload.h"
#include "cli/walk.h"
#include "posix/format.h"
#include "client/file_client.h"

namespace tovira {

namespace {

bool isDotName(const std::string& name) { return name == "." || name == ".."; }

// From this size on, a file's sending takes long enough that the card's
// free space is asked first.
constexpr uint64_t kRoomCheckFrom = 16ull << 20;

// The largest file a FAT32 card holds.
constexpr uint64_t kFat32MaxFile = 0xFFFFFFFFull;

std::string fat32Reason(const std::string& reason) { return formatted(msg::kFat32Limit, reason.c_str()); }

// The names of a remote folder as the upload walk meets them: those its
// one listing showed (when it is an existing folder), and those the walk
// sends into it. The card may take two spellings for one name (FAT32 and
// exFAT fold case; a name may come in NFC or NFD), so names are compared by
// nameKey.
class RemoteNames {
public:
    // Without a listing (the folder is new) every name is absent; after a
    // failed listing nothing is known.
    RemoteNames(std::vector<FtEntry> listing, bool listed, bool isNew)
        : entries(std::move(listing)), known(listed || isNew) {
        for (const FtEntry& e : entries) {
            if (!FileClient::isTempName(e.name)) onCard.emplace(nameKey(e.name), e.name);
        }
    }
    // The first local name of this folder that the card takes for name, or
    // null; name is taken as sent otherwise.
    // key is nameKey(name), made once for both looks.
    const std::string* sentTwin(const std::string& name, const std::string& key) {
        auto it = sent.emplace(key, name).first;
        return it->second == name ? nullptr : &it->second;
    }
    // An entry on the card under another spelling of name, or null.
    const std::string* cardTwin(const std::string& name, const std::string& key) const {
        if (onCard.empty()) return nullptr;
        auto it = onCard.find(key);
        return it == onCard.end() || it->second == name ? nullptr : &it->second;
    }
    Side of(const std::string& name) const {
        if (!known) return Side{};
        for (const FtEntry& e : entries) {
            if (e.name == name) return Side::remote(e.type, e.size, true);
        }
        return Side{Side::Kind::Absent, 0, true};
    }

private:
    std::vector<FtEntry> entries;
    std::map<std::string, std::string> onCard;  // nameKey -> the name on the card
    std::map<std::string, std::string> sent;    // nameKey -> the first local name
    bool known;
};

// One local file to one remote path, sent as what the walk knows of the
// remote side allows.
bool sendFile(FileClient& client, const WalkItem& e, uint64_t& moved) {
    const auto state =
        e.remoteSide.kind == Side::Kind::Absent ? FileClient::RemotePath::Absent : FileClient::RemotePath::Unknown;
    const ProgressFn progress = showProgress(baseName(e.local), moved, client);
    if (e.localDir >= 0) return client.writeFileAt(e.localDir, e.localName, e.remote, progress, state);
    return client.writeFile(e.local, e.remote, progress, state);
}

// Whether a listing shows temporary files, its own or an earlier upload's.
bool holdsTemps(const std::vector<FtEntry>& listing) {
    return std::any_of(listing.begin(), listing.end(), [](const FtEntry& e) { return FileClient::isTempName(e.name); });
}

// Before the path the user named. Every upload that may replace a file goes
// through a temporary name (writeFile); the size decides only the sweep:
// for a file over one frame the folder's listing is one exchange beside the
// file's many Writes, and it shows any leftovers of an upload cut short (a
// pulled cable, say), which go first, as the card may need their room: also
// before the card's free space is asked, which they would still take up. A
// failed listing is no matter here.
void sweepBeforeNamedFile(FileClient& client, const WalkItem& e, std::vector<FtEntry>* seen = nullptr) {
    struct stat st;
    if (::stat(e.local.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_size) <= proto::kMaxPayload - proto::packedPathSize(e.remote.size())) {
        return;
    }
    const std::string folder = parentDir(e.remote);
    std::vector<FtEntry> listing;
    if (client.list(folder, listing)) client.removeStaleTemps(folder, listing);
    if (seen) *seen = std::move(listing);
}

// The bytes of the parts kept for the files of a listing of folder, by
// remote path: a file that goes on from its own, or replaces another's,
// needs that much less of the card's free space. Only while they are kept:
// those a sweep takes are in the free space the card tells.
void noteKeptParts(const FileClient& client, const std::string& folder, const std::vector<FtEntry>& listing,
                   std::map<std::string, uint64_t>& kept) {
    for (const FtEntry& e : listing) {
        std::string of;
        uint64_t identity = 0;
        int64_t made = 0;
        if (e.type != kFtTypeFile || !FileClient::readKeptName(e.name, of, identity, made) || of.empty() ||
            client.keptPartExpired(made)) {
            continue;
        }
        kept[joinRemote(folder, of)] += e.size;
    }
}

// Directories on the current upload path, to notice a link back into one.
using DirChain = std::vector<std::pair<dev_t, ino_t>>;

class Upload {
public:
    Upload(FileClient& client, Tally& tally) : client(client), tally(tally) {}

    // For the command's own path, whose Stat got no answer: where the walk
    // finds a folder there after all, the tree goes into it under this
    // name, as it would have, rather than spilling its entries into it.
    std::string nameIfFolder;

    Step entry(const WalkItem& e) {
        // stat, mkdir and empty files never reach a point where the client
        // polls the flag, so the walk looks at it before every entry.
        if (client.cancelled()) {
            printError(msg::kUploadFailed, e.local.c_str(), msg::kCancelled);
            tally.notTried(1);
            return Step::Stop;
        }
        // A name the card cannot hold goes no further than here.
        if (!cardTakes(e)) return failed();
        struct stat st;
        const bool seen = e.localDir >= 0 ? ::fstatat(e.localDir, e.localName.c_str(), &st, 0) == 0
                                          : ::stat(e.local.c_str(), &st) == 0;
        if (!seen) {
            // Nothing there (a dangling link too): the copy says so. Whatever
            // else kept its status from being read is no failure to open a file.
            const int err = errno;
            if (err == ENOENT) return file(e);
            printError(msg::kLocalStatFailed, e.local.c_str(), errnoText(err).c_str());
            return failed();
        }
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
        WalkItem known = e;
        known.localSide = Side{Side::Kind::File, uint64_t(st.st_size), false};
        return file(known);
    }

private:
    // Whether the card can hold the name e is to have there; reported when not.
    static bool cardTakes(const WalkItem& e) {
        const std::string name = baseName(e.remote);
        // "." and ".." of the path the user typed name folders that are there.
        if (name.empty() || isDotName(name)) return true;
        std::string what;
        size_t units = 0;
        switch (cardNameRule(name, what, units)) {
            case CardNameRule::Ok: return true;
            case CardNameRule::NotUtf8: printError(msg::kCardNameNotUtf8, e.local.c_str()); break;
            case CardNameRule::Forbidden: printError(msg::kCardNameForbidden, e.local.c_str(), what.c_str()); break;
            case CardNameRule::TrailingDotOrSpace: printError(msg::kCardNameTrailing, e.local.c_str()); break;
            case CardNameRule::TooLong: printError(msg::kCardNameTooLong, e.local.c_str(), units); break;
        }
        return false;
    }

    Step failed() {
        tally.failed();
        return Step::Failed;
    }

    // Whether the card has room for e, as far as the walk knows; a file it
    // has no room for is refused before its first byte, with both figures.
    // The card's free space is asked once, before the first file whose
    // sending would take a while: a smaller one that finds the card full
    // fails within moments anyway, and costs no extra exchange.
    Step room(const WalkItem& e, bool& fits) {
        fits = true;
        if (e.localSide.kind != Side::Kind::File) return Step::Done;
        const uint64_t size = e.localSide.size;
        // Leftovers swept since the figure was told have given back their
        // room: asked again before a file is refused for want of it.
        const bool askAgain = roomKnown && swept && size > free;
        if ((!roomAsked && size >= kRoomCheckFrom) || askAgain) {
            roomAsked = true;
            swept = false;
            uint64_t total = 0;
            uint64_t told = 0;
            if (client.statFs("/", total, told)) {
                roomKnown = true;
                free = told;
            } else if (!client.lastFailureWasRefusal()) {
                printError(msg::kUploadFailed, e.local.c_str(), reasonOf(client).c_str());
                tally.failed();
                return afterFailure(client);
            }
        }
        if (!roomKnown) return Step::Done;
        // A file that replaces another needs room for both until the new one
        // is complete, so the old one's bytes are not counted as free; but
        // the parts kept for its name are: it goes on from them or they go.
        auto it = keptParts.find(e.remote);
        const uint64_t available = free + (it == keptParts.end() ? 0 : it->second);
        if (size > available) {
            printError(msg::kNoRoom, e.local.c_str(), static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(available));
            fits = false;
            return failed();
        }
        free = available - size;
        return Step::Done;
    }

    Step file(const WalkItem& e) {
        if (e.top) {
            std::vector<FtEntry> listing;
            sweepBeforeNamedFile(client, e, &listing);
            if (client.resumeSettings().keep) noteKeptParts(client, parentDir(e.remote), listing, keptParts);
        }
        bool fits = true;
        const Step roomStep = room(e, fits);
        if (!fits || roomStep == Step::Stop) return roomStep;
        uint64_t moved = 0;
        if (!sendFile(client, e, moved)) {
            std::string reason = reasonOf(client);
            const bool refused = client.lastFailureWasRefusal();
            const Step after = afterFailure(client);
            // The card said no to a file that FAT32 cannot hold: say why.
            if (refused && e.localSide.kind == Side::Kind::File && e.localSide.size > kFat32MaxFile) {
                reason = fat32Reason(reason);
            }
            // The path the user named, refused before its first byte: the
            // folder that is to hold it may be missing. Inside a tree the
            // walk has made or listed that folder.
            const std::string hint =
                refused && moved == 0 && e.top ? folderHint(client, e.remote, true) : std::string();
            printError(msg::kUploadFailedHinted, e.local.c_str(), reason.c_str(), hint.c_str());
            printKept(client);
            tally.failed();
            return after;
        }
        tally.copied(e.local, moved);
        tally.continuedFrom(client.lastContinuedFrom());
        return Step::Done;
    }

    Step folder(const WalkItem& e) {
        bool existing = e.remoteSide.kind == Side::Kind::Dir;
        // Something else stands there: the card will refuse the folder.
        bool inTheWay = e.remoteSide.kind == Side::Kind::File || e.remoteSide.kind == Side::Kind::Other;
        if (e.remoteSide.kind == Side::Kind::Unknown) {
            uint8_t type = 0;
            uint64_t size = 0;
            const bool there = client.stat(e.remote, type, size);
            existing = there && type == kFtTypeDir;
            inTheWay = there && !existing;
        }
        if (e.top && existing && !nameIfFolder.empty()) {
            WalkItem inside = e;
            inside.remote = joinRemote(e.remote, nameIfFolder);
            nameIfFolder.clear();
            if (!cardTakes(inside)) return failed();
            return folder(inside);
        }
        if (!existing && !client.mkdir(e.remote)) {
            const std::string reason = client.lastError();
            const bool refused = client.lastFailureWasRefusal();
            const Step after = afterFailure(client);
            // What the Stat before told, or for the path the user named, one
            // Stat of the folder that is to hold it.
            std::string hint;
            if (refused && inTheWay) {
                hint = msg::kHintExistsNamed;
            } else if (refused && e.top) {
                hint = folderHint(client, e.remote, true);
            }
            printError(msg::kMkdirFailedHinted, e.remote.c_str(), reason.c_str(), hint.c_str());
            tally.failed();
            return after;
        }
        // One listing tells which names an existing folder holds, and shows
        // temporary files that an upload cut short has left there. A failed
        // one only costs the walk its knowledge; a broken link fails the next
        // step.
        std::vector<FtEntry> listing;
        const bool listed = existing && client.list(e.remote, listing);
        if (listed) client.removeStaleTemps(e.remote, listing);
        if (listed && holdsTemps(listing)) swept = true;
        if (listed && client.resumeSettings().keep) noteKeptParts(client, e.remote, listing, keptParts);
        RemoteNames names(std::move(listing), listed, !existing);

        // The entries are reached through the folder's descriptor, held while
        // they are sent: one per level of the branch under way.
        const int fd = e.localDir >= 0 ? ::openat(e.localDir, e.localName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                       : ::open(e.local.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            if (fd >= 0) ::close(fd);
            printError(msg::kReadLocalDirFailed, e.local.c_str());
            return failed();
        }
        Step result = Step::Done;
        while (dirent* d = ::readdir(dir)) {
            std::string name = d->d_name;
            if (isDotName(name)) continue;
            if (isFinderMetadata(dirfd(dir), name)) {
                ++tally.skipped;
                continue;
            }
            WalkItem inner;
            inner.local = joinLocal(e.local, name);
            inner.localDir = dirfd(dir);
            inner.localName = name;
            inner.remote = joinRemote(e.remote, name);
            inner.remoteSide = names.of(name);
            // The first of the names the card takes for one goes; each
            // further one would replace it, or merge with it.
            Step step = Step::Done;
            const std::string key = nameKey(name);
            if (const std::string* first = names.sentTwin(name, key)) {
                printError(msg::kCardNameClash, inner.local.c_str(), joinLocal(e.local, *first).c_str());
                step = failed();
            } else if (const std::string* there = names.cardTwin(name, key)) {
                // Replaced only where the user named it.
                printError(msg::kCardNameTaken, inner.local.c_str(), joinRemote(e.remote, *there).c_str());
                step = failed();
            } else {
                step = entry(inner);
            }
            if (step == Step::Stop) {
                // What the folder still holds was never tried.
                while (dirent* rest = ::readdir(dir)) {
                    const std::string left = rest->d_name;
                    if (!isDotName(left) && !isFinderMetadata(dirfd(dir), left)) tally.notTried(1);
                }
                result = step;
                break;
            }
            if (step == Step::Failed) result = step;
        }
        ::closedir(dir);
        return result;
    }

    FileClient& client;
    Tally& tally;
    DirChain chain;
    bool roomAsked = false;  // the card's free space has been asked for
    bool roomKnown = false;  // and the card told it
    uint64_t free = 0;       // what the files sent since leave of it
    bool swept = false;      // leftovers have been swept since it was told
    std::map<std::string, uint64_t> keptParts;  // noteKeptParts' figures
};

}  // namespace

Step uploadSource(FileClient& client, const std::string& local, const std::string& remote, Tally& tally,
                  const std::string& nameIfFolder) {
    WalkItem top;
    top.local = local;
    top.remote = remote;
    top.top = true;
    Upload upload(client, tally);
    upload.nameIfFolder = nameIfFolder;
    return upload.entry(top);
}

bool uploadPath(FileClient& client, const std::string& local, const std::string& remote, Tally& tally) {
    return uploadSource(client, local, remote, tally) == Step::Done;
}

bool uploadPath(FileClient& client, const std::string& local, const std::string& remote) {
    Tally tally;
    return uploadPath(client, local, remote, tally);
}

bool uploadFile(FileClient& client, const std::string& local, const std::string& remote) {
    WalkItem e;
    e.local = local;
    e.remote = remote;
    e.top = true;
    uint64_t moved = 0;
    sweepBeforeNamedFile(client, e);
    return sendFile(client, e, moved);
}

}  // namespace tovira
