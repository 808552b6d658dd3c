#include "mount/card_fs.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "client/file_client.h"
#include "client/side_thread.h"
#include "proto/card_names.h"
#include "proto/frame.h"
#include "proto/records.h"
#include "proto/status.h"

namespace tovira {
namespace mount {

namespace {

using Clock = std::chrono::steady_clock;

// Read-ahead: chunks of one frame, this many kept per open file.
constexpr size_t kChunksKept = 3;
// Folders whose listings are kept at once.
constexpr size_t kListingsKept = 256;

std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string leafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string joinPath(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

bool isUnder(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// ASCII letters folded to lower case: the spelling a card that ignores case
// would take as the same name (for other letters the card is asked).
std::string foldAscii(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

bool hasNonAscii(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return (unsigned char)c >= 0x80; });
}

// Bytes one Write to path carries beside the path itself.
size_t writeRoom(const std::string& path) { return proto::kMaxPayload - 2 - path.size(); }

}  // namespace

int errnoFromStatus(uint32_t status) {
    namespace st = proto::status;
    uint32_t code = status;
    if (status >= 0x200) {
        // The console system's result codes: the module in the low 9 bits,
        // the description above. Its file system's descriptions: 1 not
        // found, 2 exists; the emulated console's carry 1000 + its code.
        const uint32_t module = status & 0x1FF;
        const uint32_t desc = status >> 9;
        if (module != 2) return EIO;
        if (desc == 1) return ENOENT;
        if (desc == 2) return EEXIST;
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
        case EFBIG: return EFBIG;
        case EROFS: return EROFS;
        default: return EIO;
    }
}

int checkCardName(const std::string& name) {
    const proto::CardNameRule rule = proto::checkCardName(name).rule;
    if (rule == proto::CardNameRule::Ok) return 0;
    return rule == proto::CardNameRule::TooLong ? -ENAMETOOLONG : -EINVAL;
}

struct CardFs::Chunk {
    uint64_t start = 0;
    FileClient::ReadChunk bytes;  // where they arrived: no copy
    int err = 0;
    uint64_t end() const { return start + bytes.size; }
};

struct CardFs::Handle {
    enum class Mode { Read, InPlace, Temp };

    std::mutex mutex;  // one operation on the file at a time
    // Where the file is and where its data go; changed only with the
    // state mutex held as well, so that lookups may read them under that.
    std::string path;
    std::string temp;  // Temp: the hidden name the data are written to
    Mode mode = Mode::Read;
    bool writable = false;
    bool created = false;    // Temp: nothing stood at path when it was opened
    bool sentAny = false;    // Temp: the temporary file exists on the card
    bool committed = false;  // Temp: the data have taken the real name
    bool orphan = false;     // removed while open: its writes go nowhere
    int failedWith = 0;      // the first failure of a write: every later one reports it
    std::atomic<int> sendError{0};  // set by the background Writes
    std::atomic<uint64_t> size{0};  // the size the file has for its users
    uint64_t remoteSize = 0;        // bytes the target holds on the card
    // Written and not yet sent: a Write's payload in the making, bufHead
    // bytes kept for the packed path of bufTarget, then the data from bufStart.
    std::vector<uint8_t> buf;
    size_t bufHead = 0;  // 0 while nothing is buffered
    uint64_t bufStart = 0;
    std::string bufTarget;
    // Read-ahead.
    std::vector<std::shared_ptr<Chunk>> chunks;
    std::shared_ptr<Chunk> ahead;  // under way on the side thread
    uint64_t lastReadEnd = 0;
    // Last, so it ends (waiting for its job) before anything its jobs use.
    client::SideThread side;

    const std::string& target() const { return mode == Mode::Temp ? temp : path; }
    size_t buffered() const { return buf.size() - bufHead; }
    const uint8_t* bufData() const { return buf.data() + bufHead; }
    void dropBuffer() {
        buf.clear();
        bufHead = 0;
    }
    void startBuffer(uint64_t offset) {
        bufTarget = target();
        bufHead = 2 + bufTarget.size();
        buf.clear();
        buf.reserve(proto::kMaxPayload);
        buf.resize(bufHead);
        bufStart = offset;
    }
};

CardFs::CardFs(FileClient& client, const Options& options)
    : client(client), opts(options), lastExchange(Clock::now()) {
    if (opts.idlePing.count() > 0) pinger = std::thread(&CardFs::pingLoop, this);
}

CardFs::~CardFs() { shutdown(); }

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
        if (linkLost.exchange(true)) return;
        lostText = reason;
        fn = onLost;
    }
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
        std::lock_guard<std::mutex> op(opMutex);
        if (Clock::now() - lastExchange < opts.idlePing) continue;
        lastExchange = Clock::now();
        if (!client.ping() && !client.lastFailureWasRefusal()) markLost(client.lastError());
    }
}

