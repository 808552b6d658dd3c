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
#include "proto/frame.h"

namespace tovira {
namespace mount {

using Clock = std::chrono::steady_clock;

// Read-ahead: chunks of one frame, this many kept per open file.
inline constexpr size_t kChunksKept = 3;
// Folders whose listings are kept at once.
inline constexpr size_t kListingsKept = 256;

inline std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

inline std::string leafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

inline std::string joinPath(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

inline bool isUnder(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// ASCII letters folded to lower case: the spelling a card that ignores case
// would take as the same name (for other letters the card is asked).
inline std::string foldAscii(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

inline bool hasNonAscii(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return (unsigned char)c >= 0x80; });
}

// Bytes one Write to path carries beside the path itself.
inline size_t writeRoom(const std::string& path) { return proto::kMaxPayload - 2 - path.size(); }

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
    client::SideThread side{2};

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

}  // namespace mount
}  // namespace tovira
