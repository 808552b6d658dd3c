// The card file system's face: the errno values of refusals, the client's
// calls one at a time, the watch on the link, and the end of the mount. The
// other jobs: card_fs_tree.cpp (names, attributes, folders), card_fs_open.cpp
// (open files), card_fs_write.cpp (writes and their placement),
// card_fs_read.cpp (reads and read-ahead).
#include "mount/card_fs.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mount/card_fs_parts.h"
#include "proto/card_names.h"
#include "proto/records.h"
#include "proto/status.h"

namespace tovira {
namespace mount {

// Gives a positive errno, which failure() negates. A status below 0x200 goes to the switch as it
// stands, a larger one is taken apart first, and whatever has no case of its own ends as EIO.
int errnoFromStatus(uint32_t status) {
    namespace st = proto::status;
    uint32_t code = status;
    if (status >= 0x200) {
        // The console system's result codes: the module in the low 9 bits,
        // the description above. Its file system's descriptions: 1 not
        // found, 2 exists; the emulated console's carry 1000 + its code.
        const uint32_t module = status & 0x1FF;
        // For example 0x402: the low 9 bits give module 2, the rest gives 0x402 >> 9 = 2, so the
        // answer is EEXIST.
        const uint32_t desc = status >> 9;
        if (module != 2) return EIO;
        if (desc == 1) return ENOENT;
        if (desc == 2) return EEXIST;
        // Keeps code within 0 to 0x1FF, the range of the plain statuses, so one switch serves both
        // kinds: 1005 becomes 5.
        if (desc < 1000 || desc >= 1000 + 0x200) return EIO;
        code = desc - 1000;
    }
    switch (code) {
        case st::kNoEntry: return ENOENT;
        case st::kExists: return EEXIST;
        case st::kNotDir: return ENOTDIR;
        case st::kIsDir: return EISDIR;
        case st::kInvalid: return EINVAL;
        case st::kNoSpace: return ENOSPC;
        case st::kNameTooLong: return ENAMETOOLONG;
        case st::kNotEmpty: return ENOTEMPTY;
        case st::kAccess: return EACCES;
        // These two labels are the host's own errno numbers, so a status constant above with an
        // equal value would be a duplicate case and not compile.
        case EFBIG: return EFBIG;
        case EROFS: return EROFS;
        default: return EIO;
    }
}

int cardNameErrno(const std::string& name) {
    const proto::CardNameRule rule = proto::checkCardName(name).rule;
    if (rule == proto::CardNameRule::Ok) return 0;
    return rule == proto::CardNameRule::TooLong ? -ENAMETOOLONG : -EINVAL;
}

CardFs::CardFs(FileClient& client, const Options& options)
    : client(client), opts(options), lastExchange(Clock::now().time_since_epoch().count()) {
    if (opts.idlePing.count() > 0) pinger = std::thread(&CardFs::pingLoop, this);
}

// Harmless after an explicit shutdown(): the thread is already joined and the handle table empty.
CardFs::~CardFs() { shutdown(); }

// Must be set before the link can fail: a callback set after markLost() has run is not called.
void CardFs::setOnLost(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(lostMutex);
    onLost = std::move(fn);
}

std::string CardFs::lostReason() const {
    std::lock_guard<std::mutex> lock(lostMutex);
    return lostText;
}

void CardFs::markLost(const std::string& reason) {
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(lostMutex);
        // The first caller wins; later failures change neither the reason nor call fn again.
        if (linkLost.exchange(true)) return;
        lostText = reason;
        fn = onLost;
    }
    // Run without lostMutex, so fn may ask for lostReason(). The callers still hold opMutex, and
    // the ping thread pingMutex too, so fn must not make client calls or run shutdown() itself.
    if (fn) fn();
}

void CardFs::pingLoop() {
    // Signals are for the thread that serves the mount.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(pingMutex);
    while (!stopping) {
        pingWake.wait_for(lock, opts.idlePing);
        if (stopping || linkLost) break;
        if (Clock::now() - Clock::time_point(Clock::duration(lastExchange.load())) < opts.idlePing) continue;
        lastExchange = Clock::now().time_since_epoch().count();
        const Result r = client.ping();
        if (!r && !r.wasRefusal()) markLost(r.text());
    }
}

// ---- the client's calls ----

int CardFs::failure(const Result& r) {
    if (r.wasRefusal()) {
        const int e = errnoFromStatus(r.status());
        if (e == EFBIG) fileTooBigSeen = true;
        return -e;
    }
    markLost(r.text());
    return -EIO;
}

template <class Call>
int CardFs::remote(Call&& call) {
    if (linkLost) return -EIO;
    lastExchange = Clock::now().time_since_epoch().count();
    const Result r = call();
    return r ? 0 : failure(r);
}

int CardFs::remoteStat(const std::string& path, Attr& attr) {
    uint8_t type = 0;
    uint64_t size = 0;
    const int e = remote([&] { return client.stat(path, type, size); });
    if (e) return e;
    attr.dir = type == kFtTypeDir;
    attr.size = attr.dir ? 0 : size;
    return 0;
}

int CardFs::remoteList(const std::string& path, std::vector<std::pair<std::string, Attr>>& entries) {
    std::vector<FtEntry> raw;
    const int e = remote([&] { return client.list(path, raw); });
    if (e) return e;
    // The leftovers of writes that a cut cable or an ended mount broke off;
    // files being written now are not among them.
    std::vector<FtEntry> stale;
    {
        std::lock_guard<std::mutex> state(stateMutex);
        for (const FtEntry& f : raw) {
            if (FileClient::isTempName(f.name) && !ownTemps.count(joinPath(path, f.name))) stale.push_back(f);
        }
    }
    if (!stale.empty() && !linkLost) client.removeStaleTemps(path, stale);
    entries.clear();
    entries.reserve(raw.size());
    for (FtEntry& f : raw) {
        // Names no folder can hold, and the hidden files of writes.
        if (f.name.empty() || f.name == "." || f.name == ".." || f.name.find('/') != std::string::npos ||
            f.name.find('\0') != std::string::npos || FileClient::isTempName(f.name)) {
            continue;
        }
        Attr a;
        a.dir = f.type == kFtTypeDir;
        a.size = a.dir ? 0 : f.size;
        entries.emplace_back(std::move(f.name), a);
    }
    return 0;
}

int CardFs::remoteRead(const std::string& path, uint64_t offset, uint64_t want, FileClient::ReadChunk& out) {
    if (path.size() > proto::kMaxPathLen) return -ENAMETOOLONG;
    return remote([&] { return client.readAt(path, offset, want, out); });
}

int CardFs::remoteWrite(const std::string& path, uint64_t offset, const uint8_t* data, size_t len) {
    if (len > FileClient::writeRoom(path)) return -ENAMETOOLONG;
    return remote([&] { return client.writeAt(path, offset, data, len); });
}

int CardFs::remoteFrame(FileClient::WriteFrame& frame) {
    if (frame.room() == 0) return -ENAMETOOLONG;
    return remote([&] { return client.write(frame); });
}

int CardFs::remoteMkdir(const std::string& path) {
    return remote([&] { return client.mkdir(path); });
}

int CardFs::remoteRemove(const std::string& path, bool recursive) {
    return remote([&] { return client.remove(path, recursive); });
}

int CardFs::remoteRename(const std::string& from, const std::string& to) {
    return remote([&] { return client.rename(from, to); });
}

int CardFs::remotePlace(const std::string& temp, const std::string& target) {
    return remote([&] { return client.placeOver(temp, target); });
}

int CardFs::remoteStatFs(uint64_t& total, uint64_t& free) {
    return remote([&] { return client.statFs("/", total, free); });
}

// Sizes round down to whole blocks: 10000 free bytes show as 2 blocks. On failure st is not
// touched.
int CardFs::statFs(struct statvfs& st) {
    uint64_t total = 0, free = 0;
    int e = remoteStatFs(total, free);
    if (e) return e;
    std::memset(&st, 0, sizeof st);
    const unsigned long block = 4096;
    st.f_bsize = block;
    st.f_frsize = block;
    st.f_blocks = fsblkcnt_t(total / block);
    st.f_bfree = fsblkcnt_t(free / block);
    st.f_bavail = fsblkcnt_t(free / block);
    st.f_namemax = 255;
    return 0;
}

void CardFs::shutdown() {
    {
        std::lock_guard<std::mutex> lock(pingMutex);
        stopping = true;
    }
    pingWake.notify_all();
    if (pinger.joinable()) pinger.join();
    std::vector<std::shared_ptr<Node>> open;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (auto& kv : handles) {
            if (std::find(open.begin(), open.end(), kv.second->node) == open.end()) open.push_back(kv.second->node);
        }
        handles.clear();
        named.clear();
    }
    for (auto& np : open) {
        Node& n = *np;
        std::lock_guard<std::mutex> lock(n.mutex);
        dropReads(n);
        if (n.mode == Node::Mode::Name && !n.error) {
            // Written in place: what the program wrote is sent.
            sync(n);
        } else {
            // Never closed: the old file stays as it was; a hidden one goes.
            n.buffer.drop();
            n.writes.wait();
            dropTemp(n);
        }
    }
}

}  // namespace mount
}  // namespace tovira
