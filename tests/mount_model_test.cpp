// The card as a file system against a local folder: the same random
// operations run on a CardFs (over the emulated console) and on a temporary
// folder of the host through open/pread/pwrite/ftruncate/fsync/close/rename/
// unlink/stat, and after every step the two must agree: the bytes read, the
// sizes by path and by descriptor, the error each call gives, and at
// checkpoints every file's whole content through a fresh open. Now and then,
// and at the end of every run, the cable is cut: from then on a call may
// fail, but one that succeeds must still be right; a new mount of the same
// card must then show every file that an fsync or a close confirmed exactly
// as the local folder has it, and no file may hold bytes nobody wrote to it.
// The run goes on over the new mount from what the card kept.
//
// Where the local disk keeps an open file working that the mount cannot
// (another file renamed over it, or another open truncating it with
// O_TRUNC), an error is an accepted answer; bytes that are not the file's
// never are. A file unlinked while open must go on working as on the disk.
//
// A difference is shrunk to a shortest sequence that still shows it, printed
// one operation a line with the seed and the console variant.
// TOVIRA_MOUNT_MODEL_SEED=<seed> runs that seed alone (in the first instance
// of each variant); TOVIRA_MOUNT_MODEL_OPS=<n> sets the operations a run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "client/file_client.h"
#include "emu/card_service.h"
#include "emu/loopback_link.h"
#include "mount/card_fs.h"
#include "proto/frame.h"
#include "support/links.h"
#include "support/test_util.h"

using namespace tovira;

