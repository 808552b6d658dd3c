// Every transfer command of the tool against one fault at every exchange it
// makes: a failed request write, a failed response read, a cut cable, and a
// device answering with a wrong magic, an oversized payloadLen, a non-zero
// status, a truncated payload or late surplus bytes. A clean run first
// records, before each exchange, what the host folder, the card folder and
// the two output streams hold; a run with a fault at exchange k must then end
// exactly where the clean run stood when the fault struck: status 1, the
// output drawn so far plus one failure line, no temporary or partial file,
// every earlier file complete and every later one untouched. Where a fault
// cannot fail the command (it hits an exchange whose failure the command
// tolerates, or nothing follows the surplus), the run must end like the
// clean one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/tally.h"
#include "cli/transfer.h"
#include "client/file_client.h"
#include "emu/card_service.h"
#include "emu/loopback_link.h"
#include "proto/frame.h"
#include "proto/records.h"
#include "support/cards.h"
#include "support/cli_texts.h"
#include "support/frames.h"
#include "support/links.h"
#include "support/test_util.h"
#include "support/tool_run.h"
#include "support/tree.h"

using namespace tovira;

namespace {

namespace texts = testutil::texts;
using testutil::letters;
using testutil::makeDir;
using testutil::RecordingLink;
using testutil::SeenFrame;
using testutil::Tree;
using testutil::writeFile;

constexpr size_t kBig = 0x80000 + 100;  // two chunks in either direction

// ---------------------------------------------------------------- trees

// The client downloads into ".<name>.tovira-XXXXXXXXXXXX" beside the target,
// and uploads into such a name beside the remote target. A snapshot writes
// the random part and its check as X's (below), which are one too.
const char kMaskedTail[] = ".tovira-XXXXXXXXXXXX";
bool isTempName(const std::string& name) {
    const size_t n = sizeof kMaskedTail - 1;
    return FileClient::isTempName(name) || (name.size() > n && name.compare(name.size() - n, n, kMaskedTail) == 0);
}

// The remote target whose temporary name path is ("/d/.x.tovira-AbCdEf" -> "/d/x").
std::string targetOfTemp(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    if (!isTempName(name)) return path;
    return path.substr(0, slash + 1) + name.substr(1, name.size() - 1 - std::string(kMaskedTail).size());
}

// Files as digests: a readable failure message rather than half a megabyte.
// Temporary names end in a random part, which differs from run to run.
Tree snapshot(const std::string& root, bool skipTemps = false) {
    testutil::SnapshotOptions o;
    o.digest = true;
    if (skipTemps) o.skip = isTempName;
    Tree t;
    for (auto& kv : testutil::snapshot(root, o)) {
        const bool temp = isTempName(kv.first.substr(kv.first.rfind('/') + 1));
        t[temp ? kv.first.substr(0, kv.first.size() - 12) + "XXXXXXXXXXXX" : kv.first] = kv.second;
    }
    return t;
}

Tree withoutTemps(const Tree& t) {
    Tree out;
    for (const auto& kv : t) {
        if (!isTempName(kv.first.substr(kv.first.rfind('/') + 1))) out.insert(kv);
    }
    return out;
}

std::vector<std::string> tempsIn(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& kv : snapshot(root)) {
        std::string name = kv.first.substr(kv.first.rfind('/') + 1);
        if (isTempName(name)) found.push_back(kv.first);
    }
    return found;
}

// ---------------------------------------------------------------- scenarios

enum class Kind { Get, Ls, Put, Nro };

struct Scenario {
    const char* name;
    Kind kind;
    std::vector<std::string> args;  // "@" at the start stands for the host folder
    size_t pageEntries;             // listing page size of the device (0: as large as fits)
    const char* remotePrefix;       // an upload's remote path with this prefix ...
    const char* localPrefix;        // ... comes from the local path with this one ("@" as above)
    bool targetIsFile = false;      // put's target is an existing file: its Stat decides nothing
};

void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.name; }

// dir/a.txt, dir/sub/big.bin, dir/sub/empty, dir/z.txt, their bytes from seed on.
void makeTree(const std::string& dir, unsigned seed) {
    makeDir(dir);
    writeFile(dir + "/a.txt", letters(10, seed));
    makeDir(dir + "/sub");
    writeFile(dir + "/sub/big.bin", letters(kBig, seed + 1));
    writeFile(dir + "/sub/empty", "");
    writeFile(dir + "/z.txt", letters(20, seed + 2));
}

void makeCard(const std::string& card) {
    makeDir(card + "/d");
    writeFile(card + "/d/big.bin", letters(kBig, 1));
    makeTree(card + "/tree", 2);
    makeDir(card + "/up");
}

void makeHost(const std::string& host, Kind kind) {
    if (kind == Kind::Get) {
        writeFile(host + "/out.bin", "an existing target");
        makeDir(host + "/dl");
        writeFile(host + "/dl/a.txt", "an existing file inside the target tree");
        writeFile(host + "/dl/keep.txt", "not on the card");
    }
    if (kind == Kind::Put || kind == Kind::Nro) {
        makeDir(host + "/src");
        writeFile(host + "/src/payload.bin", letters(kBig, 5));
        writeFile(host + "/src/app.nro", letters(kBig, 6));
        makeTree(host + "/tree", 7);
    }
}

std::string expand(const std::string& s, const std::string& host) { return !s.empty() && s[0] == '@' ? host + s.substr(1) : s; }

