// The operations, one handler each, and their table by opcode, through
// which the service answers a checked request (the listing's handler is in
// card_list.cpp). Paths reach the card only through card_walk.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "posix/io.h"
#include "emu/card_service.h"
#include "emu/card_walk.h"
#include "proto/records.h"

namespace tovira {

namespace emu {
namespace {

using proto::kHeaderSize;
using proto::kMaxPayload;

constexpr uint64_t kMaxOffset = uint64_t(std::numeric_limits<off_t>::max()) - kMaxPayload;

// Status for an existing entry that is neither a directory nor a regular
// file (a symbolic link, a device, a pipe): none of those exist on a card.
uint32_t kindStatus(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return status::kIsDir;
    if (!S_ISREG(st.st_mode)) return status::kAccess;
    return status::kOk;
}

}  // namespace

// Row i answers opcode i, one row for each of proto's kFtOps; the names
// are proto's too.
constexpr CardService::Operation CardService::kOperations[] = {
    {FtOp::Ping, &CardService::doPing},
    {FtOp::List, &CardService::doList},
    {FtOp::Stat, &CardService::doStat},
    {FtOp::Read, &CardService::doRead},
    {FtOp::Write, &CardService::doWrite},
    {FtOp::Mkdir, &CardService::doMkdir},
    {FtOp::Remove, &CardService::doRemove},
    {FtOp::Rename, &CardService::doRename},
    {FtOp::StatFs, &CardService::doStatFs},
};

namespace {

// Whether row i is opcode i's, for every row. (That each row has its
// handler, EmuService.EveryOpcodeHasAnOperation checks: a member pointer's
// comparison is no constant under the sanitizers.)
template <typename Row, size_t N>
constexpr bool inOpcodeOrder(const Row (&rows)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (static_cast<uint32_t>(rows[i].op) != i) return false;
    }
    return true;
}

}  // namespace

uint32_t CardService::dispatch(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer,
                               std::vector<uint8_t>& frame) {
    static_assert(std::size(kOperations) == kOpCount, "kOperations: one row for each opcode of kFtOps");
    static_assert(inOpcodeOrder(kOperations), "kOperations: row i answers opcode i");
    if (!isOp(rq.opcode)) return status::kProtocol;
    return (this->*kOperations[rq.opcode].run)(rq, r, answer, frame);
}

const char* CardService::operationName(uint32_t opcode) {
    if (opcode >= std::size(kOperations) || kOperations[opcode].run == nullptr) return nullptr;
    return kOperations[opcode].name;
}

uint32_t CardService::doPing(const FtHeader&, proto::ByteReader&, FtHeader&, std::vector<uint8_t>&) {
    // Any arguments and payload; the answer is its status.
    return status::kOk;
}

uint32_t CardService::doStat(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer,
                             std::vector<uint8_t>& frame) {
    FtStatRequest in;
    if (!FtStatRequest::decode(rq, r, in)) return status::kProtocol;
    Located at;
    uint32_t rc = resolve(in.path, status::kOk, at);
    if (rc != status::kOk) return rc;
    uint8_t type = kFtTypeDir;
    uint64_t size = 0;
    if (!at.parts.empty()) {
        struct stat st;
        if (fstatat(at.dir, at.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastStatus();
        if (S_ISREG(st.st_mode)) {
            type = kFtTypeFile;
            size = uint64_t(st.st_size);
            leafDir = at.dir;
            leafName = at.leaf();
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
    Located at;
    uint32_t rc = splitPath(in.path, at.parts);
    if (rc != status::kOk) return rc;
    if (in.want == 0 || in.want > kMaxPayload || in.offset > kMaxOffset) return status::kInvalid;
    pathForLooking(at.parts);
    if (at.parts.empty()) return status::kIsDir;
    struct stat st;
    Fd file;
    // The whole path in one confined open where the host has it: not
    // blocking on a pipe, taking no terminal, and what it opened looked at
    // before a byte is read.
    if (!wholePathOpens || !openBeneath(rootFd, at.parts, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, file, rc)) {
        if ((rc = locate(status::kIsDir, at)) != status::kOk) return rc;
        const int dir = at.dir;
        const std::vector<std::string>& parts = at.parts;
        const char* leaf = parts.back().c_str();
        // Looked at before opening, so that opening a pipe or a device cannot
        // block or have side effects, unless the last look found a regular file
        // there (nothing the service does makes one of those); looked at again
        // on the open file in any case.
        if (dir != leafDir || parts.back() != leafName) {
            if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return lastStatus();
            if ((rc = kindStatus(st)) != status::kOk) return rc;
        }
        file.reset(openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0) return lastStatus();
        leafDir = dir;
        leafName = parts.back();
    } else if (rc != status::kOk) {
        return rc;
    }
    if (fstat(file.get(), &st) != 0) return lastStatus();
    if ((rc = kindStatus(st)) != status::kOk) return rc;

    // Nothing past the end the file has now is asked of it, so the frame
    // grows by the bytes the answer carries and no further.
    const uint64_t size = uint64_t(st.st_size);
    size_t want = in.offset < size ? size_t(std::min<uint64_t>(in.want, size - in.offset)) : 0;
    frame.resize(kHeaderSize + want);
    // Short reads are retried, so that 0 bytes means the end of the file.
    const ssize_t got = preadFull(file.get(), frame.data() + kHeaderSize, want, off_t(in.offset));
    if (got < 0) return lastStatus();
    frame.resize(kHeaderSize + size_t(got));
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
    Located at;
    uint32_t rc = splitPath(in.path, at.parts);
    if (rc != status::kOk) return rc;
    if (in.length != dataLen || in.offset > kMaxOffset) return status::kInvalid;
    // Refused whole, before a byte is stored: the status a host's own FAT32
    // driver gives there (EFBIG) maps to the same code.
    if (opts.maxFileSize != 0 && in.offset + dataLen > opts.maxFileSize) return status::kNoSpace;
    if ((rc = pathForMaking(at.parts)) != status::kOk) return rc;
    if (at.parts.empty()) return status::kIsDir;
    struct stat st;
    Fd file;
    // As for a Read: one confined open where the host has it, and what it
    // opened looked at before a byte is written.
    if (!wholePathOpens ||
        !openBeneath(rootFd, at.parts, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0644, file, rc)) {
        if ((rc = locate(status::kIsDir, at)) != status::kOk) return rc;
        const int dir = at.dir;
        const char* leaf = at.leaf().c_str();
        if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if ((rc = kindStatus(st)) != status::kOk) return rc;
        } else if (errno != ENOENT) {
            return lastStatus();
        }
        file.reset(openat(dir, leaf, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (file.get() < 0) return lastStatus();
    } else if (rc != status::kOk) {
        return rc;
    }
    if (fstat(file.get(), &st) != 0) return lastStatus();
    if ((rc = kindStatus(st)) != status::kOk) return rc;
    // An upload always starts at offset 0: dropping the old contents there
    // keeps a shorter re-upload from leaving the old file's tail behind.
    if (opts.writeTruncates && in.offset == 0 && st.st_size != 0 && ftruncate(file.get(), 0) != 0) {
        return lastStatus();
    }
    if (!pwriteAll(file.get(), data, dataLen, off_t(in.offset))) return lastStatus();
    return status::kOk;
}

uint32_t CardService::doMkdir(const FtHeader& rq, proto::ByteReader& r, FtHeader&,
                              std::vector<uint8_t>&) {
    FtMkdirRequest in;
    if (!FtMkdirRequest::decode(rq, r, in)) return status::kProtocol;
    Located at;
    uint32_t rc = resolve(in.path, status::kExists, at, PathUse::Makes, opts.mkdirMakesParents);
    if (rc != status::kOk) return rc;
    if (mkdirat(at.dir, at.leaf().c_str(), 0755) != 0) return lastStatus();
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
    Located at;
    uint32_t rc = resolve(in.path, status::kAccess, at);
    if (rc != status::kOk) return rc;
    const std::string& leaf = at.leaf();
    if (in.recursive) return removeTree(at.dir, leaf);
    struct stat st;
    if (fstatat(at.dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastStatus();
    if (S_ISDIR(st.st_mode)) {
        if (unlinkat(at.dir, leaf.c_str(), AT_REMOVEDIR) == 0) return status::kOk;
        // POSIX lets rmdir report a non-empty directory with EEXIST too.
        return errno == EEXIST ? status::kNotEmpty : lastStatus();
    }
    return unlinkat(at.dir, leaf.c_str(), 0) == 0 ? status::kOk : lastStatus();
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
        pathForLooking(from);
        const std::string asked = to.back();
        if ((rc = pathForMaking(to)) != status::kOk) return rc;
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