// ---- the client's calls ----

int CardFs::failure() {
    if (client.lastFailureWasRefusal()) return -errnoFromStatus(client.lastRefusalStatus());
    markLost(client.lastError());
    return -EIO;
}

#define TOVIRA_REMOTE(call)                          \
    do {                                             \
        if (linkLost) return -EIO;                   \
        std::lock_guard<std::mutex> lock(opMutex);   \
        lastExchange = Clock::now();                 \
        if (call) return 0;                          \
        return failure();                            \
    } while (0)

int CardFs::remoteStat(const std::string& path, Attr& attr) {
    uint8_t type = 0;
    uint64_t size = 0;
    if (linkLost) return -EIO;
    std::lock_guard<std::mutex> lock(opMutex);
    lastExchange = Clock::now();
    if (!client.stat(path, type, size)) return failure();
    attr.dir = type == kFtTypeDir;
    attr.size = attr.dir ? 0 : size;
    return 0;
}

int CardFs::remoteList(const std::string& path, std::vector<std::pair<std::string, Attr>>& entries) {
    std::vector<FtEntry> raw;
    {
        if (linkLost) return -EIO;
        std::lock_guard<std::mutex> lock(opMutex);
        lastExchange = Clock::now();
        if (!client.list(path, raw)) return failure();
        // The leftovers of writes that a cut cable or an ended mount broke
        // off; files being written now are not among them.
        std::vector<FtEntry> stale;
        {
            std::lock_guard<std::mutex> state(stateMutex);
            for (const FtEntry& e : raw) {
                if (FileClient::isTempName(e.name) && !ownTemps.count(joinPath(path, e.name))) stale.push_back(e);
            }
        }
        if (!stale.empty()) client.removeStaleTemps(path, stale);
    }
    entries.clear();
    entries.reserve(raw.size());
    for (FtEntry& e : raw) {
        // Names no folder can hold, and the hidden files of writes.
        if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos ||
            e.name.find('\0') != std::string::npos || FileClient::isTempName(e.name)) {
            continue;
        }
        Attr a;
        a.dir = e.type == kFtTypeDir;
        a.size = a.dir ? 0 : e.size;
        entries.emplace_back(std::move(e.name), a);
    }
    return 0;
}

int CardFs::remoteRead(const std::string& path, uint64_t offset, uint64_t want, FileClient::ReadChunk& out) {
    if (path.size() > proto::kMaxPathLen) return -ENAMETOOLONG;
    if (linkLost) return -EIO;
    std::lock_guard<std::mutex> lock(opMutex);
    lastExchange = Clock::now();
    if (!client.readAt(path, offset, want, out)) return failure();
    return 0;
}

int CardFs::remoteWrite(const std::string& path, uint64_t offset, const uint8_t* data, size_t len) {
    if (path.size() > proto::kMaxPathLen || len > writeRoom(path)) return -ENAMETOOLONG;
    std::vector<uint8_t> payload = proto::packPath(path);
    payload.insert(payload.end(), data, data + len);
    return sendWrite(offset, len, payload);
}

int CardFs::sendWrite(uint64_t offset, size_t len, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> response;
    TOVIRA_REMOTE(client.request(FtOp::Write, offset, len, payload, response));
}

int CardFs::remoteMkdir(const std::string& path) { TOVIRA_REMOTE(client.mkdir(path)); }

int CardFs::remoteRemove(const std::string& path, bool recursive) { TOVIRA_REMOTE(client.remove(path, recursive)); }

int CardFs::remoteRename(const std::string& from, const std::string& to) { TOVIRA_REMOTE(client.rename(from, to)); }

int CardFs::remotePlace(const std::string& temp, const std::string& target) {
    TOVIRA_REMOTE(client.placeOver(temp, target));
}

int CardFs::remoteStatFs(uint64_t& total, uint64_t& free) { TOVIRA_REMOTE(client.statFs("/", total, free)); }

#undef TOVIRA_REMOTE

// ---- names and their attributes ----

void CardFs::fillStat(const Attr& attr, struct stat& st) const {
    std::memset(&st, 0, sizeof st);
    st.st_mode = attr.dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    // 1 for folders too: tools that count subfolders by links then do not.
    st.st_nlink = 1;
    st.st_uid = opts.uid;
    st.st_gid = opts.gid;
    st.st_size = off_t(attr.size);
    st.st_blocks = blkcnt_t((attr.size + 511) / 512);
    // Programs that size their buffers by it then ask for whole frames.
    st.st_blksize = blksize_t(proto::kMaxPayload);
    st.st_atime = st.st_mtime = st.st_ctime = opts.time;
}

