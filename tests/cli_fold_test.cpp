// Names that a card or a local disk may take for one (case folded, NFC and
// NFD alike): several sources whose names fold alike, a download meeting a
// local name under another spelling, and a rename between two spellings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/file_client.h"
#include "emu/card_service.h"
#include "proto/card_names.h"
#include "proto/ops.h"
#include "support/cards.h"
#include "support/cli_texts.h"
#include "support/frames.h"
#include "support/links.h"
#include "support/scripted_link.h"
#include "support/tree.h"

using namespace tovira;

namespace {

using Card = testutil::ServedCard;
using testutil::TempDir;
using testutil::texts::line;

const std::string kNfc = "caf\xc3\xa9.txt";
const std::string kNfd = "cafe\xcc\x81.txt";

using testutil::entriesIn;
using testutil::makeEntries;

// The lines of text, in order of their bytes: a walk meets a folder's
// entries in the order its listing gives.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t from = 0; from < text.size();) {
        const size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end + 1 - from));
        from = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// s with each "${L}" replaced by the local folder, and a leading "L/" too.
std::string expand(std::string s, const std::string& local) {
    if (s.rfind("L/", 0) == 0) s = local + s.substr(1);
    for (size_t at; (at = s.find("${L}")) != std::string::npos;) s.replace(at, 4, local);
    return s;
}

std::vector<std::string> expand(const std::vector<std::string>& words, const std::string& local) {
    std::vector<std::string> out;
    for (const std::string& w : words) out.push_back(expand(w, local));
    return out;
}

