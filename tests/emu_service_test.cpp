// The card service on its own: request frames in, response frames out, and
// what each does to a temporary card folder and to the folder beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "emu/card_service.h"
#include "proto/frame.h"
#include "proto/records.h"
#include "support/cards.h"
#include "support/frames.h"
#include "support/test_util.h"
#include "support/tree.h"

using namespace tovira;

namespace {

using testutil::Bytes;
using testutil::bytes;
using testutil::cat;
using testutil::exists;
using testutil::packed;
using testutil::readFile;
using testutil::snapshot;
using testutil::writeFile;

// Builds one request frame with sequence number 77, which the Requests test expects back in the
// answer. The last two arguments exist for malformed frames. An opcode of 0xFFFFFFFF means "keep
// the one op gives", so that number itself can't be sent through here; a wrong magic or opcode is
// put in after requestHeader has filled in the rest, so the payload length still matches the
// payload.
Bytes frame(FtOp op, uint64_t arg0, uint64_t arg1, const Bytes& payload, uint32_t magic = proto::kFrameMagic,
            uint32_t opcode = 0xFFFFFFFF) {
    FtHeader h = testutil::requestHeader(op, 77, arg0, arg1, payload.size());
    h.magic = magic;
    if (opcode != 0xFFFFFFFF) h.opcode = opcode;
    return testutil::frameOf(h, payload);
}

// A response frame taken apart: the decoded header, and the bytes that follow the header's
// kHeaderSize bytes.
struct Answer {
    FtHeader h;
    Bytes payload;
};

// Sends one frame through the service and checks what must hold for an answer of whatever status:
// a whole header, the right magic, a payload length equal to the bytes that really follow, and no
// more than kMaxPayload of them. The status is left to the caller, so refusals pass through here
// like successes.
Answer call(emu::CardService& svc, const Bytes& request) {
    Bytes out;
    svc.handleFrame(request.data(), request.size(), out);
    Answer a;
    EXPECT_GE(out.size(), proto::kHeaderSize);
    // EXPECT_GE records a failure but goes on, and the fatal ASSERT form can't be used in a
    // function that returns a value. Without this return, a short answer would make decode and the
    // payload range read past the end of out.
    if (out.size() < proto::kHeaderSize) return a;
    a.h = FtHeader::decode(out.data());
    a.payload.assign(out.begin() + proto::kHeaderSize, out.end());
    EXPECT_EQ(a.h.magic, proto::kFrameMagic);
    EXPECT_EQ(a.h.payloadLen, a.payload.size());
    EXPECT_LE(a.payload.size(), proto::kMaxPayload);
    return a;
}

using Card = testutil::EscapeCard;

// Table of single requests, each sent to a card and a service of its own. A row gives the frame,
// the status expected and, for successes, a check of the answer or of the card. The folder beside
// the card must come out unchanged in each row, and the card too where the status is not kOk.
TEST(EmuService, Requests) {
    using namespace emu::status;
    using Check = std::function<void(const Card&, const Answer&)>;
    const Check none = [](const Card&, const Answer&) {};
    struct Case {
        const char* name;
        // The frame is built from the card because the "absolute host path" rows need the real
        // location of the outside folder, which is known only once the card exists. The other rows
        // ignore the argument.
        std::function<Bytes(const Card&)> request;
        uint32_t status;
        // Good requests say what they change; a refused one changes nothing.
        Check check;
    };
    // Captures by value: the returned function runs later, in the loop below the table, when req's
    // own parameters are gone.
    auto req = [](FtOp op, uint64_t a0, uint64_t a1, Bytes payload) {
        return [=](const Card&) { return frame(op, a0, a1, payload); };
    };
    // Checks that the entry is absent from the card. For the three link rows this shows that the
    // link went, while the snapshot of the outside folder in the loop shows that its target
    // stayed.
    auto gone = [](const char* rel) {
        return [=](const Card& c, const Answer&) { EXPECT_FALSE(exists(c.card + "/" + rel)) << rel; };
    };
    // Checks a Stat answer: a payload of exactly 9 bytes that decodes to the given type and size.
    // Type 1 is a directory and is reported with size 0; type 2 is a regular file, so "/a.txt",
    // which holds "hello", gives stat9(2, 5).
    auto stat9 = [](uint8_t type, uint64_t size) {
        return [=](const Card&, const Answer& a) {
            // ASSERT here leaves only this check, not the test. It stands before the decoding so
            // that a reply of the wrong length is reported as such.
            ASSERT_EQ(a.payload.size(), 9u);
            FtStatReply st;
            proto::ByteReader r(a.payload);
            ASSERT_TRUE(FtStatReply::decode(a.h, r, st));
            EXPECT_EQ(st.type, type);
            EXPECT_EQ(st.size, size);
        };
    };
    const Case cases[] = {
        // What the client sends.
        {"ping", req(FtOp::Ping, 0, 0, {}), kOk, none},
        {"ping with payload", req(FtOp::Ping, 3, 4, bytes("xyz")), kOk, none},
        {"stat file", req(FtOp::Stat, 0, 0, packed("/a.txt")), kOk, stat9(2, 5)},
        {"stat dir", req(FtOp::Stat, 0, 0, packed("/dir")), kOk, stat9(1, 0)},
        {"stat root", req(FtOp::Stat, 0, 0, packed("/")), kOk, stat9(1, 0)},
        {"stat without leading slash", req(FtOp::Stat, 0, 0, packed("dir/inner.txt")), kOk, stat9(2, 5)},
        {"stat with . and //", req(FtOp::Stat, 0, 0, packed("//dir/./inner.txt/")), kOk, stat9(2, 5)},
        {"mkdir", req(FtOp::Mkdir, 0, 0, packed("/new")), kOk,
         [](const Card& c, const Answer&) { EXPECT_EQ(snapshot(c.card)["new"], "dir"); }},
        {"mkdir nested in existing", req(FtOp::Mkdir, 0, 0, packed("/dir/sub")), kOk,
         [](const Card& c, const Answer&) { EXPECT_EQ(snapshot(c.card)["dir/sub"], "dir"); }},
        {"remove file", req(FtOp::Remove, 0, 0, packed("/a.txt")), kOk, gone("a.txt")},
        {"remove empty dir", req(FtOp::Remove, 0, 0, packed("/empty")), kOk, gone("empty")},
        {"remove tree", req(FtOp::Remove, 1, 0, packed("/dir")), kOk, gone("dir")},
        {"remove file recursively", req(FtOp::Remove, 1, 0, packed("/a.txt")), kOk, gone("a.txt")},
        {"rename into dir", req(FtOp::Rename, 0, 0, cat(packed("/a.txt"), packed("/dir/b.txt"))), kOk,
         [](const Card& c, const Answer&) {
             // A rename has to be seen from both ends: the old name is gone and the contents
             // arrived under the new one.
             EXPECT_FALSE(exists(c.card + "/a.txt"));
             EXPECT_EQ(readFile(c.card + "/dir/b.txt"), "hello");
         }},
        {"rename dir", req(FtOp::Rename, 0, 0, cat(packed("/dir"), packed("/moved"))), kOk,
         [](const Card& c, const Answer&) { EXPECT_EQ(readFile(c.card + "/moved/inner.txt"), "inner"); }},
        {"write new file", req(FtOp::Write, 0, 3, cat(packed("/n.txt"), bytes("xyz"))), kOk,
         [](const Card& c, const Answer&) { EXPECT_EQ(readFile(c.card + "/n.txt"), "xyz"); }},
        {"read", req(FtOp::Read, 1, 3, packed("/a.txt")), kOk,
         [](const Card&, const Answer& a) {
             // Offset 1 and count 3 in "hello" select "ell". The answer's arg1 repeats the number
             // of bytes read.
             EXPECT_EQ(a.payload, bytes("ell"));
             EXPECT_EQ(a.h.arg1, 3u);
         }},
        {"statfs", req(FtOp::StatFs, 0, 0, packed("/")), kOk,
         [](const Card& c, const Answer& a) {
             ASSERT_EQ(a.payload.size(), 16u);
             // The host is asked directly about the same folder, so the expected total is not a
             // fixed number. It is the block count times the fragment size, the unit in which
             // statvfs counts f_blocks.
             struct statvfs vs;
             ASSERT_EQ(statvfs(c.card.c_str(), &vs), 0);
             FtStatFsReply fs;
             proto::ByteReader r(a.payload);
             ASSERT_TRUE(FtStatFsReply::decode(a.h, r, fs));
             EXPECT_EQ(fs.total, uint64_t(vs.f_blocks) * vs.f_frsize);
             // Free space is only bounded, not compared with the host's figure, since other
             // programs may write to the same filesystem between the service's call and this one.
             EXPECT_LE(fs.free, fs.total);
         }},

        // Removing a symbolic link removes the link, never what it points to.
        {"remove link to a dir, recursive", req(FtOp::Remove, 1, 0, packed("/linkout")), kOk, gone("linkout")},
        {"remove link to a file", req(FtOp::Remove, 0, 0, packed("/linkfile")), kOk, gone("linkfile")},
        {"remove tree holding a link out", req(FtOp::Remove, 1, 0, packed("/holder")), kOk, gone("holder")},

        // Ordinary refusals.
        {"stat missing", req(FtOp::Stat, 0, 0, packed("/nope")), kNoEntry, none},
        {"stat below a file", req(FtOp::Stat, 0, 0, packed("/a.txt/x")), kNotDir, none},
        {"list a file", req(FtOp::List, 0, 0, packed("/a.txt")), kNotDir, none},
        {"list missing", req(FtOp::List, 0, 0, packed("/nope")), kNoEntry, none},
        {"mkdir existing dir", req(FtOp::Mkdir, 0, 0, packed("/dir")), kExists, none},
        {"mkdir over a file", req(FtOp::Mkdir, 0, 0, packed("/a.txt")), kExists, none},
        {"mkdir root", req(FtOp::Mkdir, 0, 0, packed("/")), kExists, none},
        {"mkdir without parent", req(FtOp::Mkdir, 0, 0, packed("/x/y")), kNoEntry, none},
        {"mkdir below a file", req(FtOp::Mkdir, 0, 0, packed("/a.txt/y")), kNotDir, none},
        {"remove missing", req(FtOp::Remove, 0, 0, packed("/nope")), kNoEntry, none},
        {"remove full dir, not recursive", req(FtOp::Remove, 0, 0, packed("/dir")), kNotEmpty, none},
        {"remove root", req(FtOp::Remove, 1, 0, packed("/")), kAccess, none},
        {"remove root as .", req(FtOp::Remove, 1, 0, packed("/./")), kAccess, none},
        {"rename missing", req(FtOp::Rename, 0, 0, cat(packed("/nope"), packed("/x"))), kNoEntry, none},
        {"rename root", req(FtOp::Rename, 0, 0, cat(packed("/"), packed("/x"))), kAccess, none},
        {"rename dir into itself", req(FtOp::Rename, 0, 0, cat(packed("/dir"), packed("/dir/in"))), kInvalid,
         none},
        {"read a dir", req(FtOp::Read, 0, 10, packed("/dir")), kIsDir, none},
        {"read root", req(FtOp::Read, 0, 10, packed("/")), kIsDir, none},
        {"read missing", req(FtOp::Read, 0, 10, packed("/nope")), kNoEntry, none},
        {"write a dir", req(FtOp::Write, 0, 1, cat(packed("/dir"), bytes("x"))), kIsDir, none},
        {"write without parent", req(FtOp::Write, 0, 1, cat(packed("/x/y"), bytes("x"))), kNoEntry, none},
        {"write count differs from data", req(FtOp::Write, 0, 5, cat(packed("/a.txt"), bytes("xy"))), kInvalid,
         none},
        // A pipe would block an open or a read: it is refused without blocking
        // and without a read.
        {"read a pipe", req(FtOp::Read, 0, 10, packed("/fifo")), kAccess, none},
        {"write a pipe", req(FtOp::Write, 0, 1, cat(packed("/fifo"), bytes("x"))), kAccess, none},
        {"stat a pipe", req(FtOp::Stat, 0, 0, packed("/fifo")), kAccess, none},

        // Malformed frames and payloads.
        {"wrong magic", [](const Card&) { return frame(FtOp::Stat, 0, 0, packed("/a.txt"), 0x46525655); },
         kProtocol, none},
        {"remove with wrong magic",
         [](const Card&) { return frame(FtOp::Remove, 1, 0, packed("/dir"), 0x12345678); }, kProtocol, none},
        {"payload over the frame limit",
         req(FtOp::Write, 0, proto::kMaxPayload - 5, cat(packed("/big"), Bytes(proto::kMaxPayload - 5, 'x'))),
         kProtocol, none},
        {"unknown opcode", [](const Card&) { return frame(FtOp::Ping, 0, 0, {}, proto::kFrameMagic, kOpCount); },
         kProtocol, none},
        {"header only half there", [](const Card&) { return Bytes(20, 0); }, kProtocol, none},
        {"empty payload where a path belongs", req(FtOp::Stat, 0, 0, {}), kProtocol, none},
        {"one byte of path length", req(FtOp::Mkdir, 0, 0, {5}), kProtocol, none},
        {"path length past the payload", req(FtOp::Mkdir, 0, 0, {10, 0, '/', 'n', 'e', 'w'}), kProtocol, none},
        {"path length past the payload, remove", req(FtOp::Remove, 1, 0, {0xFF, 0xFF, '/', 'd', 'i', 'r'}),
         kProtocol, none},
        {"trailing bytes after the path", req(FtOp::Remove, 1, 0, cat(packed("/dir"), {0})), kProtocol, none},
        {"rename with one path", req(FtOp::Rename, 0, 0, packed("/a.txt")), kProtocol, none},
        {"rename second path cut", req(FtOp::Rename, 0, 0, cat(packed("/a.txt"), {9, 0, '/', 'b'})), kProtocol,
         none},
        {"rename with trailing bytes", req(FtOp::Rename, 0, 0, cat(cat(packed("/a.txt"), packed("/b")), {1})),
         kProtocol, none},
        {"read zero bytes", req(FtOp::Read, 0, 0, packed("/a.txt")), kInvalid, none},
        {"read over the frame limit", req(FtOp::Read, 0, proto::kMaxPayload + 1, packed("/a.txt")), kInvalid,
         none},
        {"read at an offset no file reaches", req(FtOp::Read, ~uint64_t(0), 10, packed("/a.txt")), kInvalid,
         none},
        {"write at an offset no file reaches", req(FtOp::Write, ~uint64_t(0) - 1, 1, cat(packed("/w"), {1})),
         kInvalid, none},

        // Confinement: nothing outside the card is read, written, renamed or
        // removed, whatever the path says.
        {"read through .. ", req(FtOp::Read, 0, 10, packed("/../outside/secret.txt")), kAccess, none},
        {"read through dir/../..", req(FtOp::Read, 0, 10, packed("/dir/../../outside/secret.txt")), kAccess,
         none},
        {"stat ..", req(FtOp::Stat, 0, 0, packed("..")), kAccess, none},
        {"list ..", req(FtOp::List, 0, 0, packed("/..")), kAccess, none},
        {"write through ..", req(FtOp::Write, 0, 1, cat(packed("/../outside/new.txt"), bytes("x"))), kAccess,
         none},
        {"mkdir through ..", req(FtOp::Mkdir, 0, 0, packed("/../outside/made")), kAccess, none},
        {"remove through ..", req(FtOp::Remove, 1, 0, packed("/../outside")), kAccess, none},
        {"rename target through ..", req(FtOp::Rename, 0, 0, cat(packed("/a.txt"), packed("/../outside/a.txt"))),
         kAccess, none},
        {"rename source through ..",
         req(FtOp::Rename, 0, 0, cat(packed("/../outside/secret.txt"), packed("/stolen.txt"))), kAccess, none},
        {"read a link to a file out", req(FtOp::Read, 0, 10, packed("/linkfile")), kAccess, none},
        {"stat a link", req(FtOp::Stat, 0, 0, packed("/linkfile")), kAccess, none},
        {"write a link to a file out", req(FtOp::Write, 0, 1, cat(packed("/linkfile"), bytes("x"))), kAccess,
         none},
        {"truncate a link to a file out", req(FtOp::Write, 0, 0, packed("/linkfile")), kAccess, none},
        {"read through a link", req(FtOp::Read, 0, 10, packed("/linkout/secret.txt")), kAccess, none},
        {"stat through a link", req(FtOp::Stat, 0, 0, packed("/linkout/secret.txt")), kAccess, none},
        {"list through a link", req(FtOp::List, 0, 0, packed("/linkout")), kAccess, none},
        {"list below a link", req(FtOp::List, 0, 0, packed("/holder/escape/sub")), kAccess, none},
        {"write through a link", req(FtOp::Write, 0, 1, cat(packed("/linkout/new.txt"), bytes("x"))), kAccess,
         none},
        {"mkdir through a link", req(FtOp::Mkdir, 0, 0, packed("/linkout/made")), kAccess, none},
        {"remove through a link", req(FtOp::Remove, 0, 0, packed("/linkout/secret.txt")), kAccess, none},
        {"remove tree through a link", req(FtOp::Remove, 1, 0, packed("/holder/escape/sub")), kAccess, none},
        {"rename out through a link", req(FtOp::Rename, 0, 0, cat(packed("/a.txt"), packed("/linkout/a.txt"))),
         kAccess, none},
        {"rename in through a link",
         req(FtOp::Rename, 0, 0, cat(packed("/linkout/secret.txt"), packed("/stolen.txt"))), kAccess, none},
        {"absolute host path read",
         [](const Card& c) { return frame(FtOp::Read, 0, 10, packed(c.outside + "/secret.txt")); }, kNoEntry,
         none},
        {"absolute host path write",
         [](const Card& c) { return frame(FtOp::Write, 0, 1, cat(packed(c.outside + "/secret.txt"), {'x'})); },
         kNoEntry, none},
        {"absolute host path remove",
         [](const Card& c) { return frame(FtOp::Remove, 1, 0, packed(c.outside)); }, kNoEntry, none},
        {"/etc/passwd", req(FtOp::Read, 0, 100, packed("/etc/passwd")), kNoEntry, none},
        {"NUL in a path", req(FtOp::Mkdir, 0, 0, packed(std::string("/new\0x", 6))), kInvalid, none},
        {"NUL hiding ..", req(FtOp::Write, 0, 1, cat(packed(std::string("/a.txt\0/../../x", 15)), {'x'})),
         kInvalid, none},
        {"NUL in a rename target", req(FtOp::Rename, 0, 0, cat(packed("/a.txt"), packed(std::string("/b\0", 3)))),
         kInvalid, none},
    };
    // Each request as a host with a confined open of a whole path answers
    // it (the first round), and as one that walks the path's components.
    for (size_t run = 0; run < 2 * std::size(cases); ++run) {
        // The table is gone through twice: with N rows, run 0 to N-1 uses whole-path opens and run
        // N to 2N-1 uses the component walk, where run % N gives the row again. Both ways of
        // resolving a path thus have to give the same statuses and effects.
        const Case& c = cases[run % std::size(cases)];
        const bool whole = run < std::size(cases);
        SCOPED_TRACE(whole ? "whole-path opens" : "component walk");
        SCOPED_TRACE(c.name);
        // A fresh card for each run, since rows such as "remove tree" destroy what later rows rely
        // on.
        Card card;
        // Both snapshots have to be taken before the request is handled, as they are the state the
        // folders are compared with afterwards.
        auto outsideBefore = snapshot(card.outside);
        auto cardBefore = snapshot(card.card);
        emu::CardService svc(card.card);
        ASSERT_TRUE(svc.valid());
        svc.setWholePathOpens(whole);
        Bytes request = c.request(card);
        Answer a = call(svc, request);
        EXPECT_EQ(a.h.status, c.status);
        // The sequence number can be echoed only if the request had a whole header to take it
        // from; the row that sends just 20 bytes has none. Frames with a wrong magic, an unknown
        // opcode or too large a payload still have to get their 77 back.
        if (request.size() >= proto::kHeaderSize) {
            EXPECT_EQ(a.h.seq, 77u);
        }
        // Compared on success as well: a permitted request, such as removing a tree that holds a
        // link out, must not reach beyond the card either.
        EXPECT_EQ(snapshot(card.outside), outsideBefore);
        // A refusal has to be complete: the card is as before, with nothing half done, and the
        // answer has no payload next to its error status.
        if (c.status != kOk) {
            EXPECT_EQ(snapshot(card.card), cardBefore);
            EXPECT_TRUE(a.payload.empty());
        }
        // Runs for refusals too, where the row's check is none and does nothing.
        c.check(card, a);
    }
}

// Each opcode of proto's table has its row in the service's, under its name;
// a number that is no opcode has none (and is answered kProtocol above).
TEST(EmuService, EveryOpcodeHasAnOperation) {
    for (uint32_t op = 0; op < kOpCount; ++op) {
        SCOPED_TRACE(opName(op));
        const char* name = emu::CardService::operationName(op);
        // Fatal within the loop, because the string comparisons that follow need a real name to
        // report on.
        ASSERT_NE(name, nullptr) << "no operation answers opcode " << op;
        EXPECT_STREQ(name, opName(op));
        // The two names would also agree if both tables fell back to "other" for an opcode, so
        // that answer is ruled out separately.
        EXPECT_STRNE(name, "other");
    }
    // The first number past the table, the one after it and the largest 32-bit value: the end of
    // the range is tested right at its edge, where an off-by-one would show, and far beyond it.
    for (uint32_t op : {kOpCount, kOpCount + 1, 0xFFFFFFFFu}) {
        EXPECT_EQ(emu::CardService::operationName(op), nullptr) << op;
    }
}

// The status numbers in an answer are the service's own and do not follow the host's errno values,
// which differ between systems. Several host errors may share a status: ELOOP, which a refused
// symbolic link can raise, becomes kAccess, and EDQUOT counts as a full card.
TEST(EmuService, HostErrnoMapsToOwnTable) {
    using namespace emu::status;
    EXPECT_EQ(emu::statusFromErrno(ENOENT), kNoEntry);
    EXPECT_EQ(emu::statusFromErrno(ENOTEMPTY), kNotEmpty);  // 66 on macOS, 39 on the wire
    EXPECT_EQ(emu::statusFromErrno(ELOOP), kAccess);
    EXPECT_EQ(emu::statusFromErrno(EDQUOT), kNoSpace);
    EXPECT_EQ(emu::statusFromErrno(EBADF), kIo);
    // These two pin the numbers themselves. The lines above compare names only and would still
    // pass if the constants were changed, while a client reading the answer would then see another
    // code.
    EXPECT_EQ(kNotEmpty, 39u);
    EXPECT_EQ(kExists, 17u);
}

// A service on a folder that doesn't exist is constructed without throwing and reports valid() as
// false. It can still be called: it answers with a well-formed frame, as call checks, that has a
// status other than 0.
TEST(EmuService, RefusesWhenTheFolderIsGone) {
    testutil::TempDir base;
    emu::CardService svc(base / "missing");
    EXPECT_FALSE(svc.valid());
    EXPECT_NE(call(svc, frame(FtOp::Stat, 0, 0, packed("/"))).h.status, 0u);
}

// Sends a Write: arg0 is the offset, arg1 the number of data bytes, and the payload is the packed
// path followed directly by the data. The count is taken from data itself because a count that
// differs from the bytes sent is refused with kInvalid.
Answer writeReq(emu::CardService& svc, const std::string& path, uint64_t offset, const std::string& data) {
    return call(svc, frame(FtOp::Write, offset, data.size(), cat(packed(path), bytes(data))));
}

// The steps work on one file in turn, so their order matters: each starts from the text the step
// before left. Offset 0 cuts the file to the new data, while another offset keeps what is there.
// For example " tail" at 5 follows the five bytes of "short", and "XY" at 2 then replaces only
// "or", giving "shXYt tail".
TEST(EmuService, WriteTruncatesOnlyAtOffsetZero) {
    testutil::TempDir card;
    emu::CardService svc(card.path());
    struct Step {
        uint64_t offset;
        std::string data;
        std::string after;
    } steps[] = {
        {0, "a long first upload", "a long first upload"},
        {0, "short", "short"},            // no stale tail of the longer file
        {5, " tail", "short tail"},       // later chunks extend
        {2, "XY", "shXYt tail"},          // and overwrite in place
        {0, "", ""},                      // no data bytes: the file is emptied
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.after);
        EXPECT_EQ(writeReq(svc, "/f", s.offset, s.data).h.status, 0u);
        EXPECT_EQ(readFile(card / "f"), s.after);
    }
    // A write with no data bytes creates a missing file.
    EXPECT_EQ(writeReq(svc, "/new", 0, "").h.status, 0u);
    struct stat st;
    ASSERT_EQ(stat((card / "new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // A first write past the start creates the file with a hole before it.
    EXPECT_EQ(writeReq(svc, "/holey", 4, "z").h.status, 0u);
    // The length 5 is passed because the literal begins with zero bytes: a string made from the
    // pointer alone would end at the first one and be empty. Offset 4 leaves bytes 0 to 3 as
    // zeros, and "z" is the fifth.
    EXPECT_EQ(readFile(card / "holey"), std::string("\0\0\0\0z", 5));
}

// A Read near or past the end of a file is no error: it returns the bytes that exist, down to
// none. Asking for 100 bytes at offset 8 of a 10-byte file gives the two bytes "89", and an offset
// of 1000 gives an empty answer with status 0.
TEST(EmuService, ReadBounds) {
    testutil::TempDir card;
    // One byte longer than the largest payload, with a distinct last byte. A full-size read from 0
    // must return only 'b's, and the next one, at kMaxPayload, exactly the "E", so a byte lost or
    // repeated at the frame limit would show.
    std::string big(proto::kMaxPayload + 1, 'b');
    big.back() = 'E';
    writeFile(card / "big", big);
    writeFile(card / "ten", "0123456789");
    emu::CardService svc(card.path());
    struct Case {
        const char* path;
        uint64_t offset, want;
        std::string expect;
    } cases[] = {
        {"/ten", 0, 4, "0123"},
        {"/ten", 8, 100, "89"},
        {"/ten", 10, 4, ""},  // 0 bytes only at the end
        {"/ten", 1000, 4, ""},
        {"/big", 0, proto::kMaxPayload, big.substr(0, proto::kMaxPayload)},
        {"/big", proto::kMaxPayload, proto::kMaxPayload, "E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.offset));
        Answer a = call(svc, frame(FtOp::Read, c.offset, c.want, packed(c.path)));
        ASSERT_EQ(a.h.status, 0u);
        // arg1 tells how many bytes came back, not how many were asked for, so a client can see a
        // short read from the header.
        EXPECT_EQ(a.h.arg1, a.payload.size());
        EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()), c.expect);
    }
}

// Reads a whole listing page by page; fails the test if it never ends.
std::vector<std::string> listAll(emu::CardService& svc, const std::string& path, size_t pageCap, int& pages) {
    std::vector<std::string> names;
    // Cursor 0 asks for the start of the listing. Each answer carries in arg0 the cursor to send
    // next, and 0 there means that this page was the last one. The loop therefore has to run once
    // before it can test the cursor.
    uint64_t cursor = 0;
    pages = 0;
    do {
        Answer a = call(svc, frame(FtOp::List, cursor, 0, packed(path)));
        EXPECT_EQ(a.h.status, 0u);
        // The order of the two tests matters: a failed answer leaves the loop without being
        // counted as a page. The limit of 100000 stops a listing whose cursors never return to 0;
        // the caller's comparison of the names then fails.
        if (a.h.status != 0 || ++pages > 100000) break;
        if (pageCap != 0) {
            // A page always has room for one record, even where the cap is smaller, so the bound
            // is the larger of the cap and the longest record: 11 bytes plus a name of up to 255.
            // The records in these tests fit that sum, as a 4-byte name takes 15 bytes.
            EXPECT_LE(a.payload.size(), std::max<size_t>(pageCap, 11 + 255));
        }
        proto::ByteReader r(a.payload);
        FtEntry e;
        while (r.left() > 0 && FtEntry::decode(r, e)) names.push_back((e.type == 1 ? "d:" : "f:") + e.name);
        // Decoding stops at the first record that doesn't parse. Bytes left over at that point
        // mean that a record was cut at the page's end instead of being moved to the next page.
        EXPECT_EQ(r.left(), 0u) << "a page holds whole records only";
        cursor = a.h.arg0;
    } while (cursor != 0);
    return names;
}

TEST(EmuService, ListingPages) {
    testutil::TempDir card;
    std::vector<std::string> expect;
    for (int i = 0; i < 100; ++i) {
        char name[16];
        // Names are created from n099 down to n000, the reverse of the order expected, so a
        // listing that merely followed creation order would fail. File sizes run from 0 to 99
        // bytes.
        std::snprintf(name, sizeof name, "n%03d", 99 - i);
        writeFile(card / name, std::string(size_t(i), 'x'));
    }
    for (int i = 0; i < 100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f:n%03d", i);
        expect.push_back(name);
    }
    mkdir((card / "Zdir").c_str(), 0755);  // byte order: upper case first
    // 'Z' comes before 'n' in byte order, so the directory is the first of the 101 entries
    // expected. The link and the pipe made next are left out of the expectation.
    expect.insert(expect.begin(), "d:Zdir");
    testutil::makeLink("/", card / "zlink");  // neither file nor directory: not shown
    mkfifo((card / "zfifo").c_str(), 0644);

    // Limits on a page, in bytes and in entries, where 0 sets no limit, and the number of pages
    // the 101 entries then take. Three to a page gives 33 full pages and one of two, so 34. With
    // 40 bytes only two 15-byte records fit, so the limit of 7 entries never comes into play and
    // there are 51. A cap of 5 bytes still lets one record through each time.
    struct Case {
        const char* name;
        size_t bytes, entries;
        int minPages, maxPages;
    } cases[] = {
        {"no limit", 0, 0, 1, 1},
        {"64 bytes", 64, 0, 26, 26},  // records of 15 bytes: 4 to a page
        {"3 entries", 0, 3, 34, 34},
        {"smaller than a record", 5, 0, 101, 101},
        {"both", 40, 7, 51, 51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu::CardService svc(card.path());
        svc.setListPageLimit(c.bytes, c.entries);
        int pages = 0;
        // The same full list is expected for each limit: where the pages are cut must neither lose
        // nor repeat an entry.
        EXPECT_EQ(listAll(svc, "/", c.bytes, pages), expect);
        EXPECT_GE(pages, c.minPages);
        EXPECT_LE(pages, c.maxPages);
    }

    // An empty directory is one empty last page.
    mkdir((card / "Zdir/e").c_str(), 0755);
    emu::CardService svc(card.path());
    // Status 0, no payload and cursor 0 together say "nothing here, and nothing more to come",
    // which differs from the kNoEntry that a missing directory gets.
    Answer a = call(svc, frame(FtOp::List, 0, 0, packed("/Zdir/e")));
    EXPECT_EQ(a.h.status, 0u);
    EXPECT_TRUE(a.payload.empty());
    EXPECT_EQ(a.h.arg0, 0u);
    // A stale cursor past the end still ends the listing.
    a = call(svc, frame(FtOp::List, 5000, 0, packed("/")));
    EXPECT_EQ(a.h.status, 0u);
    EXPECT_EQ(a.h.arg0, 0u);
}

TEST(EmuService, ListingFillsFramesUpToTheLimit) {
    testutil::TempDir card;
    const size_t count = 2100;  // records of 261 bytes: just over two frames' worth
    for (size_t i = 0; i < count; ++i) {
        // Five digits and 245 letters make a name of 250 bytes, and with the 11 bytes that come
        // with each name a record takes 261. Adding 10000 keeps the digits the same length, so the
        // records are all of one size.
        std::string name = std::to_string(10000 + i) + std::string(245, 'n');
        int fd = ::open((card / name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    emu::CardService svc(card.path());
    Answer first = call(svc, frame(FtOp::List, 0, 0, packed("/")));
    ASSERT_EQ(first.h.status, 0u);
    // More than kMaxPayload - 261 bytes means that one more record would not have fitted: the
    // service fills a frame as far as it can. The cursor in the next check is not 0, as entries
    // remain.
    EXPECT_GT(first.payload.size(), proto::kMaxPayload - 261);
    EXPECT_NE(first.h.arg0, 0u);
    int pages = 0;
    EXPECT_EQ(listAll(svc, "/", 0, pages).size(), count);
    // Exactly two pages: the second takes all that the first left over, and no empty page follows
    // it.
    EXPECT_EQ(pages, 2);
}

// Sizes and offsets have to survive as 64-bit numbers all the way through Stat, Read and Write.
// Cut to 32 bits, the size of 5 GiB would come out as 1 GiB and the mark's offset as 12345, so
// each check would then see something else.
TEST(EmuService, FilesOverFourGiB) {
    testutil::TempDir card;
    const uint64_t size = 5ull << 30;
    const uint64_t mark = (4ull << 30) + 12345;
    int fd = ::open((card / "huge").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without storing data, which takes next to no room where files may
    // be sparse. A filesystem that refuses this makes the test skip, not fail, because the refusal
    // comes from the host and not from the service.
    if (ftruncate(fd, off_t(size)) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no sparse files of 5 GiB here";
    }
    ASSERT_EQ(pwrite(fd, "MARK", 4, off_t(mark)), 4);
    ::close(fd);

    emu::CardService svc(card.path());
    Answer st = call(svc, frame(FtOp::Stat, 0, 0, packed("/huge")));
    ASSERT_EQ(st.payload.size(), 9u);
    FtStatReply reply;
    proto::ByteReader r(st.payload);
    ASSERT_TRUE(FtStatReply::decode(st.h, r, reply));
    EXPECT_EQ(reply.size, size);

    // Starts two bytes before the mark and reads eight: two zeros from the hole, "MARK", and two
    // zeros after it. Reading a wrong position would give only zeros.
    Answer rd = call(svc, frame(FtOp::Read, mark - 2, 8, packed("/huge")));
    EXPECT_EQ(std::string(rd.payload.begin(), rd.payload.end()), std::string("\0\0MARK\0\0", 8));
    // Only three of the 100 bytes asked for lie before the end of the file.
    rd = call(svc, frame(FtOp::Read, size - 3, 100, packed("/huge")));
    EXPECT_EQ(rd.payload.size(), 3u);

    // Writes 10 bytes past the end, so the file grows by the gap and the three data bytes, to size
    // + 13. The read that follows proves that "END" landed after the gap.
    EXPECT_EQ(writeReq(svc, "/huge", size + 10, "END").h.status, 0u);
    struct stat sb;
    ASSERT_EQ(stat((card / "huge").c_str(), &sb), 0);
    EXPECT_EQ(uint64_t(sb.st_size), size + 13);
    rd = call(svc, frame(FtOp::Read, size + 10, 3, packed("/huge")));
    EXPECT_EQ(std::string(rd.payload.begin(), rd.payload.end()), "END");
}

// One service answering a run of requests: a directory that an earlier
// request resolved is found again after the card changed through the
// service, and a walk that starts below it still refuses links out.
TEST(EmuService, RequestRunsSeeTheirOwnChanges) {
    using namespace emu::status;
    // One request of a run. arg0 is 1 where a Remove is to take the whole tree. The step has no
    // arg1, which the loop works out for a Write and leaves at 0 for the rest.
    struct Step {
        FtOp op;
        uint64_t arg0;
        Bytes payload;
        uint32_t status;
    };
    auto stat = [](const char* p) { return Step{FtOp::Stat, 0, packed(p), 0}; };
    auto rename = [](const char* a, const char* b) { return Step{FtOp::Rename, 0, cat(packed(a), packed(b)), 0}; };
    auto write = [](const char* p, const char* data) { return Step{FtOp::Write, 0, cat(packed(p), bytes(data)), 0}; };
    // Takes the step by value and returns the copy with another expected status. The helpers above
    // expect success, so a refusal is written by wrapping them.
    auto status = [](Step s, uint32_t code) {
        s.status = code;
        return s;
    };
    struct Run {
        const char* name;
        std::vector<Step> steps;
        std::map<std::string, std::string> after;  // entries of the card that must read so afterwards
    };
    // In the run "renamed away and replaced", "1" goes to /dir/sub/f before /dir becomes /old. The
    // write of "2" has to fail, since the new /dir has no sub yet; if the service still used the
    // directory it resolved earlier, "2" would end up in old/sub/f. At the end old/sub/f still
    // holds "1" and the new file holds "3".
    const Run runs[] = {
        {"removed and made again",
         {stat("/dir/inner.txt"), Step{FtOp::Remove, 1, packed("/dir"), 0}, Step{FtOp::Mkdir, 0, packed("/dir"), 0},
          status(stat("/dir/inner.txt"), kNoEntry), write("/dir/new.txt", "new")},
         {{"dir", "dir"}, {"dir/new.txt", "file:new"}}},
        {"renamed away",
         {stat("/dir/inner.txt"), rename("/dir", "/moved"), status(stat("/dir/inner.txt"), kNoEntry),
          status(write("/dir/x.txt", "x"), kNoEntry), stat("/moved/inner.txt")},
         {{"moved/inner.txt", "file:inner"}}},
        {"renamed away and replaced",
         {Step{FtOp::Mkdir, 0, packed("/dir/sub"), 0}, write("/dir/sub/f", "1"), rename("/dir", "/old"),
          Step{FtOp::Mkdir, 0, packed("/dir"), 0}, status(write("/dir/sub/f", "2"), kNoEntry),
          Step{FtOp::Mkdir, 0, packed("/dir/sub"), 0}, write("/dir/sub/f", "3")},
         {{"old/sub/f", "file:1"}, {"dir/sub/f", "file:3"}}},
        {"a link below a resolved directory",
         {stat("/holder/keep.txt"), status(stat("/holder/escape/secret.txt"), kAccess),
          status(Step{FtOp::List, 0, packed("/holder/escape"), 0}, kAccess),
          status(write("/holder/escape/new.txt", "x"), kAccess), stat("/holder/keep.txt")},
         {{"holder/keep.txt", "file:keep"}}},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        Card card;
        auto outsideBefore = snapshot(card.outside);
        emu::CardService svc(card.card);
        for (size_t i = 0; i < r.steps.size(); ++i) {
            const Step& s = r.steps[i];
            // A Write's arg1 is its data: what follows the packed path.
            uint64_t arg1 = 0;
            // The step stores path and data already joined, so the data length is recovered by
            // decoding the payload. It has to be right, because a Write whose count differs from
            // its data is refused.
            if (s.op == FtOp::Write) {
                proto::ByteReader r(s.payload);
                FtWriteRequest w;
                FtWriteRequest::decode(FtHeader(), r, w);
                arg1 = w.dataLen;
            }
            EXPECT_EQ(call(svc, frame(s.op, s.arg0, arg1, s.payload)).h.status, s.status) << "step " << i;
        }
        auto now = snapshot(card.card);
        // For an entry that is absent, now[...] yields an empty string, which differs from the
        // text expected in these runs, so a missing entry fails the comparison too.
        for (const auto& e : r.after) EXPECT_EQ(now[e.first], e.second) << e.first;
        EXPECT_EQ(snapshot(card.outside), outsideBefore);
    }
}

// The card folder changed on the host while the service runs: a directory
// the service had resolved is removed and made again with other contents.
TEST(EmuService, HostSideChangesBelowAResolvedDirectory) {
    Card card;
    emu::CardService svc(card.card);
    // This Stat comes first on purpose: it makes the service resolve /dir, and only then can the
    // change made behind its back find it with an old idea of the directory.
    ASSERT_EQ(call(svc, frame(FtOp::Stat, 0, 0, packed("/dir/inner.txt"))).h.status, emu::status::kOk);
    const std::string dir = card.card + "/dir";
    // The file has to go before rmdir, which removes only empty directories. The new directory has
    // the old name but is another one, so a service still holding the old one would not find
    // fresh.txt.
    ASSERT_EQ(unlink((dir + "/inner.txt").c_str()), 0);
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    writeFile(dir + "/fresh.txt", "fresh");
    EXPECT_EQ(call(svc, frame(FtOp::Stat, 0, 0, packed("/dir/fresh.txt"))).h.status, emu::status::kOk);
    Answer a = call(svc, frame(FtOp::Read, 0, 100, packed("/dir/fresh.txt")));
    EXPECT_EQ(a.h.status, emu::status::kOk);
    EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()), "fresh");
    const Bytes data = bytes("new");
    // Goes on to a Write, since finding the new directory for reading doesn't prove that new files
    // are created in it too.
    EXPECT_EQ(call(svc, frame(FtOp::Write, 0, data.size(), cat(packed("/dir/new.txt"), data))).h.status,
              emu::status::kOk);
    EXPECT_EQ(snapshot(card.card)["dir/new.txt"], "file:new");
}

// Requests sent in order to a fresh EscapeCard under one console's options.
struct VariantStep {
    Bytes request;
    // Given before any translation: under options that change the numbers sent, checkStep has to
    // pass it through wireStatus to get the value to compare.
    uint32_t status;  // as the service's table has it
};
struct VariantCase {
    const char* name;
    emu::CardOptions options;
    std::vector<VariantStep> steps;
    std::map<std::string, std::string> after;  // entries that must read so ("": absent)
};

// Hands each answer's status to checkStep, with the step's index; afterwards
// the entries c names read so, and the folder beside the card is as it was.
void runVariantCase(const VariantCase& c,
                    const std::function<void(size_t, const VariantStep&, uint32_t status)>& checkStep) {
    SCOPED_TRACE(c.name);
    Card card;
    auto outsideBefore = snapshot(card.outside);
    emu::CardService svc(card.card, c.options);
    // One service takes all the steps, so each sees what the earlier ones did. The status goes to
    // a callback because the number expected in the answer depends on the options, which the
    // callers handle in different ways.
    for (size_t i = 0; i < c.steps.size(); ++i) checkStep(i, c.steps[i], call(svc, c.steps[i].request).h.status);
    auto now = snapshot(card.card);
    for (const auto& e : c.after) {
        // Absence is tested with count, as now[...] would insert the name and could not tell an
        // absent entry from an empty text. Names are compared exactly, so a case can require
        // "a.txt" to be there and "A.TXT" not to be.
        if (e.second.empty()) {
            EXPECT_EQ(now.count(e.first), 0u) << e.first;
        } else {
            EXPECT_EQ(now[e.first], e.second) << e.first;
        }
    }
    EXPECT_EQ(snapshot(card.outside), outsideBefore);
}

// Each choice the device contract leaves open, made the other way than the
// service's own: what a request then does to the card and what it answers.
TEST(EmuService, ConsoleVariants) {
    using namespace emu::status;
    // Each set starts from the defaults and changes a single choice, so a difference in behaviour
    // can be traced to that choice.
    emu::CardOptions keepTail, refuseRename, parents, codes;
    keepTail.writeTruncates = false;
    refuseRename.renameReplaces = false;
    parents.mkdirMakesParents = true;
    codes.resultCodes = true;
    auto write = [](const char* p, uint64_t offset, const char* data) {
        // The count comes from strlen, so the data given here can't contain a zero byte.
        return frame(FtOp::Write, offset, std::strlen(data), cat(packed(p), bytes(data)));
    };
    auto rename = [](const char* a, const char* b) { return frame(FtOp::Rename, 0, 0, cat(packed(a), packed(b))); };
    auto mkdirReq = [](const char* p) { return frame(FtOp::Mkdir, 0, 0, packed(p)); };
    // With the tail kept, "HE" at offset 0 turns "hello" into "HEllo" instead of "HE". With
    // renames refused, even a file renamed to its own name gets kExists. Making parents doesn't
    // make Mkdir lenient: a second /x/y/z is still kExists, a file on the way is kNotDir and a
    // link on the way is kAccess, with nothing made behind it.
    const VariantCase cases[] = {
        {"a Write at 0 keeps the old tail", keepTail,
         {{write("/a.txt", 0, "HE"), kOk}, {write("/n.txt", 0, "new"), kOk}},
         {{"a.txt", "file:HEllo"}, {"n.txt", "file:new"}}},
        {"a Rename onto a file is refused", refuseRename,
         {{rename("/a.txt", "/dir/inner.txt"), kExists}, {rename("/a.txt", "/a.txt"), kExists},
          {rename("/a.txt", "/dir/b.txt"), kOk}},
         {{"dir/inner.txt", "file:inner"}, {"a.txt", ""}, {"dir/b.txt", "file:hello"}}},
        {"a Rename onto an empty folder is refused", refuseRename,
         {{rename("/dir", "/empty"), kExists}, {rename("/dir", "/moved"), kOk}},
         {{"empty", "dir"}, {"moved/inner.txt", "file:inner"}}},
        {"a Mkdir makes the missing parents", parents,
         {{mkdirReq("/x/y/z"), kOk}, {mkdirReq("/x/y/z"), kExists}, {mkdirReq("/a.txt/q"), kNotDir},
          {mkdirReq("/linkout/q/r"), kAccess}, {mkdirReq("/dir/new"), kOk}},
         {{"x/y/z", "dir"}, {"dir/new", "dir"}, {"a.txt", "file:hello"}}},
        {"failures carry result codes", codes,
         {{frame(FtOp::Stat, 0, 0, packed("/nope")), kNoEntry}, {mkdirReq("/dir"), kExists},
          {frame(FtOp::Stat, 0, 0, packed("/")), kOk}, {frame(FtOp::Stat, 0, 0, Bytes{9}), kProtocol}},
         {}},
    };
    for (const VariantCase& c : cases) {
        runVariantCase(c, [&c](size_t i, const VariantStep& step, uint32_t status) {
            // wireStatus turns the table's status into the number sent under these options.
            // Computing it here lets the same rows serve the options that keep the plain numbers
            // and the one that replaces them.
            const uint32_t want = c.options.wireStatus(step.status);
            EXPECT_EQ(status, want) << "step " << i;
            // Looks at the form of the translated number itself, as the comparison above would
            // also pass if wireStatus changed nothing. Success is left out: it has no failure code
            // to look at.
            if (c.options.resultCodes && step.status != kOk) {
                // Nothing like an errno number.
                EXPECT_GT(want, 0xFFFFu) << "step " << i;
                // The low nine bits are the same for the failures tested, so what tells one
                // failure from another has to be in the bits above them.
                EXPECT_EQ(want & 0x1FFu, 2u) << "step " << i;
            }
        });
    }
}

// Opaque cursors: a listing still reaches every entry once and ends, though
// no cursor is an index, and a cursor the service never gave ends it too.
TEST(EmuService, OpaqueListingCursors) {
    testutil::TempDir card;
    std::vector<std::string> expect;
    for (int i = 0; i < 7; ++i) {
        writeFile(card / ("f" + std::to_string(i)), "");
        expect.push_back("f:f" + std::to_string(i));
    }
    emu::CardOptions o;
    o.opaqueCursors = true;
    // Seven files at two to a page make pages of 2, 2, 2 and 1. The first three answers carry a
    // cursor and the fourth carries 0, hence three cursors collected below and four pages counted
    // by listAll.
    o.pageEntries = 2;
    emu::CardService svc(card.path(), o);
    uint64_t cursor = 0;
    std::vector<uint64_t> cursors;
    do {
        Answer a = call(svc, frame(FtOp::List, cursor, 0, packed("/")));
        ASSERT_EQ(a.h.status, 0u);
        cursor = a.h.arg0;
        // The closing 0 is not kept. The bound of 100 in the loop condition ends the test if the
        // service never returns that 0.
        if (cursor != 0) cursors.push_back(cursor);
    } while (cursor != 0 && cursors.size() < 100);
    ASSERT_EQ(cursors.size(), 3u);
    // Values above 2^32 can't be taken for a position in a listing of seven entries, so a client
    // that counted up a cursor itself, instead of sending back the one it got, would fail against
    // this variant.
    for (uint64_t c : cursors) EXPECT_GT(c, uint64_t(1) << 32);
    int pages = 0;
    EXPECT_EQ(listAll(svc, "/", 0, pages), expect);
    EXPECT_EQ(pages, 4);
    // 12345 was not handed out by the service. The answer is a normal end of the listing with
    // status 0, not an error and not a restart from the first entry, which would make a client
    // loop.
    Answer a = call(svc, frame(FtOp::List, 12345, 0, packed("/")));
    EXPECT_EQ(a.h.status, 0u);
    EXPECT_EQ(a.h.arg0, 0u);
}

// Reads the options from text: words separated by commas, some with "=number". "strictest" sets
// several at once and has to stand alone, so "strictest,keep-tail" fails and names "strictest". An
// empty text fails as well, with nothing to name.
TEST(EmuService, ConsoleVariantWords) {
    struct Case {
        const char* text;
        bool ok;
        // The word parse blames, whole and as written: "page-bytes=-1", not just the part after
        // the sign. It stays empty on success.
        const char* bad;
        bool truncates, replaces, parents, opaque, codes;
        size_t pageBytes, pageEntries;
    } cases[] = {
        {"default", true, "", true, true, false, false, false, 0, 0},
        {"strictest", true, "", false, false, true, true, true, 0, 1},
        {"keep-tail,refuse-rename", true, "", false, false, false, false, false, 0, 0},
        {"mkdir-parents,opaque-cursors,result-codes", true, "", true, true, true, true, true, 0, 0},
        {"page-entries=3,page-bytes=100", true, "", true, true, false, false, false, 100, 3},
        {"keep-tail,nope", false, "nope", true, true, false, false, false, 0, 0},
        {"page-entries=", false, "page-entries=", true, true, false, false, false, 0, 0},
        {"page-bytes=-1", false, "page-bytes=-1", true, true, false, false, false, 0, 0},
        {"", false, "", true, true, false, false, false, 0, 0},
        {"strictest,keep-tail", false, "strictest", true, true, false, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        emu::CardOptions o;
        std::string bad;
        ASSERT_EQ(emu::CardOptions::parse(c.text, o, bad), c.ok);
        EXPECT_EQ(bad, c.bad);
        // After a refused text only the result and the blamed word count. The option columns of
        // those rows are placeholders and are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(o.writeTruncates, c.truncates);
        EXPECT_EQ(o.renameReplaces, c.replaces);
        EXPECT_EQ(o.mkdirMakesParents, c.parents);
        EXPECT_EQ(o.opaqueCursors, c.opaque);
        EXPECT_EQ(o.resultCodes, c.codes);
        EXPECT_EQ(o.pageBytes, c.pageBytes);
        EXPECT_EQ(o.pageEntries, c.pageEntries);
    }
    emu::CardOptions o;
    std::string bad;
    // "fat" turns on the FAT naming rules without a limit on file size, which 0 stands for, while
    // "fat32" adds the limit. Both are ordinary words that can be combined with others, as
    // "fat32,refuse-rename" shows.
    ASSERT_TRUE(emu::CardOptions::parse("fat", o, bad));
    EXPECT_TRUE(o.fatNames);
    EXPECT_EQ(o.maxFileSize, 0u);
    ASSERT_TRUE(emu::CardOptions::parse("fat32,refuse-rename", o, bad));
    EXPECT_TRUE(o.fatNames);
    EXPECT_FALSE(o.renameReplaces);
    EXPECT_EQ(o.maxFileSize, emu::kFat32MaxFileSize);
}

// The host moves, renames or replaces a directory the service has just used,
// or one above it: no later request reaches the directory where it went, and
// a request under its old path fails or is served by what stands there now.
TEST(EmuService, HostMovesAResolvedDirectory) {
    using namespace emu::status;
    // A plain host rename, which works only within one filesystem; the outside folder and the card
    // lie side by side, so entries can move between them.
    auto mv = [](const std::string& from, const std::string& to) { ASSERT_EQ(rename(from.c_str(), to.c_str()), 0); };
    struct Case {
        const char* name;
        std::function<void(const Card&)> change;  // after the service resolved /dir/sub
        // All three are expected for the path /dir/sub as it stands after the change. Where a new
        // folder took its place, Write and List succeed in it, but Stat gives kNoEntry, because
        // the x.txt it asks for went away with the old folder.
        uint32_t write, stat, list;               // statuses of the requests under /dir/sub
        const char* landed;                       // where the Write's file is then, in the card ("": nowhere)
    } cases[] = {
        {"moved out of the card", [&](const Card& c) { mv(c.card + "/dir/sub", c.outside + "/sub2"); },
         kNoEntry, kNoEntry, kNoEntry, ""},
        {"its parent moved out", [&](const Card& c) { mv(c.card + "/dir", c.outside + "/dir"); },
         kNoEntry, kNoEntry, kNoEntry, ""},
        {"moved out, a link to it left in its place",
         [&](const Card& c) {
             mv(c.card + "/dir", c.outside + "/dir");
             ASSERT_EQ(symlink((c.outside + "/dir").c_str(), (c.card + "/dir").c_str()), 0);
         },
         kAccess, kAccess, kAccess, ""},
        {"moved out, a new folder in its place",
         [&](const Card& c) {
             mv(c.card + "/dir", c.outside + "/dir");
             ASSERT_EQ(mkdir((c.card + "/dir").c_str(), 0755), 0);
             ASSERT_EQ(mkdir((c.card + "/dir/sub").c_str(), 0755), 0);
         },
         kOk, kNoEntry, kOk, "dir/sub/new.txt"},
        {"renamed inside the card", [&](const Card& c) { mv(c.card + "/dir", c.card + "/other"); },
         kNoEntry, kNoEntry, kNoEntry, ""},
        {"swapped with a sibling",
         [&](const Card& c) {
             ASSERT_EQ(mkdir((c.card + "/twin").c_str(), 0755), 0);
             ASSERT_EQ(mkdir((c.card + "/twin/sub").c_str(), 0755), 0);
             // Three renames through a spare name exchange the two folders. The path /dir/sub then
             // leads to the empty folder made as /twin/sub, and the one the service had resolved,
             // still inside the card, is /twin/sub. Only the first may receive the new file.
             mv(c.card + "/dir", c.card + "/tmp");
             mv(c.card + "/twin", c.card + "/dir");
             mv(c.card + "/tmp", c.card + "/twin");
         },
         kOk, kNoEntry, kOk, "dir/sub/new.txt"},
    };
    for (size_t run = 0; run < 2 * std::size(cases); ++run) {
        const Case& c = cases[run % std::size(cases)];
        const bool whole = run < std::size(cases);
        SCOPED_TRACE(whole ? "whole-path opens" : "component walk");
        SCOPED_TRACE(c.name);
        Card card;
        ASSERT_EQ(mkdir((card.card + "/dir/sub").c_str(), 0755), 0);
        writeFile(card.card + "/dir/sub/x.txt", "x");
        emu::CardService svc(card.card);
        svc.setWholePathOpens(whole);
        // One entry to a page, so that a directory with two files can't be listed in one answer
        // and a listing is still open when the change happens.
        svc.setListPageLimit(0, 1);
        // The directory is resolved, and a listing of it is under way.
        ASSERT_EQ(call(svc, frame(FtOp::Stat, 0, 0, packed("/dir/sub/x.txt"))).h.status, kOk);
        // The second file gives the listing its second page; without it the cursor would be 0 and
        // the ASSERT_NE below would stop the test.
        writeFile(card.card + "/dir/sub/y.txt", "y");
        Answer page = call(svc, frame(FtOp::List, 0, 0, packed("/dir/sub")));
        ASSERT_EQ(page.h.status, kOk);
        ASSERT_NE(page.h.arg0, 0u);
        c.change(card);
        // Taken after the change, not before, because several changes themselves move a folder
        // outside. From here on only the service's requests could alter what is there.
        auto outsideBefore = snapshot(card.outside);

        EXPECT_EQ(writeReq(svc, "/dir/sub/new.txt", 0, "new").h.status, c.write);
        EXPECT_EQ(call(svc, frame(FtOp::Stat, 0, 0, packed("/dir/sub/x.txt"))).h.status, c.stat);
        // Sends the cursor from before the change. The path still decides: where nothing stands
        // there now, the listing fails and does not continue in the folder that moved away.
        EXPECT_EQ(call(svc, frame(FtOp::List, page.h.arg0, 0, packed("/dir/sub"))).h.status, c.list);
        EXPECT_EQ(snapshot(card.outside), outsideBefore);
        std::map<std::string, std::string> written, want;
        for (const auto& e : snapshot(card.card)) {
            // Collects each file of the card whose path ends in "new.txt", wherever it is. The
            // length test comes first so that size() - 7 can't wrap around for shorter paths.
            if (e.first.size() >= 7 && e.first.compare(e.first.size() - 7, 7, "new.txt") == 0) written.insert(e);
        }
        if (*c.landed) want[c.landed] = "file:new";
        // Comparing the whole set catches a write that reported the right status but landed
        // elsewhere, such as in other/sub after the rename inside the card. With an empty landed,
        // want stays empty, and so must written.
        EXPECT_EQ(written, want);
    }
}

// A Read right after a Stat that found a regular file still refuses what
// stands there by the time of the Read.
TEST(EmuService, ReadAfterStatSeesAReplacedEntry) {
    using namespace emu::status;
    struct Case {
        const char* name;
        // Puts something else at the host path that the test has just unlinked. The last row puts
        // nothing there, which leaves the entry missing.
        std::function<void(const std::string& path, const Card&)> replace;
        uint32_t status;
    } cases[] = {
        {"by a pipe", [](const std::string& p, const Card&) { mkfifo(p.c_str(), 0644); }, kAccess},
        {"by a link out", [](const std::string& p, const Card& c) { testutil::makeLink(c.outside + "/secret.txt", p); },
         kAccess},
        {"by a directory", [](const std::string& p, const Card&) { mkdir(p.c_str(), 0755); }, kIsDir},
        {"by nothing", [](const std::string&, const Card&) {}, kNoEntry},
    };
    for (size_t run = 0; run < 2 * std::size(cases); ++run) {
        const Case& c = cases[run % std::size(cases)];
        const bool whole = run < std::size(cases);
        SCOPED_TRACE(whole ? "whole-path opens" : "component walk");
        SCOPED_TRACE(c.name);
        Card card;
        emu::CardService svc(card.card);
        svc.setWholePathOpens(whole);
        // One file directly in the card and one in a subdirectory, so that the last name is looked
        // up both from the root and from a directory below it. The second round runs on the same
        // service as the first.
        for (const char* path : {"/a.txt", "/dir/inner.txt"}) {
            SCOPED_TRACE(path);
            ASSERT_EQ(call(svc, frame(FtOp::Stat, 0, 0, packed(path))).h.status, kOk);
            const std::string host = card.card + path;
            ASSERT_EQ(unlink(host.c_str()), 0);
            c.replace(host, card);
            // What the Stat learned may not decide the answer. A pipe has to be refused, as
            // reading it as a file could block, and a link must not be followed to secret.txt; the
            // empty payload shows that nothing of it came through.
            Answer a = call(svc, frame(FtOp::Read, 0, 100, packed(path)));
            EXPECT_EQ(a.h.status, c.status);
            EXPECT_TRUE(a.payload.empty());
        }
    }
}

// A path longer than the host takes in one call is walked one component at
// a time, even where whole paths are opened otherwise: its file is written
// and read back like any other.
TEST(EmuService, PathsLongerThanOneHostCall) {
    using namespace emu::status;
    Card card;
    emu::CardService svc(card.card);
    std::string path;
    for (int i = 0; i < 24; ++i) {
        // Each level adds a slash and 200 letters, so 24 levels and "/f.txt" come to 24 * 201 + 6
        // = 4830 bytes, above a PATH_MAX of 4096. Each name stays below the usual limit of 255, so
        // only the total is too long. The levels are made one by one because a Mkdir under the
        // default options needs its parent to exist.
        path += "/" + std::string(200, char('a' + i));
        ASSERT_EQ(call(svc, frame(FtOp::Mkdir, 0, 0, packed(path))).h.status, kOk) << i;
    }
    path += "/f.txt";
    // Makes sure the path really is too long on this host; with a larger PATH_MAX the rest would
    // pass without testing the walk.
    ASSERT_GT(path.size(), size_t(PATH_MAX));
    EXPECT_EQ(writeReq(svc, path, 0, "deep").h.status, kOk);
    Answer a = call(svc, frame(FtOp::Read, 0, 10, packed(path)));
    EXPECT_EQ(a.h.status, kOk);
    EXPECT_EQ(a.payload, bytes("deep"));
}

}  // namespace

// The names a FAT card can hold, and names that fold to one.
TEST(EmuService, FatNameRules) {
    using namespace emu::status;
    auto times = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // The two differ in bytes and in UTF-16 units, which shows what the length limit counts. A
    // hundred of the first are 300 bytes but 100 units and pass. Of the second, 127 make 254
    // units, one more letter makes 255 and still passes, and 128 make 256 and are too long.
    const std::string cjk = "\xe5\x90\x8d", emoji = "\xf0\x9f\x98\x80";  // one UTF-16 unit, two
    struct Case {
        std::string name;
        uint32_t status;
    } cases[] = {
        {"a.txt", kOk}, {".hidden", kOk}, {"d e", kOk}, {"x.y.", kInvalid}, {"y ", kInvalid}, {".", kInvalid},
        {"a:b.txt", kInvalid}, {"a\"b", kInvalid}, {"a*b", kInvalid}, {"a<b", kInvalid}, {"a>b", kInvalid},
        {"a?b", kInvalid}, {"a\\b", kInvalid}, {"a|b", kInvalid}, {"tab\there", kInvalid}, {"\x1f", kInvalid},
        {"del\x7f", kOk}, {"\xff", kInvalid}, {"\xc0\xaf", kInvalid}, {"\xed\xa0\x80", kInvalid},
        {"\xc3\xa9", kOk}, {"e\xcc\x81", kOk}, {times("x", 255), kOk}, {times("x", 256), kNameTooLong},
        {times(cjk, 100), kOk}, {times(cjk, 255), kOk}, {times(cjk, 256), kNameTooLong},
        {times(emoji, 127), kOk}, {times(emoji, 127) + "x", kOk}, {times(emoji, 128), kNameTooLong},
    };
    for (const Case& c : cases) EXPECT_EQ(emu::fatNameStatus(c.name), c.status) << c.name.substr(0, 40);

    // Folding works letter by letter across several alphabets, but never changes how many letters
    // there are, so a sharp s doesn't become "ss". Some literals are split in two, as in "\x93"
    // "D", because a hex escape takes in all hex digits that follow, and the D would otherwise
    // become part of it.
    struct Fold {
        const char* a;
        const char* b;
        bool same;
    } folds[] = {
        {"A.TXT", "a.txt", true},
        {"\xc3\x84rger \xc3\x9c", "\xc3\xa4rger \xc3\xbc", true},                        // Latin-1
        {"\xc5\x81\xc3\x93" "D\xc5\xb9", "\xc5\x82\xc3\xb3" "d\xc5\xba", true},              // Latin Extended-A
        {"\xce\xa3\xce\x8a\xce\xa3\xce\xa5\xce\xa6\xce\x9f\xce\xa3",                       // Greek, final sigma
         "\xcf\x83\xce\xaf\xcf\x83\xcf\x85\xcf\x86\xce\xbf\xcf\x82", true},
        {"\xd0\x81\xd0\x96", "\xd1\x91\xd0\xb6", true},                                    // Cyrillic
        {"\xef\xbc\xa1", "\xef\xbd\x81", true},                                            // full width
        {"\xc3\xa9", "e\xcc\x81", false},                                                  // NFC and NFD stay apart
        {"\xc3\x9f", "ss", false},
        {"I", "\xc4\xb1", false},  // dotless i
        {"a", "b", false},
    };
    // Only whether the two folded forms agree is tested, not what they look like, so foldName is
    // free to fold to upper or to lower case.
    for (const Fold& f : folds) EXPECT_EQ(emu::foldName(f.a) == emu::foldName(f.b), f.same) << f.a << " " << f.b;
}

// A FAT card over a plain folder: each request finds an entry whatever the
// case of its name, keeps the case an entry was made with, and refuses a new
// name the card cannot hold, leaving the card as it was.
TEST(EmuService, FatCard) {
    using namespace emu::status;
    auto write = [](const std::string& p, uint64_t offset, const std::string& data) {
        return frame(FtOp::Write, offset, data.size(), cat(packed(p), bytes(data)));
    };
    auto rename = [](const char* a, const char* b) { return frame(FtOp::Rename, 0, 0, cat(packed(a), packed(b))); };
    // For requests that carry just a path. arg0 is left at 0 except where a Remove is to be
    // recursive.
    auto one = [](FtOp op, const std::string& p, uint64_t arg0 = 0) { return frame(op, arg0, 0, packed(p)); };
    const emu::CardOptions fat = emu::CardOptions::fat();
    emu::CardOptions fatParents = fat, fatRefuse = fat;
    fatParents.mkdirMakesParents = true;
    fatRefuse.renameReplaces = false;
    // An existing entry keeps its spelling when a Write reaches it: "N" at offset 1 of
    // /dir/new.txt is added to New.Txt, giving "nN". A Rename takes the spelling of its target:
    // /B.TXT onto /A.Txt leaves one file, A.Txt, and the old a.txt is gone. Changing only the case
    // of an entry isn't a replacement, so it passes even where replacing is refused. Names that
    // can't be held give kInvalid when created, but kNoEntry when merely looked up.
    const VariantCase cases[] = {
        {"looks up without regard to case", fat,
         {{one(FtOp::Stat, "/A.TXT"), kOk}, {one(FtOp::Stat, "/DIR/Inner.Txt"), kOk}, {one(FtOp::List, "/Dir"), kOk},
          {frame(FtOp::Read, 0, 10, packed("/dIr/INNER.txt")), kOk}, {one(FtOp::Stat, "/dir/nope"), kNoEntry}},
         {{"a.txt", "file:hello"}}},
        {"a Write reaches the entry and keeps its case", fat,
         {{write("/A.TXT", 0, "HI"), kOk}, {write("/DIR/INNER.TXT", 5, "!"), kOk}, {write("/Dir/New.Txt", 0, "n"), kOk},
          {write("/dir/new.txt", 1, "N"), kOk}},
         {{"a.txt", "file:HI"}, {"A.TXT", ""}, {"dir/inner.txt", "file:inner!"}, {"dir/New.Txt", "file:nN"},
          {"dir/new.txt", ""}}},
        {"a Mkdir meets the entry", fatParents,
         {{one(FtOp::Mkdir, "/DIR"), kExists}, {one(FtOp::Mkdir, "/A.txt"), kExists}, {one(FtOp::Mkdir, "/Dir/Sub"), kOk},
          {one(FtOp::Mkdir, "/EMPTY/X/Y"), kOk}, {one(FtOp::Mkdir, "/dir/SUB"), kExists}},
         {{"dir/Sub", "dir"}, {"empty/X/Y", "dir"}, {"DIR", ""}}},
        {"a Rename that only changes the case", fat,
         {{rename("/a.txt", "/A.txt"), kOk}, {rename("/dir", "/Dir"), kOk}, {rename("/EMPTY", "/empty"), kOk}},
         {{"A.txt", "file:hello"}, {"a.txt", ""}, {"Dir/inner.txt", "file:inner"}, {"dir", ""}, {"empty", "dir"}}},
        {"a Rename onto another entry in another case replaces it", fat,
         {{write("/b.txt", 0, "bee"), kOk}, {rename("/B.TXT", "/A.Txt"), kOk}, {rename("/DIR/INNER.TXT", "/dir/X"), kOk}},
         {{"A.Txt", "file:bee"}, {"a.txt", ""}, {"b.txt", ""}, {"dir/X", "file:inner"}}},
        {"a Rename onto another entry in another case is refused where any is", fatRefuse,
         {{write("/b.txt", 0, "bee"), kOk}, {rename("/b.txt", "/A.TXT"), kExists}, {rename("/a.txt", "/A.TXT"), kOk}},
         {{"A.TXT", "file:hello"}, {"b.txt", "file:bee"}}},
        {"a Remove reaches the entry", fat,
         {{one(FtOp::Remove, "/A.TXT"), kOk}, {one(FtOp::Remove, "/DIR", 1), kOk}, {one(FtOp::Remove, "/a.txt"), kNoEntry}},
         {{"a.txt", ""}, {"dir", ""}, {"empty", "dir"}}},
        {"names the card cannot hold are refused", fatParents,
         {{write("/a:b.txt", 0, "x"), kInvalid}, {write("/dir/x.", 0, "x"), kInvalid}, {write("/y ", 0, "x"), kInvalid},
          {one(FtOp::Mkdir, "/q?/r"), kInvalid}, {one(FtOp::Mkdir, "/dir/t\x01"), kInvalid},
          {rename("/a.txt", "/a|b"), kInvalid}, {rename("/a.txt", "/A.TXT."), kInvalid},
          {write("/" + std::string(256, 'n'), 0, "x"), kNameTooLong}, {write("/a.txt", 0, "kept?"), kOk},
          {one(FtOp::Stat, "/a:b.txt"), kNoEntry}},
         {{"a.txt", "file:kept?"}, {"a:b.txt", ""}, {"dir/x.", ""}, {"dir/x", ""}, {"y ", ""}, {"q?", ""}}},
        {"a path out of the card stays refused", fat,
         {{one(FtOp::Stat, "/../outside"), kAccess}, {write("/LINKOUT/secret.txt", 0, "x"), kAccess},
          {one(FtOp::List, "/Holder/ESCAPE"), kAccess}},
         {}},
    };
    for (const VariantCase& c : cases) {
        runVariantCase(c, [](size_t i, const VariantStep& step, uint32_t status) {
            // Compared without wireStatus, as these cases expect the table's own numbers in the
            // answers.
            EXPECT_EQ(status, step.status) << "step " << i;
        });
    }

    // What a lookup answers is the stored entry's.
    Card card;
    emu::CardService svc(card.card, fat);
    Answer rd = call(svc, frame(FtOp::Read, 0, 10, packed("/DIR/INNER.TXT")));
    EXPECT_EQ(std::string(rd.payload.begin(), rd.payload.end()), "inner");
    Answer ls = call(svc, one(FtOp::List, "/DIR"));
    // The path was sent in capitals, yet the listing has to show "inner.txt" as it was stored,
    // with its size of 5, the length of "inner".
    EXPECT_EQ(ls.payload, testutil::listPage({{kFtTypeFile, 5, "inner.txt"}}));
}

// A FAT32 card holds no file of 4 GiB or more: a Write that would pass the
// last byte is refused whole, before anything is stored; an exFAT card takes it.
TEST(EmuService, Fat32FileSizeLimit) {
    const uint64_t last = emu::kFat32MaxFileSize;
    // The same writes go to both variants: "fat32" has to refuse what passes the limit, and "fat"
    // has to store it.
    for (const char* variant : {"fat32", "fat"}) {
        SCOPED_TRACE(variant);
        testutil::TempDir card;
        emu::CardOptions options;
        std::string bad;
        ASSERT_TRUE(emu::CardOptions::parse(variant, options, bad));
        emu::CardService svc(card.path(), options);
        const bool limited = options.maxFileSize != 0;
        EXPECT_EQ(writeReq(svc, "/big", 0, "start").h.status, 0u);
        // Three bytes at last - 3 end exactly at last, so the largest size allowed is still
        // accepted on both cards. The gap after "start" stays a hole where the host supports it.
        EXPECT_EQ(writeReq(svc, "/big", last - 3, "end").h.status, 0u);
        struct stat sb;
        ASSERT_EQ(stat((card / "big").c_str(), &sb), 0);
        // If the host didn't produce a file of that length, the limit can't be tested on it, so
        // the test skips.
        if (uint64_t(sb.st_size) != last) GTEST_SKIP() << "no sparse files of 4 GiB here";
        // Three bytes at last - 2 would end one byte over. The limit is on the end of the write
        // and not on its offset, which still lies inside the allowed range.
        EXPECT_EQ(writeReq(svc, "/big", last - 2, "END").h.status, limited ? emu::status::kNoSpace : 0u);
        // The other spelling reaches the same entry and must not get round the limit.
        EXPECT_EQ(writeReq(svc, "/BIG", last, "x").h.status, limited ? emu::status::kNoSpace : 0u);
        EXPECT_EQ(writeReq(svc, "/new", last, "x").h.status, limited ? emu::status::kNoSpace : 0u);
        ASSERT_EQ(stat((card / "big").c_str(), &sb), 0);
        // On the limited card the size is exactly as before: not even the two bytes of "END" that
        // would have fitted were stored. On the other card both writes end at last + 1, so the
        // second does not make the file longer.
        EXPECT_EQ(uint64_t(sb.st_size), limited ? last : last + 1);
        // The refusal comes before the file is created, so the limited card isn't left with an
        // empty "new".
        EXPECT_EQ(exists(card / "new"), !limited);
    }
}