// A fresh card folder and host folder for one run.
struct Folders : testutil::HostAndCard {
    explicit Folders(const Scenario& sc) {
        makeCard(card);
        makeHost(host, sc.kind);
    }
};

struct World : Folders {
    LoopbackLink link;
    explicit World(const Scenario& sc) : Folders(sc), link(card) {
        if (sc.pageEntries) link.device().card().setListPageLimit(0, sc.pageEntries);
    }
    std::vector<std::string> args(const Scenario& sc) const {
        std::vector<std::string> a;
        for (const auto& w : sc.args) a.push_back(expand(w, host));
        return a;
    }
};

// What the clean run showed just before each exchange.
struct Step {
    SeenFrame req;
    uint32_t status = 0;      // of the clean answer
    uint32_t answerLen = 0;   // payloadLen of the clean answer
    size_t outAt = 0;         // standard output written before the request
    size_t errAt = 0;         // standard error written before the request
    Tree local;               // host folder before the request (temporary files left out)
    Tree card;                // card folder once the device has served it
};

struct Clean {
    std::vector<Step> steps;  // steps[k - 1] is exchange k
    std::string host;  // the host folder of the clean run
    Tree card0;
    Tree local0;
    int status = -1;
    std::string out, err;
    Tree localEnd, cardEnd;
    const Step& at(size_t k) const { return steps.at(k - 1); }
    const Tree& cardBefore(size_t k) const { return k == 1 ? card0 : at(k - 1).card; }
};

Clean cleanRun(const Scenario& sc) {
    World w(sc);
    Clean c;
    c.host = w.host;
    c.card0 = snapshot(w.card);
    c.local0 = snapshot(w.host);
    RecordingLink tap(w.link);
    testutil::Capture cap;
    w.link.hooks().rewrite = [&](uint64_t, const FtHeader&, std::vector<uint8_t>& frame) {
        Step s;
        s.req = *tap.lastRequest();
        FtHeader h = FtHeader::decode(frame.data());
        s.status = h.status;
        s.answerLen = h.payloadLen;
        s.outAt = cap.outSize();
        s.errAt = cap.errSize();
        s.local = snapshot(w.host, true);
        s.card = snapshot(w.card);
        c.steps.push_back(s);
    };
    c.status = testutil::runFrame(w.args(sc), tap);
    c.out = cap.finish().out;
    c.err = cap.finish().err;
    // Reads come after the answer was made; take their numbers from the tap.
    const std::vector<SeenFrame> sent = tap.requests();
    EXPECT_EQ(sent.size(), c.steps.size());
    for (size_t i = 0; i < c.steps.size() && i < sent.size(); ++i) c.steps[i].req.firstRead = sent[i].firstRead;
    c.localEnd = snapshot(w.host);
    c.cardEnd = snapshot(w.card);
    return c;
}

// ---------------------------------------------------------------- faults

enum class Fault { WriteHeader, WritePayload, ReadFail, Cut, BadMagic, Oversize, Status, Truncate, LateSurplus };

const Fault kFaults[] = {Fault::WriteHeader, Fault::WritePayload, Fault::ReadFail, Fault::Cut,        Fault::BadMagic,
                         Fault::Oversize,    Fault::Status,       Fault::Truncate, Fault::LateSurplus};

const char* faultName(Fault f) {
    switch (f) {
        case Fault::WriteHeader: return "request header write fails";
        case Fault::WritePayload: return "request payload write fails";
        case Fault::ReadFail: return "response read fails";
        case Fault::Cut: return "cable cut mid-header";
        case Fault::BadMagic: return "wrong magic";
        case Fault::Oversize: return "payloadLen 0x80001";
        case Fault::Status: return "status 5";
        case Fault::Truncate: return "truncated payload";
        case Fault::LateSurplus: return "late surplus";
    }
    return "?";
}

// The client's text for the failed exchange.
std::string reasonOf(Fault f) {
    switch (f) {
        case Fault::WriteHeader: return texts::kSendHeaderFailed;
        case Fault::WritePayload: return texts::kSendPayloadFailed;
        case Fault::ReadFail:
        case Fault::Cut: return texts::kConnectionLost;
        case Fault::BadMagic:
        case Fault::LateSurplus: return texts::kOutOfStep;
        case Fault::Oversize: return texts::kResponseTooLarge;
        case Fault::Status: return texts::deviceError(5);
        case Fault::Truncate: return texts::kResponseDataFailed;
    }
    return "?";
}

