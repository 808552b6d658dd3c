// The download walk: a remote file or tree to the host.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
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

bool hasDuplicateNames(const std::vector<FtEntry>& entries) {
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    for (const FtEntry& e : entries) names.emplace_back(e.name);
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
}

class Download {
public:
    Download(FileClient& client, Tally& tally) : client(client), tally(tally) {}

    Step entry(const WalkEntry& e) {
        if (e.remoteSide.kind == Side::Kind::File) return file(e);
        return folder(e);
    }

private:
    // A failure of this entry, once its line is out.
    Step failed() {
        tally.failed();
        return Step::Failed;
    }

    // What a listed entry is now, once a request about it was refused: the
    // walk would otherwise have asked first. False (reported) when it is gone.
    bool statAgain(const std::string& remote, Side& now) {
        uint8_t type = 0;
        uint64_t size = 0;
        if (!client.stat(remote, type, size)) return false;
        now = Side::remote(type, size, false);
        return true;
    }

    Step file(const WalkEntry& e) {
        std::string target = e.local;
        if (e.localSide.kind != Side::Kind::Absent && isLocalDirectory(e.local)) {
            target = joinLocal(e.local, baseName(e.remote));
        }
        std::string parent = parentDir(target);
        if (e.top && !makeLocalDirs(parent)) {
            printError(msg::kMakeLocalDirFailed, parent.c_str());
            return failed();
        }
        uint64_t moved = 0;
        const auto localPath =
            e.localSide.kind == Side::Kind::Absent ? FileClient::LocalPath::Absent : FileClient::LocalPath::Unknown;
        // The size is what the walk was told; the Reads decide where the file ends.
        bool ok = client.readFileOfSize(e.remote, e.remoteSide.size, target, showProgress(baseName(e.remote), moved),
                                        localPath);
        if (!ok && e.remoteSide.listed && client.lastFailureWasRefusal()) {
            // Gone, or now a directory, since it was listed?
            const std::string reason = client.lastError();
            WalkEntry now = e;
            if (!statAgain(e.remote, now.remoteSide)) {
                printError(msg::kReadFailed, e.remote.c_str(), client.lastError().c_str());
                return failed();
            }
            if (now.remoteSide.kind != Side::Kind::File) return folder(now);
            printError(msg::kDownloadFailed, e.remote.c_str(), reason.c_str());
            return failed();
        }
        if (!ok) {
            printError(msg::kDownloadFailed, e.remote.c_str(), client.lastError().c_str());
            return failed();
        }
        tally.copied(e.remote, moved);
        return Step::Done;
    }

    Step folder(const WalkEntry& e) {
        // A directory made here and now is empty, which spares a look at every
        // entry's local path; one that was there already goes the long way.
        const bool made = ::mkdir(e.local.c_str(), 0755) == 0;
        if (!made && !makeLocalDirs(e.local)) {
            printError(msg::kMakeLocalDirFailed, e.local.c_str());
            return failed();
        }
        std::vector<FtEntry> entries;
        if (!client.list(e.remote, entries)) {
            if (e.remoteSide.listed && client.lastFailureWasRefusal()) {
                // Gone, or now a file, since it was listed? The folder made for
                // it goes again, as the walk would not have made it.
                const std::string reason = client.lastError();
                WalkEntry now = e;
                const bool there = statAgain(e.remote, now.remoteSide);
                const bool isFile = there && now.remoteSide.kind == Side::Kind::File;
                if ((!there || isFile) && made) ::rmdir(e.local.c_str());
                if (!there) {
                    printError(msg::kReadFailed, e.remote.c_str(), client.lastError().c_str());
                    return failed();
                }
                if (isFile) {
                    // A folder that was there already holds the file.
                    if (!made) now.localSide = Side{Side::Kind::Dir, 0, false};
                    return file(now);
                }
                printError(msg::kListFailed, e.remote.c_str(), reason.c_str());
                return failed();
            }
            printError(msg::kListFailed, e.remote.c_str(), client.lastError().c_str());
            return failed();
        }
        // The names come from the device: check them all before anything is written.
        for (const FtEntry& listed : entries) {
            if (!isDotName(listed.name) && !isSafeName(listed.name)) {
                printError(msg::kBadRemoteName, e.remote.c_str());
                return failed();
            }
        }
        // A name listed twice finds its first copy on disk.
        const bool fresh = made && !hasDuplicateNames(entries);
        for (const FtEntry& listed : entries) {
            if (isDotName(listed.name)) continue;
            WalkEntry inner;
            inner.remote = joinRemote(e.remote, listed.name);
            inner.local = joinLocal(e.local, listed.name);
            // Empty files never reach a point where the client polls the flag,
            // so the walk looks at it before every entry.
            if (client.cancelled()) {
                printError(msg::kReadFailed, inner.remote.c_str(), msg::kCancelled);
                return Step::Stop;
            }
            inner.remoteSide = Side::remote(listed.type, listed.size, true);
            inner.localSide.kind = fresh ? Side::Kind::Absent : Side::Kind::Unknown;
            inner.inMadeFolder = made;
            const Step step = entry(inner);
            if (step != Step::Done) return step;
        }
        return Step::Done;
    }

    FileClient& client;
    Tally& tally;
};

}  // namespace

bool downloadPath(FileClient& client, const std::string& remote, const std::string& local, Tally& tally) {
    if (client.cancelled()) {
        printError(msg::kReadFailed, remote.c_str(), msg::kCancelled);
        return false;
    }
    // The one Stat of the walk: below it, the listings tell each entry's
    // type and size.
    uint8_t type = 0;
    uint64_t size = 0;
    if (!client.stat(remote, type, size)) {
        printError(msg::kReadFailed, remote.c_str(), client.lastError().c_str());
        tally.failed();
        return false;
    }
    WalkEntry top;
    top.remote = remote;
    top.local = local;
    top.remoteSide = Side::remote(type, size, false);
    top.top = true;
    return Download(client, tally).entry(top) == Step::Done;
}

bool downloadPath(FileClient& client, const std::string& remote, const std::string& local) {
    Tally tally;
    return downloadPath(client, remote, local, tally);
}

}  // namespace tovira