namespace {

using testutil::TempDir;

constexpr uint64_t kFrame = proto::kMaxPayload;
// No file grows past this: a frame and a bit, so a run stays in seconds.
constexpr uint64_t kMaxSize = kFrame + 8192;
constexpr int kSlots = 4;
constexpr int kNames = 4;
// Few names, so that operations keep meeting on the same files; one leaf in
// both folders.
const char* const kPaths[kNames] = {"/a.txt", "/B.bin", "/d/c.dat", "/d/a.txt"};
const char* const kDirs[] = {"/", "/d"};

// The leaf of path with the case of its letters swapped: the same entry on
// a card that ignores case.
std::string otherCase(const std::string& path) {
    std::string out = path;
    for (size_t i = out.rfind('/') + 1; i < out.size(); ++i) {
        char& c = out[i];
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

std::string errName(long r) {
    if (r >= 0) return std::to_string(r);
    switch (-r) {
        case ENOENT: return "-ENOENT";
        case EEXIST: return "-EEXIST";
        case EIO: return "-EIO";
        case EBADF: return "-EBADF";
        case EISDIR: return "-EISDIR";
        case ENOTDIR: return "-ENOTDIR";
        case EINVAL: return "-EINVAL";
        case ENOSPC: return "-ENOSPC";
        case ENOTEMPTY: return "-ENOTEMPTY";
        case EACCES: return "-EACCES";
        case EPERM: return "-EPERM";
        case EBUSY: return "-EBUSY";
        case ENAMETOOLONG: return "-ENAMETOOLONG";
        case EFBIG: return "-EFBIG";
        case ESTALE: return "-ESTALE";
        default: return "-errno " + std::to_string(-r);
    }
}

std::string flagText(int flags) {
    const int acc = flags & O_ACCMODE;
    std::string s = acc == O_RDONLY ? "O_RDONLY" : acc == O_WRONLY ? "O_WRONLY" : "O_RDWR";
    if (flags & O_CREAT) s += "|O_CREAT";
    if (flags & O_EXCL) s += "|O_EXCL";
    if (flags & O_TRUNC) s += "|O_TRUNC";
    if (flags & O_APPEND) s += "|O_APPEND";
    return s;
}

// The bytes of one write: none is 0, so that a hole or a lost write shows,
// and none is 'T', so that no payload holds the frame magic "TVRF".
std::string pattern(uint32_t fill, size_t len) {
    std::string out(len, '\0');
    uint64_t x = fill * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    for (size_t i = 0; i < len; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        uint8_t b = uint8_t(1 + (x >> 33) % 255);
        if (b == 'T') b = 't';
        out[i] = char(b);
    }
    return out;
}

// ------------------------------------------------------------ operations

enum class Kind {
    Open,       // slot name flags
    Create,     // slot name flags (O_CREAT, maybe O_EXCL)
    Write,      // slot at off, len bytes (at the end on an O_APPEND file)
    Append,     // slot, len bytes at the file's end as its attributes give it
    Read,       // slot off len
    Getattr,    // name
    Fgetattr,   // slot
    Truncate,   // name to size off
    Ftruncate,  // slot to size off
    Fsync,      // slot
    Close,      // slot: flush, then release
    Reopen,     // slot: closed, then its name opened again with flags
    Rename,     // name over name2
    Unlink,     // name
    List,       // folder name (an index of kDirs)
    Check,      // every name: attributes and whole content through a fresh open
    Cut,        // the cable cut, then a new mount of the same card
};

struct Op {
    Kind kind = Kind::Check;
    int slot = 0;
    int name = 0;
    int name2 = 0;
    int flags = 0;
    bool fromEnd = false;  // off counts from the file's size (and may be negative)
    int64_t off = 0;
    uint32_t len = 0;
    uint32_t fill = 0;       // the pattern of written bytes
    bool otherCase = false;  // the name spelled in the other case (FAT cards only)
};

std::string where(const Op& op) {
    if (!op.fromEnd) return std::to_string(op.off);
    return op.off < 0 ? "end" + std::to_string(op.off) : "end+" + std::to_string(op.off);
}

std::string nameText(const Op& op, int name) {
    return op.otherCase ? otherCase(kPaths[name]) + " (other case)" : kPaths[name];
}

std::string describe(const Op& op) {
    const std::string fh = "fh" + std::to_string(op.slot);
    switch (op.kind) {
        case Kind::Open: return "open " + nameText(op, op.name) + " " + flagText(op.flags) + " -> " + fh;
        case Kind::Create: return "create " + nameText(op, op.name) + " " + flagText(op.flags) + " -> " + fh;
        case Kind::Write: return "write " + fh + " off=" + where(op) + " len=" + std::to_string(op.len);
        case Kind::Append: return "append " + fh + " len=" + std::to_string(op.len);
        case Kind::Read: return "read " + fh + " off=" + where(op) + " len=" + std::to_string(op.len);
        case Kind::Getattr: return "getattr " + nameText(op, op.name);
        case Kind::Fgetattr: return "fgetattr " + fh;
        case Kind::Truncate: return "truncate " + nameText(op, op.name) + " size=" + where(op);
        case Kind::Ftruncate: return "ftruncate " + fh + " size=" + where(op);
        case Kind::Fsync: return "fsync " + fh;
        case Kind::Close: return "close " + fh;
        case Kind::Reopen: return "reopen " + fh + " " + flagText(op.flags);
        case Kind::Rename: return "rename " + std::string(kPaths[op.name]) + " " + kPaths[op.name2];
        case Kind::Unlink: return "unlink " + nameText(op, op.name);
        case Kind::List: return std::string("readdir ") + kDirs[op.name];
        case Kind::Check: return "check every file";
        case Kind::Cut: return "cut the link";
    }
    return "?";
}

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Open: return "open";
        case Kind::Create: return "create";
        case Kind::Write: return "write";
        case Kind::Append: return "append";
        case Kind::Read: return "read";
        case Kind::Getattr: return "getattr";
        case Kind::Fgetattr: return "fgetattr";
        case Kind::Truncate: return "truncate";
        case Kind::Ftruncate: return "ftruncate";
        case Kind::Fsync: return "fsync";
        case Kind::Close: return "close";
        case Kind::Reopen: return "reopen";
        case Kind::Rename: return "rename";
        case Kind::Unlink: return "unlink";
        case Kind::List: return "readdir";
        case Kind::Check: return "check";
        case Kind::Cut: return "cut";
    }
    return "?";
}

// The operations of one seed. The generator follows which slots it opened
// and which names it made, so that most operations land on open files and
// existing names; what really happens is the replay's business (an
// operation on a slot that is not open there is skipped).
std::vector<Op> generate(uint64_t seed, bool fat, int count) {
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
    bool busy[kSlots] = {};
    bool writable[kSlots] = {};
    bool readable[kSlots] = {};
    bool made[kNames] = {};
    auto offset = [&](Op& op) {
        const uint64_t r = pick(20);
        if (r < 3) {
            op.fromEnd = true;  // on from the end, as most programs write
            op.off = 0;
        } else if (r < 5) {
            op.off = 0;  // a new head: the card may cut the file after it
        } else if (r < 12) {
            op.off = int64_t(pick(3001));
        } else if (r < 14) {
            op.off = int64_t(kFrame - 8 + pick(17));
        } else if (r < 17) {
            op.off = int64_t(kFrame - 3000 + pick(6001));
        } else {
            op.fromEnd = true;
            op.off = int64_t(pick(400)) - 200;
        }
    };
    auto length = [&]() -> uint32_t {
        const uint64_t r = pick(20);
        if (r < 14) return uint32_t(1 + pick(3000));
        if (r < 18) return uint32_t(1 + pick(64));
        return uint32_t(kFrame - 64 + pick(129));  // a frame's worth, from wherever it starts
    };
    auto size = [&](Op& op) {
        const uint64_t r = pick(10);
        if (r < 1) {
            op.off = 0;
        } else if (r < 4) {
            op.off = int64_t(pick(3001));
        } else if (r < 6) {
            op.off = int64_t(kFrame - 3000 + pick(6001));
        } else {
            op.fromEnd = true;
            op.off = int64_t(pick(4001)) - 2000;
        }
    };
    auto openSlot = [&]() -> int {
        std::vector<int> free;
        for (int s = 0; s < kSlots; ++s) {
            if (!busy[s]) free.push_back(s);
        }
        return free.empty() ? -1 : free[pick(free.size())];
    };
    auto usedSlot = [&](bool needWritable, bool needReadable = false) -> int {
        std::vector<int> used;
        for (int s = 0; s < kSlots; ++s) {
            if (busy[s] && (!needWritable || writable[s]) && (!needReadable || readable[s])) used.push_back(s);
        }
        return used.empty() ? -1 : used[pick(used.size())];
    };
    auto existingName = [&]() -> int {
        std::vector<int> names;
        for (int n = 0; n < kNames; ++n) {
            if (made[n]) names.push_back(n);
        }
        // Now and then a name that may not be there.
        return names.empty() || pick(8) == 0 ? int(pick(kNames)) : names[pick(names.size())];
    };
    auto openFlags = [&](bool creating) {
        static const int modes[] = {O_RDONLY, O_WRONLY, O_RDWR};
        int acc = creating ? (pick(2) ? O_RDWR : O_WRONLY) : modes[pick(3)];
        int flags = acc;
        if (acc != O_RDONLY && pick(4) == 0) flags |= O_TRUNC;
        if (acc != O_RDONLY && pick(5) == 0) flags |= O_APPEND;
        if (creating) {
            flags |= O_CREAT;
            if (pick(2)) flags |= O_EXCL;
        }
        return flags;
    };
    struct Weight {
        Kind kind;
        int weight;
    } const weights[] = {
        {Kind::Open, 10},     {Kind::Create, 8},    {Kind::Write, 20},   {Kind::Append, 6},
        {Kind::Read, 16},     {Kind::Getattr, 6},   {Kind::Fgetattr, 5}, {Kind::Truncate, 4},
        {Kind::Ftruncate, 4}, {Kind::Fsync, 5},     {Kind::Close, 9},    {Kind::Reopen, 5},
        {Kind::Rename, 4},    {Kind::Unlink, 4},    {Kind::List, 2},     {Kind::Check, 1},
        {Kind::Cut, 1},
    };
    int total = 0;
    for (const Weight& w : weights) total += w.weight;

    std::vector<Op> ops;
    while (int(ops.size()) < count) {
        if (ops.size() % 50 == 49) {
            ops.push_back(Op{Kind::Check});
            continue;
        }
        int r = int(pick(uint64_t(total)));
        Kind kind = Kind::Check;
        for (const Weight& w : weights) {
            if (r < w.weight) {
                kind = w.kind;
                break;
            }
            r -= w.weight;
        }
        Op op;
        op.kind = kind;
        op.fill = uint32_t(rng());
        switch (kind) {
            case Kind::Open:
            case Kind::Create: {
                int s = openSlot();
                if (s < 0) {
                    op.kind = Kind::Close;
                    op.slot = usedSlot(false);
                    busy[op.slot] = false;
                    break;
                }
                op.slot = s;
                const bool creating = kind == Kind::Create;
                op.name = creating ? int(pick(kNames)) : existingName();
                op.flags = openFlags(creating);
                op.otherCase = fat && !creating && pick(4) == 0;
                busy[s] = true;
                writable[s] = (op.flags & O_ACCMODE) != O_RDONLY;
                readable[s] = (op.flags & O_ACCMODE) != O_WRONLY;
                if (creating) made[op.name] = true;
                break;
            }
            case Kind::Write:
            case Kind::Append:
            case Kind::Ftruncate: {
                op.slot = usedSlot(true);
                if (op.slot < 0) continue;
                if (kind == Kind::Ftruncate) {
                    size(op);
                } else {
                    if (kind == Kind::Write) offset(op);
                    op.len = length();
                    if (pick(6) == 0) {
                        // Now and then confirmed at once, as an editor saves.
                        ops.push_back(op);
                        op = Op{Kind::Fsync, op.slot};
                    }
                }
                break;
            }
            case Kind::Read:
                op.slot = usedSlot(false, true);
                if (op.slot < 0) continue;
                offset(op);
                op.len = pick(10) == 0 ? uint32_t(kFrame + pick(64)) : uint32_t(1 + pick(4000));
                break;
            case Kind::Fgetattr:
            case Kind::Fsync:
                op.slot = usedSlot(false);
                if (op.slot < 0) continue;
                break;
            case Kind::Close:
                op.slot = usedSlot(false);
                if (op.slot < 0) continue;
                busy[op.slot] = false;
                break;
            case Kind::Reopen:
                op.slot = usedSlot(false);
                if (op.slot < 0) continue;
                op.flags = openFlags(false);
                writable[op.slot] = (op.flags & O_ACCMODE) != O_RDONLY;
                readable[op.slot] = (op.flags & O_ACCMODE) != O_WRONLY;
                break;
            case Kind::Getattr:
                op.name = existingName();
                op.otherCase = fat && pick(3) == 0;
                break;
            case Kind::Truncate:
                op.name = existingName();
                size(op);
                break;
            case Kind::Rename:
                op.name = existingName();
                op.name2 = int(pick(kNames - 1));
                if (op.name2 >= op.name) ++op.name2;
                if (made[op.name]) {
                    made[op.name] = false;
                    made[op.name2] = true;
                }
                break;
            case Kind::Unlink:
                op.name = existingName();
                made[op.name] = false;
                break;
            case Kind::List:
                op.name = int(pick(2));
                break;
            case Kind::Cut:
                std::fill(std::begin(busy), std::end(busy), false);
                break;
            case Kind::Check:
                break;
        }
        ops.push_back(op);
    }
    ops.push_back(Op{Kind::Cut});
    return ops;
}

// ------------------------------------------------------------ the two sides

// Passes everything on until cut(); from then on every transfer of the file
// channel fails, as with the cable pulled.
class CutLink : public testutil::ForwardingLink {
public:
    using ForwardingLink::ForwardingLink;
    void cut() { isCut = true; }
    int fileReadSome(void* data, int len, unsigned int timeoutMs) override {
        return isCut ? -1 : inner.fileReadSome(data, len, timeoutMs);
    }
    bool fileWrite(void const* data, int len, unsigned int timeoutMs) override {
        return isCut ? false : inner.fileWrite(data, len, timeoutMs);
    }

private:
    std::atomic<bool> isCut{false};
};

mount::CardFs::Options fsOptions() {
    mount::CardFs::Options o;
    o.idlePing = std::chrono::milliseconds(0);  // no thread of its own between the steps
    return o;
}

struct Variant {
    const char* name;
    emu::CardOptions options;
};

Variant variantAt(int i) {
    switch (i) {
        case 0: return {"default", emu::CardOptions()};
        case 1: return {"strictest", emu::CardOptions::strictest()};
        case 2: return {"fat", emu::CardOptions::fat()};
        case 3: return {"fat32", emu::CardOptions::fat32()};
        default: {
            emu::CardOptions o;
            std::string bad;
            if (!emu::CardOptions::parse("unnumbered", o, bad)) ADD_FAILURE() << bad;
            return {"unnumbered", o};
        }
    }
}
constexpr int kVariants = 5;

// A file of the local folder as the test follows it, wherever its name is:
// what was written to it, and what of that no fsync or close confirmed.
struct File {
    std::vector<std::pair<uint64_t, std::string>> writes;  // every write that succeeded
    std::set<uint64_t> unsynced;  // descriptors (by serial) whose changes are not confirmed
    bool truncatedUnsynced = false;
    bool durable() const { return unsynced.empty() && !truncatedUnsynced; }
};

struct Slot {
    enum class State {
        Named,     // its file still has a name
        Unlinked,  // its file was unlinked: it must go on as on the local disk
        Replaced,  // another file was renamed over its file: its old bytes or an error
    };
    bool open = false;
    uint64_t fh = 0;
    int fd = -1;
    uint64_t serial = 0;
    int file = -1;
    int name = 0;  // opened by this name
    bool readable = false;
    bool writable = false;
    bool append = false;
    State state = State::Named;
    // Another descriptor opened its file with O_TRUNC: what this one held
    // of the file is gone, and an error is as good an answer as the file's
    // bytes (which the local disk still gives).
    bool truncatedByOther = false;
    // A write or truncate through it failed where failing is accepted: the
    // two sides may part from here, and the slot is no longer compared.
    bool diverged = false;
};

struct Outcome {
    std::string signature;  // what kind of difference (empty: none)
    std::string text;
    std::vector<std::string> log;  // each operation run, with what the card answered
};

std::string stateText(const Slot& s) {
    std::string t = s.state == Slot::State::Named      ? ""
                    : s.state == Slot::State::Unlinked ? " (its file unlinked)"
                                                       : " (its file replaced)";
    return s.truncatedByOther ? t + " (its file truncated by another open)" : t;
}

// Where two contents part: sizes, the first byte that differs, and what
// stands there on each side.
std::string difference(const std::string& card, const std::string& disk, uint64_t base = 0) {
    std::string s = "card " + std::to_string(card.size()) + " bytes, local disk " + std::to_string(disk.size());
    const size_t n = std::min(card.size(), disk.size());
    size_t i = 0;
    while (i < n && card[i] == disk[i]) ++i;
    if (i < n) {
        size_t j = i;
        while (j < n && card[j] != disk[j]) ++j;
        char buf[160];
        std::snprintf(buf, sizeof buf, "; first difference at %llu: card 0x%02x, disk 0x%02x (differs for %zu bytes%s)",
                      (unsigned long long)(base + i), unsigned((uint8_t)card[i]), unsigned((uint8_t)disk[i]), j - i,
                      card[i] == 0 ? ", card has zeros" : "");
        s += buf;
    } else if (card.size() != disk.size()) {
        s += "; the same up to the shorter";
    }
    return s;
}

std::string readLocal(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(fd);
    return out;
}

// All of fh from 0 to its end, read in pieces of piece bytes: 0 or the error.
// Every other read takes the bytes where the file system keeps them
// (readPieces, the kernel's road), the others as copies (read).
long readWhole(mount::CardFs& fs, uint64_t fh, size_t piece, std::string& out) {
    out.clear();
    std::string buf(piece, '\0');
    for (bool kept = false;; kept = !kept) {
        std::vector<mount::CardFs::Piece> pieces;
        std::vector<std::shared_ptr<const void>> held;
        const long n = kept ? fs.readPieces(fh, piece, out.size(), pieces, held)
                            : fs.read(fh, &buf[0], piece, out.size());
        if (n < 0) return n;
        if (n == 0) return 0;
        if (kept) {
            size_t at = 0;
            for (const mount::CardFs::Piece& p : pieces) {
                if (p.data) {
                    std::memcpy(&buf[at], p.data, p.size);
                } else {
                    std::memset(&buf[at], 0, p.size);
                }
                at += p.size;
            }
            if (at != size_t(n)) return -EPROTO;  // the pieces are the bytes read, no more, no fewer
        }
        out.append(buf.data(), size_t(n));
        if (out.size() > 4 * kMaxSize) return -EFBIG;  // never ends: that is a difference too
    }
}

class Runner {
public:
    explicit Runner(const Variant& v) : variant(v), fat(v.options.fatNames) {
        testutil::makeDir(disk / "d");
        if (!connect()) return;
        const int e = fs->mkdir("/d");
        if (e != 0) differ("setup", "mkdir /d gave " + errName(e));
    }
    ~Runner() {
        for (Slot& s : slots) {
            if (s.fd >= 0) ::close(s.fd);
        }
        disconnect();
    }

