// What the parts of the card file system share: the path helpers, how much
// is kept, and the state of an open file. For mount/ itself, not installed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/file_client.h"
#include "client/side_thread.h"
#include "mount/card_fs.h"
#include "posix/path.h"
#include "proto/frame.h"

namespace tovira {
namespace mount {

using Clock = std::chrono::steady_clock;

// Read-ahead: chunks of one frame, this many kept per open file.
inline constexpr size_t kChunksKept = 3;
// Folders whose listings are kept at once.
inline constexpr size_t kListingsKept = 256;
// How long the mount's own changes are laid over listings read meanwhile.
inline constexpr std::chrono::seconds kChangesKept{60};
// The largest file a FAT32 card holds.
inline constexpr uint64_t kFat32Largest = 0xFFFFFFFFull;

struct CardFs::Chunk {
    uint64_t start = 0;
    FileClient::ReadChunk bytes;  // where they arrived: no copy
    int err = 0;
    uint64_t end() const { return start + bytes.size; }
};

// Bytes written and not yet sent: one Write in the making.
// Invariants: while active(), the frame holds the file's bytes from start()
// to end() of target(), contiguous, at most room() of them, and none of them
// is on the card yet; what lies between the card's end and start() is zeros,
// filled in when the frame is sent. Inactive, it holds nothing.
class WriteBuffer {
public:
    bool active() const { return on; }
    uint64_t start() const { return frame.offset(); }
    uint64_t end() const { return frame.end(); }
    size_t size() const { return on ? frame.size() : 0; }
    bool full() const { return on && frame.size() >= frame.room(); }
    const std::string& target() const { return frame.path(); }
    const uint8_t* data() const { return frame.data(); }
    void begin(const std::string& target, uint64_t offset) {
        frame.begin(target, offset);
        on = true;
    }
    // Overwrites and extends from offset (start() <= offset <= end()); how
    // many of the n bytes fit.
    size_t put(uint64_t offset, const uint8_t* p, size_t n) {
        const size_t at = size_t(offset - start());
        const size_t over = std::min(n, frame.size() - at);
        std::copy(p, p + over, frame.data() + at);
        return over + frame.append(p + over, n - over);
    }
    // Keeps only the bytes before the file's offset size.
    void cut(uint64_t size) {
        if (!on) return;
        if (size <= start()) {
            drop();
        } else if (size < end()) {
            frame.cut(size_t(size - start()));
        }
    }
    void drop() { on = false; }
    FileClient::WriteFrame take() {
        on = false;
        return std::move(frame);
    }

private:
    bool on = false;
    FileClient::WriteFrame frame;
};

// One file the mount has open: the one place that knows its size and where
// its bytes are. Every descriptor of the file shares it.
struct CardFs::Node {
    enum class Mode {
        Name,    // the bytes are the card's file at path
        Temp,    // they go to temp until they take path's place (flush, fsync, close)
        Hidden,  // unlinked or replaced while open: under temp until the last close
        Gone,    // no file on the card holds them (a failed placement or hiding)
    };

    std::mutex mutex;  // one operation on the file at a time (lock order: CardFs)
    // Changed with stateMutex held as well, so that lookups may read them
    // under that alone.
    std::string path;  // its name on the card ("" once hidden)
    Mode mode = Mode::Name;
    std::string temp;  // Temp, Hidden: the hidden name holding the bytes
    int opens = 0;     // descriptors (stateMutex)

    bool tempMade = false;  // the temporary file exists on the card
    bool created = false;   // Temp: nothing stood at path when it was made
    bool written = false;   // a descriptor wrote or truncated it: the card is told at close
    // The size the file has for its users; bytes past remoteSize up to it
    // are zeros (a truncate that grew the file, sent at the next sync).
    std::atomic<uint64_t> size{0};
    // Bytes the target holds on the card once the Writes under way are done.
    uint64_t remoteSize = 0;
    // The first failure of a write or placement: every later write, flush
    // and fsync reports it. Set by the side thread's Writes as well.
    std::atomic<int> error{0};

    WriteBuffer buffer;
    // Read-ahead: frames kept, and the one under way on the reader thread.
    std::vector<std::shared_ptr<Chunk>> chunks;
    std::shared_ptr<Chunk> ahead;
    uint64_t lastReadEnd = 0;

    // Last, so that they end (waiting for their jobs) before anything their
    // jobs use: Writes cross while the next frame fills; Reads ahead apart,
    // so that waiting for one never waits for the other.
    client::SideThread writes{2};
    client::SideThread reads{1};

    const std::string& target() const { return mode == Mode::Name ? path : temp; }
    void fail(int e) {
        int none = 0;
        error.compare_exchange_strong(none, e);
    }
};

struct CardFs::Handle {
    std::shared_ptr<Node> node;
    bool writable = false;
    // Another descriptor opened the file with O_TRUNC: what this one read or
    // wrote is no longer the file, so its reads and writes fail rather than
    // mix two contents (under the node's mutex).
    bool stale = false;
};

}  // namespace mount
}  // namespace tovira