void arm(LoopbackLink::Hooks& hk, const Clean& c, size_t k, Fault f) {
    const Step& s = c.at(k);
    auto at = [](uint64_t ex, std::function<void(std::vector<uint8_t>&)> fn) {
        return [ex, fn](uint64_t n, const FtHeader&, std::vector<uint8_t>& frame) {
            if (n == ex) fn(frame);
        };
    };
    switch (f) {
        case Fault::WriteHeader: hk.failWriteAt = s.req.call; break;
        case Fault::WritePayload: hk.failWriteAt = s.req.payloadCall; break;
        case Fault::ReadFail: hk.failReadAt = s.req.firstRead; break;
        case Fault::Cut:
            // Half a header arrives, then the device is gone.
            hk.cutAfterExchanges = k;
            hk.rewrite = at(k, [](std::vector<uint8_t>& fr) { fr.resize(20); });
            break;
        case Fault::BadMagic:
            hk.rewrite = at(k, [](std::vector<uint8_t>& fr) { testutil::editHeader(fr, [](FtHeader& h) { h.magic = 0x47525654; }); });
            break;
        case Fault::Oversize:
            hk.rewrite = at(k, [](std::vector<uint8_t>& fr) {
                testutil::editHeader(fr, [](FtHeader& h) { h.payloadLen = proto::kMaxPayload + 1; });
            });
            break;
        case Fault::Status:
            hk.rewrite = at(k, [](std::vector<uint8_t>& fr) { testutil::editHeader(fr, [](FtHeader& h) { h.status = 5; }); });
            break;
        case Fault::Truncate:
            // Half the announced payload, the rest never comes. An answer
            // without payload announces 16 bytes and sends 8: a frame the
            // client cannot complete is a failure even where it would not
            // look at the payload, since it cannot tell where the next one starts.
            hk.rewrite = at(k, [](std::vector<uint8_t>& fr) {
                uint32_t len = FtHeader::decode(fr.data()).payloadLen;
                if (len > 0) {
                    fr.resize(proto::kHeaderSize + len / 2);
                } else {
                    testutil::editHeader(fr, [](FtHeader& h) { h.payloadLen = 16; });
                    fr.resize(proto::kHeaderSize + 8, 'x');
                }
            });
            break;
        case Fault::LateSurplus:
            // Stray bytes after answer k that only the next exchange reads.
            hk.rewrite = at(k + 1, [](std::vector<uint8_t>& fr) { fr.insert(fr.begin(), 8, uint8_t(0xEE)); });
            break;
    }
}

// ---------------------------------------------------------------- expected outcome

struct Expect {
    int status = 1;
    std::string out, err;
    Tree local, card;
};

Expect cleanOutcome(const Clean& c) {
    Expect e;
    e.status = c.status;
    e.out = c.out;
    e.err = c.err;
    e.local = c.localEnd;
    e.card = c.cardEnd;
    return e;
}

std::string localOf(const Scenario& sc, const std::string& host, const std::string& remote) {
    std::string rp = sc.remotePrefix;
    return expand(sc.localPrefix, host) + remote.substr(rp.size());
}

// The failure line of the step that exchange k belongs to, without its
// reason; empty for a Stat whose failure the command goes on from.
std::string messageOf(const Scenario& sc, const Clean& c, const std::string& host, size_t k) {
    const SeenFrame& r = c.at(k).req;
    switch (static_cast<FtOp>(r.header.opcode)) {
        case FtOp::Stat:
            if (sc.kind == Kind::Put || sc.kind == Kind::Nro) return "";
            // The download walk asks first; the client asks again before its reads.
            if (k > 1 && c.at(k - 1).req.header.opcode == uint32_t(FtOp::Stat) && c.at(k - 1).req.path() == r.path())
                return texts::downloadFailed(r.path());
            return texts::readFailed(r.path());
        case FtOp::Read: return texts::downloadFailed(r.path());
        case FtOp::List:
            // Before an upload, the listing only looks for temporary files left behind.
            if (sc.kind == Kind::Put || sc.kind == Kind::Nro) return "";
            return sc.kind == Kind::Ls ? texts::listFailed() : texts::listFailed(r.path());
        case FtOp::Mkdir: return texts::mkdirFailed(r.path());
        case FtOp::Write:
        case FtOp::Rename: return texts::uploadFailed(localOf(sc, host, targetOfTemp(r.path())));
        default: return "?";
    }
}

// Exchange k fails with reason; the command stops there.
Expect stopsAt(const Scenario& sc, const Clean& c, const std::string& host, size_t k, const std::string& reason,
               const Tree& card) {
    Expect e;
    const Step& s = c.at(k);
    e.out = c.out.substr(0, s.outAt);
    e.err = c.err.substr(0, s.errAt) + messageOf(sc, c, host, k) + reason + "\n";
    e.local = s.local;
    e.card = card;
    return e;
}

Expect expectedIn(const Scenario& sc, const Clean& c, const std::string& host, size_t k, Fault f);

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// The clean run's outputs name its own host folder; this run has another.
Expect expected(const Scenario& sc, const Clean& c, const std::string& host, size_t k, Fault f) {
    Expect e = expectedIn(sc, c, c.host, k, f);
    e.out = replaced(e.out, c.host, host);
    e.err = replaced(e.err, c.host, host);
    return e;
}

// The remote top of a tree transfer.
std::string remoteTop(const Scenario& sc) { return sc.kind == Kind::Get ? sc.args.at(1) : sc.remotePrefix; }

// The entry of a tree that exchange k is about, below the command's own
// path; empty when it is about that path itself.
std::string treeEntryOf(const Scenario& sc, const Clean& c, size_t k) {
    if (sc.kind != Kind::Get && sc.kind != Kind::Put) return "";
    const std::string top = remoteTop(sc);
    const std::string path = targetOfTemp(c.at(k).req.path());
    if (top.empty() || path.compare(0, top.size() + 1, top + "/") != 0) return "";
    return path;
}