// Several sources whose names the destination may take for one are refused
// as two sources of one name are, before anything is sent or written:
// whatever the destination folds, it is the user's to say which one goes.
TEST(CliFold, SeveralSourcesThatFoldAlikeAreRefused) {
    struct Case {
        const char* what;
        bool fat;                           // the card folds names
        std::vector<std::string> card;      // what the card holds before
        std::vector<std::string> local;     // what the local folder holds before
        std::vector<std::string> args;
        int status;
        std::string err;                    // ${L} the local folder
        std::vector<FtOp> ops;
        std::vector<std::string> cardAfter;
        std::vector<std::string> localAfter;
    } cases[] = {
        {"put onto a FAT card, case beyond ASCII", true, {"dst/"}, {"a/", "a/\xc3\x84.txt=one", "b/", "b/\xc3\xa4.txt=two"},
         {"put", "L/a/\xc3\x84.txt", "L/b/\xc3\xa4.txt", "/dst"}, 1,
         line(msg::kSourcesFoldClash, "\xc3\x84.txt", "\xc3\xa4.txt", "/dst"), {}, {"dst/"},
         {"a/", "a/\xc3\x84.txt=one", "b/", "b/\xc3\xa4.txt=two"}},
        {"put onto a card that keeps case", false, {"dst/"}, {"a/", "a/A.txt=one", "b/", "b/a.txt=two"},
         {"put", "L/a/A.txt", "L/b/a.txt", "/dst"}, 1, line(msg::kSourcesFoldClash, "A.txt", "a.txt", "/dst"), {},
         {"dst/"}, {"a/", "a/A.txt=one", "b/", "b/a.txt=two"}},
        {"put of NFC and NFD", true, {"dst/"}, {"a/", "a/" + kNfc + "=one", "b/", "b/" + kNfd + "=two"},
         {"put", "L/a/" + kNfc, "L/b/" + kNfd, "/dst"}, 1,
         line(msg::kSourcesFoldClash, kNfc.c_str(), kNfd.c_str(), "/dst"), {}, {"dst/"},
         {"a/", "a/" + kNfc + "=one", "b/", "b/" + kNfd + "=two"}},
        {"put of folders", true, {"dst/"}, {"a/", "a/Saves/", "a/Saves/x=1", "b/", "b/saves/", "b/saves/y=2"},
         {"put", "L/a/Saves", "L/b/saves", "/dst"}, 1, line(msg::kSourcesFoldClash, "Saves", "saves", "/dst"), {},
         {"dst/"}, {"a/", "a/Saves/", "a/Saves/x=1", "b/", "b/saves/", "b/saves/y=2"}},
        {"get into an absent folder", false, {"p/", "p/Save.dat=one", "q/", "q/save.dat=two"}, {},
         {"get", "/p/Save.dat", "/q/save.dat", "L/out"}, 1,
         line(msg::kSourcesFoldClash, "Save.dat", "save.dat", "${L}/out"), {},
         {"p/", "p/Save.dat=one", "q/", "q/save.dat=two"}, {}},
        {"get into an existing folder", false, {"p/", "p/Save.dat=one", "q/", "q/save.dat=two"}, {"out/"},
         {"get", "/p/Save.dat", "/q/save.dat", "L/out/"}, 1,
         line(msg::kSourcesFoldClash, "Save.dat", "save.dat", "${L}/out/"), {},
         {"p/", "p/Save.dat=one", "q/", "q/save.dat=two"}, {"out/"}},
        {"get of a pattern's matches", false, {"p/", "p/Save.dat=one", "p/save.dat=two"}, {},
         {"get", "/p/*", "L/out"}, 1, line(msg::kSourcesFoldClash, "Save.dat", "save.dat", "${L}/out"), {FtOp::List},
         {"p/", "p/Save.dat=one", "p/save.dat=two"}, {}},
        // As before: an exact pair, and names that differ.
        {"put of one name twice", true, {"dst/"}, {"a/", "a/x.nro=one", "b/", "b/x.nro=two"},
         {"put", "L/a/x.nro", "L/b/x.nro", "/dst"}, 1, line(msg::kSourcesClash, "x.nro", "/dst"), {}, {"dst/"},
         {"a/", "a/x.nro=one", "b/", "b/x.nro=two"}},
        {"put of two names", true, {"dst/"}, {"a/", "a/x.nro=one", "b/", "b/y.nro=two"},
         {"put", "L/a/x.nro", "L/b/y.nro", "/dst"}, 0, "",
         {FtOp::Stat, FtOp::Write, FtOp::Rename, FtOp::Write, FtOp::Rename}, {"dst/", "dst/x.nro=one", "dst/y.nro=two"},
         {"a/", "a/x.nro=one", "b/", "b/y.nro=two"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card(c.fat ? emu::CardOptions::fat() : emu::CardOptions());
        TempDir local;
        makeEntries(card.dir.path(), c.card);
        makeEntries(local.path(), c.local);
        auto r = card.run(expand(c.args, local.path()));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(testutil::withoutProgress(r.err), expand(c.err, local.path()));
        EXPECT_EQ(card.ops(), c.ops);
        EXPECT_EQ(entriesIn(card.dir.path()), c.cardAfter);
        EXPECT_EQ(entriesIn(local.path()), c.localAfter);
    }
}

// A download into a folder that was there leaves a local entry that holds
// the name under another spelling as it is, and names it, as an upload
// leaves a name the card holds under another case: on a disk that folds
// names the copy would replace it (or merge with it), on one that does not
// it would stand beside it. The tree goes on. A local path the user types
// in full is the target, whatever stands beside it.
TEST(CliFold, ADownloadLeavesALocalNameUnderAnotherSpelling) {
    const std::vector<std::string> remote = {"g/", "g/save.dat=remote", "g/other=o", "g/Sub/", "g/Sub/x=x",
                                             "g/" + kNfd + "=nfd"};
    struct Case {
        const char* what;
        std::vector<std::string> local;  // below the local folder, before
        std::vector<std::string> args;
        bool inLocal;                    // run in the local folder (through tovira-emu)
        int status;
        std::string err;                 // ${L} the local folder
        std::vector<std::string> after;  // what the local folder holds afterwards
    } cases[] = {
        {"a tree into its folder", {"d/", "d/Save.dat=mine", "d/sub/", "d/sub/y=y", "d/" + kNfc + "=nfc"},
         {"get", "/g", "L/d"}, false, 1,
         line(msg::kLocalNameTaken, "/g/save.dat", "${L}/d/Save.dat") +
             line(msg::kLocalNameTaken, "/g/Sub", "${L}/d/sub") +
             line(msg::kLocalNameTaken, ("/g/" + kNfd).c_str(), ("${L}/d/" + kNfc).c_str()),
         {"d/", "d/Save.dat=mine", "d/other=o", "d/sub/", "d/sub/y=y", "d/" + kNfc + "=nfc"}},
        {"a file into a folder", {"d/", "d/Save.dat=mine"}, {"get", "/g/save.dat", "L/d"}, false, 1,
         line(msg::kLocalNameTaken, "/g/save.dat", "${L}/d/Save.dat"), {"d/", "d/Save.dat=mine"}},
        {"a file into a folder named with '/'", {"d/", "d/Save.dat=mine"}, {"get", "/g/save.dat", "L/d/"}, false, 1,
         line(msg::kLocalNameTaken, "/g/save.dat", "${L}/d/Save.dat"), {"d/", "d/Save.dat=mine"}},
        {"several sources into a folder", {"d/", "d/Save.dat=mine", "d/sub/"},
         {"get", "/g/save.dat", "/g/other", "/g/Sub", "L/d"}, false, 1,
         line(msg::kLocalNameTaken, "/g/save.dat", "${L}/d/Save.dat") +
             line(msg::kLocalNameTaken, "/g/Sub", "${L}/d/sub"),
         {"d/", "d/Save.dat=mine", "d/other=o", "d/sub/"}},
        {"a file into the working folder", {"Save.dat=mine"}, {"get", "/g/save.dat"}, true, 1,
         line(msg::kLocalNameTaken, "/g/save.dat", "Save.dat"), {"Save.dat=mine"}},
        // The target the user named.
        {"a file to its full local path", {"d/", "d/Save.dat=mine"}, {"get", "/g/save.dat", "L/d/save.dat"}, false, 0,
         "", {"d/", "d/Save.dat=mine", "d/save.dat=remote"}},
        // The very name is replaced, as before.
        {"the same name in a tree", {"d/", "d/save.dat=old", "d/Sub/"}, {"get", "/g", "L/d"}, false, 0, "",
         {"d/", "d/Sub/", "d/Sub/x=x", "d/" + kNfd + "=nfd", "d/other=o", "d/save.dat=remote"}},
        {"the same name into a folder", {"d/", "d/save.dat=old"}, {"get", "/g/save.dat", "L/d"}, false, 0, "",
         {"d/", "d/save.dat=remote"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card;
        makeEntries(card.dir.path(), remote);
        TempDir local;
        makeEntries(local.path(), c.local);
        const std::vector<std::string> args = expand(c.args, local.path());
        auto r = c.inLocal ? testutil::runEmu(card.dir.path(), args, local.path()) : card.run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(sortedLines(testutil::withoutProgress(r.err)), sortedLines(expand(c.err, local.path())));
        EXPECT_EQ(entriesIn(local.path()), sorted(c.after));
    }
}

// A console in front of a FAT card that takes a rename between two
// spellings of one name for no change, as Linux's FAT drivers do, and
// answers that it did it.
class SpellingRenameIgnored : public testutil::ForwardingLink {
public:
    using ForwardingLink::ForwardingLink;
    bool fileWrite(const void* data, int len, unsigned int timeoutMs) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        if (len >= int(proto::kHeaderSize)) {
            const FtHeader h = FtHeader::decode(bytes);
            proto::ByteReader payload(bytes + proto::kHeaderSize, size_t(len) - proto::kHeaderSize);
            FtRenameRequest rq;
            if (h.opcode == uint32_t(FtOp::Rename) && h.payloadLen == uint32_t(len) - proto::kHeaderSize &&
                FtRenameRequest::decode(h, payload, rq) && rq.from != rq.to &&
                proto::nameKey(rq.from) == proto::nameKey(rq.to)) {
                FtHeader done;
                done.opcode = h.opcode;
                done.seq = h.seq;
                pending.resize(proto::kHeaderSize);
                done.encode(pending.data());
                ++ignored;
                return true;
            }
        }
        return ForwardingLink::fileWrite(data, len, timeoutMs);
    }
    int fileReadSome(void* data, int len, unsigned int timeoutMs) override {
        if (pending.empty()) return ForwardingLink::fileReadSome(data, len, timeoutMs);
        const size_t n = std::min(pending.size(), size_t(len));
        std::memcpy(data, pending.data(), n);
        pending.erase(pending.begin(), pending.begin() + long(n));
        return int(n);
    }
    int ignored = 0;

private:
    std::vector<uint8_t> pending;
};

// mv between two spellings of one name on a FAT card whose console takes
// that rename for no change: it goes through a temporary name, and the card
// then shows the new spelling. Other renames are one Rename, as before.
TEST(CliFold, ARenameBetweenSpellingsTakesEffect) {
    struct Case {
        const char* what;
        std::vector<std::string> card;
        std::vector<std::string> args;
        std::vector<std::string> after;
        std::vector<FtOp> ops;
    } cases[] = {
        {"a file's case", {"a.txt=data"}, {"mv", "/a.txt", "/A.txt"}, {"A.txt=data"},
         {FtOp::Rename, FtOp::Rename, FtOp::List}},
        {"a folder's case", {"dir/", "dir/x=x"}, {"mv", "dir", "Dir"}, {"Dir/", "Dir/x=x"},
         {FtOp::Rename, FtOp::Rename, FtOp::List}},
        {"in a folder, the folder spelt otherwise", {"d/", "d/save.dat=s"}, {"mv", "/d/save.dat", "/D/Save.dat"},
         {"d/", "d/Save.dat=s"}, {FtOp::Rename, FtOp::Rename, FtOp::List}},
        {"NFC to NFD", {kNfc + "=data"}, {"mv", "/" + kNfc, "/" + kNfd}, {kNfd + "=data"},
         {FtOp::Rename, FtOp::Rename, FtOp::List}},
        {"another name", {"a.txt=data"}, {"mv", "/a.txt", "/b.txt"}, {"b.txt=data"}, {FtOp::Rename}},
        {"the same name", {"a.txt=data"}, {"mv", "/a.txt", "/a.txt"}, {"a.txt=data"}, {FtOp::Rename}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card(emu::CardOptions::fat());
        makeEntries(card.dir.path(), c.card);
        SpellingRenameIgnored console(card.link);
        auto r = testutil::runCaptured(c.args, console);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(entriesIn(card.dir.path()), c.after);
        EXPECT_EQ(card.ops(), c.ops);
        EXPECT_EQ(console.ignored, 0);
    }
}

// The Renames' paths, from the requests the scripted console received.
std::vector<std::pair<std::string, std::string>> renamesOf(const testutil::ScriptedLink& link) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& rq : link.requests) {
        if (rq.header.opcode != uint32_t(FtOp::Rename)) continue;
        proto::ByteReader r(rq.payload);
        FtRenameRequest in;
        EXPECT_TRUE(FtRenameRequest::decode(rq.header, r, in));
        got.emplace_back(in.from, in.to);
    }
    return got;
}

// A rename between spellings succeeds only where the listing afterwards
// shows the new one; where the second Rename fails, the first is undone,
// or the line says where the entry may be. Each failure is one line.
TEST(CliFold, ARenameBetweenSpellingsIsCheckedAfterwards) {
    using testutil::responseFrame;
    const auto done = [] { return responseFrame({}); };
    const auto refused = [](uint32_t status) { return responseFrame({}, 0, 0, status); };
    const auto listing = [](const std::vector<FtEntry>& entries) { return responseFrame(testutil::listPage(entries)); };
    const std::string temp = "${T}";
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> answers;  // to the requests in turn
        int status;
        std::string err;                            // ${T} the temporary path
        std::vector<std::pair<std::string, std::string>> renames;  // ${T} the temporary path
        std::vector<FtOp> ops;
    } cases[] = {
        {"done", {done(), done(), listing({{2, 4, "A.txt"}})}, 0, "", {{"/a.txt", temp}, {temp, "/A.txt"}},
         {FtOp::Rename, FtOp::Rename, FtOp::List}},
        {"the card still shows the old spelling", {done(), done(), listing({{2, 4, "a.txt"}})}, 1,
         line(msg::kRenameUnchanged, "/A.txt"), {{"/a.txt", temp}, {temp, "/A.txt"}},
         {FtOp::Rename, FtOp::Rename, FtOp::List}},
        {"the listing afterwards refused", {done(), done(), refused(5)}, 1,
         line(msg::kRenameUnconfirmed, "/A.txt", "设备错误 5"), {{"/a.txt", temp}, {temp, "/A.txt"}},
         {FtOp::Rename, FtOp::Rename, FtOp::List}},
        {"the first Rename refused", {refused(2)}, 1, line(msg::kRenameFailed, "设备错误 2"), {{"/a.txt", temp}},
         {FtOp::Rename}},
        {"the second Rename refused", {done(), refused(5), done()}, 1, line(msg::kRenameFailed, "设备错误 5"),
         {{"/a.txt", temp}, {temp, "/A.txt"}, {temp, "/a.txt"}}, {FtOp::Rename, FtOp::Rename, FtOp::Rename}},
        {"the second Rename and its undoing refused", {done(), refused(5), refused(5)}, 1,
         line(msg::kRenameLeftAt, "设备错误 5", "${T}"), {{"/a.txt", temp}, {temp, "/A.txt"}, {temp, "/a.txt"}},
         {FtOp::Rename, FtOp::Rename, FtOp::Rename}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::ScriptedLink link;
        link.strays = false;
        for (const auto& a : c.answers) link.addBytes(a);
        auto r = testutil::runCaptured({"mv", "/a.txt", "/A.txt"}, link);
        const auto renames = renamesOf(link);
        ASSERT_FALSE(renames.empty());
        // The temporary name is the client's own, beside the target, and
        // one that no sweep takes for a leftover.
        const std::string t = renames[0].second;
        EXPECT_EQ(t.rfind("/.A.txt.tovira-mv-", 0), 0u) << t;
        EXPECT_FALSE(FileClient::isTempName(t.substr(1))) << t;
        std::string err = c.err;
        if (err.find("${T}") != std::string::npos) err.replace(err.find("${T}"), 4, t);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        auto want = c.renames;
        for (auto& p : want) {
            if (p.first == temp) p.first = t;
            if (p.second == temp) p.second = t;
        }
        EXPECT_EQ(renames, want);
        std::vector<FtOp> ops;
        for (const auto& rq : link.requests) ops.push_back(FtOp(rq.header.opcode));
        EXPECT_EQ(ops, c.ops);
    }
}

}  // namespace
