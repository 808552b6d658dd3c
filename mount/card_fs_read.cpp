// The card file system: reads, from the frames kept per open file, with the
// next frame read ahead while the program takes this one.
#include <cerrno>
#include <cstring>

#include "mount/card_fs.h"
#include "mount/card_fs_parts.h"

namespace tovira {
namespace mount {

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

}  // namespace mount
}  // namespace tovira