// Exchange k, a request about one entry inside a tree, is refused: the walk
// reports that entry and goes on with the next ones as the clean run did.
// What the device did before it said no (a folder made, a file renamed into
// place) stays; what the entry would have brought otherwise is missing.
Expect skipsAt(const Scenario& sc, const Clean& c, const std::string& host, size_t k, const std::string& reason) {
    const size_t n = c.steps.size();
    const std::string entry = treeEntryOf(sc, c, k);
    auto within = [&entry](const std::string& p) { return p == entry || p.compare(0, entry.size() + 1, entry + "/") == 0; };
    size_t j = k + 1;
    while (j <= n && within(targetOfTemp(c.at(j).req.path()))) ++j;
    Expect e = cleanOutcome(c);
    e.status = 1;
    e.err = c.err.substr(0, c.at(k).errAt) + messageOf(sc, c, host, k) + reason + "\n" +
            (j <= n ? c.err.substr(c.at(j).errAt) : std::string());
    const uint32_t op = c.at(k).req.header.opcode;
    // What stood there before the run keeps its old bytes.
    auto keepOld = [](Tree& t, const Tree& before, const std::string& key) {
        for (const auto& kv : before) {
            if (kv.first == key || kv.first.compare(0, key.size() + 1, key + "/") == 0) t[kv.first] = kv.second;
        }
    };
    auto dropBelow = [](Tree& t, const std::string& key, bool itself) {
        for (auto it = t.begin(); it != t.end();) {
            const bool below = it->first.compare(0, key.size() + 1, key + "/") == 0;
            it = below || (itself && it->first == key) ? t.erase(it) : std::next(it);
        }
    };
    if (sc.kind == Kind::Get) {
        const std::string top = expand(sc.args.at(2), host).substr(host.size() + 1);
        const std::string key = top + entry.substr(remoteTop(sc).size());
        dropBelow(e.local, key, op == uint32_t(FtOp::Read));
        keepOld(e.local, c.local0, key);
    } else if (op != uint32_t(FtOp::Rename)) {
        dropBelow(e.card, entry.substr(1), op == uint32_t(FtOp::Write));
        keepOld(e.card, c.card0, entry.substr(1));
    }
    return e;
}

Expect expectedIn(const Scenario& sc, const Clean& c, const std::string& host, size_t k, Fault f) {
    const size_t n = c.steps.size();
    if (f == Fault::LateSurplus) {
        // Nothing reads after the last answer; otherwise the next exchange
        // meets the stray bytes where its magic should be.
        if (k == n) return cleanOutcome(c);
        ++k;
        f = Fault::BadMagic;
    }
    const Step& s = c.at(k);
    const bool requestLost = f == Fault::WriteHeader || f == Fault::WritePayload;
    const std::string msg = messageOf(sc, c, host, k);
    const uint32_t op = s.req.header.opcode;
    // A refused listing of the one path of ls names that path.
    const std::string said = reasonOf(f) + (f == Fault::Status && sc.kind == Kind::Ls && op == uint32_t(FtOp::List)
                                                ? ";远端 " + s.req.path()
                                                : std::string());
    // One entry of a tree refused: the rest of the tree goes on.
    if (!msg.empty() && f == Fault::Status && !treeEntryOf(sc, c, k).empty()) return skipsAt(sc, c, host, k, said);
    if (!msg.empty() && f == Fault::Status && (op == uint32_t(FtOp::Write) || op == uint32_t(FtOp::Rename))) {
        // The device did the work, but said no: the client removes what the
        // upload has written (a temporary file, or a new file under its
        // name) and the card is as before the upload of this file. A
        // Rename that was done leaves the new file in place.
        if (op == uint32_t(FtOp::Rename)) return stopsAt(sc, c, host, k, said, s.card);
        Tree card = withoutTemps(c.cardBefore(k));
        if (s.req.path() == targetOfTemp(s.req.path())) card.erase(s.req.path().substr(1));
        return stopsAt(sc, c, host, k, said, card);
    }
    if (!msg.empty()) return stopsAt(sc, c, host, k, said, requestLost ? c.cardBefore(k) : s.card);
    if (op == uint32_t(FtOp::List)) {
        // The look for temporary files left in the folder, before the
        // upload's first Write: its failure is no matter. That Write drops
        // the List's unread answer (failed read); after a failed payload
        // write its frame went to complete the List's, so no answer of its
        // own ever comes; after a cut nothing gets out.
        EXPECT_LT(k, n);
        EXPECT_EQ(c.at(k + 1).req.header.opcode, uint32_t(FtOp::Write));
        switch (f) {
            case Fault::WritePayload: return stopsAt(sc, c, host, k + 1, texts::kNoAnswer, c.cardBefore(k + 1));
            case Fault::Cut: return stopsAt(sc, c, host, k + 1, texts::kSendHeaderFailed, c.cardBefore(k + 1));
            default: return cleanOutcome(c);
        }
    }

    // A Stat whose failure the upload goes on from: the stream is left
    // clean (the answer was read whole, or never asked for), holds the
    // unread answer (failed read: the next exchange drops it, as the answer
    // to another request), has the device waiting for the rest of the Stat
    // (failed payload write: the next request completes it, the device
    // refuses the malformed result with status 71, which the next exchange
    // drops, and resynchronises on the magic, so that exchange waits in vain
    // for its own answer), or is dead (cut).
    if (s.status != 0) {
        // The path is missing, so the command makes it a little later in any
        // case: at most another Stat of the same path comes first.
        size_t j = k + 1;
        while (j <= n && c.at(j).req.header.opcode == uint32_t(FtOp::Stat) && c.at(j).req.path() == s.req.path()) ++j;
        EXPECT_LE(j, n);
        EXPECT_EQ(c.at(j).req.header.opcode, uint32_t(FtOp::Mkdir));
        EXPECT_EQ(c.at(j).req.path(), s.req.path());
        switch (f) {
            // The request right after completes the Stat's payload and is
            // lost with it; when that is another tolerated Stat, the rest
            // goes as in the clean run.
            case Fault::WritePayload:
                if (j > k + 1) return cleanOutcome(c);
                return stopsAt(sc, c, host, j, texts::kNoAnswer, c.cardBefore(j));
            case Fault::Cut: return stopsAt(sc, c, host, j, texts::kSendHeaderFailed, c.cardBefore(j));
            default: return cleanOutcome(c);
        }
    }
    EXPECT_TRUE(sc.kind == Kind::Put && k == 1) << "no rule for a tolerated Stat here";
    const std::string local = expand(sc.args.at(1), host);
    Expect e;
    e.out = c.out.substr(0, s.outAt);
    e.local = s.local;
    e.card = c.card0;
    // The first Write drops the Stat's unread answer (failed read). After a
    // failed payload write its frame went to complete the Stat's, so no
    // answer of its own ever comes. After a cut nothing gets out.
    std::string reason;
    if (f == Fault::WritePayload) reason = texts::kNoAnswer;
    if (f == Fault::Cut) reason = texts::kSendHeaderFailed;
    if (sc.targetIsFile) {
        // The target is the path itself, whatever the Stat says.
        if (reason.empty()) return cleanOutcome(c);
        e.err = c.err.substr(0, s.errAt) + texts::uploadFailed(local) + reason + "\n";
        return e;
    }
    // The target of put is an existing directory, but the tool cannot know
    // it now: it takes the path as the file's full name, sends the file to
    // a temporary name beside it, and the device refuses to rename a file
    // onto a directory (21); the temporary file is removed.
    std::string drawn;
    if (reason.empty()) {
        reason = texts::deviceError(21);
        const std::string label = local.substr(local.rfind('/') + 1);
        const std::string target = s.req.path();
        const size_t slash = target.rfind('/');
        const std::string temp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".tovira-XXXXXXXXXXXX";
        const uint64_t room = proto::kMaxPayload - proto::packPath(temp).size();
        drawn = testutil::progress(label, room, kBig) + testutil::progress(label, kBig, kBig);
    }
    e.err = c.err.substr(0, s.errAt) + drawn + texts::uploadFailed(local) + reason + "\n";
    return e;
}