    Outcome run(const std::vector<Op>& ops) {
        for (const Op& op : ops) {
            if (!out.signature.empty()) return out;
            step(op);
        }
        if (!out.signature.empty() || !fs) return out;
        // Every file closed, and all of it read back once more.
        note("(end: every open file closed, every file checked)");
        for (int s = 0; s < kSlots && out.signature.empty(); ++s) {
            if (slots[s].open) step(Op{Kind::Close, s});
        }
        if (out.signature.empty()) step(Op{Kind::Check});
        return out;
    }

private:
    // A new mount of the card: a fresh link, client and file system.
    bool connect() {
        link = std::make_unique<LoopbackLink>(card.path(), variant.options);
        if (!link->open()) return differ("connect", std::string("the loopback link does not open: ") + link->lastError());
        cutLink = std::make_unique<CutLink>(*link);
        client = std::make_unique<FileClient>(cutLink.get());
        fs = std::make_unique<mount::CardFs>(*client, fsOptions());
        return true;
    }
    void disconnect() {
        fs.reset();
        client.reset();
        cutLink.reset();
        link.reset();
    }

    bool differ(const std::string& what, const std::string& text) {
        if (out.signature.empty()) {
            out.signature = (afterCut ? "after cut: " : "") + what;
            out.text = text;
        }
        return false;
    }
    void note(const std::string& line) { out.log.push_back(line); }

