// A put of a three-chunk file over an existing remote file, interrupted at
// each of its exchanges in turn: the cable cut as the answer comes, Ctrl-C
// while the console answers, or the console refusing the request (it does
// nothing and says so), under each way a console may take the choices the
// device contract leaves open. Whatever happens, the remote name holds the
// old file or the new one, whole, never a mix, a part or an old tail; the
// only exception is a console that will not rename onto an existing name,
// where the old file must go before the new one can take its name. After a
// cut the hidden temporary file may stay, and the next upload into the
// folder removes it before it sends its own; after anything else no
// temporary name is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/file_client.h"
#include "emu/card_service.h"
#include "emu/loopback_link.h"
#include "support/cli_texts.h"
#include "support/links.h"
#include "support/test_util.h"
#include "support/tool_run.h"

using namespace tovira;

namespace {

using testutil::TempDir;

constexpr size_t kRoom = 0x80000 - 2 - 32;  // a frame less the packed "/d/.keep.bin.tovira-XXXXXXXXXXXX"
const std::string kOld = std::string(3 * 0x80000 + 7, 'o');  // longer than the new file: its tail shows
const std::string kNew = std::string(2 * kRoom, 'n') + "the end";

// Fills in a path component the card lacks in the first packed path of one
// request, so that the console refuses that request without doing anything.
class RefusingLink : public testutil::ForwardingLink {
public:
    RefusingLink(Link& inner, uint64_t refuse) : ForwardingLink(inner), refuse(refuse) {}
    bool fileWrite(void const* data, int len, unsigned int timeoutMs) override {
        std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
        for (uint8_t& b : bytes) {
            if (header.size() < proto::kHeaderSize) {
                header.push_back(b);
                if (header.size() == proto::kHeaderSize) {
                    ++requests;
                    payloadLeft = FtHeader::decode(header.data()).payloadLen;
                    payloadAt = 0;
                    if (payloadLeft == 0) header.clear();
                }
                continue;
            }
            // Byte 3 is the first path's character after its leading '/'.
            if (requests == refuse && payloadAt == 3) b = 'Z';
            ++payloadAt;
            if (--payloadLeft == 0) header.clear();
        }
        return inner.fileWrite(bytes.data(), len, timeoutMs);
    }

private:
    uint64_t refuse;
    uint64_t requests = 0;
    std::vector<uint8_t> header;
    uint64_t payloadLeft = 0;
    uint64_t payloadAt = 0;
};

enum class Fault { None, Cut, CtrlC, Refused };

const char* faultName(Fault f) {
    switch (f) {
        case Fault::None: return "clean";
        case Fault::Cut: return "cable cut";
        case Fault::CtrlC: return "Ctrl-C";
        case Fault::Refused: return "refused";
    }
    return "?";
}

struct Variant {
    const char* name;
    emu::CardOptions options;
};

std::vector<Variant> variants() {
    emu::CardOptions keepTail;
    keepTail.writeTruncates = false;
    emu::CardOptions refuseRename;
    refuseRename.renameReplaces = false;
    emu::CardOptions both = keepTail;
    both.renameReplaces = false;
    return {{"default", {}},
            {"Write at 0 keeps the tail", keepTail},
            {"Rename refuses an existing name", refuseRename},
            {"both", both},
            {"strictest", emu::CardOptions::strictest()},
            {"fat32", emu::CardOptions::fat32()}};
}

struct Outcome {
    int status = -1;
    std::string err;
    std::vector<FtOp> ops;       // the requests the console received
    std::vector<std::string> d;  // names in the card's /d
    bool hasKeep = false;
    std::string keep;            // /d/keep.bin
};

// One run of "put <local>/big /d/keep.bin" over a card whose /d/keep.bin
// holds kOld, with fault at exchange k.
Outcome runPut(const emu::CardOptions& options, Fault fault, uint64_t k, const std::string& card,
               const std::string& local) {
    LoopbackLink loop(card, options);
    if (fault == Fault::Cut) {
        // Half of answer k arrives, then the device is gone.
        loop.hooks().cutAfterExchanges = k;
        loop.hooks().rewrite = [k](uint64_t n, const FtHeader&, std::vector<uint8_t>& frame) {
            if (n == k) frame.resize(20);
        };
    }
    if (fault == Fault::CtrlC) {
        loop.hooks().rewrite = [k](uint64_t n, const FtHeader&, std::vector<uint8_t>&) {
            if (n == k) ::raise(SIGINT);
        };
    }
    RefusingLink link(loop, fault == Fault::Refused ? k : 0);
    testutil::RunResult r = testutil::runCaptured({"put", local + "/big", "/d/keep.bin"}, link);
    Outcome o;
    o.status = r.status;
    o.err = r.err;
    for (const FtHeader& h : loop.requests()) o.ops.push_back(FtOp(h.opcode));
    o.d = testutil::listTree(card + "/d");
    o.hasKeep = testutil::exists(card + "/d/keep.bin");
    if (o.hasKeep) o.keep = testutil::readFile(card + "/d/keep.bin");
    return o;
}

struct World {
    TempDir tmp;
    std::string card = tmp / "card";
    std::string local = tmp / "local";
    World() {
        testutil::makeDir(card);
        testutil::makeDir(card + "/d");
        testutil::writeFile(card + "/d/keep.bin", kOld);
        testutil::writeFile(card + "/d/other.txt", "untouched");
        testutil::makeDir(local);
        testutil::writeFile(local + "/big", kNew);
    }
};

size_t indexOf(const std::vector<FtOp>& ops, FtOp op, size_t from = 0) {
    for (size_t i = from; i < ops.size(); ++i) {
        if (ops[i] == op) return i + 1;
    }
    return 0;
}

TEST(UploadInterruption, OldOrNewNeverAMix) {
    size_t cases = 0;
    for (const Variant& v : variants()) {
        SCOPED_TRACE(v.name);
        std::vector<FtOp> clean;
        {
            World w;
            Outcome o = runPut(v.options, Fault::None, 0, w.card, w.local);
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.keep, kNew);
            EXPECT_EQ(o.d, (std::vector<std::string>{"keep.bin", "other.txt"}));
            clean = o.ops;
        }
        // Stat of the target, the folder's List (for temporary files left
        // there), three Writes, the Rename (on a console that refuses to
        // rename onto the old file: a look at both names, the old file's
        // removal and the Rename again).
        EXPECT_EQ(clean[0], FtOp::Stat);
        EXPECT_EQ(clean[1], FtOp::List);
        const size_t lastWrite = indexOf(clean, FtOp::Write, indexOf(clean, FtOp::Write, indexOf(clean, FtOp::Write)));
        ASSERT_NE(lastWrite, 0u);
        ASSERT_EQ(clean.at(lastWrite), FtOp::Rename);
        const size_t removal = indexOf(clean, FtOp::Remove);  // 0: the console replaced the old file itself
        EXPECT_EQ(removal != 0, !v.options.renameReplaces);

        for (size_t k = 1; k <= clean.size(); ++k) {
            for (Fault f : {Fault::Cut, Fault::CtrlC, Fault::Refused}) {
                SCOPED_TRACE(std::string(faultName(f)) + " at exchange " + std::to_string(k) + " of " +
                             std::to_string(clean.size()));
                World w;
                const Outcome o = runPut(v.options, f, k, w.card, w.local);
                ++cases;
                const FtOp op = clean[k - 1];
                // Where the command must fail: any cut (its answer lost, the
                // tool cannot know the file is in place even where it is);
                // Ctrl-C with a chunk still to send; a refused Write, or a
                // refused step of replacing the old file (a refused first
                // Rename is the refusal those steps are there for). A
                // refused Stat or List only costs the tool what it would
                // have learnt.
                bool fails = f == Fault::Cut;
                if (f == Fault::CtrlC) fails = k < lastWrite;
                if (f == Fault::Refused) fails = op == FtOp::Write || k > lastWrite + 1;
                EXPECT_EQ(o.status, fails ? 1 : 0) << o.err;
                const std::string lines = testutil::withoutProgress(o.err);
                EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), fails ? 1 : 0) << o.err;

                // The remote name: the old file or the new one, whole; gone
                // only once its removal was sent.
                if (o.hasKeep) {
                    EXPECT_TRUE(o.status == 0 ? o.keep == kNew : (o.keep == kOld || o.keep == kNew))
                        << "keep.bin holds " << o.keep.size() << " bytes";
                } else {
                    EXPECT_NE(removal, 0u);
                    EXPECT_GE(k, removal);
                    EXPECT_EQ(o.status, 1);
                }
                // Names in the folder: the file itself and its neighbour, and
                // after a cut at most the temporary file the link could no
                // longer remove.
                std::vector<std::string> temps;
                for (const std::string& n : o.d) {
                    if (FileClient::isTempName(n)) temps.push_back(n);
                }
                EXPECT_EQ(o.d.size() - temps.size(), o.hasKeep ? 2u : 1u);
                if (f != Fault::Cut) {
                    EXPECT_TRUE(temps.empty()) << temps.size();
                }
                EXPECT_LE(temps.size(), 1u);
                for (const std::string& t : temps) {
                    const std::string part = testutil::readFile(w.card + "/d/" + t);
                    EXPECT_EQ(part, kNew.substr(0, part.size()));
                }
                EXPECT_EQ(testutil::readFile(w.card + "/d/other.txt"), "untouched");

                // The next put, over a link that works again, puts the new
                // file in place and leaves no temporary name behind.
                if (o.status != 0) {
                    const Outcome again = runPut(v.options, Fault::None, 0, w.card, w.local);
                    EXPECT_EQ(again.status, 0) << again.err;
                    EXPECT_EQ(again.keep, kNew);
                    EXPECT_EQ(again.d, (std::vector<std::string>{"keep.bin", "other.txt"}));
                }
            }
        }
    }
    std::printf("upload interruptions: %zu cases\n", cases);
}

}  // namespace
