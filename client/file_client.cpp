#include "client/file_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/side_thread.h"
#include "link/fd.h"
#include "link/link.h"

namespace tovira {

namespace {

constexpr unsigned kTimeoutMs = 10000;
// Empty reads (timeouts) tolerated per phase of a response; the next one fails.
constexpr int kMaxEmptyReads = 2;
// Answers to other requests dropped within one exchange before it gives up:
// far more than timed-out exchanges can leave behind, so only a device that
// never answers the request itself reaches it.
constexpr int kMaxStrayAnswers = 64;
// How long an answer that does not carry its request's number waits for a
// frame behind it before it is taken as the answer (once per client).
constexpr unsigned kProbeMs = 500;

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Reads until n bytes, end of file or an error; returns the bytes read.
size_t readFull(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    return got;
}

// Whether a regular file still reaches end: a chunk read ahead goes out
// only if the file, when its turn comes, still holds it, as it would have
// been read then.
bool stillHolds(int fd, uint64_t end) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    return !S_ISREG(st.st_mode) || uint64_t(st.st_size) >= end;
}

// splitmix64 finaliser: inputs that differ in any bit give unrelated outputs.
uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::string randomSuffix() {
    static std::atomic<uint64_t> counter{0};
    // Asked once: a tree download makes a name for every file. A forked child
    // keeps the parent's value, which only costs an O_EXCL retry at worst.
    static const uint64_t pid = uint64_t(getpid());
    // Mixed, so that consecutive calls differ in every character.
    uint64_t x = mix64(uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (pid << 32) ^
                       (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull));
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    for (int i = 0; i < 6; ++i) {
        s += chars[x % 62];
        x /= 62;
    }
    return s;
}

// Creates a fresh file prefix + random suffix. Open with O_EXCL ourselves
// rather than mkstemp: the mode then passes through the umask like any new
// file, without reading the umask (which is not thread-safe).
int createTemp(const std::string& prefix, mode_t mode, std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = prefix + randomSuffix();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The local end of a download. Normally a temporary file beside the target,
// renamed over it once everything has arrived, so that a failed download
// destroys nothing and leaves nothing. A target that exists but is neither a
// regular file nor a directory (a device, a pipe) cannot be replaced that way
// and is written in place.
// Temporary files of the downloads under way, for removeTempFilesNow(),
// which may run in a signal handler: fixed slots, no allocation, each slot's
// path readable only while its state says so.
struct TempSlot {
    std::atomic<int> state{0};  // 0 free, 1 being filled or emptied, 2 holds a path
    char path[4096];
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots");
TempSlot gTempSlots[16];

// A slot for path, or -1 when none is free (the file is then only removed
// the usual way).
int holdTemp(const std::string& path) {
    if (path.size() >= sizeof gTempSlots[0].path) return -1;
    for (int i = 0; i < int(sizeof gTempSlots / sizeof gTempSlots[0]); ++i) {
        int expected = 0;
        if (!gTempSlots[i].state.compare_exchange_strong(expected, 1)) continue;
        std::memcpy(gTempSlots[i].path, path.c_str(), path.size() + 1);
        gTempSlots[i].state.store(2);
        return i;
    }
    return -1;
}

void releaseTemp(int slot) {
    if (slot < 0) return;
    gTempSlots[slot].state.store(1);
    gTempSlots[slot].path[0] = '\0';
    gTempSlots[slot].state.store(0);
}

// The local end of a download. Normally a temporary file beside the target,
// renamed over it once everything has arrived, so that a failed download
// destroys nothing and leaves nothing. A target that exists but is neither a
// regular file nor a directory (a device, a pipe), or a file in a folder the
// user may not write to, cannot be replaced that way and is written in place.
class DownloadTarget {
public:
    ~DownloadTarget() {
        fd.close();
        if (!tempPath.empty()) ::unlink(tempPath.c_str());
        releaseTemp(slot);
    }

    bool open(const std::string& local, bool knownAbsent) {
        struct stat st;
        bool exists = !knownAbsent && ::stat(local.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) return false;
        if (exists && !S_ISREG(st.st_mode)) {
            fd.reset(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            return fd.get() >= 0;
        }
        finalPath = local;
        if (exists) {
            // Replace what a symbolic link points at, not the link itself.
            struct stat lst;
            if (::lstat(local.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
                char* real = ::realpath(local.c_str(), nullptr);
                if (!real) return false;
                finalPath = real;
                std::free(real);
            }
        }
        size_t slash = finalPath.rfind('/');
        std::string dir = finalPath.substr(0, slash + 1);  // "" when there is no '/'
        std::string name = finalPath.substr(slash + 1);
        if (name.empty()) return false;
        // An existing target's permission bits carry over; a new file gets 0666 less the umask.
        mode_t mode = exists ? 0600 : 0666;
        int f = createTemp(dir + "." + name + ".tovira-", mode, tempPath);
        if (f < 0 && errno == ENAMETOOLONG) f = createTemp(dir + ".tovira-", mode, tempPath);
        if (f < 0) {
            const int err = errno;
            tempPath.clear();
            // A file the user may write in a folder the user may not: its
            // bytes are replaced where they are. Not truncated until the
            // end, so a download that fails before its first chunk leaves it
            // as it was.
            if (!exists || (err != EACCES && err != EPERM)) return false;
            fd.reset(::open(finalPath.c_str(), O_WRONLY | O_CLOEXEC));
            inPlace = fd.get() >= 0;
            return inPlace;
        }
        fd.reset(f);
        slot = holdTemp(tempPath);
        if (exists) {
            // Run as root over another user's file, the new one keeps its
            // owner (before the mode, which a change of owner may reset).
            if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)::fchown(f, st.st_uid, st.st_gid);
            // Best effort: some file systems (FAT on a card reader) keep no permission bits.
            (void)::fchmod(f, st.st_mode & 0777);
        }
        return true;
    }

    bool write(const uint8_t* p, size_t n) {
        if (!writeAll(fd.get(), p, n)) return false;
        written += n;
        return true;
    }
    bool close() {
        // In place, the old file's tail goes only now, with the whole file there.
        if (inPlace && ::ftruncate(fd.get(), off_t(written)) != 0) {
            fd.close();
            return false;
        }
        return fd.close();
    }
    // Puts the finished file in place of the target.
    bool commit() {
        if (tempPath.empty()) return true;
        if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) return false;
        tempPath.clear();
        releaseTemp(slot);
        slot = -1;
        return true;
    }

private:
    Fd fd;
    std::string finalPath;
    std::string tempPath;  // empty when writing in place or once committed
    int slot = -1;         // in gTempSlots while tempPath is the download's
    bool inPlace = false;  // an existing regular file written over
    uint64_t written = 0;
};

}  // namespace

// Where a client's sequence numbers start. Each run of the tool is a new
// client; were every run to start at 1, an answer that a console sends late
// to an earlier run (one that gave up waiting) could carry the very number
// and opcode that the new run's first request waits for. Starting at a value
// of the clock and the process makes such a match a one in 2^32 chance.
uint32_t FileClient::startingSeq() {
    static std::atomic<uint64_t> counter{0};
    return uint32_t(mix64(uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) ^
                          (uint64_t(getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull)));
}

FileClient::FileClient(Link* link) : link(link), seq(startingSeq()), firstSeq(seq + 1) {}

bool FileClient::isEarlierSeq(uint32_t answer, uint32_t current) const {
    const uint32_t back = current - answer;
    return back != 0 && back <= current - firstSeq;
}

std::vector<uint8_t> FileClient::packPath(const std::string& path) { return proto::packPath(path); }

void FileClient::removeTempFilesNow() {
    for (TempSlot& t : gTempSlots) {
        if (t.state.load() == 2) ::unlink(t.path);
    }
}

bool FileClient::packChecked(const std::string& path, std::vector<uint8_t>& out) {
    if (path.size() > proto::kMaxPathLen) {
        fail("路径过长");
        return false;
    }
    out = packPath(path);
    return true;
}

bool FileClient::cancelled() const {
    const std::atomic<bool>* flag = cancelFlag.load();
    return flag && flag->load();
}

void FileClient::fail(std::string text) {
    std::lock_guard<std::mutex> lock(errorMutex);
    errorText = std::move(text);
    errorRefused = false;
}

void FileClient::refuse(std::string text) {
    std::lock_guard<std::mutex> lock(errorMutex);
    errorText = std::move(text);
    errorRefused = true;
}

std::string FileClient::lastError() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return errorText;
}

bool FileClient::request(uint32_t opcode, uint64_t arg0, uint64_t arg1, const std::vector<uint8_t>& payload,
                         std::vector<uint8_t>& response, uint64_t* outArg0, uint64_t* outArg1) {
    Reply reply;
    if (!exchange(opcode, arg0, arg1, payload, reply)) return false;
    response.assign(reply.payload(), reply.payload() + reply.header.payloadLen);
    if (outArg0) *outArg0 = reply.header.arg0;
    if (outArg1) *outArg1 = reply.header.arg1;
    return true;
}

bool FileClient::exchange(uint32_t opcode, uint64_t arg0, uint64_t arg1, const std::vector<uint8_t>& payload,
                          Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex);

