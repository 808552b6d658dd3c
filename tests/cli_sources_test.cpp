// Commands of several names when the exchange fails between them (Ctrl-C, a
// broken link), and put's destination whose Stat gets no answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "support/cards.h"
#include "support/cli_texts.h"
#include "support/frames.h"
#include "support/tree.h"

using namespace tovira;

namespace {

using Card = testutil::ServedCard;
using testutil::TempDir;

using testutil::entriesIn;
using testutil::makeEntries;

// s with each "${L}" replaced by the local folder, and a leading "L/" too.
std::string expand(std::string s, const std::string& local) {
    if (s.rfind("L/", 0) == 0) s = local + s.substr(1);
    for (size_t at; (at = s.find("${L}")) != std::string::npos;) s.replace(at, 4, local);
    return s;
}

// What befalls the exchanges of a run.
struct Fault {
    enum Kind { SigInt, Cut, FirstWriteFails } kind;
    uint64_t at;  // SigInt: while the device answers this exchange; Cut: after this many
};

void arm(Card& card, const Fault& f) {
    switch (f.kind) {
        case Fault::SigInt:
            card.link.hooks().rewrite = [at = f.at](uint64_t exchange, const FtHeader&, std::vector<uint8_t>&) {
                if (exchange == at) ::raise(SIGINT);
            };
            break;
        case Fault::Cut: card.link.hooks().cutAfterExchanges = f.at; break;
        case Fault::FirstWriteFails: card.link.hooks().failWriteAt = 1; break;
    }
}

// Ctrl-C between the names of a command ends it with one line, for the
// first name left, as a walk says it for the entry it did not copy. The
// first failed exchange (a broken link) ends it too, as it ends a walk: the
// names after it are not tried, each to fail the same way.
TEST(CliSources, CtrlCAndABrokenLinkEndTheCommandBetweenNames) {
    const std::vector<std::string> remote = {"a/", "a/f=1", "b/", "c/", "x1=x", "y1=y", "dst/"};
    const std::vector<std::string> local = {"a=A", "b=B", "c=C"};
    struct Case {
        const char* what;
        std::vector<std::string> args;  // "L/..." local paths
        Fault fault;
        std::string out;
        std::string err;                  // progress lines left out; ${L} the local folder
        std::vector<std::string> cardAfter;  // what the card holds afterwards, when not as before
        std::vector<std::string> localAfter;
    } cases[] = {
        {"mkdir, Ctrl-C", {"mkdir", "/m1", "/m2", "/m3"}, {Fault::SigInt, 1}, "", "创建目录失败 /m2: 已取消\n",
         {"a/", "a/f=1", "b/", "c/", "dst/", "m1/", "x1=x", "y1=y"}, {}},
        {"mkdir, cut", {"mkdir", "/m1", "/m2", "/m3"}, {Fault::Cut, 1}, "", "创建目录失败 /m2: 发送请求头失败\n",
         {"a/", "a/f=1", "b/", "c/", "dst/", "m1/", "x1=x", "y1=y"}, {}},
        {"mkdir -p, cut", {"mkdir", "-p", "/m1", "/m2"}, {Fault::Cut, 2}, "", "创建目录失败 /m2: 发送请求头失败\n",
         {"a/", "a/f=1", "b/", "c/", "dst/", "m1/", "x1=x", "y1=y"}, {}},
        {"rm, Ctrl-C", {"rm", "/x1", "/y1", "/b"}, {Fault::SigInt, 1}, "", "删除失败 /y1: 已取消\n",
         {"a/", "a/f=1", "b/", "c/", "dst/", "y1=y"}, {}},
        {"rm, cut", {"rm", "/x1", "/y1", "/b"}, {Fault::Cut, 1}, "", "删除失败 /y1: 发送请求头失败\n",
         {"a/", "a/f=1", "b/", "c/", "dst/", "y1=y"}, {}},
        {"ls, Ctrl-C", {"ls", "/a", "/b", "/c"}, {Fault::SigInt, 1}, "/a:\n             1  f\n共 1 项\n",
         "列目录失败 /b: 已取消\n", {}, {}},
        {"ls, cut", {"ls", "/a", "/b", "/c"}, {Fault::Cut, 1}, "/a:\n             1  f\n共 1 项\n",
         "列目录失败 /b: 发送请求头失败\n", {}, {}},
        {"get, Ctrl-C", {"get", "/x1", "/y1", "/a", "L/out"}, {Fault::SigInt, 2}, "", "读取 /y1 失败: 已取消\n", {},
         {"a=A", "b=B", "c=C", "out/", "out/x1=x"}},
        {"get, cut", {"get", "/x1", "/y1", "/a", "L/out"}, {Fault::Cut, 2}, "", "读取 /y1 失败: 发送请求头失败\n", {},
         {"a=A", "b=B", "c=C", "out/", "out/x1=x"}},
        // The destination's Stat, then a's Write and Rename.
        {"put, Ctrl-C", {"put", "L/a", "L/b", "L/c", "/dst"}, {Fault::SigInt, 3}, "", "上传失败 ${L}/b: 已取消\n",
         {"a/", "a/f=1", "b/", "c/", "dst/", "dst/a=A", "x1=x", "y1=y"}, {}},
        {"put, cut", {"put", "L/a", "L/b", "L/c", "/dst"}, {Fault::Cut, 3}, "", "上传失败 ${L}/b: 发送请求头失败\n",
         {"a/", "a/f=1", "b/", "c/", "dst/", "dst/a=A", "x1=x", "y1=y"}, {}},
        // A pattern's listing that fails ends the command before the next pattern's.
        {"ls of patterns", {"ls", "/x*", "/y*"}, {Fault::FirstWriteFails, 0}, "", "列目录失败 /: 发送请求头失败\n", {},
         {}},
        {"rm of patterns", {"rm", "/x*", "/y*"}, {Fault::FirstWriteFails, 0}, "", "列目录失败 /: 发送请求头失败\n", {},
         {}},
        {"get of patterns", {"get", "/x*", "/y*", "L/out"}, {Fault::FirstWriteFails, 0}, "",
         "列目录失败 /: 发送请求头失败\n", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card;
        makeEntries(card.dir.path(), remote);
        TempDir dir;
        makeEntries(dir.path(), local);
        arm(card, c.fault);
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(expand(a, dir.path()));
        auto r = card.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(testutil::withoutProgress(r.err), expand(c.err, dir.path()));
        std::vector<std::string> cardAfter = c.cardAfter;
        if (cardAfter.empty()) cardAfter = {"a/", "a/f=1", "b/", "c/", "dst/", "x1=x", "y1=y"};
        EXPECT_EQ(entriesIn(card.dir.path()), cardAfter);
        std::vector<std::string> localAfter = c.localAfter;
        if (localAfter.empty()) localAfter = local;
        EXPECT_EQ(entriesIn(dir.path()), localAfter);
    }
}

// put TREE DEST whose Stat of DEST gets no answer (the answer lost, its read
// failed): only a refusal says DEST is no folder. The walk's own Stat of
// DEST decides instead, and a folder there takes the tree inside, as an
// answered Stat would have: its entries never spill into DEST. A file goes
// to DEST itself, whose Rename onto a folder the card refuses.
TEST(CliSources, APutWhoseDestinationGotNoAnswer) {
    const std::vector<std::string> local = {"tree/", "tree/x=x", "tree/sub/", "tree/sub/y=y", "f=file"};
    struct Case {
        const char* what;
        std::vector<std::string> card;  // before
        std::vector<std::string> args;
        bool lose;                      // the first answer emptied; else the first read fails
        int status;
        std::string err;                // progress lines left out
        std::vector<std::string> after;
    } cases[] = {
        {"a tree into a folder, the answer lost", {"dst/", "dst/keep=k"}, {"put", "L/tree", "/dst"}, true, 0, "",
         {"dst/", "dst/keep=k", "dst/tree/", "dst/tree/sub/", "dst/tree/sub/y=y", "dst/tree/x=x"}},
        {"a tree into a folder, the read failed", {"dst/", "dst/keep=k"}, {"put", "L/tree", "/dst"}, false, 0, "",
         {"dst/", "dst/keep=k", "dst/tree/", "dst/tree/sub/", "dst/tree/sub/y=y", "dst/tree/x=x"}},
        {"a tree into a folder that holds it", {"dst/", "dst/tree/", "dst/tree/x=old"}, {"put", "L/tree", "/dst"}, true,
         0, "", {"dst/", "dst/tree/", "dst/tree/sub/", "dst/tree/sub/y=y", "dst/tree/x=x"}},
        {"a tree to a new path", {"dst/"}, {"put", "L/tree", "/new"}, true, 0, "",
         {"dst/", "new/", "new/sub/", "new/sub/y=y", "new/x=x"}},
        {"a file into a folder", {"dst/", "dst/keep=k"}, {"put", "L/f", "/dst"}, true, 1,
         "上传失败 ${L}/f: 设备错误 21\n", {"dst/", "dst/keep=k"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card;
        makeEntries(card.dir.path(), c.card);
        TempDir dir;
        makeEntries(dir.path(), local);
        if (c.lose) {
            card.link.hooks().rewrite = [](uint64_t exchange, const FtHeader&, std::vector<uint8_t>& frame) {
                if (exchange == 1) frame.clear();
            };
        } else {
            card.link.hooks().failReadAt = 1;
        }
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(expand(a, dir.path()));
        auto r = card.run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(testutil::withoutProgress(r.err), expand(c.err, dir.path()));
        EXPECT_EQ(entriesIn(card.dir.path()), c.after);
    }
}

}  // namespace
