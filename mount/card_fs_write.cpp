// The card file system: writes, built into whole frames and sent while the
// program goes on; a file's bytes brought under its name (flush, fsync,
// close); truncation.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "mount/card_fs.h"
#include "mount/card_fs_parts.h"

namespace tovira {
namespace mount {

int CardFs::waitWrites(Node& n) {
    n.writes.wait();
    return n.error;
}

int CardFs::copyRange(const std::string& src, const std::string& dst, uint64_t from, uint64_t to) {
    FileClient::ReadChunk data;
    const uint64_t room = FileClient::writeRoom(dst);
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

int CardFs::freshCopy(const std::string& path, const std::string& src, uint64_t size, std::string& fresh) {
    fresh = FileClient::tempNameFor(path);
    ownTemp(fresh, true);
    const int e = size == 0 ? remoteWrite(fresh, 0, nullptr, 0) : copyRange(src, fresh, 0, size);
    if (e) {
        if (!linkLost) remoteRemove(fresh, false);
        ownTemp(fresh, false);
    }
    return e;
}

void CardFs::sendLater(Node& n, FileClient::WriteFrame frame) {
    Node* np = &n;
    auto f = std::make_shared<FileClient::WriteFrame>(std::move(frame));
    // The cable carries this frame while the next one fills; a failure shows
    // at the next write, flush or fsync.
    n.writes.start([this, np, f] {
        if (np->error) return true;
        const int e = remoteFrame(*f);
        if (e) np->fail(e);
        return true;
    });
}

int CardFs::queueWrite(Node& n, uint64_t offset, std::vector<uint8_t> data) {
    int e = n.error;
    if (e) return e;
    // Bytes beyond the end of the remote file follow only once every byte
    // before them is there: nothing says a card fills a gap.
    if (offset > n.remoteSize) {
        data.insert(data.begin(), size_t(offset - n.remoteSize), uint8_t(0));
        offset = n.remoteSize;
    }
    // A Write at offset 0 may cut the file after its data (the device
    // contract leaves it open). Where the file holds more than that, the
    // new head goes to a fresh file, the rest of the old one is copied
    // behind it, and the fresh file takes the old one's place at the next
    // flush or fsync.
    if (offset == 0 && data.size() < n.remoteSize) {
        if ((e = waitWrites(n))) return e;
        const std::string name = n.mode == Node::Mode::Name ? n.path : n.temp;
        std::string fresh = FileClient::tempNameFor(name);
        ownTemp(fresh, true);
        const size_t first = std::min(data.size(), FileClient::writeRoom(fresh));
        e = remoteWrite(fresh, 0, data.data(), first);
        if (!e) e = copyRange(n.target(), fresh, first, n.remoteSize);
        if (e) {
            if (!linkLost) remoteRemove(fresh, false);
            ownTemp(fresh, false);
            n.fail(e);
            return e;
        }
        if (n.mode != Node::Mode::Name && n.tempMade) remoteRemove(n.temp, false);
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (n.mode != Node::Mode::Name) ownTemps.erase(n.temp);
            if (n.mode == Node::Mode::Name) {
                n.mode = Node::Mode::Temp;
                n.created = false;
            }
            n.temp = fresh;
            n.tempMade = true;
        }
        data.erase(data.begin(), data.begin() + std::ptrdiff_t(first));
        offset = first;
        if (data.empty()) return 0;
    }
    const std::string target = n.target();
    if (n.mode != Node::Mode::Name) n.tempMade = true;
    n.remoteSize = std::max<uint64_t>(n.remoteSize, offset + data.size());
    const size_t room = FileClient::writeRoom(target);
    if (room == 0) return -ENAMETOOLONG;
    for (size_t at = 0; at < data.size(); at += room) {
        FileClient::WriteFrame frame;
        frame.begin(target, offset + at);
        frame.append(data.data() + at, std::min(room, data.size() - at));
        sendLater(n, std::move(frame));
    }
    return 0;
}

int CardFs::sendBuffer(Node& n) {
    WriteBuffer& b = n.buffer;
    if (!b.active()) return n.error;
    const int e = n.error;
    if (e || b.size() == 0) {
        b.drop();
        return e;
    }
    const uint64_t offset = b.start();
    const size_t size = b.size();
    // Gaps, a new head and a changed target take the general way.
    if (b.target() != n.target() || offset > n.remoteSize || (offset == 0 && size < n.remoteSize)) {
        std::vector<uint8_t> data(b.data(), b.data() + size);
        b.drop();
        return queueWrite(n, offset, std::move(data));
    }
    // The buffer is the frame: its bytes cross as they are.
    if (n.mode != Node::Mode::Name) n.tempMade = true;
    n.remoteSize = std::max<uint64_t>(n.remoteSize, offset + size);
    sendLater(n, b.take());
    return 0;
}

void CardFs::dropTemp(Node& n) {
    if (n.mode == Node::Mode::Name || n.temp.empty()) return;
    n.writes.wait();
    if (n.tempMade && !linkLost) remoteRemove(n.temp, false);
    std::lock_guard<std::mutex> lock(stateMutex);
    ownTemps.erase(n.temp);
    n.tempMade = false;
}

int CardFs::place(Node& n) {
    // An empty file: one Write without data makes it.
    int e = n.tempMade ? 0 : remoteWrite(n.temp, 0, nullptr, 0);
    if (!e) n.tempMade = true;
    if (!e) e = remotePlace(n.temp, n.path);
    std::lock_guard<std::mutex> lock(stateMutex);
    ownTemps.erase(n.temp);
    if (e) {
        // The old file stays as it was; these bytes are lost, and every
        // later call on the file says so. A new open finds the card's file.
        n.fail(e);
        auto it = named.find(n.path);
        if (it != named.end() && it->second.get() == &n) named.erase(it);
        n.mode = Node::Mode::Gone;
        n.tempMade = false;
        return e;
    }
    n.mode = Node::Mode::Name;
    n.temp.clear();
    n.tempMade = false;
    n.created = false;
    return 0;
}

int CardFs::sync(Node& n) {
    int e = n.error;
    if (e) return e;
    if (n.mode == Node::Mode::Gone) return -EIO;
    const uint64_t size = n.size;
    const WriteBuffer& b = n.buffer;
    if (n.mode == Node::Mode::Temp && n.created && !n.tempMade && size <= FileClient::writeRoom(n.path) &&
        (b.active() ? b.start() == 0 && b.size() == size : size == 0)) {
        // A new file that one Write holds goes straight to its name: there
        // was nothing there to keep, and no part of it can be left there.
        e = remoteWrite(n.path, 0, b.active() ? b.data() : nullptr, size_t(size));
        n.buffer.drop();
        if (e) {
            // What a refused Write may have left is not the user's.
            if (!linkLost) remoteRemove(n.path, false);
            n.fail(e);
            return e;
        }
        std::lock_guard<std::mutex> lock(stateMutex);
        ownTemps.erase(n.temp);
        n.mode = Node::Mode::Name;
        n.temp.clear();
        n.created = false;
        n.remoteSize = size;
    } else {
        e = sendBuffer(n);
        // Made longer by truncate than anything written: zeros up to the end.
        if (!e && size > n.remoteSize) {
            const std::vector<uint8_t> zeros(proto::kMaxPayload, 0);
            while (!e && n.remoteSize < size) {
                const size_t len = size_t(std::min<uint64_t>(zeros.size(), size - n.remoteSize));
                e = queueWrite(n, n.remoteSize, std::vector<uint8_t>(zeros.begin(), zeros.begin() + std::ptrdiff_t(len)));
            }
        }
        if (!e) e = waitWrites(n);
        if (!e && n.mode == Node::Mode::Temp) e = place(n);
        if (e) return e;
    }
    if (n.mode == Node::Mode::Name) noteChange(n.path, true, Attr{false, size});
    return 0;
}

long CardFs::write(uint64_t fh, const char* data, size_t size, uint64_t offset) {
    auto hp = handleOf(fh);
    if (!hp) return -EBADF;
    if (!hp->writable) return -EBADF;
    Node& n = *hp->node;
    std::lock_guard<std::mutex> lock(n.mutex);
    if (hp->stale) return -ESTALE;
    if (int e = n.error) return e;
    if (n.mode == Node::Mode::Gone) return -EIO;
    if (FileClient::writeRoom(n.target()) == 0) return -ENAMETOOLONG;
    // What was read ahead may no longer be the file.
    dropReads(n);
    n.written = true;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    WriteBuffer& b = n.buffer;
    size_t done = 0;
    const bool joins = b.active() && b.target() == n.target() && offset >= b.start() && offset <= b.end();
    if (!joins) {
        int e = sendBuffer(n);
        if (e) return e;
        b.begin(n.target(), offset);
    }
    // Whole frames go out as they fill; the rest waits for more or for close.
    while (true) {
        done += b.put(offset + done, p + done, size - done);
        if (!b.full()) break;
        const uint64_t next = b.end();
        int e = sendBuffer(n);
        if (e) return e;
        if (done == size) break;
        b.begin(n.target(), next);
    }
    n.size = std::max<uint64_t>(n.size, offset + size);
    return long(size);
}

int CardFs::checkGrowth(uint64_t from, uint64_t to) {
    if (to <= from) return 0;
    if (fileTooBigSeen && to > kFat32Largest) return -EFBIG;
    uint64_t total = 0, free = 0;
    int e = remoteStatFs(total, free);
    if (e) return e;
    return to - from > free ? -ENOSPC : 0;
}

int CardFs::resizeNode(Node& n, uint64_t size) {
    if (int e = n.error) return e;
    if (n.mode == Node::Mode::Gone) return -EIO;
    dropReads(n);
    n.written = true;
    if (size >= n.size) {
        // Zeros to the new end, sent at the next sync; read back at once.
        int e = checkGrowth(n.size, size);
        if (e) return e;
        n.size = size;
        return 0;
    }
    n.buffer.cut(size);
    if (size >= n.remoteSize) {
        n.size = size;
        return 0;
    }
    int e = sendBuffer(n);
    if (!e) e = waitWrites(n);
    if (e) return e;
    // No request shortens a file: the part that stays is copied to a fresh
    // file, which then stands for the old one.
    std::string fresh;
    const std::string name = n.mode == Node::Mode::Name ? n.path : n.temp;
    if (n.mode != Node::Mode::Name && size == 0) {
        dropTemp(n);
        std::lock_guard<std::mutex> lock(stateMutex);
        n.temp = FileClient::tempNameFor(name);
        ownTemps.insert(n.temp);
    } else {
        if ((e = freshCopy(name, n.target(), size, fresh))) return e;
        if (n.mode == Node::Mode::Name) {
            e = remotePlace(fresh, n.path);
            ownTemp(fresh, false);
            if (e) return e;
        } else {
            if (n.tempMade) remoteRemove(n.temp, false);
            std::lock_guard<std::mutex> lock(stateMutex);
            ownTemps.erase(n.temp);
            n.temp = fresh;
            n.tempMade = true;
        }
    }
    n.remoteSize = size;
    n.size = size;
    if (n.mode == Node::Mode::Name) noteChange(n.path, true, Attr{false, size});
    return 0;
}

int CardFs::ftruncate(uint64_t fh, uint64_t size) {
    auto hp = handleOf(fh);
    if (!hp) return -EBADF;
    Node& n = *hp->node;
    std::lock_guard<std::mutex> lock(n.mutex);
    if (hp->stale) return -ESTALE;
    return resizeNode(n, size);
}

int CardFs::truncate(const std::string& path, uint64_t size) {
    // Through a descriptor of the mount's own, so that a file open
    // elsewhere changes for its descriptors too.
    uint64_t fh = 0;
    int e = open(path, O_WRONLY, fh);
    if (e) return e;
    e = ftruncate(fh, size);
    const int sent = flush(fh);
    release(fh);
    return e ? e : sent;
}

}  // namespace mount
}  // namespace tovira
