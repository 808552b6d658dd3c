#include "emu/card_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "link/fd.h"
#include "proto/bytes.h"
#include "proto/card_names.h"
#include "proto/records.h"

namespace tovira {

namespace emu {
namespace {

using proto::kHeaderSize;
using proto::kMaxPayload;

constexpr uint64_t kMaxOffset = uint64_t(std::numeric_limits<off_t>::max()) - kMaxPayload;

uint32_t lastStatus() { return statusFromErrno(errno); }

// Splits a remote path into its components. Leading, repeated and trailing
// '/' and "." components are harmless; a NUL byte or a ".." is refused, so
// no component can name anything but an entry of the directory above it.
uint32_t splitPath(const std::string& raw, std::vector<std::string>& parts) {
    parts.clear();
    if (raw.find('\0') != std::string::npos) return status::kInvalid;
    size_t i = 0;
    while (i < raw.size()) {
        size_t j = raw.find('/', i);
        if (j == std::string::npos) j = raw.size();
        if (j > i) {
            std::string part = raw.substr(i, j - i);
            if (part == "..") return status::kAccess;
            if (part != ".") parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    return status::kOk;
}

// Why a directory component could not be opened. Systems differ on a
// symbolic link (ELOOP, ENOTDIR or EMLINK); it is always refused as access.
uint32_t walkStatus(int dirFd, const std::string& name) {
    int err = errno;
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return status::kAccess;
    return statusFromErrno(err);
}

// Opens the directory that the count components at parts name below start,
// one component at a time. No symbolic link is followed at any step
// (O_NOFOLLOW fails on one), so the walk cannot leave the card whatever the
// folder holds. When ids is given, the identity of each directory opened is
// appended to it; with makeMissing, a missing component is made first.
uint32_t walk(int start, const std::string* parts, size_t count, Fd& out, std::vector<DirId>* ids = nullptr,
              bool makeMissing = false) {
    Fd cur;
    if (count == 0) {
        cur.reset(fcntl(start, F_DUPFD_CLOEXEC, 0));
        if (cur.get() < 0) return lastStatus();
    }
    for (size_t i = 0; i < count; ++i) {
        const int from = i == 0 ? start : cur.get();
        if (makeMissing && mkdirat(from, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return lastStatus();
        int next = openat(from, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return walkStatus(from, parts[i]);
        cur.reset(next);
        if (ids) {
            struct stat st;
            if (fstat(cur.get(), &st) != 0) return lastStatus();
            // dev_t is a signed 32-bit number on macOS.
            ids->push_back(DirId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
        }
    }
    out = std::move(cur);
    return status::kOk;
}

// Status for an existing entry that is neither a directory nor a regular
// file (a symbolic link, a device, a pipe): none of those exist on a card.
uint32_t kindStatus(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return status::kIsDir;
    if (!S_ISREG(st.st_mode)) return status::kAccess;
    return status::kOk;
}

bool readNames(int dirFd, std::vector<std::string>& names) {
    names.clear();
    // A new open file description: a duplicate would share (and leave behind)
    // the read position of the directory stream.
    int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '\0' || std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        names.emplace_back(n);
    }
    closedir(d);
    return true;
}

// The lower-case partner of an upper-case letter (Unicode's simple case
// folding) for the scripts a card's names are mostly written in: Latin with
// its extensions, Greek, Cyrillic, Armenian, and the full-width, circled and
// Roman-numeral letters. exFAT compares names through the upper-case table
// stored on the volume, which pairs the same letters; the few letters whose
// folding and upper case disagree (dotless i, dotted I, Kelvin sign) are left
// alone, so that no two names compare alike here that a card keeps apart.
uint32_t foldCodePoint(uint32_t c) {
    // Upper case at even code points, lower case right after.
    auto evenPair = [c] { return (c & 1) ? c : c + 1; };
    auto oddPair = [c] { return (c & 1) ? c + 1 : c; };
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
    if (c < 0x100) return c >= 0xC0 && c <= 0xDE && c != 0xD7 ? c + 0x20 : c;
    if (c <= 0x17F) {
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149) return c;
        if (c == 0x178) return 0xFF;
        if (c == 0x17F) return 's';
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return oddPair();
        return evenPair();
    }
    if (c >= 0x1C4 && c <= 0x1CC) return c <= 0x1C6 ? 0x1C6 : c <= 0x1C9 ? 0x1C9 : 0x1CC;
    if (c == 0x1F1 || c == 0x1F2) return 0x1F3;
    if (c >= 0x1CD && c <= 0x1DC) return oddPair();
    if ((c >= 0x1DE && c <= 0x1EF) || c == 0x1F4 || c == 0x1F5 || (c >= 0x1F8 && c <= 0x21F) ||
        (c >= 0x222 && c <= 0x233) || (c >= 0x246 && c <= 0x24F))
        return evenPair();
    if (c >= 0x370 && c <= 0x3FF) {
        if (c == 0x386) return 0x3AC;
        if (c >= 0x388 && c <= 0x38A) return c + 37;
        if (c == 0x38C) return 0x3CC;
        if (c == 0x38E || c == 0x38F) return c + 63;
        if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
        if (c == 0x3C2) return 0x3C3;
        if (c >= 0x3D8 && c <= 0x3EF) return evenPair();
        return c;
    }
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) return evenPair();
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return oddPair();
    if (c >= 0x531 && c <= 0x556) return c + 0x30;
    if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return evenPair();
    if (c == 0x1E9E) return 0xDF;
    if (c >= 0x2160 && c <= 0x216F) return c + 0x10;
    if (c >= 0x24B6 && c <= 0x24CF) return c + 26;
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
    return c;
}

// Looks in dirFd for the entry that name names without regard to case.
bool findFolded(int dirFd, const std::string& name, std::string& stored) {
    const std::string want = foldName(name);
    std::vector<std::string> names;
    if (!readNames(dirFd, names)) return false;
    // The smallest of several candidates, so that a host folder holding two
    // names a card could not (made beside the service) answers the same way
    // each time.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        if (foldName(n) == want) {
            stored = n;
            return true;
        }
    }
    return false;
}

// Removes name below dirFd with everything in it. Symbolic links are removed
// themselves, never followed.
uint32_t removeTree(int dirFd, const std::string& name) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastStatus();
    if (!S_ISDIR(st.st_mode)) return unlinkat(dirFd, name.c_str(), 0) == 0 ? status::kOk : lastStatus();
    {
        Fd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) return lastStatus();
        std::vector<std::string> names;
        if (!readNames(sub.get(), names)) return lastStatus();
        for (const auto& n : names) {
            uint32_t rc = removeTree(sub.get(), n);
            if (rc != status::kOk) return rc;
        }
    }
    if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return lastStatus();
    return status::kOk;
}

// Opaque listing cursors: the index of the next entry, plus one, times an
// odd constant, so that a cursor is a large number and never 0.
constexpr uint64_t kCursorKey = 0x9E3779B97F4A7C15ull;
constexpr uint64_t inverseOf(uint64_t odd) {
    uint64_t x = odd;  // Newton's iteration doubles the correct low bits each step
    for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
    return x;
}
static_assert(kCursorKey * inverseOf(kCursorKey) == 1, "the cursor key must be invertible");

std::string joinParts(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += "/" + p;
    return s;
}

}  // namespace

const char* const kCardOptionsHelp =
    "default | strictest | a list of keep-tail, refuse-rename, mkdir-parents,\n"
    "opaque-cursors, result-codes, unnumbered, fat, fat32, page-entries=N,\n"
    "page-bytes=N (comma-separated)";

CardOptions CardOptions::strictest() {
    CardOptions o;
    o.writeTruncates = false;
    o.renameReplaces = false;
    o.mkdirMakesParents = true;
    o.opaqueCursors = true;
    o.resultCodes = true;
    o.pageEntries = 1;
    return o;
}

CardOptions CardOptions::fat() {
    CardOptions o;
    o.fatNames = true;
    return o;
}

CardOptions CardOptions::fat32() {
    CardOptions o = fat();
    o.maxFileSize = kFat32MaxFileSize;
    return o;
}

bool CardOptions::parse(const std::string& text, CardOptions& out, std::string& error) {
    CardOptions o;
    if (text == "strictest") {
        out = strictest();
        return true;
    }
    if (text == "default") {
        out = o;
        return true;
    }
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string::npos) j = text.size();
        const std::string word = text.substr(i, j - i);
        const size_t eq = word.find('=');
        const std::string key = word.substr(0, eq);
        size_t* number = key == "page-entries" ? &o.pageEntries : key == "page-bytes" ? &o.pageBytes : nullptr;
        if (number && eq != std::string::npos && eq + 1 < word.size() &&
            word.find_first_not_of("0123456789", eq + 1) == std::string::npos && word.size() - eq - 1 <= 9) {
            *number = size_t(std::stoul(word.substr(eq + 1)));
        } else if (word == "keep-tail") {
            o.writeTruncates = false;
        } else if (word == "refuse-rename") {
            o.renameReplaces = false;
        } else if (word == "mkdir-parents") {
            o.mkdirMakesParents = true;
        } else if (word == "opaque-cursors") {
            o.opaqueCursors = true;
        } else if (word == "result-codes") {
            o.resultCodes = true;
        } else if (word == "unnumbered") {
            o.numbersAnswers = false;
        } else if (word == "fat") {
            o.fatNames = true;
        } else if (word == "fat32") {
            o.fatNames = true;
            o.maxFileSize = kFat32MaxFileSize;
        } else {
            error = word;
            return false;
        }
        i = j + 1;
    }
    out = o;
    return true;
}