    FtHeader out;
    out.opcode = opcode;
    out.seq = ++seq;
    out.arg0 = arg0;
    out.arg1 = arg1;
    out.payloadLen = uint32_t(payload.size());
    // Left uninitialised: a small answer touches only the bytes it fills.
    // A request that fits one bulk transfer is built in it and goes out whole:
    // the device rebuilds requests however they are split, and on USB every
    // transfer costs about as much as a full one, whatever its size.
    // A buffer the caller hands back in reply is used again.
    std::unique_ptr<uint8_t[]> buf = std::move(reply.buf);
    if (!buf) buf.reset(new uint8_t[proto::kMaxFrame]);
    out.encode(buf.get());
    if (proto::kHeaderSize + payload.size() <= size_t(UsbLink::kMaxTransfer)) {
        if (!payload.empty()) std::memcpy(buf.get() + proto::kHeaderSize, payload.data(), payload.size());
        if (!link->fileWrite(buf.get(), int(proto::kHeaderSize + payload.size()), kTimeoutMs)) {
            fail("发送请求头失败");
            return false;
        }
    } else {
        if (!link->fileWrite(buf.get(), int(proto::kHeaderSize), kTimeoutMs)) {
            fail("发送请求头失败");
            return false;
        }
        if (!link->fileWrite(payload.data(), int(out.payloadLen), kTimeoutMs)) {
            fail("发送请求负载失败");
            return false;
        }
    }