bool CardFs::cached(const std::string& dir, const std::string& name, Attr& attr, bool& found) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = listings.find(dir);
    if (it == listings.end() || Clock::now() - it->second.at > opts.listingLife) return false;
    auto e = it->second.names.find(name);
    found = e != it->second.names.end();
    if (found) attr = e->second;
    return true;
}

void CardFs::cachePut(const std::string& path, const Attr& attr) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = listings.find(parentOf(path));
    if (it == listings.end()) return;
    const std::string name = leafOf(path);
    if (!it->second.names.count(name)) ++it->second.folded[foldAscii(name)];
    it->second.names[name] = attr;
}

void CardFs::cacheDrop(const std::string& path) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = listings.find(parentOf(path));
    if (it == listings.end()) return;
    const std::string name = leafOf(path);
    if (!it->second.names.erase(name)) return;
    auto f = it->second.folded.find(foldAscii(name));
    if (f != it->second.folded.end() && --f->second == 0) it->second.folded.erase(f);
}

void CardFs::cacheDropTree(const std::string& path) {
    std::lock_guard<std::mutex> lock(stateMutex);
    for (auto it = listings.begin(); it != listings.end();) {
        it = it->first == path || isUnder(it->first, path) ? listings.erase(it) : std::next(it);
    }
}

int CardFs::listInto(const std::string& dir, std::vector<std::pair<std::string, Attr>>* out) {
    std::vector<std::pair<std::string, Attr>> entries;
    int e = remoteList(dir, entries);
    if (e) return e;
    Listing l;
    l.at = Clock::now();
    l.names.reserve(entries.size());
    for (const auto& p : entries) {
        if (l.names.emplace(p.first, p.second).second) ++l.folded[foldAscii(p.first)];
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (listings.size() >= kListingsKept && !listings.count(dir)) {
            auto oldest = std::min_element(listings.begin(), listings.end(),
                                           [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
            listings.erase(oldest);
        }
        listings[dir] = std::move(l);
    }
    if (out) *out = std::move(entries);
    return 0;
}

int CardFs::lookup(const std::string& path, Attr& attr) {
    if (path == "/") {
        attr = Attr{true, 0};
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        bool any = false;
        uint64_t size = 0;
        for (const auto& kv : handles) {
            const Handle& h = *kv.second;
            if (!h.writable || h.orphan || h.path != path) continue;
            any = true;
            size = std::max(size, h.size.load());
        }
        if (any) {
            attr = Attr{false, size};
            return 0;
        }
    }
    const std::string dir = parentOf(path);
    const std::string name = leafOf(path);
    bool found = false;
    if (cached(dir, name, attr, found)) return found ? 0 : -ENOENT;
    // One listing answers for every name of the folder: ls -l, find and
    // cp -R then cost one List a folder, not one Stat an entry. It also
    // shows the names as the card spells them, which a Stat on a card that
    // ignores case would not.
    int e = listInto(dir, nullptr);
    if (e) return e == -EISDIR ? -ENOTDIR : e;
    if (cached(dir, name, attr, found)) return found ? 0 : -ENOENT;
    return remoteStat(path, attr);
}

int CardFs::checkNew(const std::string& path, bool& exists) {
    const std::string name = leafOf(path);
    int e = checkCardName(name);
    if (e) return e;
    Attr a;
    e = lookup(path, a);
    exists = e == 0;
    if (e != -ENOENT) return e;
    // A card that ignores case (or folds other letters) may hold this name
    // under another spelling; made anyway, one would replace or merge with
    // the other. Asked only where the listing shows such a spelling, or the
    // name has letters the listing cannot compare.
    bool similar = hasNonAscii(name);
    if (!similar) {
        std::lock_guard<std::mutex> lock(stateMutex);
        auto it = listings.find(parentOf(path));
        similar = it == listings.end() || it->second.folded.count(foldAscii(name)) != 0;
    }
    if (!similar) return 0;
    e = remoteStat(path, a);
    if (e == 0) return -EEXIST;
    return e == -ENOENT ? 0 : e;
}

int CardFs::getattr(const std::string& path, struct stat& st) {
    Attr a;
    int e = lookup(path, a);
    if (e == 0) fillStat(a, st);
    return e;
}

int CardFs::readdir(const std::string& path, std::vector<std::pair<std::string, struct stat>>& out) {
    std::vector<std::pair<std::string, Attr>> entries;
    int e = listInto(path, &entries);
    if (e) return e;
    // Files being written that have not yet taken their names show too.
    std::set<std::string> pending;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (const auto& kv : handles) {
            const Handle& h = *kv.second;
            if (h.writable && !h.orphan && parentOf(h.path) == path) pending.insert(leafOf(h.path));
        }
    }
    out.clear();
    out.reserve(entries.size() + pending.size());
    for (const auto& p : entries) {
        struct stat st;
        fillStat(p.second, st);
        if (!pending.empty()) pending.erase(p.first);
        out.emplace_back(p.first, st);
    }
    for (const std::string& name : pending) {
        Attr a;
        if (lookup(joinPath(path, name), a) != 0) continue;
        struct stat st;
        fillStat(a, st);
        out.emplace_back(name, st);
    }
    return 0;
}

// ---- open files ----

std::shared_ptr<CardFs::Handle> CardFs::handleOf(uint64_t fh) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = handles.find(fh);
    return it == handles.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<CardFs::Handle>> CardFs::writersOf(const std::string& path) {
    std::vector<std::shared_ptr<Handle>> out;
    std::lock_guard<std::mutex> lock(stateMutex);
    for (const auto& kv : handles) {
        const Handle& h = *kv.second;
        if (h.writable && !h.orphan && (h.path == path || isUnder(h.path, path))) out.push_back(kv.second);
    }
    return out;
}

uint64_t CardFs::addHandle(std::shared_ptr<Handle> h) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (h->mode == Handle::Mode::Temp) ownTemps.insert(h->temp);
    const uint64_t fh = nextHandle++;
    handles[fh] = std::move(h);
    return fh;
}