uint32_t CardOptions::wireStatus(uint32_t code) const {
    // The console system's result layout: the module (2, the file system) in
    // the low 9 bits, the description above them.
    if (!resultCodes || code == status::kOk) return code;
    return 2u | ((1000u + code) << 9);
}

uint32_t statusFromErrno(int err) {
    switch (err) {
        case ENOENT: return status::kNoEntry;
        case EEXIST: return status::kExists;
        case ENOTDIR: return status::kNotDir;
        case EISDIR: return status::kIsDir;
        case EINVAL: return status::kInvalid;
        case ENAMETOOLONG: return status::kNameTooLong;
        case ENOTEMPTY: return status::kNotEmpty;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return status::kNoSpace;
        // ELOOP and EMLINK are what O_NOFOLLOW gives on a symbolic link.
        case EACCES:
        case EPERM:
        case EROFS:
        case ELOOP:
        case EMLINK:
        case EBUSY:
        case EXDEV:
        case ETXTBSY: return status::kAccess;
        default: return status::kIo;
    }
}

std::string foldName(const std::string& name) {
    std::vector<uint32_t> cps;
    if (!proto::decodeUtf8(name, cps)) {
        std::string s = name;
        for (char& ch : s)
            if (ch >= 'A' && ch <= 'Z') ch = char(ch + 0x20);
        return s;
    }
    std::string s;
    s.reserve(name.size());
    for (uint32_t c : cps) proto::appendUtf8(s, foldCodePoint(c));
    return s;
}