    size_t received = 0;
    FtHeader in;
    for (int strays = 0;; ++strays) {
        if (!readFrame(buf.get(), received, in)) return false;
        const size_t frameEnd = proto::kHeaderSize + in.payloadLen;
        if (in.seq == out.seq && in.opcode == out.opcode) {
            numbering = Numbering::Echoed;
            break;
        }
        if (numbering == Numbering::Unnumbered) break;
        // Nothing says a console numbers its answers. Until one of its
        // answers has carried a request's opcode and seq, a frame that does
        // not is the answer to this request unless it is the late answer to
        // one sent before, or another frame follows it.
        if (numbering == Numbering::Unknown && isEarlierSeq(in.seq, out.seq)) {
            numbering = Numbering::Echoed;
        } else if (numbering == Numbering::Unknown) {
            if (received > frameEnd) {
                // Another frame is already behind it: this one was left over.
            } else {
                std::vector<uint8_t> candidate(buf.get(), buf.get() + frameEnd);
                const int n = link->fileReadSome(buf.get(), int(proto::kMaxFrame), kProbeMs);
                if (n < 0) {
                    fail("接收响应时连接断开");
                    return false;
                }
                if (n == 0) {
                    std::memcpy(buf.get(), candidate.data(), candidate.size());
                    numbering = Numbering::Unnumbered;
                    break;
                }
                // Something came after it, so it was not this request's answer.
                received = size_t(n);
                if (strays == kMaxStrayAnswers) {
                    fail("收到过多不属于本请求的响应");
                    return false;
                }
                continue;
            }
        }
        // The answer to another request: one that came after its exchange
        // had given up, or one left over by an earlier run of the tool.
        // Dropped whole; what came behind it in the same read is kept.
        if (strays == kMaxStrayAnswers) {
            fail("收到过多不属于本请求的响应");
            return false;
        }
        received -= frameEnd;
        std::memmove(buf.get(), buf.get() + frameEnd, received);
    }