int CardFs::open(const std::string& path, int flags, uint64_t& fh) {
    Attr a;
    int e = lookup(path, a);
    if (e) return e;
    const int acc = flags & O_ACCMODE;
    if (a.dir) return acc == O_RDONLY ? 0 : -EISDIR;
    auto h = std::make_shared<Handle>();
    h->path = path;
    h->size = a.size;
    h->remoteSize = a.size;
    if (acc != O_RDONLY) {
        h->writable = true;
        if (flags & O_TRUNC) {
            // The new contents go beside the old file, which stays whole
            // until they are complete.
            h->mode = Handle::Mode::Temp;
            h->temp = FileClient::tempNameFor(path);
            h->size = 0;
            h->remoteSize = 0;
        } else {
            h->mode = Handle::Mode::InPlace;
        }
    }
    fh = addHandle(std::move(h));
    return 0;
}

int CardFs::create(const std::string& path, int flags, uint64_t& fh) {
    bool exists = false;
    int e = checkNew(path, exists);
    if (e) return e;
    if (exists) return flags & O_EXCL ? -EEXIST : open(path, flags, fh);
    auto h = std::make_shared<Handle>();
    h->path = path;
    h->writable = true;
    h->mode = Handle::Mode::Temp;
    h->created = true;
    h->temp = FileClient::tempNameFor(path);
    fh = addHandle(std::move(h));
    return 0;
}

int CardFs::waitSends(Handle& h) {
    h.side.wait();
    if (h.ahead) {
        if (!h.ahead->err) h.chunks.push_back(h.ahead);
        h.ahead.reset();
    }
    const int e = h.sendError.load();
    if (e && !h.failedWith) h.failedWith = e;
    return h.failedWith;
}

int CardFs::copyRange(const std::string& src, const std::string& dst, uint64_t from, uint64_t to) {
    FileClient::ReadChunk data;
    const uint64_t room = writeRoom(dst);
    while (from < to) {
        int e = remoteRead(src, from, std::min<uint64_t>(room, to - from), data);
        if (e) return e;
        if (data.size == 0) return -EIO;  // the source ended before its size
        e = remoteWrite(dst, from, data.data, data.size);
        if (e) return e;
        from += data.size;
    }
    return 0;
}