    std::string cardPath(const Op& op, int name) const {
        return op.otherCase ? otherCase(kPaths[name]) : std::string(kPaths[name]);
    }
    std::string diskPath(int name) const { return disk.path() + kPaths[name]; }

    // Whether a failure of the card may stand where the disk succeeded: on a
    // replaced file, on one another open truncated, and once the cable is cut.
    bool mayFail(const Slot& s) const {
        return afterCut || s.state == Slot::State::Replaced || s.truncatedByOther;
    }

    uint64_t diskSize(int fd) const {
        struct stat st;
        return ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    }
    uint64_t resolve(const Op& op, uint64_t size) const {
        int64_t at = op.fromEnd ? int64_t(size) + op.off : op.off;
        return uint64_t(std::max<int64_t>(0, std::min<int64_t>(at, int64_t(kMaxSize))));
    }

    void touched(Slot& s) { files[size_t(s.file)].unsynced.insert(s.serial); }
    void synced(Slot& s) {
        if (!s.writable || s.file < 0) return;
        File& f = files[size_t(s.file)];
        f.unsynced.erase(s.serial);
        if (f.unsynced.empty()) f.truncatedUnsynced = false;
    }

    // One operation on both sides; false when they differ (out says how).
    bool step(const Op& op) {
        const std::string line = describe(op);
        if (op.otherCase && !fat) {
            note(line + "   (skipped: not a FAT card)");
            return true;
        }
        const bool slotOp = op.kind != Kind::Open && op.kind != Kind::Create && op.kind != Kind::Getattr &&
                            op.kind != Kind::Truncate && op.kind != Kind::Rename && op.kind != Kind::Unlink &&
                            op.kind != Kind::List && op.kind != Kind::Check && op.kind != Kind::Cut;
        if (slotOp && !slots[op.slot].open) {
            note(line + "   (skipped: fh" + std::to_string(op.slot) + " is not open)");
            return true;
        }
        switch (op.kind) {
            case Kind::Open:
            case Kind::Create: return doOpen(op, line);
            case Kind::Write:
            case Kind::Append: return doWrite(op, line);
            case Kind::Read: return doRead(op, line);
            case Kind::Getattr: return doGetattr(cardPath(op, op.name), op.name, line);
            case Kind::Fgetattr: return doFgetattr(slots[op.slot], line);
            case Kind::Truncate: return doTruncate(op, line);
            case Kind::Ftruncate: return doFtruncate(op, line);
            case Kind::Fsync: return doFsync(op, line);
            case Kind::Close: return doClose(op.slot, line);
            case Kind::Reopen: {
                Op again{Kind::Open, op.slot};
                again.name = slots[op.slot].name;
                again.flags = op.flags;
                return doClose(op.slot, line + "   (close, then open " + kPaths[again.name] + ")") &&
                       doOpen(again, "  " + describe(again));
            }
            case Kind::Rename: return doRename(op, line);
            case Kind::Unlink: return doUnlink(op, line);
            case Kind::List: return doList(op, line);
            case Kind::Check: return doCheck(line);
            case Kind::Cut: return cutAndReconnect();
        }
        return true;
    }