    if (in.status != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "设备错误 %u", unsigned(in.status));
        refuse(text);
        return false;
    }
    // Bytes past the frame are dropped with the buffer.
    reply.buf = std::move(buf);
    reply.header = in;
    return true;
}

bool FileClient::readFrame(uint8_t* buf, size_t& received, FtHeader& in) {
    int emptyReads = 0;  // counts the whole phase; arriving bytes do not reset it
    while (received < proto::kHeaderSize) {
        int n = link->fileReadSome(buf + received, int(proto::kMaxFrame - received), kTimeoutMs);
        if (n < 0) {
            fail("接收响应时连接断开");
            return false;
        }
        if (n == 0) {
            if (emptyReads == kMaxEmptyReads) {
                fail("接收响应头超时");
                return false;
            }
            ++emptyReads;
            continue;
        }
        received += size_t(n);
    }

    in = FtHeader::decode(buf);
    if (in.magic != proto::kFrameMagic) {
        fail("响应协议错位");
        return false;
    }
    if (in.payloadLen > proto::kMaxPayload) {
        fail("响应数据过大");
        return false;
    }
    const size_t frameEnd = proto::kHeaderSize + in.payloadLen;

    emptyReads = 0;
    while (received < frameEnd) {
        int n = link->fileReadSome(buf + received, int(proto::kMaxFrame - received), kTimeoutMs);
        if (n < 0 || (n == 0 && emptyReads == kMaxEmptyReads)) {
            fail("接收响应数据失败");
            return false;
        }
        if (n == 0) {
            ++emptyReads;
            continue;
        }
        received += size_t(n);
    }
    return true;
}

bool FileClient::ping() {
    std::vector<uint8_t> response;
    return request(FtOp::Ping, 0, 0, {}, response);
}

bool FileClient::stat(const std::string& path, uint8_t& type, uint64_t& size) {
    std::vector<uint8_t> packed, response;
    if (!packChecked(path, packed) || !request(FtOp::Stat, 0, 0, packed, response)) return false;
    FtStatReply reply;
    proto::ByteReader r(response);
    if (!FtStatReply::decode(r, reply)) {
        fail("响应过短");
        return false;
    }
    type = reply.type;
    size = reply.size;
    return true;
}

bool FileClient::statFs(const std::string& path, uint64_t& total, uint64_t& free) {
    std::vector<uint8_t> packed, response;
    if (!packChecked(path, packed) || !request(FtOp::StatFs, 0, 0, packed, response)) return false;
    FtStatFsReply reply;
    proto::ByteReader r(response);
    if (!FtStatFsReply::decode(r, reply)) {
        fail("响应过短");
        return false;
    }
    total = reply.total;
    free = reply.free;
    return true;
}

bool FileClient::mkdir(const std::string& path) {
    std::vector<uint8_t> packed, response;
    return packChecked(path, packed) && request(FtOp::Mkdir, 0, 0, packed, response);
}

bool FileClient::remove(const std::string& path, bool recursive) {
    std::vector<uint8_t> packed, response;
    return packChecked(path, packed) && request(FtOp::Remove, recursive ? 1 : 0, 0, packed, response);
}

bool FileClient::rename(const std::string& from, const std::string& to) {
    std::vector<uint8_t> packed, second, response;
    if (!packChecked(from, packed) || !packChecked(to, second)) return false;
    packed.insert(packed.end(), second.begin(), second.end());
    return request(FtOp::Rename, 0, 0, packed, response);
}