int CardFs::queueWrite(Handle& h, uint64_t offset, std::vector<uint8_t> data) {
    int e = h.failedWith ? h.failedWith : h.sendError.load();
    if (e) return h.failedWith = e;
    if (h.orphan) return 0;
    // Bytes beyond the end of the remote file follow only once every byte
    // before them is there: nothing says a card fills a gap.
    if (offset > h.remoteSize) {
        const uint64_t gap = offset - h.remoteSize;
        data.insert(data.begin(), size_t(gap), uint8_t(0));
        offset = h.remoteSize;
    }
    // A Write at offset 0 may cut the file after its data (the device
    // contract leaves it open). Where the file holds more than that, the
    // new head goes to a fresh file, the rest of the old one is copied
    // behind it, and the fresh file takes the old one's place at close.
    if (offset == 0 && data.size() < h.remoteSize) {
        if ((e = waitSends(h))) return e;
        std::string fresh = FileClient::tempNameFor(h.path);
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            ownTemps.insert(fresh);
        }
        const size_t first = std::min(data.size(), writeRoom(fresh));
        e = remoteWrite(fresh, 0, data.data(), first);
        if (!e) e = copyRange(h.target(), fresh, first, h.remoteSize);
        if (e) {
            remoteRemove(fresh, false);
            std::lock_guard<std::mutex> lock(stateMutex);
            ownTemps.erase(fresh);
            return h.failedWith = e;
        }
        if (h.mode == Handle::Mode::Temp) remoteRemove(h.temp, false);
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (h.mode == Handle::Mode::Temp) ownTemps.erase(h.temp);
            h.temp = fresh;
            h.mode = Handle::Mode::Temp;
            h.sentAny = true;
            h.committed = false;
        }
        data.erase(data.begin(), data.begin() + std::ptrdiff_t(first));
        offset = first;
        if (data.empty()) return 0;
    }
    const std::string target = h.target();
    const size_t room = writeRoom(target);
    if (h.mode == Handle::Mode::Temp) h.sentAny = true;
    h.remoteSize = std::max(h.remoteSize, offset + data.size());
    const std::vector<uint8_t> packed = proto::packPath(target);
    Handle* hp = &h;
    for (size_t at = 0; at < data.size(); at += room) {
        const size_t n = std::min(room, data.size() - at);
        // The frame's payload, built once: the path, then the data.
        auto payload = std::make_shared<std::vector<uint8_t>>();
        payload->reserve(packed.size() + n);
        payload->insert(payload->end(), packed.begin(), packed.end());
        payload->insert(payload->end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
        const uint64_t where = offset + at;
        // The cable carries this piece while the next one is written to the
        // buffer; a failure shows at the next write or at close.
        h.side.start([this, hp, where, n, payload] {
            if (hp->sendError.load()) return true;
            int err = sendWrite(where, n, *payload);
            if (err) hp->sendError.store(err);
            return true;
        });
    }
    return 0;
}

int CardFs::queueBuffer(Handle& h) {
    const uint64_t offset = h.bufStart;
    const size_t n = h.buffered();
    int e = h.failedWith ? h.failedWith : h.sendError.load();
    if (e) return h.failedWith = e;
    // Gaps, a new head and a changed target take the general way.
    if (h.orphan || h.bufTarget != h.target() || offset > h.remoteSize || (offset == 0 && n < h.remoteSize)) {
        std::vector<uint8_t> data(h.bufData(), h.bufData() + n);
        h.dropBuffer();
        return queueWrite(h, offset, std::move(data));
    }
    // The buffer is the frame's payload: the path goes in front, and the
    // bytes cross as they are.
    const std::vector<uint8_t> packed = proto::packPath(h.bufTarget);
    std::memcpy(h.buf.data(), packed.data(), packed.size());
    if (h.mode == Handle::Mode::Temp) h.sentAny = true;
    h.remoteSize = std::max(h.remoteSize, offset + n);
    auto payload = std::make_shared<std::vector<uint8_t>>(std::move(h.buf));
    h.dropBuffer();
    Handle* hp = &h;
    h.side.start([this, hp, offset, n, payload] {
        if (hp->sendError.load()) return true;
        int err = sendWrite(offset, n, *payload);
        if (err) hp->sendError.store(err);
        return true;
    });
    return 0;
}

int CardFs::sendBuffered(Handle& h, bool wait) {
    int e = 0;
    if (h.bufHead && h.buffered() > 0) e = queueBuffer(h);
    h.dropBuffer();
    if (wait && !e) e = waitSends(h);
    return e ? e : h.failedWith;
}

void CardFs::discardTemp(Handle& h) {
    if (h.mode != Handle::Mode::Temp) return;
    h.side.wait();
    if (h.sentAny && !linkLost) remoteRemove(h.temp, false);
    std::lock_guard<std::mutex> lock(stateMutex);
    ownTemps.erase(h.temp);
}