    bool doOpen(const Op& op, const std::string& line) {
        Slot& s = slots[op.slot];
        if (s.open) {
            note(line + "   (skipped: fh" + std::to_string(op.slot) + " is open)");
            return true;
        }
        const bool creating = op.kind == Kind::Create;
        uint64_t fh = 0;
        const std::string path = cardPath(op, op.name);
        const int e = creating ? fs->create(path, op.flags, fh) : fs->open(path, op.flags, fh);
        note(line + "   = " + errName(e));
        if (e != 0 && afterCut) return true;
        const int fd = ::open(diskPath(op.name).c_str(), op.flags | O_CLOEXEC, 0644);
        const int r = fd < 0 ? -errno : 0;
        if (e != r) {
            if (fd >= 0) ::close(fd);
            if (e == 0) fs->release(fh);
            return differ(std::string(kindName(op.kind)) + ":result",
                          line + ": card " + errName(e) + ", local disk " + errName(r));
        }
        if (e != 0) return true;
        const bool existed = at[op.name] >= 0;
        if (!existed) {
            files.emplace_back();
            at[op.name] = int(files.size() - 1);
            everAt[op.name].insert(at[op.name]);
        }
        s = Slot();
        s.open = true;
        s.fh = fh;
        s.fd = fd;
        s.serial = ++serials;
        s.file = at[op.name];
        s.name = op.name;
        const int acc = op.flags & O_ACCMODE;
        s.readable = acc != O_WRONLY;
        s.writable = acc != O_RDONLY;
        s.append = (op.flags & O_APPEND) != 0;
        if (!existed || (s.writable && (op.flags & O_TRUNC))) touched(s);
        if (existed && s.writable && (op.flags & O_TRUNC)) {
            for (int o = 0; o < kSlots; ++o) {
                if (o != op.slot && slots[o].open && slots[o].file == s.file) slots[o].truncatedByOther = true;
            }
        }
        return true;
    }

    bool doWrite(const Op& op, const std::string& line) {
        Slot& s = slots[op.slot];
        if (!s.writable) {
            // The kernel refuses it before the file system sees it.
            note(line + "   (skipped: fh" + std::to_string(op.slot) + " is read-only)");
            return true;
        }
        const bool atEnd = op.kind == Kind::Append || s.append;
        uint64_t cardOff = 0;
        uint64_t diskOff = 0;
        const uint64_t size = diskSize(s.fd);
        if (atEnd) {
            // The kernel sends an append at the size the attributes give.
            struct stat st;
            const int e = fs->fgetattr(s.fh, st);
            if (!s.diverged && !(e != 0 && mayFail(s)) && (e != 0 || uint64_t(st.st_size) != size)) {
                note(line + "   (fgetattr = " + (e ? errName(e) : std::to_string(st.st_size)) + ")");
                return differ(std::string(kindName(op.kind)) + ":end",
                              line + stateText(s) + ": the end fgetattr gives is " +
                                  (e ? errName(e) : std::to_string(st.st_size)) + ", the local disk's " +
                                  std::to_string(size));
            }
            if (e != 0) {
                note(line + "   (fgetattr = " + errName(e) + ")");
                return true;
            }
            cardOff = uint64_t(st.st_size);
            diskOff = size;
        } else {
            cardOff = diskOff = resolve(op, size);
        }
        const uint64_t room = kMaxSize > cardOff ? kMaxSize - cardOff : 0;
        const size_t len = size_t(std::min<uint64_t>(op.len, std::max<uint64_t>(room, 1)));
        const std::string data = pattern(op.fill, len);
        const long n = fs->write(s.fh, data.data(), len, cardOff);
        note(line + (atEnd || op.fromEnd ? "   (at " + std::to_string(cardOff) + ")" : "") +
             (len != op.len ? " len cut to " + std::to_string(len) : "") + "   = " + errName(n));
        auto onDisk = [&]() -> long {
            const ssize_t r = s.append ? ::write(s.fd, data.data(), len) : ::pwrite(s.fd, data.data(), len, off_t(diskOff));
            return r < 0 ? -errno : long(r);
        };
        if (s.diverged) {
            if (n >= 0) onDisk();
            return true;
        }
        if (n < 0 && mayFail(s)) {
            s.diverged = !afterCut;
            return true;
        }
        const long rr = onDisk();
        if (n != rr) return differ(std::string(kindName(op.kind)) + ":result",
                                   line + stateText(s) + ": card " + errName(n) + ", local disk " + errName(rr));
        if (n > 0) {
            files[size_t(s.file)].writes.emplace_back(diskOff, data.substr(0, size_t(n)));
            touched(s);
        }
        return true;
    }