uint32_t fatNameStatus(const std::string& name) {
    const proto::CardNameRule rule = proto::checkCardName(name).rule;
    if (rule == proto::CardNameRule::Ok) return status::kOk;
    return rule == proto::CardNameRule::TooLong ? status::kNameTooLong : status::kInvalid;
}

CardService::CardService(const std::string& cardRoot, const CardOptions& options)
    : rootPath(cardRoot), opts(options) {
    rootFd = ::open(cardRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

CardService::~CardService() {
    dropCache();
    if (rootFd >= 0) ::close(rootFd);
}

void CardService::dropCache() {
    if (dirFd >= 0) ::close(dirFd);
    dirFd = -1;
    dirParts.clear();
    dirIds.clear();
    dirPath.clear();
    leafDir = -1;
    leafName.clear();
}

bool CardService::cacheHolds() {
    // Each step is looked up from the root by its whole path, the last
    // component not followed: a step that is a symbolic link now, or another
    // directory, or none, fails its own check before a later step is looked
    // up through it.
    size_t end = 0;
    for (size_t i = 0; i < dirParts.size(); ++i) {
        end += (i == 0 ? 0 : 1) + dirParts[i].size();
        const bool last = i + 1 == dirParts.size();
        if (!last) dirPath[end] = '\0';
        struct stat st;
        const bool same = fstatat(rootFd, dirPath.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                          uint64_t(st.st_dev) == dirIds[i].dev && uint64_t(st.st_ino) == dirIds[i].ino;
        if (!last) dirPath[end] = '/';
        if (!same) return false;
    }
    return true;
}

uint32_t CardService::cachedDir(const std::vector<std::string>& parts, size_t count, int& fd, bool makeMissing) {
    if (count == 0) {
        fd = rootFd;
        return status::kOk;
    }
    // A cached directory on the way down is as good as the root to start
    // from, once it is known to be still where it was found.
    const size_t have = dirParts.size();
    bool onTheWay = dirFd >= 0 && have <= count && std::equal(dirParts.begin(), dirParts.end(), parts.begin());
    if (onTheWay && !cacheHolds()) {
        dropCache();
        onTheWay = false;
    }
    if (onTheWay && have == count) {
        fd = dirFd;
        return status::kOk;
    }
    const size_t from = onTheWay ? have : 0;
    std::vector<DirId> ids;
    if (onTheWay) ids = dirIds;
    Fd cur;
    uint32_t rc = walk(onTheWay ? dirFd : rootFd, parts.data() + from, count - from, cur, &ids, makeMissing);
    if (rc != status::kOk) return rc;
    dropCache();
    dirFd = cur.release();
    dirParts.assign(parts.begin(), parts.begin() + std::ptrdiff_t(count));
    dirIds = std::move(ids);
    for (size_t i = 0; i < count; ++i) dirPath += (i == 0 ? "" : "/") + parts[i];
    fd = dirFd;
    return status::kOk;
}

void CardService::setListPageLimit(size_t bytes, size_t entries) {
    opts.pageBytes = bytes;
    opts.pageEntries = entries;
}

FtHeader CardService::answerTo(const FtHeader& request) const {
    FtHeader h;
    if (opts.numbersAnswers) {
        h.opcode = request.opcode;
        h.seq = request.seq;
    }
    return h;
}

void CardService::errorFrame(const FtHeader& request, uint32_t code, std::vector<uint8_t>& frame) const {
    FtHeader h = answerTo(request);
    h.status = opts.wireStatus(code);
    frame.assign(kHeaderSize, 0);
    h.encode(frame.data());
}

void CardService::handleFrame(const uint8_t* data, size_t len, std::vector<uint8_t>& frame) {
    if (len < kHeaderSize) {
        errorFrame(FtHeader(), status::kProtocol, frame);
        return;
    }
    handle(FtHeader::decode(data), data + kHeaderSize, len - kHeaderSize, frame);
}

void CardService::handle(const FtHeader& rq, const uint8_t* payload, size_t len, std::vector<uint8_t>& frame) {
    if (rq.magic != proto::kFrameMagic || rq.payloadLen > kMaxPayload || rq.payloadLen != len) {
        errorFrame(rq, status::kProtocol, frame);
        return;
    }
    if (!valid()) {
        errorFrame(rq, status::kIo, frame);
        return;
    }
    // The payload, when there is one, is appended behind the header by the
    // operation itself, so file bytes are read straight into the frame. A
    // Read keeps what frame already holds: bytes it overwrites need no
    // zero-filling first (the header is encoded whole below).
    if (static_cast<FtOp>(rq.opcode) != FtOp::Read || frame.size() < kHeaderSize) frame.resize(kHeaderSize);
    proto::ByteReader r(payload, len);
    FtHeader h = answerTo(rq);
    uint32_t rc = status::kOk;
    switch (static_cast<FtOp>(rq.opcode)) {
        case FtOp::Ping: break;  // any arguments and payload; the answer is its status
        case FtOp::List: rc = doList(rq, r, h, frame); break;
        case FtOp::Stat: rc = doStat(rq, r, h, frame); break;
        case FtOp::Read: rc = doRead(rq, r, h, frame); break;
        case FtOp::Write: rc = doWrite(rq, r, h, frame); break;
        case FtOp::Mkdir: rc = doMkdir(rq, r, h, frame); break;
        case FtOp::Remove: rc = doRemove(rq, r, h, frame); break;
        case FtOp::Rename: rc = doRename(rq, r, h, frame); break;
        case FtOp::StatFs: rc = doStatFs(rq, r, h, frame); break;
        default: rc = status::kProtocol; break;
    }
    if (rc != status::kOk) {
        errorFrame(rq, rc, frame);
        return;
    }
    h.payloadLen = uint32_t(frame.size() - kHeaderSize);
    h.encode(frame.data());
}

void CardService::foldPath(std::vector<std::string>& parts, size_t& found) {
    found = 0;
    Fd cur;
    int at = rootFd;
    for (size_t i = 0; i < parts.size(); ++i) {
        struct stat st;
        if (fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A name that reaches nothing exactly may reach an entry stored in
            // another case; the name read from the folder is one component
            // of it, never "." or "..".
            std::string stored;
            if (errno != ENOENT || !findFolded(at, parts[i], stored)) return;
            if (fstatat(at, stored.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            parts[i] = std::move(stored);
        }
        found = i + 1;
        if (found == parts.size() || !S_ISDIR(st.st_mode)) return;
        cur.reset(openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (cur.get() < 0) return;
        at = cur.get();
    }
}

uint32_t CardService::newPath(std::vector<std::string>& parts) {
    if (!opts.fatNames) return status::kOk;
    size_t found = 0;
    foldPath(parts, found);
    for (size_t i = found; i < parts.size(); ++i) {
        uint32_t rc = fatNameStatus(parts[i]);
        if (rc != status::kOk) return rc;
    }
    return status::kOk;
}

void CardService::oldPath(std::vector<std::string>& parts) {
    size_t found = 0;
    if (opts.fatNames) foldPath(parts, found);
}

uint32_t CardService::locate(uint32_t atRoot, Entry& e, bool makeParents) {
    if (e.parts.empty()) return atRoot;
    return cachedDir(e.parts, e.parts.size() - 1, e.dir, makeParents);
}

uint32_t CardService::entryOf(const std::string& raw, uint32_t atRoot, Entry& e, bool makes, bool makeParents) {
    uint32_t rc = splitPath(raw, e.parts);
    if (rc != status::kOk) return rc;
    if (makes) {
        if ((rc = newPath(e.parts)) != status::kOk) return rc;
    } else {
        oldPath(e.parts);
    }
    return locate(atRoot, e, makeParents);
}

uint32_t CardService::doList(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer,
                             std::vector<uint8_t>& frame) {
    FtListRequest in;
    if (!FtListRequest::decode(rq, r, in)) return status::kProtocol;
    std::vector<std::string> parts;
    uint32_t rc = splitPath(in.path, parts);
    if (rc != status::kOk) return rc;
    oldPath(parts);
    int dir = -1;
    rc = cachedDir(parts, parts.size(), dir);
    if (rc != status::kOk) return rc;

    std::string key = joinParts(parts);
    // The index of the next entry; a cursor that names none ends the listing.
    uint64_t cursor = in.cursor;
    if (opts.opaqueCursors && cursor != 0) cursor = cursor * inverseOf(kCursorKey) - 1;
    if (in.cursor == 0 || cursor != listNext || key != listPath) {
        if (!readNames(dir, listNames)) return lastStatus();
        std::sort(listNames.begin(), listNames.end());
    }
    listPath.clear();
    listNext = 0;

    size_t byteCap = kMaxPayload;
    if (opts.pageBytes != 0 && opts.pageBytes < byteCap) byteCap = opts.pageBytes;
    FtListReply page;
    size_t bytes = 0;
    size_t i = cursor < listNames.size() ? size_t(cursor) : listNames.size();
    for (; i < listNames.size(); ++i) {
        const std::string& name = listNames[i];
        struct stat st;
        // Entries that vanished since the names were read, and entries that
        // are neither directories nor files, are not shown.
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        size_t recSize = proto::entrySize(name.size());
        const size_t count = page.entries.size();
        if (count > 0 && (bytes + recSize > byteCap || (opts.pageEntries != 0 && count >= opts.pageEntries))) break;
        FtEntry e;
        e.type = S_ISDIR(st.st_mode) ? kFtTypeDir : kFtTypeFile;
        e.size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
        e.name = name;
        page.entries.push_back(std::move(e));
        bytes += recSize;
    }
    if (i < listNames.size()) {
        page.next = opts.opaqueCursors ? (uint64_t(i) + 1) * kCursorKey : i;
        listPath = key;
        listNext = i;
    } else {
        page.next = 0;
        listNames.clear();
    }
    page.encode(answer, frame);
    return status::kOk;
}

uint32_t CardService::doStat(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer,
                             std::vector<uint8_t>& frame) {
    FtStatRequest in;
    if (!FtStatRequest::decode(rq, r, in)) return status::kProtocol;
    Entry e;
    uint32_t rc = entryOf(in.path, status::kOk, e);
    if (rc != status::kOk) return rc;
    uint8_t type = kFtTypeDir;
    uint64_t size = 0;
    if (!e.parts.empty()) {
        struct stat st;
        if (fstatat(e.dir, e.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastStatus();
        if (S_ISREG(st.st_mode)) {
            type = kFtTypeFile;
            size = uint64_t(st.st_size);
            leafDir = e.dir;
            leafName = e.leaf();
        } else if (!S_ISDIR(st.st_mode)) {
            return status::kAccess;
        }
    }
    FtStatReply reply;
    reply.type = type;
    reply.size = size;
    reply.encode(answer, frame);
    return status::kOk;
}

uint32_t CardService::doRead(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer,
                             std::vector<uint8_t>& frame) {
    FtReadRequest in;
    if (!FtReadRequest::decode(rq, r, in)) return status::kProtocol;
    Entry e;
    uint32_t rc = splitPath(in.path, e.parts);
    if (rc != status::kOk) return rc;
    if (in.want == 0 || in.want > kMaxPayload || in.offset > kMaxOffset) return status::kInvalid;
    oldPath(e.parts);
    if ((rc = locate(status::kIsDir, e)) != status::kOk) return rc;
    const int dir = e.dir;
    const std::vector<std::string>& parts = e.parts;
    const char* leaf = parts.back().c_str();
    // Looked at before opening, so that opening a pipe or a device cannot
    // block or have side effects, unless the last look found a regular file
    // there (nothing the service does makes one of those); looked at again
    // on the open file in any case.
    struct stat st;
    if (dir != leafDir || parts.back() != leafName) {
        if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return lastStatus();
        if ((rc = kindStatus(st)) != status::kOk) return rc;
    }
    Fd file(openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return lastStatus();
    if (fstat(file.get(), &st) != 0) return lastStatus();
    if ((rc = kindStatus(st)) != status::kOk) return rc;
    leafDir = dir;
    leafName = parts.back();

    // Nothing past the end the file has now is asked of it, so the frame
    // grows by the bytes the answer carries and no further.
    const uint64_t size = uint64_t(st.st_size);
    size_t want = in.offset < size ? size_t(std::min<uint64_t>(in.want, size - in.offset)) : 0;
    frame.resize(kHeaderSize + want);
    size_t got = 0;
    // Short reads are retried, so that 0 bytes means the end of the file.
    while (got < want) {
        ssize_t n = pread(file.get(), frame.data() + kHeaderSize + got, want - got, off_t(in.offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastStatus();
        }
        if (n == 0) break;
        got += size_t(n);
    }
    frame.resize(kHeaderSize + got);
    FtReadReply reply;
    reply.length = got;  // the bytes are in frame already
    reply.encode(answer, frame);
    return status::kOk;
}

uint32_t CardService::doWrite(const FtHeader& rq, proto::ByteReader& r, FtHeader&,
                              std::vector<uint8_t>&) {
    FtWriteRequest in;
    if (!FtWriteRequest::decode(rq, r, in)) return status::kProtocol;
    const uint8_t* data = in.data;
    const size_t dataLen = in.dataLen;
    Entry e;
    uint32_t rc = splitPath(in.path, e.parts);
    if (rc != status::kOk) return rc;
    if (in.length != dataLen || in.offset > kMaxOffset) return status::kInvalid;
    // Refused whole, before a byte is stored: the status a host's own FAT32
    // driver gives there (EFBIG) maps to the same code.
    if (opts.maxFileSize != 0 && in.offset + dataLen > opts.maxFileSize) return status::kNoSpace;
    if ((rc = newPath(e.parts)) != status::kOk) return rc;
    if ((rc = locate(status::kIsDir, e)) != status::kOk) return rc;
    const int dir = e.dir;
    const char* leaf = e.leaf().c_str();
    struct stat st;
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if ((rc = kindStatus(st)) != status::kOk) return rc;
    } else if (errno != ENOENT) {
        return lastStatus();
    }
    Fd file(openat(dir, leaf, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (file.get() < 0) return lastStatus();
    if (fstat(file.get(), &st) != 0) return lastStatus();
    if ((rc = kindStatus(st)) != status::kOk) return rc;
    // An upload always starts at offset 0: dropping the old contents there
    // keeps a shorter re-upload from leaving the old file's tail behind.
    if (opts.writeTruncates && in.offset == 0 && st.st_size != 0 && ftruncate(file.get(), 0) != 0) {
        return lastStatus();
    }
    size_t done = 0;
    while (done < dataLen) {
        ssize_t w = pwrite(file.get(), data + done, dataLen - done, off_t(in.offset + done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return lastStatus();
        }
        if (w == 0) return status::kIo;
        done += size_t(w);
    }
    return status::kOk;
}

uint32_t CardService::doMkdir(const FtHeader& rq, proto::ByteReader& r, FtHeader&,
                              std::vector<uint8_t>&) {
    FtMkdirRequest in;
    if (!FtMkdirRequest::decode(rq, r, in)) return status::kProtocol;
    Entry e;
    uint32_t rc = entryOf(in.path, status::kExists, e, true, opts.mkdirMakesParents);
    if (rc != status::kOk) return rc;
    if (mkdirat(e.dir, e.leaf().c_str(), 0755) != 0) return lastStatus();
    return status::kOk;
}

uint32_t CardService::doRemove(const FtHeader& rq, proto::ByteReader& r, FtHeader&,
                               std::vector<uint8_t>&) {
    // What goes may be the cached directory or lie above it; the folder that
    // holds it is cached anew. The card itself stays, even for a recursive
    // removal of "/".
    dropCache();
    FtRemoveRequest in;
    if (!FtRemoveRequest::decode(rq, r, in)) return status::kProtocol;
    Entry e;
    uint32_t rc = entryOf(in.path, status::kAccess, e);
    if (rc != status::kOk) return rc;
    const std::string& leaf = e.leaf();
    if (in.recursive) return removeTree(e.dir, leaf);
    struct stat st;
    if (fstatat(e.dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastStatus();
    if (S_ISDIR(st.st_mode)) {
        if (unlinkat(e.dir, leaf.c_str(), AT_REMOVEDIR) == 0) return status::kOk;
        // POSIX lets rmdir report a non-empty directory with EEXIST too.
        return errno == EEXIST ? status::kNotEmpty : lastStatus();
    }
    return unlinkat(e.dir, leaf.c_str(), 0) == 0 ? status::kOk : lastStatus();
}

uint32_t CardService::doRename(const FtHeader& rq, proto::ByteReader& r, FtHeader&,
                               std::vector<uint8_t>&) {
    FtRenameRequest in;
    if (!FtRenameRequest::decode(rq, r, in)) return status::kProtocol;
    std::vector<std::string> from, to;
    uint32_t rc = splitPath(in.from, from);
    if (rc == status::kOk) rc = splitPath(in.to, to);
    if (rc != status::kOk) return rc;
    if (from.empty() || to.empty()) return status::kAccess;
    // On a FAT card: the case the entry is to take when the new name reaches
    // another entry stored in another case, which it replaces.
    std::string caseTo;
    if (opts.fatNames) {
        oldPath(from);
        const std::string asked = to.back();
        if ((rc = newPath(to)) != status::kOk) return rc;
        if (to.back() != asked) {
            if ((rc = fatNameStatus(asked)) != status::kOk) return rc;
            // A new name that reaches the entry itself only changes its case.
            if (to == from) {
                to.back() = asked;
            } else {
                caseTo = asked;
            }
        }
    }
    // A directory that moves may be the cached one or lie above it.
    dropCache();
    Fd fromDir, toDir;
    if ((rc = walk(rootFd, from.data(), from.size() - 1, fromDir)) != status::kOk) return rc;
    if ((rc = walk(rootFd, to.data(), to.size() - 1, toDir)) != status::kOk) return rc;
    struct stat st;
    if (!opts.renameReplaces && fstatat(toDir.get(), to.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return status::kExists;
    }
    if (renameat(fromDir.get(), from.back().c_str(), toDir.get(), to.back().c_str()) != 0) return lastStatus();
    // The entry has replaced the other one already; the case of its name is
    // all a failure here would leave as it was.
    if (!caseTo.empty()) (void)renameat(toDir.get(), to.back().c_str(), toDir.get(), caseTo.c_str());
    return status::kOk;
}

uint32_t CardService::doStatFs(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer,
                               std::vector<uint8_t>& frame) {
    // The card is one file system: the path is checked, the root answers.
    FtStatFsRequest in;
    if (!FtStatFsRequest::decode(rq, r, in)) return status::kProtocol;
    std::vector<std::string> parts;
    uint32_t rc = splitPath(in.path, parts);
    if (rc != status::kOk) return rc;
    struct statvfs vs;
    if (fstatvfs(rootFd, &vs) != 0) return lastStatus();
    uint64_t total = uint64_t(vs.f_blocks) * uint64_t(vs.f_frsize);
    uint64_t avail = uint64_t(vs.f_bavail) * uint64_t(vs.f_frsize);
    FtStatFsReply reply;
    reply.total = total;
    reply.free = avail;
    reply.encode(answer, frame);
    return status::kOk;
}

}  // namespace emu

}  // namespace tovira
