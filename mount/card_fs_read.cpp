// The card file system: reads, from the frames kept per open file, with the
// next frame read ahead while the program takes this one.
#include <cerrno>
#include <cstring>

#include "mount/card_fs.h"
#include "mount/card_fs_parts.h"

namespace tovira {
namespace mount {

void CardFs::dropReads(Node& n) {
    if (n.ahead) {
        n.reads.wait();
        n.ahead.reset();
    }
    n.chunks.clear();
}

long CardFs::read(uint64_t fh, char* buf, size_t size, uint64_t offset) {
    auto hp = handleOf(fh);
    if (!hp) return -EBADF;
    Node& n = *hp->node;
    std::lock_guard<std::mutex> lock(n.mutex);
    if (hp->stale) return -ESTALE;
    size_t at = 0;
    return readNode(n, size, offset, [&](const uint8_t* data, size_t len, const std::shared_ptr<Chunk>&) {
        if (data) {
            std::memcpy(buf + at, data, len);
        } else {
            std::memset(buf + at, 0, len);
        }
        at += len;
    });
}

long CardFs::readPieces(uint64_t fh, size_t size, uint64_t offset, std::vector<Piece>& pieces,
                        std::vector<std::shared_ptr<const void>>& held) {
    auto hp = handleOf(fh);
    if (!hp) return -EBADF;
    Node& n = *hp->node;
    std::lock_guard<std::mutex> lock(n.mutex);
    if (hp->stale) return -ESTALE;
    // A chunk's bytes never change once read: holding it keeps them.
    return readNode(n, size, offset, [&](const uint8_t* data, size_t len, const std::shared_ptr<Chunk>& chunk) {
        pieces.push_back({data, len});
        if (chunk && (held.empty() || held.back() != chunk)) held.push_back(chunk);
    });
}

void CardFs::readAhead(Node& n, const std::string& target, uint64_t next) {
    if (n.ahead || next >= n.remoteSize) return;
    for (const auto& c : n.chunks) {
        if (c->start <= next && next < c->end()) return;
    }
    auto c = std::make_shared<Chunk>();
    c->start = next;
    n.ahead = c;
    n.reads.start([this, c, target] {
        c->err = remoteRead(target, c->start, proto::kMaxPayload, c->bytes);
        return true;
    });
}

long CardFs::readNode(Node& n, size_t size, uint64_t offset, const TakePiece& takePiece) {
    if (n.mode == Node::Mode::Gone) return n.error ? n.error.load() : -EIO;
    // What was written reads back: it is sent first.
    if (n.buffer.active() || n.writes.started()) {
        int e = sendBuffer(n);
        if (!e) e = waitWrites(n);
        if (e) return e;
    }
    const uint64_t end = n.size;
    if (offset >= end || size == 0) return 0;
    size = size_t(std::min<uint64_t>(size, end - offset));
    // Past what the card holds, up to the file's size, are zeros: a
    // truncate made the file longer.
    const size_t fromCard = offset < n.remoteSize ? size_t(std::min<uint64_t>(size, n.remoteSize - offset)) : 0;
    size_t done = 0;
    const std::string target = n.target();
    const bool sequential = offset == n.lastReadEnd || offset == 0;
    while (done < fromCard) {
        const uint64_t pos = offset + done;
        auto find = [&]() -> std::shared_ptr<Chunk> {
            for (auto& c : n.chunks) {
                if (c->start <= pos && pos < c->end()) return c;
            }
            return nullptr;
        };
        std::shared_ptr<Chunk> c = find();
        if (!c && n.ahead) {
            n.reads.wait();
            if (n.ahead->err && done == 0 && n.ahead->start == pos) {
                const int e = n.ahead->err;
                n.ahead.reset();
                return e;
            }
            if (!n.ahead->err) n.chunks.push_back(n.ahead);
            n.ahead.reset();
            c = find();
        }
        if (!c) {
            c = std::make_shared<Chunk>();
            c->start = pos;
            int e = remoteRead(target, pos, proto::kMaxPayload, c->bytes);
            if (e) return done > 0 ? long(done) : e;
            if (c->bytes.size == 0) {
                // The card's file ends before the bytes known to be there.
                if (done > 0) break;
                return -EIO;
            }
            n.chunks.push_back(c);
        }
        while (n.chunks.size() > kChunksKept) {
            n.chunks.erase(std::min_element(n.chunks.begin(), n.chunks.end(),
                                            [](const auto& a, const auto& b) { return a->start < b->start; }));
        }
        // Reading in order: the frame after this one crosses the cable while
        // the reader takes this one.
        if (sequential) readAhead(n, target, c->end());
        const size_t take = size_t(std::min<uint64_t>(fromCard - done, c->end() - pos));
        takePiece(c->bytes.data + (pos - c->start), take, c);
        done += take;
    }
    if (done == fromCard && fromCard < size) {
        takePiece(nullptr, size - done, nullptr);
        done = size;
    }
    n.lastReadEnd = offset + done;
    return long(done);
}

}  // namespace mount
}  // namespace tovira