bool FileClient::list(const std::string& path, std::vector<FtEntry>& entries) {
    entries.clear();
    std::vector<uint8_t> packed, page;
    if (!packChecked(path, packed)) return false;
    uint64_t cursor = 0;
    for (;;) {
        if (cancelled()) {
            fail("已取消");
            return false;
        }
        uint64_t next = 0;
        if (!request(FtOp::List, cursor, 0, packed, page, &next)) return false;

        // A truncated record or stray bytes end the page; the rest is ignored.
        proto::ByteReader r(page);
        FtEntry e;
        while (FtEntry::decode(r, e)) entries.push_back(std::move(e));

        if (next == 0) return true;
        // The same cursor again would ask for the same page for ever.
        if (next == cursor) {
            fail("设备列表游标不前进");
            return false;
        }
        cursor = next;
    }
}

bool FileClient::readFile(const std::string& remote, const std::string& local, ProgressFn progress, LocalPath known) {
    uint8_t type = 0;
    uint64_t total = 0;
    if (!stat(remote, type, total)) return false;
    if (type != kFtTypeFile) {
        fail("不是文件");
        return false;
    }
    return readInto(remote, total, false, local, progress, known);
}

bool FileClient::readFileOfSize(const std::string& remote, uint64_t size, const std::string& local,
                                ProgressFn progress, LocalPath known) {
    std::vector<uint8_t> packed;
    if (!packChecked(remote, packed)) return false;
    return readInto(remote, size, true, local, progress, known);
}

bool FileClient::readInto(const std::string& remote, uint64_t total, bool sizeIsHint, const std::string& local,
                          const ProgressFn& progress, LocalPath known) {
    const std::vector<uint8_t> packed = packPath(remote);  // the callers have checked the length

    DownloadTarget target;
    if (!target.open(local, known == LocalPath::Absent)) {
        fail("无法创建本地文件");
        return false;
    }
    // Each chunk is written while the next one crosses the cable, from the
    // buffer it arrived in; the other buffer receives meanwhile. Declared
    // after the buffers and target, the side thread is done (its last chunk
    // written) before either goes.
    Reply reply;
    std::unique_ptr<uint8_t[]> writing;  // the chunk the side thread writes
    client::SideThread side;
    // A chunk that could not be written failed before whatever came after
    // it: its text is the one kept.
    auto writeFailedFirst = [&] {
        if (side.wait()) return false;
        fail("写入本地文件失败");
        return true;
    };
    uint64_t done = 0;
    // Without a hint the loop starts only where there is something to read.
    for (bool more = sizeIsHint || total > 0; more;) {
        uint64_t want = 0;
        if (!sizeIsHint) {
            want = std::min<uint64_t>(total - done, proto::kMaxPayload);
        } else if (done <= total) {
            // One byte beyond the hint is asked for: an answer one short of
            // that shows the file ending where the hint said, with no
            // further Read to find it out.
            want = total - done >= proto::kMaxPayload ? proto::kMaxPayload : total - done + 1;
        } else {
            want = proto::kMaxPayload;  // the file has grown past the hint
        }
        if (cancelled()) {
            if (!writeFailedFirst()) fail("已取消");
            return false;
        }
        // The chunk goes to the file straight from the receive buffer.
        if (!exchange(static_cast<uint32_t>(FtOp::Read), done, want, packed, reply)) {
            writeFailedFirst();
            return false;
        }
        const uint64_t got = reply.header.arg1;
        if (got == 0) break;  // the remote file ended early: keep what arrived
        if (got > want || got > reply.header.payloadLen) {
            if (!writeFailedFirst()) fail("响应数据长度不符");
            return false;
        }
        done += got;
        // Past the hint, only a full frame says that more may follow.
        more = sizeIsHint ? done < total || (done > total && got == want) : done < total;
        // The chunk before is written and its buffer free for the next answer.
        if (writeFailedFirst()) return false;
        std::swap(writing, reply.buf);
        const uint8_t* chunk = writing.get() + proto::kHeaderSize;
        const size_t n = size_t(got);
        // A file of one chunk is written here: a thread would only cost.
        const bool written = more || side.started() ? side.start([&target, chunk, n] { return target.write(chunk, n); })
                                                    : target.write(chunk, n);
        if (!written) {
            fail("写入本地文件失败");
            return false;
        }
        // A file that has grown shows as one byte short of complete until it ends.
        if (progress) progress(done, more ? std::max(total, done + 1) : std::max(total, done));
    }
    if (writeFailedFirst()) return false;
    if (!target.close()) {
        fail("写入本地文件失败");
        return false;
    }
    if (!target.commit()) {
        fail("无法创建本地文件");
        return false;
    }
    return true;
}