// Failure lines on standard error, progress redraws left out.
size_t failureLines(const std::string& err) {
    std::string rest = testutil::withoutProgress(err);
    size_t lines = 0;
    for (char ch : rest)
        if (ch == '\n') ++lines;
    if (!rest.empty() && rest.back() != '\n') ++lines;
    return lines;
}

// ---------------------------------------------------------------- the test

const Scenario kScenarios[] = {
    {"get_file", Kind::Get, {"get", "/d/big.bin", "@/out.bin"}, 0, "", ""},
    {"get_tree", Kind::Get, {"get", "/tree", "@/dl"}, 2, "", ""},
    {"put_file", Kind::Put, {"put", "@/src/payload.bin", "/up"}, 0, "/up/payload.bin", "@/src/payload.bin"},
    {"put_over", Kind::Put, {"put", "@/src/payload.bin", "/d/big.bin"}, 0, "/d/big.bin", "@/src/payload.bin", true},
    {"put_tree", Kind::Put, {"put", "@/tree", "/newtree"}, 0, "/newtree", "@/tree"},
    {"ls", Kind::Ls, {"ls", "/tree"}, 1, "", ""},
    {"nro", Kind::Nro, {"nro", "@/src/app.nro"}, 0, "/switch/app.nro", "@/src/app.nro"},
};

class FaultInjection : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultInjection, EndsWhereTheCleanRunStoodOrLikeIt) {
    const Scenario& sc = GetParam();
    const Clean clean = cleanRun(sc);
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_GE(clean.steps.size(), 3u);
    for (size_t k = 1; k <= clean.steps.size(); ++k) {
        // One read per answer in a clean run, so failReadAt names exchange k's.
        ASSERT_EQ(clean.at(k).req.firstRead, k);
    }

