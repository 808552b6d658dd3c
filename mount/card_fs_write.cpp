// The card file system: writes, built into whole frames and sent while the
// program goes on; a file's placement under its name at close; truncation.
#include <cerrno>
#include <cstring>

#include "mount/card_fs.h"
#include "mount/card_fs_parts.h"

namespace tovira {
namespace mount {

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
    for (size_t at = 0; at < data.size(); at += room) {
        const size_t n = std::min(room, data.size() - at);
        // The frame's payload, built once: the path, then the data.
        auto payload = std::make_shared<std::vector<uint8_t>>();
        payload->reserve(packed.size() + n);
        payload->insert(payload->end(), packed.begin(), packed.end());
        payload->insert(payload->end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
        sendLater(h, offset + at, n, std::move(payload));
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
    sendLater(h, offset, n, std::move(payload));
    return 0;
}

void CardFs::sendLater(Handle& h, uint64_t offset, size_t len, std::shared_ptr<const std::vector<uint8_t>> payload) {
    Handle* hp = &h;
    // The cable carries this frame while the next one is written to the
    // buffer; a failure shows at the next write or at close.
    h.side.start([this, hp, offset, len, payload] {
        if (hp->sendError.load()) return true;
        const int err = sendWrite(offset, len, *payload);
        if (err) hp->sendError.store(err);
        return true;
    });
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

}  // namespace mount
}  // namespace tovira