    bool doRead(const Op& op, const std::string& line) {
        Slot& s = slots[op.slot];
        if (!s.readable) {
            note(line + "   (skipped: fh" + std::to_string(op.slot) + " is write-only)");
            return true;
        }
        const uint64_t off = resolve(op, diskSize(s.fd));
        std::string got(op.len, '\0');
        const long n = fs->read(s.fh, &got[0], op.len, off);
        note(line + (op.fromEnd ? "   (at " + std::to_string(off) + ")" : "") + "   = " + errName(n));
        if (s.diverged || (n < 0 && mayFail(s))) return true;
        std::string want(op.len, '\0');
        const ssize_t r = ::pread(s.fd, &want[0], op.len, off_t(off));
        const long rr = r < 0 ? -errno : long(r);
        if (n < 0 || rr < 0) {
            if (n == rr) return true;
            return differ("read:result", line + stateText(s) + ": card " + errName(n) + ", local disk " + errName(rr));
        }
        got.resize(size_t(n));
        want.resize(size_t(rr));
        // A read the cable cut short ends early with the bytes it has; the
        // next one fails. Right bytes, only fewer.
        if (afterCut && n > 0 && n < rr && want.compare(0, got.size(), got) == 0) return true;
        if (got != want) {
            return differ(n == rr ? "read:bytes" : n < rr ? "read:short" : "read:long",
                          line + " (at " + std::to_string(off) + ")" + stateText(s) + ": " + difference(got, want, off));
        }
        return true;
    }

    bool compareStat(const std::string& what, const std::string& line, int e, const struct stat& st, int r,
                     const struct stat& ref) {
        if (e != r) return differ(what + ":result", line + ": card " + errName(e) + ", local disk " + errName(r));
        if (e != 0) return true;
        if (S_ISDIR(st.st_mode) != S_ISDIR(ref.st_mode)) return differ(what + ":type", line + ": a folder on one side only");
        if (!S_ISDIR(st.st_mode) && st.st_size != ref.st_size) {
            return differ(what + ":size", line + ": card size " + std::to_string(st.st_size) + ", local disk " +
                                              std::to_string(ref.st_size));
        }
        return true;
    }

    bool doGetattr(const std::string& path, int name, const std::string& line) {
        struct stat st, ref;
        const int e = fs->getattr(path, st);
        note(line + "   = " + (e ? errName(e) : "size " + std::to_string(st.st_size)));
        if (afterCut && e != 0 && e != -ENOENT) return true;
        const int r = ::stat(diskPath(name).c_str(), &ref) == 0 ? 0 : -errno;
        return compareStat("getattr", line, e, st, r, ref);
    }

    bool doFgetattr(Slot& s, const std::string& line) {
        struct stat st, ref;
        const int e = fs->fgetattr(s.fh, st);
        note(line + "   = " + (e ? errName(e) : "size " + std::to_string(st.st_size)));
        if (s.diverged || (e != 0 && mayFail(s))) return true;
        const int r = ::fstat(s.fd, &ref) == 0 ? 0 : -errno;
        return compareStat("fgetattr", line + stateText(s), e, st, r, ref);
    }

    bool doTruncate(const Op& op, const std::string& line) {
        struct stat ref;
        const std::string local = diskPath(op.name);
        const uint64_t size = resolve(op, ::stat(local.c_str(), &ref) == 0 ? uint64_t(ref.st_size) : 0);
        const int e = fs->truncate(cardPath(op, op.name), size);
        note(line + (op.fromEnd ? "   (to " + std::to_string(size) + ")" : "") + "   = " + errName(e));
        if (afterCut && e != 0) return true;
        const int r = ::truncate(local.c_str(), off_t(size)) == 0 ? 0 : -errno;
        if (e != r) return differ("truncate:result", line + ": card " + errName(e) + ", local disk " + errName(r));
        if (e == 0) files[size_t(at[op.name])].truncatedUnsynced = true;
        return true;
    }

    bool doFtruncate(const Op& op, const std::string& line) {
        Slot& s = slots[op.slot];
        if (!s.writable) {
            note(line + "   (skipped: fh" + std::to_string(op.slot) + " is read-only)");
            return true;
        }
        const uint64_t size = resolve(op, diskSize(s.fd));
        const int e = fs->ftruncate(s.fh, size);
        note(line + (op.fromEnd ? "   (to " + std::to_string(size) + ")" : "") + "   = " + errName(e));
        if (s.diverged) {
            // The reference follows where it can; a diverged file is not
            // compared (and a cast to void does not hush a fortified ftruncate).
            if (e == 0 && ::ftruncate(s.fd, off_t(size)) != 0) {
            }
            return true;
        }
        if (e != 0 && mayFail(s)) {
            s.diverged = !afterCut;
            return true;
        }
        const int r = ::ftruncate(s.fd, off_t(size)) == 0 ? 0 : -errno;
        if (e != r) return differ("ftruncate:result", line + stateText(s) + ": card " + errName(e) + ", local disk " + errName(r));
        if (e == 0) touched(s);
        return true;
    }

    bool doFsync(const Op& op, const std::string& line) {
        Slot& s = slots[op.slot];
        const int e = fs->fsync(s.fh);
        note(line + "   = " + errName(e));
        if (s.diverged || (e != 0 && mayFail(s))) return true;
        const int r = ::fsync(s.fd) == 0 ? 0 : -errno;
        if (e != r) return differ("fsync:result", line + stateText(s) + ": card " + errName(e) + ", local disk " + errName(r));
        if (e == 0) synced(s);
        return true;
    }

    bool doClose(int slot, const std::string& line) {
        Slot& s = slots[slot];
        const int e = fs->flush(s.fh);
        const int released = fs->release(s.fh);
        note(line + "   = " + errName(e) + (released ? ", release " + errName(released) : ""));
        const int r = ::close(s.fd) == 0 ? 0 : -errno;
        Slot was = s;
        s = Slot();
        if (was.diverged || (e != 0 && mayFail(was))) return true;
        if (e != r) return differ("close:result", line + stateText(was) + ": flush gave " + errName(e) + ", close on the local disk " + errName(r));
        if (e == 0) synced(was);
        return true;
    }

    bool doRename(const Op& op, const std::string& line) {
        const int e = fs->rename(kPaths[op.name], kPaths[op.name2], false);
        note(line + "   = " + errName(e));
        if (afterCut && e != 0) return true;
        const int r = ::rename(diskPath(op.name).c_str(), diskPath(op.name2).c_str()) == 0 ? 0 : -errno;
        if (e != r) return differ("rename:result", line + ": card " + errName(e) + ", local disk " + errName(r));
        if (e != 0) return true;
        const int moved = at[op.name];
        const int victim = at[op.name2];
        for (Slot& s : slots) {
            if (s.open && victim >= 0 && s.file == victim) s.state = Slot::State::Replaced;
        }
        at[op.name2] = moved;
        at[op.name] = -1;
        everAt[op.name2].insert(moved);
        return true;
    }