    size_t cases = 0;
    for (size_t k = 1; k <= clean.steps.size(); ++k) {
        for (Fault f : kFaults) {
            const Step& s = clean.at(k);
            // A small request goes out in one write, its payload with its header.
            if (f == Fault::WritePayload && (s.req.payloadCall == 0 || s.req.payloadCall == s.req.call)) continue;
            SCOPED_TRACE(std::string(sc.name) + ": exchange " + std::to_string(k) + " (opcode " +
                         std::to_string(s.req.header.opcode) + " " + s.req.path() + "): " + faultName(f));
            World w(sc);
            const Expect want = expected(sc, clean, w.host, k, f);
            arm(w.link.hooks(), clean, k, f);
            RecordingLink rec(w.link);  // prints the frames of a failing case
            testutil::RunResult r = testutil::runCaptured(w.args(sc), rec);
            const int status = r.status;
            const std::string& out = r.out;
            const std::string& err = r.err;
            ++cases;
            EXPECT_EQ(status, want.status);
            EXPECT_EQ(out, want.out);
            EXPECT_EQ(err, want.err);
            EXPECT_LE(failureLines(err), 1u) << err;
            EXPECT_EQ(tempsIn(w.host), std::vector<std::string>{});
            EXPECT_EQ(snapshot(w.host), want.local);
            EXPECT_EQ(snapshot(w.card), want.card);
            if (::testing::Test::HasFailure()) return;
        }
    }
    std::printf("%s: %zu exchanges, %zu fault cases\n", sc.name, clean.steps.size(), cases);
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultInjection, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- a cut large transfer, run again

// A large file that the link cuts short keeps what crossed under a kept
// part's name; the same transfer run again goes on from it and ends with
// the whole file, byte for byte, and nothing left over. The walks run with
// a client whose large files start at kResumeFrom, so that the files stay
// small; the tool's own 16 MiB is the same code.
constexpr uint64_t kResumeFrom = 0x80000;
constexpr size_t kLarge = 2 * 0x80000 + 300;  // three chunks either way

struct ResumeCase {
    const char* name;
    Kind kind;  // Get or Put
    const char* from;  // the source: "@..." on the host, "/..." on the card
    const char* to;    // the target
    const char* elsewhere;  // another target beside it (nullptr: not tried)
};

const ResumeCase kResumeCases[] = {
    {"get_file", Kind::Get, "/big/one.bin", "@/out.bin", "@/other.bin"},
    {"get_tree", Kind::Get, "/big", "@/dl", nullptr},
    {"put_file", Kind::Put, "@/big/one.bin", "/up/one.bin", "/up/other.bin"},
    {"put_tree", Kind::Put, "@/big", "/up/big", nullptr},
};

void PrintTo(const ResumeCase& rc, std::ostream* os) { *os << rc.name; }

// big/one.bin and big/sub/two.bin large, big/small.txt not.
void makeBig(const std::string& dir, unsigned seed) {
    makeDir(dir);
    makeDir(dir + "/sub");
    writeFile(dir + "/one.bin", letters(kLarge, seed));
    writeFile(dir + "/small.txt", letters(30, seed + 1));
    writeFile(dir + "/sub/two.bin", letters(kLarge + 7, seed + 2));
}

struct ResumeFolders : testutil::HostAndCard {
    ResumeFolders() {
        makeBig(card + "/big", 1);
        makeDir(card + "/up");
        makeBig(host + "/big", 4);
    }
    std::string path(const char* p) const { return p[0] == '@' ? host + (p + 1) : card + p; }
    // Where the kept parts of this case's target are.
    std::string targetSide(const ResumeCase& rc) const { return rc.kind == Kind::Get ? host : card; }
};

// What one run of the walk did.
struct WalkRun {
    bool ok = false;
    std::string err;
    Tally tally;
    uint64_t moved = 0;   // data bytes asked for by Reads and carried by Writes
    uint64_t exchanges = 0;
    uint64_t kept = -1;   // from the line that tells it; -1: no such line
    size_t keptLines = 0;
};

// How the first run ends at exchange k.
enum class Cut { Link, Cancel, Refusal };

WalkRun runWalk(const ResumeCase& rc, const ResumeFolders& f, const emu::CardOptions& options, const char* to,
                size_t cutAt = 0, Cut how = Cut::Link, int64_t keepFor = FileClient::Resume().keepFor) {
    LoopbackLink link(f.card, options);
    EXPECT_TRUE(link.open());
    FileClient client(&link);
    FileClient::Resume resume;
    resume.keep = true;
    resume.from = kResumeFrom;
    resume.keepFor = keepFor;
    client.setResume(resume);
    std::atomic<bool> cancel{false};
    client.setCancelFlag(&cancel);
    if (cutAt != 0 && how == Cut::Link) {
        // Half the answer to exchange k arrives, then the device is gone:
        // what that exchange carried may or may not have been done.
        link.hooks().cutAfterExchanges = cutAt;
        link.hooks().rewrite = [cutAt](uint64_t n, const FtHeader&, std::vector<uint8_t>& fr) {
            if (n == cutAt) fr.resize(20);
        };
    } else if (cutAt != 0 && how == Cut::Cancel) {
        link.hooks().rewrite = [cutAt, &cancel](uint64_t n, const FtHeader&, std::vector<uint8_t>&) {
            if (n == cutAt) cancel.store(true);
        };
    } else if (cutAt != 0) {
        link.hooks().rewrite = [cutAt](uint64_t n, const FtHeader&, std::vector<uint8_t>& fr) {
            if (n == cutAt) testutil::editHeader(fr, [](FtHeader& h) { h.status = 5; });
        };
    }
    WalkRun r;
    {
        testutil::Capture cap;
        r.ok = rc.kind == Kind::Get ? downloadPath(client, rc.from, f.path(to), r.tally)
                                    : uploadPath(client, f.path(rc.from), to, r.tally);
        r.err = cap.finish().err;
    }
    r.exchanges = link.exchanges();
    for (const FtHeader& h : link.requests()) {
        if (h.opcode == uint32_t(FtOp::Read) || h.opcode == uint32_t(FtOp::Write)) r.moved += h.arg1;
    }
    const std::string head = "已保留 ";
    for (size_t at = r.err.find(head); at != std::string::npos; at = r.err.find(head, at + 1)) {
        ++r.keptLines;
        r.kept = std::stoull(r.err.substr(at + head.size()));
        EXPECT_EQ(r.err.substr(at), testutil::texts::line(msg::kKeptPart, static_cast<unsigned long long>(r.kept)))
            << "the kept line ends the output";
    }
    return r;
}

// The kept parts (and any other temporary files) below root, by path.
std::vector<std::string> keptIn(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& kv : testutil::snapshot(root)) {
        if (FileClient::isTempName(kv.first.substr(kv.first.rfind('/') + 1))) found.push_back(root + "/" + kv.first);
    }
    return found;
}

off_t sizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// What changes between the two runs.
enum class Between { Nothing, SourceChanged, SourceMoved, TargetChanged, PartTruncated, PartGrown, PastItsTime };
const char* betweenName(Between b) {
    switch (b) {
        case Between::Nothing: return "nothing changed";
        case Between::SourceChanged: return "source changed";
        case Between::SourceMoved: return "another source of the same names and sizes";
        case Between::TargetChanged: return "another target";
        case Between::PartTruncated: return "kept part cut by a byte";
        case Between::PartGrown: return "kept part grown by a chunk and a byte";
        case Between::PastItsTime: return "kept part past its time";
    }
    return "?";
}

