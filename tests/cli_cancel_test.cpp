// Ctrl-C and its kin during a command: the exchange under way completes, the
// transfer stops before its next chunk, page or entry, one message says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <algorithm>
#include <climits>
#include <csignal>
#include <functional>
#include <memory>

#include "support/cards.h"
#include "support/cli_texts.h"
#include "support/frames.h"
#include "support/tool_run.h"
#include "support/tree.h"
#include "emu/card_service.h"

using namespace tovira;

namespace {

using Card = testutil::ServedCard;
using testutil::TempDir;
using testutil::makeDir;
using testutil::progress;

// Raises sig while the device answers the given exchange (counted from 1).
void signalAt(Card& card, uint64_t at, int sig, int times = 1) {
    auto old = card.link.hooks().rewrite;
    card.link.hooks().rewrite = [=](uint64_t exchange, const FtHeader& rq, std::vector<uint8_t>& frame) {
        if (old) old(exchange, rq, frame);
        if (exchange == at) {
            for (int i = 0; i < times; ++i) ::raise(sig);
        }
    };
}

TEST(CliCancel, DownloadStopsBeforeTheNextChunk) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        Card card;
        testutil::writeFile(card / "big", std::string(3 * 0x80000, 'b'));
        TempDir local;
        testutil::writeFile(local / "big", "kept as it was");
        signalAt(card, 2, sig);  // the Stat, then the first Read
        auto r = card.run({"get", "/big", local / "big"});
        EXPECT_EQ(r.status, 1) << sig;
        EXPECT_EQ(r.out, "") << sig;
        EXPECT_EQ(r.err, progress("big", 0x80000, 3 * 0x80000) + "下载失败 /big: 已取消\n") << sig;
        EXPECT_EQ(card.link.requests().size(), 2u) << sig;
        EXPECT_EQ(testutil::listTree(local.path()), std::vector<std::string>{"big"}) << sig;
        EXPECT_EQ(testutil::readFile(local / "big"), "kept as it was") << sig;
    }
}

TEST(CliCancel, UploadStopsBeforeTheNextChunk) {
    Card card;
    TempDir local;
    testutil::writeFile(local / "big", std::string(3 * 0x80000, 'b'));
    testutil::writeFile(card / "big", "the old one");
    signalAt(card, 3, SIGINT);  // the target's Stat, the folder's List, then the first Write
    auto r = card.run({"put", local / "big", "/big"});
    const uint64_t first = 0x80000 - 2 - std::string("/.big.tovira-XXXXXXXXXXXX").size();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, progress("big", first, 3 * 0x80000) + "上传失败 " + local / "big" + ": 已取消\n");
    // The chunk went to a temporary file, which is removed again.
    EXPECT_EQ(card.ops(), (std::vector<FtOp>{FtOp::Stat, FtOp::List, FtOp::Write, FtOp::Remove}));
    EXPECT_EQ(testutil::listTree(card.dir.path()), std::vector<std::string>{"big"});
    EXPECT_EQ(testutil::readFile(card / "big"), "the old one");
}

// Empty files and directories cost no chunk: the walk itself looks at the
// flag before each entry.
TEST(CliCancel, WalksStopBeforeTheNextEntry) {
    {
        Card card;
        makeDir(card / "t");
        for (const char* n : {"a", "b", "c"}) testutil::writeFile(card / (std::string("t/") + n), "");
        card.link.hooks().rewrite = [](uint64_t, const FtHeader& rq, std::vector<uint8_t>& frame) {
            if (rq.opcode == uint32_t(FtOp::List))
                testutil::setResponse(frame, testutil::listPage({{2, 0, "a"}, {2, 0, "b"}, {2, 0, "c"}}));
        };
        signalAt(card, 3, SIGINT);  // Stat t, List t, then the one Read of t/a
        TempDir local;
        auto r = card.run({"get", "/t", local / "t"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "读取 /t/b 失败: 已取消\n");
        EXPECT_EQ(card.link.requests().size(), 3u);
        EXPECT_EQ(testutil::listTree(local / "t"), std::vector<std::string>{"a"});
    }
    {
        Card card;
        TempDir local;
        makeDir(local / "t");
        for (const char* n : {"a", "b", "c"}) testutil::writeFile(local / (std::string("t/") + n), "");
        signalAt(card, 3, SIGINT);  // Stat t, Mkdir t, then the first empty file's Write
        auto r = card.run({"put", local / "t"});
        EXPECT_EQ(r.status, 1);
        const std::string head = "上传失败 " + local / "t/";
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - std::string(": 已取消\n").size()), ": 已取消\n") << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(card.link.requests().size(), 3u);
    }
}