    bool doUnlink(const Op& op, const std::string& line) {
        const int e = fs->unlink(cardPath(op, op.name));
        note(line + "   = " + errName(e));
        if (afterCut && e != 0) return true;
        const int r = ::unlink(diskPath(op.name).c_str()) == 0 ? 0 : -errno;
        if (e != r) return differ("unlink:result", line + ": card " + errName(e) + ", local disk " + errName(r));
        if (e != 0) return true;
        for (Slot& s : slots) {
            if (s.open && s.file == at[op.name] && s.state == Slot::State::Named) s.state = Slot::State::Unlinked;
        }
        at[op.name] = -1;
        return true;
    }

    bool doList(const Op& op, const std::string& line) {
        const std::string dir = kDirs[op.name];
        std::vector<std::pair<std::string, struct stat>> entries;
        const int e = fs->readdir(dir, entries);
        note(line + "   = " + errName(e) + (e ? "" : " (" + std::to_string(entries.size()) + " entries)"));
        if (afterCut && e != 0) return true;
        if (e != 0) return differ("readdir:result", line + ": card " + errName(e));
        auto text = [](const std::string& name, const struct stat& st) {
            return name + (S_ISDIR(st.st_mode) ? "/" : " " + std::to_string(st.st_size));
        };
        std::vector<std::string> got, want;
        for (const auto& p : entries) got.push_back(text(p.first, p.second));
        const std::string local = disk.path() + (dir == "/" ? "" : dir);
        DIR* d = ::opendir(local.c_str());
        if (!d) return differ("readdir:result", line + ": the local folder does not open");
        while (struct dirent* de = ::readdir(d)) {
            const std::string name = de->d_name;
            if (name == "." || name == "..") continue;
            struct stat st;
            if (::stat((local + "/" + name).c_str(), &st) == 0) want.push_back(text(name, st));
        }
        ::closedir(d);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        if (got != want) {
            auto join = [](const std::vector<std::string>& v) {
                std::string s;
                for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
                return "[" + s + "]";
            };
            return differ("readdir:entries", line + ": card " + join(got) + ", local disk " + join(want));
        }
        return true;
    }

    bool doCheck(const std::string& line) {
        note(line);
        for (int i = 0; i < kNames; ++i) {
            if (!doGetattr(kPaths[i], i, "  getattr " + std::string(kPaths[i]))) return false;
            if (at[i] < 0) continue;
            uint64_t fh = 0;
            const int e = fs->open(kPaths[i], O_RDONLY, fh);
            if (e != 0) return differ("check:open", line + ": open " + kPaths[i] + " O_RDONLY gave " + errName(e));
            std::string got;
            // Pieces that are no frame's size, so that reads cross frames.
            const long n = readWhole(*fs, fh, 100000, got);
            fs->release(fh);
            if (n != 0) return differ("check:read", line + ": reading " + kPaths[i] + " gave " + errName(n));
            const std::string want = readLocal(diskPath(i));
            if (got != want) return differ("check:bytes", line + ": " + kPaths[i] + ": " + difference(got, want));
        }
        return true;
    }

    // The cable cut: what the mount still answers must be right where it
    // succeeds, and an fsync or a close that succeeds confirms bytes as
    // before. Then a new mount of the same card shows what the card kept;
    // the run goes on from there, with the local folder made what the card
    // holds.
    bool cutAndReconnect() {
        note("cut the link");
        cutLink->cut();
        afterCut = true;
        const bool ok = afterTheCut();
        afterCut = false;
        if (!ok) return false;
        for (Slot& s : slots) {
            if (s.fd >= 0) ::close(s.fd);
            s = Slot();
        }
        disconnect();
        note("reconnected: each name read through a new mount");
        if (!connect()) return false;
        return reread();
    }

    bool afterTheCut() {
        for (int s = 0; s < kSlots; ++s) {
            if (!slots[s].open || !slots[s].readable) continue;
            Op r{Kind::Read, s};
            r.len = uint32_t(diskSize(slots[s].fd) + 16);
            if (!step(r)) return false;
        }
        for (int s = 0; s < kSlots; ++s) {
            if (slots[s].open && !step(Op{Kind::Fgetattr, s})) return false;
        }
        for (int i = 0; i < kNames; ++i) {
            Op g{Kind::Getattr};
            g.name = i;
            if (!step(g)) return false;
        }
        // Writes only where nothing is confirmed: one that the mount takes
        // would leave a confirmed file unconfirmed, and so unchecked.
        for (int s = 0; s < kSlots; ++s) {
            if (!slots[s].open || !slots[s].writable || files[size_t(slots[s].file)].durable()) continue;
            Op w{Kind::Write, s};
            w.len = 64;
            w.fill = 0xC0FFEE + uint32_t(s);
            if (!step(w)) return false;
        }
        for (int s = 0; s < kSlots; ++s) {
            if (slots[s].open && slots[s].writable && !step(Op{Kind::Fsync, s})) return false;
        }
        for (int s = 0; s < kSlots; ++s) {
            if (slots[s].open && !step(Op{Kind::Close, s})) return false;
        }
        return true;
    }