// The source of the run after b: under "/other" where another source of
// the same names and sizes, other bytes, stands for the first one.
std::string sourceAfter(const ResumeCase& rc, Between b) {
    const std::string from = rc.from;
    if (b != Between::SourceMoved) return from;
    const size_t at = from.find("/big");
    return from.substr(0, at) + "/other" + from.substr(at + 4);
}

void change(const ResumeCase& rc, const ResumeFolders& f, Between b) {
    if (b == Between::SourceMoved) makeBig((rc.kind == Kind::Get ? f.card : f.host) + "/other", 12);
    if (b == Between::SourceChanged) {
        if (rc.kind == Kind::Get) {
            // The card's files are known by their size.
            writeFile(f.card + "/big/one.bin", letters(kLarge + 1, 9));
            writeFile(f.card + "/big/sub/two.bin", letters(kLarge + 3, 10));
        } else {
            // The host's by size, modification time and inode: the same
            // size, written anew, a second later.
            for (const char* name : {"/big/one.bin", "/big/sub/two.bin"}) {
                const std::string p = f.host + name;
                const off_t n = sizeOf(p);
                writeFile(p, letters(size_t(n), 11));
                struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
                EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), later, 0), 0);
            }
        }
    }
    if (b == Between::PartTruncated || b == Between::PartGrown) {
        for (const std::string& part : keptIn(f.targetSide(rc))) {
            const off_t n = sizeOf(part);
            if (b == Between::PartTruncated) {
                EXPECT_EQ(::truncate(part.c_str(), n > 0 ? n - 1 : 0), 0);
            } else {
                // More than the chunk sent again could cover.
                writeFile(part, testutil::readFile(part) + std::string(0x80000 + 1, 'x'));
            }
        }
    }
}

// The source as it is now and the target, both whole.
void expectCopied(const ResumeCase& rc, const ResumeFolders& f, const char* to) {
    const std::string from = f.path(rc.from);
    const std::string target = f.path(to);
    testutil::SnapshotOptions o;
    o.digest = true;
    struct stat st;
    ASSERT_EQ(::stat(from.c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(testutil::snapshot(target, o), testutil::snapshot(from, o));
    } else {
        // As digests: a readable failure rather than a megabyte.
        auto digest = [](const std::string& bytes) {
            return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(bytes));
        };
        EXPECT_EQ(digest(testutil::readFile(target)), digest(testutil::readFile(from)));
    }
}

const char* const kConsoles[] = {"default", "strictest", "unnumbered", "fat", "fat32", "keep-tail", "refuse-rename"};

class CutLargeTransfer : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(CutLargeTransfer, RunAgainEndsWithTheWholeFileAndNothingLeft) {
    const ResumeCase& rc = GetParam();
    for (const char* console : kConsoles) {
        emu::CardOptions options;
        std::string bad;
        ASSERT_TRUE(emu::CardOptions::parse(console, options, bad)) << bad;
        size_t n = 0;
        uint64_t wholeMoved = 0;
        {
            ResumeFolders f;
            const WalkRun clean = runWalk(rc, f, options, rc.to);
            ASSERT_TRUE(clean.ok) << clean.err;
            ASSERT_EQ(clean.keptLines, 0u);
            expectCopied(rc, f, rc.to);
            n = clean.exchanges;
            wholeMoved = clean.moved;
        }
        // Whether some cut kept a part that the next run went on from.
        bool wentOn = false;
        // The changes between the runs on the two consoles furthest apart;
        // a plain run again on every one.
        const bool everyChange = std::string(console) == "default" || std::string(console) == "strictest";
        for (size_t k = 1; k <= n; ++k) {
            for (Between b : {Between::Nothing, Between::SourceChanged, Between::SourceMoved, Between::TargetChanged,
                              Between::PartTruncated, Between::PartGrown, Between::PastItsTime}) {
                if (b == Between::TargetChanged && !rc.elsewhere) continue;
                if (b != Between::Nothing && !everyChange) continue;
                SCOPED_TRACE(std::string(rc.name) + " on " + console + ": cut at exchange " + std::to_string(k) +
                             ", then " + betweenName(b));
                ResumeFolders f;
                const WalkRun first = runWalk(rc, f, options, rc.to, k);
                ASSERT_FALSE(first.ok);
                ASSERT_LE(first.keptLines, 1u) << first.err;
                const std::vector<std::string> parts = keptIn(f.targetSide(rc));
                if (first.keptLines == 1) {
                    // What the line tells is there, under one kept part.
                    EXPECT_GT(first.kept, 0u);
                    ASSERT_EQ(parts.size(), 1u) << first.err;
                    if (rc.kind == Kind::Get) {
                        EXPECT_EQ(uint64_t(sizeOf(parts[0])), first.kept);
                    } else {
                        EXPECT_GE(uint64_t(sizeOf(parts[0])), first.kept);
                    }
                }
                change(rc, f, b);
                std::vector<std::string> partBytes;
                for (const std::string& p : parts) partBytes.push_back(testutil::readFile(p));
                const char* to = b == Between::TargetChanged ? rc.elsewhere : rc.to;
                const std::string from = sourceAfter(rc, b);
                ResumeCase next = rc;
                next.from = from.c_str();
                // Past its time: run as a week later, when it is swept.
                const WalkRun again = runWalk(next, f, options, to, 0, Cut::Link,
                                              b == Between::PastItsTime ? -1 : FileClient::Resume().keepFor);
                ASSERT_TRUE(again.ok) << again.err;
                EXPECT_EQ(again.keptLines, 0u);
                expectCopied(next, f, to);
                if (b == Between::TargetChanged) {
                    // The other target's part is no business of this one: it stays as it was.
                    EXPECT_EQ(again.tally.continued, 0u);
                    for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(testutil::readFile(parts[i]), partBytes[i]) << parts[i];
                    continue;
                }
                EXPECT_EQ(keptIn(f.host), std::vector<std::string>{});
                EXPECT_EQ(keptIn(f.card), std::vector<std::string>{});
                const bool intact = b == Between::Nothing;
                if (!intact) {
                    EXPECT_EQ(again.tally.continued, 0u) << again.err;
                }
                // A part longer than the chunk sent again saves the rest.
                if (intact && first.keptLines == 1 && first.kept > 0x80000) {
                    EXPECT_EQ(again.tally.continued, 1u);
                    EXPECT_LE(again.moved, wholeMoved - first.kept + 0x80000 + 1);
                    wentOn = true;
                }
            }
        }
        EXPECT_TRUE(wentOn) << console << ": no cut left a part to go on from";
    }
}

