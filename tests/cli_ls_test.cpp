// The ls command: header, entry lines, count line, paging and failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/cards.h"
#include "support/cli_texts.h"
#include "support/frames.h"
#include "support/hostile_names.h"
#include "support/tool_run.h"
#include "emu/card_service.h"

using namespace tovira;

namespace {

using Card = testutil::ServedCard;

// Sizes are right-aligned to 12 columns after two spaces, so 0 is preceded by 13 spaces in all. A
// 13-digit size such as 1234567890123 is not cut but pushes its name one column right, while
// 999999999999 fills the field exactly. Only type 1 gets the folder tag, and its size (4096 here)
// is not shown; the unknown types 0 and 7 print like files. The name "%s%n" must come out
// literally, so a name may not reach a printf-style call as the format.
TEST(CliLs, LinesForEachKindOfEntry) {
    Card card;
    card.answerList({
                         {1, 4096, "dir"},
                         {2, 0, "zero"},
                         {2, 1234567890123ull, "thirteen"},
                         {0, 5, "type0"},
                         {7, 77, "type7"},
                         {2, 999999999999ull, "twelve"},
                         {1, 0, "%s%n"},
                         {2, 3, "中文 名"},
                     });
    auto r = card.run({"ls", "switch/"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "/switch:\n"
              "  [目录] dir\n"
              "             0  zero\n"
              "  1234567890123  thirteen\n"
              "             5  type0\n"
              "            77  type7\n"
              "  999999999999  twelve\n"
              "  [目录] %s%n\n"
              "             3  中文 名\n"
              "共 8 项\n");
    // A listing that succeeds costs one List here; no Stat is sent first to check that the path is
    // a folder.
    ASSERT_EQ(card.ops(), std::vector<FtOp>{FtOp::List});
}

TEST(CliLs, EmptyDirectoriesAndDefaults) {
    Card card;
    ASSERT_EQ(::mkdir((card / "empty").c_str(), 0755), 0);
    // A folder with an option's name lets the cases below prove that the argument is taken as a
    // path and not as a request for help.
    ASSERT_EQ(::mkdir((card / "--help").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"ls", "empty"}, "/empty:\n共 0 项\n"},
        {{"ls", "/empty//"}, "/empty:\n共 0 项\n"},
        // A name that starts with '-' is written after "--", or with its '/'.
        {{"ls", "--", "--help"}, "/--help:\n共 0 项\n"},
        {{"ls", "/--help"}, "/--help:\n共 0 项\n"},
    };
    for (const auto& c : cases) {
        auto r = card.run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[1];
        EXPECT_EQ(r.out, c.want) << c.args[1];
        EXPECT_EQ(r.err, "") << c.args[1];
    }

    auto r = card.run({"ls"});
    EXPECT_EQ(r.status, 0);
    // A prefix test: rfind from position 0 can match only at the start. The entry lines are
    // searched for and not compared as a whole, because the order of the two folders is left open.
    EXPECT_EQ(r.out.rfind("/:\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  [目录] empty\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n共 2 项\n"), std::string::npos) << r.out;
}

// A sparse file on the card folder gives a size of 13 digits.
TEST(CliLs, LargeSparseFileOnTheCard) {
    Card card;
    int fd = ::open((card / "sparse.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file with ftruncate sets its length without writing data, so the size costs
    // hardly any disk space where sparse files are supported.
    ASSERT_EQ(::ftruncate(fd, off_t(1234567890123ll)), 0);
    ::close(fd);
    auto r = card.run({"ls", "/"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "/:\n  1234567890123  sparse.bin\n共 1 项\n");
}

TEST(CliLs, PagesInTheOrderSent) {
    Card card;
    // With this limit a page carries one entry, so three files need three List exchanges, which
    // the last check of the test counts.
    card.link.device().card().setListPageLimit(0, 1);
    for (const char* n : {"a", "b", "c"}) testutil::writeFile(card / n, n);
    // The device's own order, whatever it is, is what the tool prints.
    std::vector<std::string> sent;
    card.link.hooks().rewrite = [&sent](uint64_t, const FtHeader& rq, std::vector<uint8_t>& frame) {
        if (rq.opcode != uint32_t(FtOp::List)) return;
        // The records start right after the fixed-size header. Decoding one entry is enough
        // because a page holds just one; the frame is only read, so the tool still gets the
        // device's own answer.
        proto::ByteReader r(frame.data() + proto::kHeaderSize, frame.size() - proto::kHeaderSize);
        FtEntry e;
        ASSERT_TRUE(FtEntry::decode(r, e));
        sent.push_back(e.name);
    };
    auto r = card.run({"ls"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(sent.size(), 3u);
    // Each size is 1 because every file contains its own one-letter name.
    EXPECT_EQ(r.out, "/:\n             1  " + sent[0] + "\n             1  " + sent[1] + "\n             1  " +
                         sent[2] + "\n共 3 项\n");
    EXPECT_EQ(card.ops(), (std::vector<FtOp>{FtOp::List, FtOp::List, FtOp::List}));
}

TEST(CliLs, FailuresPrintOnlyTheError) {
    {
        Card card;
        card.link.device().card().setListPageLimit(0, 1);
        for (const char* n : {"a", "b", "c"}) testutil::writeFile(card / n, n);
        card.link.hooks().rewrite = [](uint64_t exchange, const FtHeader&, std::vector<uint8_t>& frame) {
            if (exchange == 2) testutil::setResponse(frame, {}, 5);
        };
        auto r = card.run({"ls"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "列目录失败: 设备错误 5;远端 /\n");
        // The two pages, and the Stat that tells a folder from a file.
        EXPECT_EQ(card.link.requests().size(), 3u);
    }
    {
        Card card;
        auto r = card.run({"ls", "/missing"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "列目录失败: 设备错误 2;远端 /missing\n");
    }
}

// Off a terminal, names go out byte for byte, even bytes a terminal would act on.
TEST(CliLs, NamesByteForByteWhenNotATerminal) {
    Card card;
    // The length is given because the name contains a zero byte; built from the bare literal, the
    // string would end after "a\x1b[31m", 6 bytes instead of 9.
    const std::string odd("a\x1b[31m\x00z\x7f", 9);
    card.answerList({{2, 1, odd}});
    auto r = card.run({"ls"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "/:\n             1  " + odd + "\n共 1 项\n");
}

// On a terminal, control bytes in device names are shown as '?', and the
// progress line of a download shows its label the same way.
TEST(CliLs, NamesMaskedOnATerminal) {
    for (const auto& name : testutil::terminalNames()) {
        SCOPED_TRACE(testing::PrintToString(name.raw));
        testutil::Pty out;
        testutil::Pty err;
        if (!out.slave || !err.slave) GTEST_SKIP() << "no pseudo-terminal available";
        {
            Card card;
            card.answerList({{2, 1, name.raw}, {1, 0, name.raw}});
            auto r = testutil::runCaptured({"ls"}, card.link, fileno(out.slave));
            EXPECT_EQ(r.status, 0);
            const std::string want = "/:\n             1  " + name.shown + "\n  [目录] " + name.shown + "\n共 2 项\n";
            EXPECT_EQ(out.take(want.size()), want);
        }
        {
            Card card;
            testutil::writeFile(card / name.raw, "xyz");
            testutil::TempDir local;
            auto r = testutil::runCaptured({"get", "/" + name.raw, local / "f"}, card.link, -1, fileno(err.slave));
            EXPECT_EQ(r.status, 0);
            const std::string want = testutil::progress(name.shown, 3);
            EXPECT_EQ(testutil::plainProgress(err.take(want.size())), want);
            EXPECT_EQ(testutil::readFile(local / "f"), "xyz");
        }
    }
}

// Run as a separate process, the command can be judged only by its exit status and two output
// streams; there is no request log to inspect.
TEST(CliLs, ThroughTheEmulatorProcess) {
    testutil::TempDir card;
    ASSERT_EQ(::mkdir((card / "switch").c_str(), 0755), 0);
    testutil::writeFile(card / "switch/app.nro", "12345");
    auto r = testutil::runEmu(card.path(), {"ls", "switch"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "/switch:\n             5  app.nro\n共 1 项\n");
}

}  // namespace