bool FileClient::isTempName(const std::string& name) {
    static const std::string tag = ".tovira-";
    const size_t suffix = 6;
    if (name.size() < tag.size() + suffix || name[0] != '.') return false;
    const size_t at = name.size() - suffix - tag.size();
    // ".tovira-XXXXXX", or "." + a name of at least one byte + ".tovira-XXXXXX"
    if (at == 1 || name.compare(at, tag.size(), tag) != 0) return false;
    return std::all_of(name.end() - std::ptrdiff_t(suffix), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

void FileClient::removeStaleTemps(const std::string& dir, const std::vector<FtEntry>& entries) {
    const std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
    for (const FtEntry& e : entries) {
        if (e.type != kFtTypeFile || !isTempName(e.name)) continue;
        const std::string path = prefix + e.name;
        {
            std::lock_guard<std::mutex> lock(errorMutex);
            if (std::find(ownTemps.begin(), ownTemps.end(), path) != ownTemps.end()) continue;
        }
        if (!remove(path, false) && !lastFailureWasRefusal()) return;
    }
}

bool FileClient::lastFailureWasRefusal() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return errorRefused;
}

namespace {

// A hidden name beside remote for the upload under way.
std::string uploadTempName(const std::string& remote) {
    const size_t slash = remote.rfind('/');
    const std::string dir = remote.substr(0, slash + 1);  // "" when there is no '/'
    const std::string name = remote.substr(slash + 1);
    // Card file systems take names of up to 255 bytes.
    std::string temp = dir + "." + name + ".tovira-" + randomSuffix();
    if (name.size() + 15 > 255 || temp.size() > proto::kMaxPathLen) temp = dir + ".tovira-" + randomSuffix();
    return temp;
}

}  // namespace

bool FileClient::writeFile(const std::string& local, const std::string& remote, ProgressFn progress,
                           RemotePath known) {
    // Non-blocking, so that a FIFO without a writer cannot hang the open.
    Fd fd(::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        fail("无法打开本地文件");
        return false;
    }
    // Only a regular file has a size to measure; a pipe would end anywhere.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail("无法读取本地文件大小");
        return false;
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        fail("无法读取本地文件大小");
        return false;
    }
    const uint64_t total = uint64_t(end);

    std::vector<uint8_t> packed;
    if (!packChecked(remote, packed)) return false;
    if (packed.size() >= proto::kMaxPayload) {
        fail("目标路径过长");
        return false;
    }
    bool localFault = false;
    bool sent = false;
    // Straight to the name only where one Write makes the whole file and no
    // old file can keep a tail beyond it (a device need not truncate at 0).
    // A path without a name goes there too, for the device to refuse.
    const bool nameless = remote.empty() || remote.back() == '/';
    if (nameless) return sendChunks(fd.get(), total, std::move(packed), progress, localFault, sent);
    if (known == RemotePath::Absent && total <= proto::kMaxPayload - packed.size()) {
        if (sendChunks(fd.get(), total, std::move(packed), progress, localFault, sent)) return true;
        // Nothing stood there before: what a refused Write may have left goes.
        if (sent && lastFailureWasRefusal()) discard(remote);
        return false;
    }

    const std::string temp = uploadTempName(remote);
    std::vector<uint8_t> packedTemp;
    if (!packChecked(temp, packedTemp)) return false;
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        ownTemps.push_back(temp);
    }
    bool ok = sendChunks(fd.get(), total, std::move(packedTemp), progress, localFault, sent);
    if (ok) {
        ok = placeOver(temp, remote);
    } else if (sent && (localFault || lastFailureWasRefusal())) {
        discard(temp);
    }
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        ownTemps.erase(std::find(ownTemps.begin(), ownTemps.end(), temp));
    }
    return ok;
}

