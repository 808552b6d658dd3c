// The upload: a temporary name beside the target, renamed over it once the
// whole file is there; the sweep of earlier uploads' leftovers; and the loop
// of Writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "client/file_client.h"
#include "client/side_thread.h"
#include "posix/fd.h"
#include "posix/io.h"
#include "posix/path.h"

namespace tovira {

namespace {

// Whether a regular file still reaches end: a chunk read ahead goes out
// only if the file, when its turn comes, still holds it, as it would have
// been read then.
bool stillHolds(int fd, uint64_t end) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    return !S_ISREG(st.st_mode) || uint64_t(st.st_size) >= end;
}

// Whether a listed name names one entry of its folder: the console's names
// are its own, and "x/../../y" would take the Remove elsewhere. The check of
// a temporary name is no guard here, its key being no secret.
bool isOneName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The modification time of st in nanoseconds.
int64_t mtimeNs(const struct stat& st) {
#ifdef __APPLE__
    return int64_t(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
}

// The first offset to send when the card holds kept bytes of a file of
// total bytes in chunks of room: the last chunk that may have been in
// flight at the cut goes again. Past the end, or between two chunks (a
// part cut or grown behind the tool's back), nothing is trusted: npos.
constexpr uint64_t kNoStart = ~uint64_t(0);
uint64_t resumeOffset(uint64_t kept, uint64_t total, uint64_t room) {
    if (kept == 0 || kept > total || room == 0) return kNoStart;
    if (kept == total) return total - (total % room != 0 ? total % room : room);
    return kept % room == 0 ? kept - room : kNoStart;
}

}  // namespace

std::string FileClient::findKeptPart(const std::string& remote, uint64_t identity, uint64_t total,
                                     const std::vector<FtEntry>& entries, uint64_t& from) {
    const std::string dir = parentOf(remote);
    const std::string name = leafOf(remote);
    std::string found;
    from = 0;
    const bool keep = resumeSettings().keep;
    for (const FtEntry& e : entries) {
        std::string of;
        uint64_t id = 0;
        int64_t made = 0;
        if (e.type != kFtTypeFile || !isOneName(e.name) || !readKeptName(e.name, of, id, made)) continue;
        const std::string path = joinPath(dir, e.name);
        {
            std::lock_guard<std::mutex> lock(tempsMutex);
            if (std::find(ownTemps.begin(), ownTemps.end(), path) != ownTemps.end()) continue;
        }
        const bool mine = of == name || of.empty();
        const uint64_t start = resumeOffset(e.size, total, writeRoom(path));
        if (keep && mine && found.empty() && id == identity && start != kNoStart && !keptPartExpired(made)) {
            found = path;
            from = start;
            continue;
        }
        // Another source's part of this name never continues: it goes, as
        // do parts of any name past their time. A long name's part that
        // carries no name is some other file's unless its identity is ours.
        if ((of == name) || (of.empty() && id == identity) || keptPartExpired(made)) {
            Result r = remove(path, false);
            if (!r && !r.wasRefusal()) break;
        }
    }
    return found;
}

// Only names that pass isTempName's check go: one that only looks like a
// temporary name may be the user's own file (see client/temp_name.cpp).
void FileClient::removeStaleTemps(const std::string& dir, const std::vector<FtEntry>& entries) {
    for (const FtEntry& e : entries) {
        if (e.type != kFtTypeFile || !isOneName(e.name) || !isTempName(e.name)) continue;
        // A kept part waits for the transfer that continues it, for a time.
        std::string of;
        uint64_t identity = 0;
        int64_t made = 0;
        if (readKeptName(e.name, of, identity, made) && !keptPartExpired(made)) continue;
        const std::string path = joinPath(dir, e.name);
        {
            std::lock_guard<std::mutex> lock(tempsMutex);
            if (std::find(ownTemps.begin(), ownTemps.end(), path) != ownTemps.end()) continue;
        }
        Result r = remove(path, false);
        if (!r && !r.wasRefusal()) return;
    }
}

Result FileClient::writeFile(const std::string& local, const std::string& remote, ProgressFn progress,
                             RemotePath known) {
    return writeFileAt(AT_FDCWD, local, remote, std::move(progress), known);
}

Result FileClient::writeFileAt(int dirFd, const std::string& local, const std::string& remote, ProgressFn progress,
                               RemotePath known) {
    // Non-blocking, so that a FIFO without a writer cannot hang the open.
    Fd fd(::openat(dirFd, local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return note(failLocal("无法打开本地文件", errno));
    // Only a regular file has a size to measure; a pipe would end anywhere.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return note(failLocal("无法读取本地文件大小", errno));
    if (!S_ISREG(st.st_mode)) return note(failLocal("无法读取本地文件大小", EINVAL));
    // On a regular file O_NONBLOCK changes nothing, and a fresh descriptor
    // reads from its start: the size is the one fstat gave.
    const uint64_t total = uint64_t(st.st_size);
    noteTransfer(0, 0);

    if (Result r = pathFits(remote); !r) return note(std::move(r));
    const size_t pathLen = proto::packedPathSize(remote.size());
    if (pathLen >= proto::kMaxPayload) return note(fail("目标路径过长"));
    bool localFault = false;
    bool sent = false;
    // Straight to the name only where one Write makes the whole file and no
    // old file can keep a tail beyond it (a device need not truncate at 0).
    // A path without a name goes there too, for the device to refuse.
    const bool nameless = remote.empty() || remote.back() == '/';
    uint64_t reached = 0;
    if (nameless) return note(sendChunks(fd.get(), total, remote, progress, localFault, sent, 0, reached));
    if (known == RemotePath::Absent && total <= proto::kMaxPayload - pathLen) {
        Result r = sendChunks(fd.get(), total, remote, progress, localFault, sent, 0, reached);
        // Nothing stood there before: what a refused Write may have left goes.
        if (!r && sent && r.wasRefusal()) discard(remote);
        return note(std::move(r));
    }

    // A large file goes to a kept part's name, which binds the target name
    // and the source (its size, modification time and inode): a cut leaves
    // it on the card, and only the same file to the same target goes on
    // from it. The folder's listing shows an earlier one.
    const Resume settings = resumeSettings();
    const bool keepable = settings.keep && total >= settings.from;
    const uint64_t identity = keptIdentity(
        "put\n" + leafOf(remote),
        {total, uint64_t(mtimeNs(st)), uint64_t(st.st_ino), uint64_t(st.st_dev)});
    std::string temp;
    uint64_t from = 0;
    // Only a large file has parts kept for it (with dropKept, to remove them).
    if ((settings.keep || settings.dropKept) && total >= settings.from) {
        std::vector<FtEntry> entries;
        Result listed = list(parentOf(remote), entries);
        if (!listed && !listed.wasRefusal()) return note(std::move(listed));
        if (listed) temp = findKeptPart(remote, identity, total, entries, from);
    }
    const int64_t now = int64_t(std::time(nullptr));
    if (!temp.empty()) {
        // Its time starts again: the part is in use.
        const std::string renewed = keptNameFor(remote, identity, now);
        Result moved = renewed == temp ? Result() : rename(temp, renewed);
        if (!moved && !moved.wasRefusal()) return note(std::move(moved));
        if (moved) {
            temp = renewed;
        } else {
            discard(temp);
            temp.clear();
            from = 0;
        }
    }
    if (temp.empty()) temp = keepable ? keptNameFor(remote, identity, now) : tempNameFor(remote);
    if (Result r = pathFits(temp); !r) return note(std::move(r));
    {
        std::lock_guard<std::mutex> lock(tempsMutex);
        ownTemps.push_back(temp);
    }
    if (from > 0 && ::lseek(fd.get(), off_t(from), SEEK_SET) != off_t(from)) {
        from = 0;
        if (::lseek(fd.get(), 0, SEEK_SET) != 0) return note(failLocal("读取本地文件失败", errno));
    }
    if (from > 0) noteTransfer(from, 0);
    Result r = sendChunks(fd.get(), total, temp, progress, localFault, sent, from, reached);
    if (r) {
        r = placeOver(temp, remote);
    } else if (sent && (localFault || r.wasRefusal())) {
        discard(temp);
    } else if (keepable && r.kind() == Result::Kind::Failed && reached > 0) {
        // The link failed: what the card confirmed stays for the next run.
        noteTransfer(from, reached);
    }
    {
        std::lock_guard<std::mutex> lock(tempsMutex);
        ownTemps.erase(std::find(ownTemps.begin(), ownTemps.end(), temp));
    }
    return note(std::move(r));
}

Result FileClient::sendChunks(int fd, uint64_t total, const std::string& path, const ProgressFn& progress,
                              bool& localFault, bool& sent, uint64_t from, uint64_t& reached) {
    FtWriteRequest rq;
    rq.path = path;
    const size_t pathLen = rq.dataOffset();
    const uint64_t room = proto::kMaxPayload - pathLen;
    sent = true;
    // One Write without data, so the remote file is created as a copy should be.
    if (total == 0) {
        FtWriteReply answer;
        return call(rq, answer);
    }

    // Two buffers, the path in front and the data read straight in behind
    // it: while one goes out, the side thread reads the next chunk into the
    // other. Declared after the buffers and the reader, it is done before they go.
    std::vector<uint8_t> payload;
    std::vector<uint8_t> next;
    Reply reply;
    // Reads the chunk at offset from into buf; false when the file gave fewer bytes.
    auto readChunk = [fd, pathLen, total, room](std::vector<uint8_t>& buf, uint64_t from) {
        const size_t chunk = size_t(std::min(total - from, room));
        buf.resize(pathLen + chunk);
        return readFull(fd, buf.data() + pathLen, chunk) == chunk;
    };
    client::SideThread side;
    bool readOk = readChunk(payload, from);
    uint64_t done = from;
    reached = from;
    while (done < total) {
        if (cancelled() || !readOk) {
            localFault = true;
            sent = done > from || from > 0;
            return readOk ? fail("已取消") : failLocal("读取本地文件失败", EIO);
        }
        const size_t chunk = payload.size() - pathLen;
        const uint64_t after = done + chunk;
        // A file of one chunk needs no thread.
        const bool last = after == total;
        const bool ahead = !last && side.start([&readChunk, &next, after] { return readChunk(next, after); });
        // The encoder puts the path in front of the chunk already read in.
        rq.offset = done;
        rq.length = chunk;
        FtWriteReply answer;
        Result r = ask(rq, payload, reply);
        if (r) r = parse(reply, answer);
        if (!r) return r;
        done = after;
        reached = done;
        if (progress) progress(done, total);
        if (!last) {
            readOk = ahead && side.wait() && stillHolds(fd, after + (next.size() - pathLen));
            payload.swap(next);
        }
    }
    return Result();
}

void FileClient::WriteFrame::begin(const std::string& path, uint64_t offset) {
    rq.path = path;
    rq.offset = offset;
    payload.clear();
    payload.reserve(proto::kMaxPayload);
    payload.resize(rq.dataOffset());
}

size_t FileClient::WriteFrame::append(const uint8_t* bytes, size_t n) {
    const size_t take = std::min(n, room() - std::min(room(), size()));
    payload.insert(payload.end(), bytes, bytes + take);
    return take;
}

void FileClient::WriteFrame::cut(size_t n) {
    if (n < size()) payload.resize(rq.dataOffset() + n);
}

size_t FileClient::writeRoom(const std::string& path) {
    const size_t head = proto::packedPathSize(path.size());
    return path.size() > proto::kMaxPathLen || head >= proto::kMaxPayload ? 0 : proto::kMaxPayload - head;
}

Result FileClient::write(WriteFrame& frame) {
    if (frame.size() > frame.room()) return note(fail("目标路径过长"));
    // The encoder writes the path in front of the data already in place.
    frame.rq.length = frame.size();
    frame.rq.data = nullptr;
    Reply reply;
    FtWriteReply answer;
    Result r = ask(frame.rq, frame.payload, reply);
    if (r) r = parse(reply, answer);
    return note(std::move(r));
}

Result FileClient::writeAt(const std::string& path, uint64_t offset, const uint8_t* data, size_t len) {
    if (len > writeRoom(path)) return note(fail("目标路径过长"));
    FtWriteRequest rq;
    rq.path = path;
    rq.offset = offset;
    rq.length = len;
    rq.data = data;
    std::vector<uint8_t> payload;
    Reply reply;
    FtWriteReply answer;
    Result r = ask(rq, payload, reply);
    if (r) r = parse(reply, answer);
    return note(std::move(r));
}

Result FileClient::placeOver(const std::string& temp, const std::string& remote) {
    Result first = rename(temp, remote);
    if (first || !first.wasRefusal()) return first;
    // Some consoles will not rename onto an existing name. The new file is
    // complete under its temporary name, so the old one may go first; but
    // only a file: a directory of that name is the user's, and stays. The
    // temporary file is looked at first: a device that renamed it and still
    // answered with an error must not lose the new file as well (removing a
    // temporary file that is not there costs nothing).
    uint8_t type = 0;
    uint64_t size = 0;
    Result r = stat(temp, type, size);
    if (!r || type != kFtTypeFile) {
        if (!r && !r.wasRefusal()) return r;
        discard(temp);
        return note(std::move(first));
    }
    r = stat(remote, type, size);
    if (!r || type != kFtTypeFile) {
        if (!r && !r.wasRefusal()) return r;
        r = first;
    } else if ((r = remove(remote, false)) && (r = rename(temp, remote))) {
        return r;
    }
    discard(temp);
    return note(std::move(r));
}

void FileClient::discard(const std::string& path) {
    // Only over a link that still works; the failure that led here is the
    // caller's to report.
    remove(path, false);
}

}  // namespace tovira