// Ctrl-C and a refusal keep nothing, at any exchange: the run ends as it
// did before kept parts, with no kept line and no temporary file anywhere.
TEST_P(CutLargeTransfer, CtrlCAndARefusalKeepNothing) {
    const ResumeCase& rc = GetParam();
    size_t n = 0;
    {
        ResumeFolders f;
        const WalkRun clean = runWalk(rc, f, emu::CardOptions(), rc.to);
        ASSERT_TRUE(clean.ok) << clean.err;
        n = clean.exchanges;
    }
    for (size_t k = 1; k <= n; ++k) {
        for (Cut how : {Cut::Cancel, Cut::Refusal}) {
            SCOPED_TRACE(std::string(rc.name) + ": " + (how == Cut::Cancel ? "Ctrl-C" : "refusal") + " at exchange " +
                         std::to_string(k));
            ResumeFolders f;
            const WalkRun first = runWalk(rc, f, emu::CardOptions(), rc.to, k, how);
            EXPECT_EQ(first.keptLines, 0u) << first.err;
            EXPECT_EQ(keptIn(f.host), std::vector<std::string>{});
            EXPECT_EQ(keptIn(f.card), std::vector<std::string>{});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Walks, CutLargeTransfer, ::testing::ValuesIn(kResumeCases),
                         [](const ::testing::TestParamInfo<ResumeCase>& i) { return std::string(i.param.name); });

// The tool itself, with its own 16 MiB: a get and a put cut at about half
// end with the failure line and the kept line; the same command again moves
// about the other half, and with --no-resume the whole file, leaving
// nothing behind either way.
TEST(CutLargeTransferByTheTool, GoesOnOrStartsOverWithNoResume) {
    constexpr size_t kSize = (16u << 20) + 5;
    struct Row {
        const char* name;
        bool get;
        bool noResume;
    };
    const Row rows[] = {
        {"get", true, false}, {"get --no-resume", true, true}, {"put", false, false}, {"put --no-resume", false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testutil::HostAndCard f;
        const std::string bytes = letters(kSize, 3);
        writeFile((row.get ? f.card : f.host) + "/huge.bin", bytes);
        const std::vector<std::string> args = row.get ? std::vector<std::string>{"get", "/huge.bin", f.host + "/huge.bin"}
                                                      : std::vector<std::string>{"put", f.host + "/huge.bin", "/huge.bin"};
        auto moved = [](const LoopbackLink& link) {
            uint64_t n = 0;
            for (const FtHeader& h : link.requests()) {
                if (h.opcode == uint32_t(FtOp::Read) || h.opcode == uint32_t(FtOp::Write)) n += h.arg1;
            }
            return n;
        };
        {
            LoopbackLink link(f.card);
            link.hooks().cutAfterExchanges = 18;  // of some 35
            const testutil::RunResult r = testutil::runCaptured(args, link);
            EXPECT_EQ(r.status, 1);
            const std::string lines = testutil::withoutProgress(r.err);
            const std::string failed = row.get ? texts::downloadFailed("/huge.bin") : texts::uploadFailed(f.host + "/huge.bin");
            ASSERT_EQ(lines.compare(0, failed.size(), failed), 0) << lines;
            const size_t second = lines.find('\n') + 1;
            const std::string kept = lines.substr(second);
            ASSERT_FALSE(kept.empty()) << lines;
            EXPECT_EQ(kept, texts::line(msg::kKeptPart, std::stoull(kept.substr(kept.find(' ') + 1))));
            EXPECT_EQ(keptIn(row.get ? f.host : f.card).size(), 1u);
        }
        std::vector<std::string> again = args;
        if (row.noResume) again.insert(again.begin() + 1, "--no-resume");
        LoopbackLink link(f.card);
        const testutil::RunResult r = testutil::runCaptured(again, link);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(testutil::readFile((row.get ? f.host : f.card) + "/huge.bin") == bytes) << "not byte for byte";
        EXPECT_EQ(keptIn(f.host), std::vector<std::string>{});
        EXPECT_EQ(keptIn(f.card), std::vector<std::string>{});
        if (row.noResume) {
            EXPECT_GE(moved(link), kSize);
        } else {
            EXPECT_LT(moved(link), kSize * 6 / 10);
        }
    }
}

}  // namespace