int CardFs::commit(Handle& h) {
    if (h.mode != Handle::Mode::Temp || h.committed) {
        const int sent = sendBuffered(h, true);
        // A new head sends the file to a fresh temporary one (see queueWrite):
        // it takes the real name now, at close, not at a later release that
        // the closing program does not wait for.
        if (sent || h.mode != Handle::Mode::Temp || h.committed) return sent;
    }
    if (h.orphan) {
        h.dropBuffer();
        discardTemp(h);
        h.committed = true;
        return 0;
    }
    int e = h.failedWith;
    // A new file that one Write holds goes straight to its name: there was
    // nothing there to keep, and no part of it can be left there.
    const uint64_t size = h.size.load();
    if (!e && h.created && !h.sentAny && (h.bufHead == 0 ? size == 0 : h.bufStart == 0 && h.buffered() == size) &&
        size <= writeRoom(h.path)) {
        waitSends(h);
        e = remoteWrite(h.path, 0, h.bufHead ? h.bufData() : nullptr, h.bufHead ? h.buffered() : 0);
        h.dropBuffer();
        if (e) {
            // What a refused Write may have left is not the user's.
            if (!linkLost) remoteRemove(h.path, false);
            h.failedWith = e;
        }
    } else if (!e) {
        e = sendBuffered(h, false);
        // Made longer by truncate than anything written: zeros up to the end.
        if (!e && size > h.remoteSize) e = queueWrite(h, h.remoteSize, std::vector<uint8_t>(size_t(size - h.remoteSize), 0));
        // An empty file: one Write without data makes it.
        if (!e && !h.sentAny) {
            h.sentAny = true;
            e = remoteWrite(h.temp, 0, nullptr, 0);
        }
        if (!e) e = waitSends(h);
        if (!e) e = remotePlace(h.temp, h.path);
        if (e) {
            h.failedWith = e;
            discardTemp(h);
        }
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        ownTemps.erase(h.temp);
        if (!e) {
            h.mode = Handle::Mode::InPlace;
            h.committed = true;
            h.remoteSize = size;
        }
    }
    if (e) {
        h.committed = true;  // nothing more to place
        cacheDrop(h.path);
        return e;
    }
    cachePut(h.path, Attr{false, size});
    return 0;
}

long CardFs::read(uint64_t fh, char* buf, size_t size, uint64_t offset) {
    auto hp = handleOf(fh);
    if (!hp) return -EBADF;
    Handle& h = *hp;
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.orphan) return 0;
    if (h.writable) {
        // What was written reads back: send it first.
        int e = sendBuffered(h, true);
        if (e) return e;
        if (h.mode == Handle::Mode::Temp && !h.sentAny) return 0;
    }
    return readChunked(h, buf, size, offset);
}

void CardFs::readAhead(Handle& h, const std::string& target, uint64_t next) {
    if (h.ahead || (next >= h.size.load() && !h.writable)) return;
    for (const auto& c : h.chunks) {
        if (c->start <= next && next < c->end()) return;
    }
    auto c = std::make_shared<Chunk>();
    c->start = next;
    h.ahead = c;
    h.side.start([this, c, target] {
        c->err = remoteRead(target, c->start, proto::kMaxPayload, c->bytes);
        return true;
    });
}

long CardFs::readChunked(Handle& h, char* buf, size_t size, uint64_t offset) {
    const std::string target = h.target();
    const bool sequential = offset == h.lastReadEnd || offset == 0;
    size_t done = 0;
    while (done < size) {
        const uint64_t pos = offset + done;
        auto find = [&]() -> std::shared_ptr<Chunk> {
            for (auto& c : h.chunks) {
                if (c->start <= pos && pos < c->end()) return c;
            }
            return nullptr;
        };
        std::shared_ptr<Chunk> c = find();
        if (!c && h.ahead) {
            h.side.wait();
            if (h.ahead->err && done == 0 && h.ahead->start == pos) {
                const int e = h.ahead->err;
                h.ahead.reset();
                return e;
            }
            if (!h.ahead->err) h.chunks.push_back(h.ahead);
            h.ahead.reset();
            c = find();
        }
        if (!c) {
            c = std::make_shared<Chunk>();
            c->start = pos;
            int e = remoteRead(target, pos, proto::kMaxPayload, c->bytes);
            if (e) return done > 0 ? long(done) : e;
            if (c->bytes.size == 0) break;  // the end of the file
            h.chunks.push_back(c);
        }
        while (h.chunks.size() > kChunksKept) {
            h.chunks.erase(std::min_element(h.chunks.begin(), h.chunks.end(),
                                            [](const auto& a, const auto& b) { return a->start < b->start; }));
        }
        // Reading in order: the frame after this one crosses the cable while
        // the reader takes this one.
        if (sequential) readAhead(h, target, c->end());
        const size_t n = size_t(std::min<uint64_t>(size - done, c->end() - pos));
        std::memcpy(buf + done, c->bytes.data + (pos - c->start), n);
        done += n;
    }
    h.lastReadEnd = offset + done;
    return long(done);
}