    bool reread() {
        for (int i = 0; i < kNames; ++i) {
            const std::string path = kPaths[i];
            struct stat st;
            const int e = fs->getattr(path, st);
            std::string got;
            if (e == 0) {
                uint64_t fh = 0;
                const int o = fs->open(path, O_RDONLY, fh);
                if (o != 0) return differ("cut:reread", path + ": open after reconnecting gave " + errName(o));
                const long n = readWhole(*fs, fh, kFrame, got);
                fs->release(fh);
                if (n != 0) return differ("cut:reread", path + ": reading after reconnecting gave " + errName(n));
            } else if (e != -ENOENT) {
                return differ("cut:reread", path + ": getattr after reconnecting gave " + errName(e));
            }
            const std::string want = at[i] < 0 ? std::string() : readLocal(diskPath(i));
            const bool confirmed = at[i] >= 0 && files[size_t(at[i])].durable();
            note("  " + path + ": " + (e ? "absent" : std::to_string(got.size()) + " bytes") + " on the card, " +
                 (at[i] < 0 ? "absent" : std::to_string(want.size()) + " bytes" + (confirmed ? " confirmed" : "")) +
                 " on the local disk");
            if (at[i] < 0) {
                if (e == 0) {
                    return differ("cut:resurrected", path + " is gone on the local disk but on the card after reconnecting (" +
                                                         std::to_string(got.size()) + " bytes)");
                }
                continue;
            }
            if (confirmed) {
                if (e != 0) return differ("cut:durable-absent", path + " was fsynced or closed before the cut, yet is absent after reconnecting");
                if (got != want) {
                    return differ("cut:durable-bytes", path + " was fsynced or closed before the cut; after reconnecting " +
                                                     difference(got, want));
                }
                continue;
            }
            // Not confirmed: the card may hold any mix of what was written
            // to the files this name has held, and zeros; nothing else.
            std::vector<bool> known(got.size(), false);
            for (int f : everAt[i]) {
                for (const auto& w : files[size_t(f)].writes) {
                    for (size_t k = 0; k < w.second.size() && w.first + k < got.size(); ++k) {
                        if (got[w.first + k] == w.second[k]) known[w.first + k] = true;
                    }
                }
            }
            for (size_t p = 0; p < got.size(); ++p) {
                if (got[p] != 0 && !known[p]) {
                    char buf[64];
                    std::snprintf(buf, sizeof buf, "0x%02x at %zu", unsigned((uint8_t)got[p]), p);
                    return differ("cut:foreign", path + " holds bytes never written to it after reconnecting: " + buf);
                }
            }
            // What the card kept is where the run goes on from.
            if (e != 0) {
                ::unlink(diskPath(i).c_str());
                at[i] = -1;
                continue;
            }
            testutil::writeFile(diskPath(i), got);
            files.emplace_back();
            files.back().writes.emplace_back(0, got);
            at[i] = int(files.size() - 1);
            everAt[i].insert(at[i]);
        }
        return true;
    }

    Variant variant;
    bool fat;
    TempDir card;
    TempDir disk;
    std::unique_ptr<LoopbackLink> link;
    std::unique_ptr<CutLink> cutLink;
    std::unique_ptr<FileClient> client;
    std::unique_ptr<mount::CardFs> fs;
    Slot slots[kSlots];
    std::vector<File> files;
    int at[kNames] = {-1, -1, -1, -1};  // the file each name holds on the local disk
    std::set<int> everAt[kNames];       // every file each name has held
    uint64_t serials = 0;
    bool afterCut = false;
    Outcome out;
};

bool isFat(const Variant& v) { return v.options.fatNames; }

Outcome runOnce(const Variant& v, const std::vector<Op>& ops) {
    Runner r(v);
    return r.run(ops);
}

// Delta debugging: chunks of the sequence left out, halving their size,
// then single operations, until none can go and the same difference still
// shows. A bound on the runs keeps a shrink of a long sequence short.
std::vector<Op> shrink(const Variant& v, std::vector<Op> ops, const std::string& signature, bool& exhausted) {
    int runsLeft = 3000;
    exhausted = false;
    auto fails = [&](const std::vector<Op>& candidate) {
        if (runsLeft-- <= 0) {
            exhausted = true;
            return false;
        }
        return runOnce(v, candidate).signature == signature;
    };
    size_t chunk = std::max<size_t>(1, ops.size() / 2);
    for (;;) {
        bool removed = false;
        for (size_t at = 0; at < ops.size() && !exhausted;) {
            std::vector<Op> candidate(ops.begin(), ops.begin() + std::ptrdiff_t(at));
            candidate.insert(candidate.end(), ops.begin() + std::ptrdiff_t(std::min(ops.size(), at + chunk)), ops.end());
            if (fails(candidate)) {
                ops = std::move(candidate);
                removed = true;
            } else {
                at += chunk;
            }
        }
        if (exhausted) break;
        if (chunk == 1) {
            if (!removed) break;
        } else {
            chunk = std::max<size_t>(1, chunk / 2);
        }
    }
    return ops;
}

int envInt(const char* name, int fallback) {
    const char* s = std::getenv(name);
    return s && *s ? std::atoi(s) : fallback;
}

constexpr int kSeeds = 16;
constexpr int kOps = 600;

class MountModel : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(MountModel, AgreesWithLocalDisk) {
    const Variant v = variantAt(std::get<0>(GetParam()));
    uint64_t seed = uint64_t(1 + std::get<1>(GetParam()));
    if (const char* s = std::getenv("TOVIRA_MOUNT_MODEL_SEED")) {
        if (std::get<1>(GetParam()) != 0) GTEST_SKIP() << "one seed asked for";
        seed = std::strtoull(s, nullptr, 10);
    }
    const int count = envInt("TOVIRA_MOUNT_MODEL_OPS", kOps);
    const std::vector<Op> ops = generate(seed, isFat(v), count);
    const Outcome first = runOnce(v, ops);
    if (first.signature.empty()) return;

    bool exhausted = false;
    const std::vector<Op> shortest = shrink(v, ops, first.signature, exhausted);
    const Outcome again = runOnce(v, shortest);
    const Outcome& shown = again.signature.empty() ? first : again;
    std::string text;
    for (const std::string& line : shown.log) text += "    " + line + "\n";
    ADD_FAILURE() << "console " << v.name << ", seed " << seed << ": " << first.signature << "\n  shortest sequence ("
                  << shortest.size() << " of " << ops.size() << " operations"
                  << (exhausted ? ", shrinking stopped early" : "") << ")"
                  << (again.signature.empty() ? " did not fail again on its own; the whole run instead:" : ":") << "\n"
                  << text << "  " << shown.text << "\n  replay: TOVIRA_MOUNT_MODEL_SEED=" << seed
                  << (count != kOps ? " TOVIRA_MOUNT_MODEL_OPS=" + std::to_string(count) : "")
                  << " mount_model_test --gtest_filter='*/" << v.name << "_0'";
}

INSTANTIATE_TEST_SUITE_P(Consoles, MountModel, testing::Combine(testing::Range(0, kVariants), testing::Range(0, kSeeds)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
                             return std::string(variantAt(std::get<0>(info.param)).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