bool FileClient::sendChunks(int fd, uint64_t total, std::vector<uint8_t> packed, const ProgressFn& progress,
                            bool& localFault, bool& sent) {
    const uint64_t room = proto::kMaxPayload - packed.size();
    std::vector<uint8_t> response;
    sent = true;
    // One Write without data, so the remote file is created as a copy should be.
    if (total == 0) return request(FtOp::Write, 0, 0, packed, response);

    // Two buffers, the path in front and the data read straight in behind
    // it: while one goes out, the side thread reads the next chunk into the
    // other. Declared after the buffers and the reader, it is done before they go.
    const size_t pathLen = packed.size();
    std::vector<uint8_t> payload = std::move(packed);
    std::vector<uint8_t> next = payload;
    // Reads the chunk at offset from into buf; false when the file gave fewer bytes.
    auto readChunk = [fd, pathLen, total, room](std::vector<uint8_t>& buf, uint64_t from) {
        const size_t chunk = size_t(std::min(total - from, room));
        buf.resize(pathLen + chunk);
        return readFull(fd, buf.data() + pathLen, chunk) == chunk;
    };
    client::SideThread side;
    bool readOk = readChunk(payload, 0);
    uint64_t done = 0;
    while (done < total) {
        if (cancelled()) {
            fail("已取消");
            localFault = true;
            sent = done > 0;
            return false;
        }
        if (!readOk) {
            fail("读取本地文件失败");
            localFault = true;
            sent = done > 0;
            return false;
        }
        const size_t chunk = payload.size() - pathLen;
        const uint64_t after = done + chunk;
        // A file of one chunk needs no thread.
        const bool last = after == total;
        const bool ahead = !last && side.start([&readChunk, &next, after] { return readChunk(next, after); });
        if (!request(FtOp::Write, done, chunk, payload, response)) return false;
        done = after;
        if (progress) progress(done, total);
        if (!last) {
            readOk = ahead && side.wait() && stillHolds(fd, after + (next.size() - pathLen));
            payload.swap(next);
        }
    }
    return true;
}

bool FileClient::placeOver(const std::string& temp, const std::string& remote) {
    if (rename(temp, remote)) return true;
    if (!lastFailureWasRefusal()) return false;
    // Some consoles will not rename onto an existing name. The new file is
    // complete under its temporary name, so the old one may go first; but
    // only a file: a directory of that name is the user's, and stays. The
    // temporary file is looked at first: a device that renamed it and still
    // answered with an error must not lose the new file as well (removing a
    // temporary file that is not there costs nothing).
    const std::string reason = lastError();
    uint8_t type = 0;
    uint64_t size = 0;
    if (!(stat(temp, type, size) && type == kFtTypeFile)) {
        if (!lastFailureWasRefusal()) return false;
        refuse(reason);
        discard(temp);
        return false;
    }
    if (!(stat(remote, type, size) && type == kFtTypeFile)) {
        if (!lastFailureWasRefusal()) return false;
        refuse(reason);
    } else if (remove(remote, false) && rename(temp, remote)) {
        return true;
    }
    discard(temp);
    return false;
}

void FileClient::discard(const std::string& path) {
    // Only over a link that still works; the reason of the failure stays.
    const std::string reason = lastError();
    const bool refused = lastFailureWasRefusal();
    remove(path, false);
    refused ? refuse(reason) : fail(reason);
}

}  // namespace tovira