long CardFs::write(uint64_t fh, const char* data, size_t size, uint64_t offset) {
    auto hp = handleOf(fh);
    if (!hp) return -EBADF;
    Handle& h = *hp;
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.writable) return -EBADF;
    if (h.failedWith) return h.failedWith;
    if (h.mode == Handle::Mode::InPlace && h.sendError.load()) return h.failedWith = h.sendError.load();
    if (h.orphan) return long(size);
    // What was read ahead may no longer be the file.
    if (h.ahead) waitSends(h);
    h.chunks.clear();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    size_t done = 0;
    const uint64_t bufEnd = h.bufStart + h.buffered();
    if (h.bufHead && offset >= h.bufStart && offset <= bufEnd) {
        // Over what is buffered, then on behind it.
        const size_t at = size_t(offset - h.bufStart);
        done = std::min(size, h.buffered() - at);
        std::memcpy(h.buf.data() + h.bufHead + at, p, done);
    } else {
        int e = sendBuffered(h, false);
        if (e) return e;
        h.startBuffer(offset);
    }
    // Whole frames go out as they fill; the rest waits for more or for close.
    while (done < size) {
        const size_t room = writeRoom(h.bufTarget);
        const size_t n = std::min(size - done, room - h.buffered());
        h.buf.insert(h.buf.end(), p + done, p + done + n);
        done += n;
        if (h.buffered() == room) {
            const uint64_t next = h.bufStart + room;
            int e = sendBuffered(h, false);
            if (e) return e;
            h.startBuffer(next);
        }
    }
    h.size = std::max(h.size.load(), offset + size);
    return long(size);
}

int CardFs::flush(uint64_t fh) {
    auto hp = handleOf(fh);
    if (!hp) return 0;
    Handle& h = *hp;
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.writable) return 0;
    if (h.failedWith) return h.failedWith;
    return commit(h);
}

int CardFs::fsync(uint64_t fh) {
    auto hp = handleOf(fh);
    if (!hp) return 0;
    Handle& h = *hp;
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.writable ? sendBuffered(h, true) : 0;
}