TEST(CliCancel, ListingStopsBeforeTheNextPage) {
    Card card;
    card.link.device().card().setListPageLimit(0, 1);
    for (const char* n : {"a", "b", "c"}) testutil::writeFile(card / n, n);
    signalAt(card, 1, SIGINT);
    auto r = card.run({"ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "列目录失败: 已取消\n");
    EXPECT_EQ(card.link.requests().size(), 1u);
}

TEST(CliCancel, NroStopsAtItsFirstChunk) {
    Card card;
    TempDir local;
    testutil::writeFile(local / "app.nro", "NRO0");
    signalAt(card, 1, SIGINT);  // the Stat of /switch
    auto r = card.run({"nro", local / "app.nro"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "推送 " + local / "app.nro" + " -> /switch/app.nro\n");
    EXPECT_EQ(r.err, "上传失败 " + local / "app.nro" + ": 已取消\n");
    EXPECT_EQ(card.ops(), (std::vector<FtOp>{FtOp::Stat, FtOp::Mkdir}));
}

std::atomic<int> gOwnHandlerCalls{0};
void ownHandler(int) { gOwnHandlerCalls.fetch_add(1); }

// The run's handlers are gone afterwards; the caller's come back.
TEST(CliCancel, PreviousHandlersRestored) {
    struct sigaction own {};
    own.sa_handler = ownHandler;
    sigemptyset(&own.sa_mask);
    struct sigaction saved[3];
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::sigaction(sigs[i], &own, &saved[i]), 0);

    Card card;
    testutil::writeFile(card / "f", "f");
    auto r = card.run({"ls"});
    EXPECT_EQ(r.status, 0);
    for (int i = 0; i < 3; ++i) {
        struct sigaction now {};
        ASSERT_EQ(::sigaction(sigs[i], nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, &ownHandler) << sigs[i];
    }
    ::raise(SIGINT);
    EXPECT_EQ(gOwnHandlerCalls.load(), 1);

    // A signal left from an earlier run does not cancel the next one.
    Card next;
    testutil::writeFile(next / "f", "f");
    signalAt(next, 1, SIGINT);
    TempDir local;
    r = next.run({"get", "/f", local / "f"});
    EXPECT_EQ(r.err, "下载失败 /f: 已取消\n");
    Card again;
    testutil::writeFile(again / "f", "f");
    r = again.run({"get", "/f", local / "f"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 3; ++i) ::sigaction(sigs[i], &saved[i], nullptr);
}

// The local folder of a second-signal death test. The death test's child
// runs the test again from its start: it finds the folder the parent made in
// an environment variable named after the test, and makes none itself. The
// parent, which alone fills it before the run, removes it at the end.
class HandedOverFolder {
public:
    HandedOverFolder()
        : var(std::string("TOVIRA_SECOND_SIGNAL_DIR_") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
        if (const char* inherited = ::getenv(var.c_str())) {
            dir = inherited;
            return;
        }
        dir = testutil::makeTempDir("/tmp", "tovira-second-signal");
        if (dir.empty()) return;
        parent = true;
        ::setenv(var.c_str(), dir.c_str(), 1);
    }
    ~HandedOverFolder() {
        if (!parent) return;
        ::unsetenv(var.c_str());
        testutil::removeTree(dir);
    }
    HandedOverFolder(const HandedOverFolder&) = delete;
    HandedOverFolder& operator=(const HandedOverFolder&) = delete;
    // Empty when the folder could not be made.
    const std::string& path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
    bool madeHere() const { return parent; }

private:
    std::string var;
    std::string dir;
    bool parent = false;
};

// Runs the tool in a death-test child, on a fresh card that prepare fills and
// sets to raise the two signals; prepare returns the command. The second
// signal must end the child by that signal.
void expectEndedBySecondSignal(const std::function<std::vector<std::string>(Card&)>& prepare) {
    // The tool writes downloads behind on a thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Card card;
            const std::vector<std::string> args = prepare(card);
            testutil::runCaptured(args, card.link);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

// The second signal ends the process at once, but not before the partial
// download's temporary file is gone.
TEST(CliCancelDeathTest, SecondSignalEndsTheProcess) {
    HandedOverFolder local;
    ASSERT_FALSE(local.path().empty());
    if (local.madeHere()) testutil::writeFile(local / "big", "kept as it was");
    expectEndedBySecondSignal([&local](Card& card) {
        testutil::writeFile(card / "big", std::string(3 * 0x80000, 'b'));
        signalAt(card, 3, SIGINT, 2);  // during the second Read
        return std::vector<std::string>{"get", "/big", local / "big"};
    });
    EXPECT_EQ(testutil::listTree(local.path()), std::vector<std::string>{"big"});
    EXPECT_EQ(testutil::readFile(local / "big"), "kept as it was");
}

// The same below a tree deeper than the host takes paths whole: the
// temporary file there is reached through its folder's descriptor.
TEST(CliCancelDeathTest, SecondSignalInATreeDeeperThanPathMax) {
    testutil::Tree folders{{"d", testutil::dirEntry()}};
    std::string bottom = "d";
    for (int level = 0; level < 20; ++level) {
        bottom += "/" + std::string(250, char('a' + level));
        folders[bottom] = testutil::dirEntry();
    }
    ASSERT_GT(bottom.size(), size_t(PATH_MAX));
    HandedOverFolder local;
    ASSERT_FALSE(local.path().empty());
    expectEndedBySecondSignal([&](Card& card) {
        testutil::Tree tree = folders;
        tree[bottom + "/big"] = testutil::fileEntry(std::string(3 * 0x80000, 'b'));
        testutil::makeTree(card.dir.path(), tree);
        auto reads = std::make_shared<int>(0);
        card.link.hooks().rewrite = [reads](uint64_t, const FtHeader& rq, std::vector<uint8_t>&) {
            if (rq.opcode == uint32_t(FtOp::Read) && ++*reads == 2) {
                ::raise(SIGINT);
                ::raise(SIGINT);
            }
        };
        return std::vector<std::string>{"get", "/d", local / "d"};
    });
    EXPECT_EQ(testutil::snapshotDeep(local.path()), folders);
}

}  // namespace