int CardFs::release(uint64_t fh) {
    auto hp = handleOf(fh);
    if (!hp) return 0;
    {
        Handle& h = *hp;
        std::lock_guard<std::mutex> lock(h.mutex);
        if (h.writable && !h.failedWith) commit(h);
        if (h.mode == Handle::Mode::Temp && !h.committed) discardTemp(h);
        h.side.wait();
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    handles.erase(fh);
    return 0;
}

// ---- folders, names, sizes ----

int CardFs::mkdir(const std::string& path) {
    bool exists = false;
    int e = checkNew(path, exists);
    if (e) return e;
    if (exists) return -EEXIST;
    if ((e = remoteMkdir(path))) return e;
    cachePut(path, Attr{true, 0});
    // A new folder is empty: what is made in it next needs no listing.
    std::lock_guard<std::mutex> lock(stateMutex);
    Listing& l = listings[path];
    l.at = Clock::now();
    l.names.clear();
    l.folded.clear();
    return 0;
}

int CardFs::rmdir(const std::string& path) {
    if (path == "/") return -EBUSY;
    Attr a;
    int e = lookup(path, a);
    if (e) return e;
    if (!a.dir) return -ENOTDIR;
    // Asked first, so that no console can take the folder's contents with it.
    std::vector<std::pair<std::string, Attr>> entries;
    if ((e = listInto(path, &entries))) return e;
    if (!entries.empty()) return -ENOTEMPTY;
    if ((e = remoteRemove(path, false))) return e;
    cacheDrop(path);
    cacheDropTree(path);
    return 0;
}

int CardFs::unlink(const std::string& path) {
    bool onCard = true;
    for (auto& hp : writersOf(path)) {
        if (hp->path != path) continue;
        std::lock_guard<std::mutex> lock(hp->mutex);
        if (hp->mode == Handle::Mode::Temp && !hp->committed) {
            if (hp->created) onCard = false;
            hp->dropBuffer();
            discardTemp(*hp);
            hp->committed = true;
        }
        std::lock_guard<std::mutex> state(stateMutex);
        hp->orphan = true;
    }
    Attr a;
    if (onCard) {
        int e = lookup(path, a);
        if (e) return e;
        if (a.dir) return -EISDIR;
        if ((e = remoteRemove(path, false))) return e;
    }
    cacheDrop(path);
    return 0;
}

int CardFs::rename(const std::string& from, const std::string& to, bool noReplace) {
    if (from == to) return 0;
    int e = checkCardName(leafOf(to));
    if (e) return e;
    if (isUnder(to, from)) return -EINVAL;
    // Files written under the old name take it first, so that the rename
    // moves their new contents.
    for (auto& hp : writersOf(from)) {
        std::lock_guard<std::mutex> lock(hp->mutex);
        if (hp->mode == Handle::Mode::Temp && !hp->committed && (e = commit(*hp))) return e;
    }
    Attr af, at;
    if ((e = lookup(from, af))) return e;
    e = lookup(to, at);
    const bool exists = e == 0;
    if (e && e != -ENOENT) return e;
    if (exists && noReplace) return -EEXIST;
    if (exists && af.dir != at.dir) return af.dir ? -ENOTDIR : -EISDIR;
    if (!exists) {
        // A name the card takes for another entry's (a renamed case of
        // the same entry is fine).
        const bool sameEntry = parentOf(from) == parentOf(to) && foldAscii(leafOf(from)) == foldAscii(leafOf(to));
        bool stub = false;
        if (!sameEntry && (e = checkNew(to, stub))) return e;
    }
    e = remoteRename(from, to);
    if (e && exists && e != -EIO) {
        // Some consoles refuse to rename onto an existing name: the old one
        // goes first (a folder only when empty, as rename(2) allows).
        if (at.dir) {
            std::vector<std::pair<std::string, Attr>> entries;
            if ((e = listInto(to, &entries))) return e;
            if (!entries.empty()) return -ENOTEMPTY;
        }
        if ((e = remoteRemove(to, false))) return e;
        e = remoteRename(from, to);
    }
    if (e) return e;
    cacheDrop(from);
    cacheDrop(to);
    cachePut(to, af);
    if (af.dir) {
        cacheDropTree(from);
        cacheDropTree(to);
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    for (auto& kv : handles) {
        Handle& h = *kv.second;
        if (h.path == from) {
            h.path = to;
        } else if (isUnder(h.path, from)) {
            h.path = to + h.path.substr(from.size());
        }
    }
    return 0;
}

int CardFs::resize(Handle* h, const std::string& path, uint64_t size) {
    Attr a;
    uint64_t current = 0;
    if (h) {
        current = h->remoteSize;
    } else {
        int e = lookup(path, a);
        if (e) return e;
        if (a.dir) return -EISDIR;
        current = a.size;
    }
    int e = 0;
    if (size > current) {
        std::vector<uint8_t> zeros(writeRoom(path), 0);
        for (uint64_t at = current; at < size && !e; at += zeros.size()) {
            e = remoteWrite(path, at, zeros.data(), size_t(std::min<uint64_t>(zeros.size(), size - at)));
        }
    } else if (size < current) {
        // No request shortens a file: the part that stays is copied to a
        // fresh file, which then takes the old one's place.
        const std::string fresh = FileClient::tempNameFor(path);
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            ownTemps.insert(fresh);
        }
        e = size == 0 ? remoteWrite(fresh, 0, nullptr, 0) : copyRange(path, fresh, 0, size);
        if (!e) {
            e = remotePlace(fresh, path);
        } else if (!linkLost) {
            remoteRemove(fresh, false);
        }
        std::lock_guard<std::mutex> lock(stateMutex);
        ownTemps.erase(fresh);
    }
    if (e) return e;
    if (h) {
        h->remoteSize = size;
        h->size = size;
    }
    cachePut(path, Attr{false, size});
    return 0;
}

int CardFs::truncate(const std::string& path, uint64_t size) {
    for (auto& hp : writersOf(path)) {
        if (hp->path != path) continue;
        Handle& h = *hp;
        std::lock_guard<std::mutex> lock(h.mutex);
        int e = sendBuffered(h, true);
        if (e) return e;
        if (h.mode == Handle::Mode::InPlace) return resize(&h, path, size);
        if (size >= h.remoteSize) {
            // Zeros up to the new end, sent with the file at close.
            h.size = size;
            return 0;
        }
        // Shorter than what was sent: start the temporary file again with
        // the part that stays.
        const std::string fresh = FileClient::tempNameFor(path);
        {
            std::lock_guard<std::mutex> state(stateMutex);
            ownTemps.insert(fresh);
        }
        e = size == 0 ? 0 : copyRange(h.temp, fresh, 0, size);
        if (e) {
            if (!linkLost) remoteRemove(fresh, false);
            std::lock_guard<std::mutex> state(stateMutex);
            ownTemps.erase(fresh);
            return h.failedWith = e;
        }
        if (h.sentAny && !linkLost) remoteRemove(h.temp, false);
        std::lock_guard<std::mutex> state(stateMutex);
        ownTemps.erase(h.temp);
        h.temp = fresh;
        h.sentAny = size > 0;
        h.remoteSize = size;
        h.size = size;
        return 0;
    }
    return resize(nullptr, path, size);
}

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
    std::vector<std::shared_ptr<Handle>> open;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (auto& kv : handles) open.push_back(kv.second);
        handles.clear();
    }
    for (auto& hp : open) {
        Handle& h = *hp;
        std::lock_guard<std::mutex> lock(h.mutex);
        if (h.writable && !h.failedWith && !h.orphan && h.mode == Handle::Mode::InPlace) {
            // Written in place: what the program wrote is sent.
            sendBuffered(h, true);
        } else if (h.mode == Handle::Mode::Temp && !h.committed) {
            // Never closed: the old file stays as it was.
            h.dropBuffer();
            discardTemp(h);
        }
        h.side.wait();
    }
}

}  // namespace mount
}  // namespace tovira
