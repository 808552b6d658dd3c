// The tool's frame and its one-request commands: help words, dispatch,
// argument counts, rm, mv, mkdir, df, a standard output that cannot be
// written, and the real connection failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "support/cards.h"
#include "support/frames.h"
#include "support/links.h"
#include "support/tool_run.h"

using namespace tovira;

namespace {

using Card = testutil::ServedCard;
using testutil::OfflineLink;
using testutil::runCaptured;
using testutil::usage;

// Every link here is built with a message that would show up in the error line if the tool opened
// it, so the empty standard error and the empty call list both prove that help is answered first.
TEST(CliFrame, HelpWordsNeedNoLink) {
    // Words after the help word change nothing: "help ls /x" prints the same usage as "help", and
    // "--help rm /" does not reach the refusal that rm gives for the root.
    const std::vector<std::vector<std::string>> lines = {
        {"help"}, {"-h"}, {"--help"}, {"help", "ls", "/x"}, {"--help", "rm", "/"},
    };
    for (const auto& args : lines) {
        OfflineLink link("不应打开");
        auto r = runCaptured(args, link);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, usage()) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        EXPECT_TRUE(link.calls.empty()) << args[0];
    }
}

// The text and the stream are those of help; only the status differs, so a script that passes no
// command by mistake still sees a failure.
TEST(CliFrame, NoCommandWordGivesUsageAndFailure) {
    OfflineLink link("不应打开");
    auto r = runCaptured({}, link);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage());
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(link.calls.empty());
}

// A known command needs the link first.
TEST(CliFrame, ConnectionFailureEndsTheRun) {
    // "mkdir" lacks its path and "rm /" names the root, yet each ends with the connection error:
    // the link is opened before arguments are counted or paths judged.
    const std::vector<std::vector<std::string>> lines = {
        {"ls"}, {"mkdir"}, {"rm", "/"}, {"get", "/x"},
    };
    for (const auto& args : lines) {
        OfflineLink link("线断了");
        auto r = runCaptured(args, link);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, "连接 Switch 失败: 线断了\n") << args[0];
        // The whole call list is compared, so a second attempt to open, or any other recorded call
        // after the failed open, would break this.
        EXPECT_EQ(link.calls, std::vector<std::string>{"open"}) << args[0];
    }
}

// The connection hint is the tool's own text: on a terminal its lines stay
// lines (only what the device sends is shown with '?').
TEST(CliFrame, ConnectionHintKeepsItsLinesOnATerminal) {
    testutil::Pty err;
    if (!err.slave) GTEST_SKIP() << "no pseudo-terminal available";
    OfflineLink link("未找到设备\n  第二行\n  第三行");
    // The run writes its errors to the slave end of the terminal, so the text is read back through
    // err.take below and not from r.err.
    auto r = runCaptured({"ls"}, link, -1, fileno(err.slave));
    EXPECT_EQ(r.status, 1);
    const std::string want = "连接 Switch 失败: 未找到设备\n  第二行\n  第三行\n";
    EXPECT_EQ(err.take(want.size()), want);
}

// A word that names no command, and an option a command does not take, are
// refused before the link is opened: a typo needs no console.
TEST(CliFrame, SlipsNeedNoLink) {
    // Two kinds of refusal with different output: an unknown word gives one error line, a blank
    // line and the full usage on standard output; an unknown option leaves standard output empty
    // and puts that command's own usage in the error line.
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{"HELP"}, usage(), "未知命令: HELP\n\n"},
        {{"-help"}, usage(), "未知命令: -help\n\n"},
        {{"--Help"}, usage(), "未知命令: --Help\n\n"},
        {{"frob", "/x"}, usage(), "未知命令: frob\n\n"},
        {{""}, usage(), "未知命令: \n\n"},
        {{"ls", "--help"}, "", "ls 不认识选项 --help;用法: ls [远端]...;以 - 开头的名称请放在 -- 之后\n"},
        {{"rm", "/x", "-f"}, "", "rm 不认识选项 -f;用法: rm [--dir|-r] <远端>...;以 - 开头的名称请放在 -- 之后\n"},
        {{"df", "-H"}, "", "df 不认识选项 -H;用法: df\n"},  // df takes no names to put after --
    };
    // Help words count only in first place and only when spelled exactly: "HELP" and "-help" are
    // unknown commands, and "--help" after ls is an option that ls does not take. In "rm /x -f"
    // the option is caught although it follows a name.
    for (const Case& c : cases) {
        OfflineLink link("不应打开");
        auto r = runCaptured(c.args, link);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_TRUE(link.calls.empty()) << c.args[0];
    }
}

TEST(CliFrame, UnknownWords) {
    // Commands match whole and with case: "l" and "lss" are one letter away from ls, "LS" differs
    // in case only, and "--dir" means something only after rm.
    for (const std::string word : {"frob", "", "LS", "l", "lss", "--dir"}) {
        Card card;
        auto r = card.run({word, "/x"});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.err, "未知命令: " + word + "\n\n") << word;
        EXPECT_EQ(r.out, usage()) << word;
        EXPECT_TRUE(card.link.requests().empty()) << word;
        EXPECT_FALSE(card.link.isOpen()) << word;
    }
}

// What counts is the names left once options are taken out: "rm --dir" has none, nor has "mkdir -p
// --", where "--" only ends the options. The answer is the usage with status 1 and no error line.
TEST(CliFrame, TooFewWordsSendNothing) {
    const std::vector<std::vector<std::string>> lines = {
        {"mkdir"}, {"rm"}, {"mv"}, {"mv", "/a"}, {"get"}, {"put"}, {"nro"}, {"rm", "--dir"}, {"mkdir", "-p", "--"},
    };
    for (const auto& args : lines) {
        Card card;
        auto r = card.run(args);
        std::string line = args[0] + (args.size() > 1 ? " " + args[1] : "");
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.out, usage()) << line;
        EXPECT_EQ(r.err, "") << line;
        EXPECT_TRUE(card.link.requests().empty()) << line;
        // This tells that the link is closed when the run ends, not that it was never opened:
        // ConnectionFailureEndsTheRun shows "mkdir" alone opening it first.
        EXPECT_FALSE(card.link.isOpen()) << line;
    }
}

// The flag travels in arg0 of the Remove request: 1 for --dir or -r, before or after the name,
// otherwise 0. In "rm -- --dir" the word after "--" is a name, so arg0 is 0 and the file called
// "--dir" goes while x stays.
TEST(CliFrame, RmRecursiveOnlyWithExactDirFlag) {
    struct Case {
        std::vector<std::string> args;
        uint64_t recursive;
        int status;
        bool xGone;
    } cases[] = {
        {{"rm", "/x", "--dir"}, 1, 0, true},
        {{"rm", "--dir", "x"}, 1, 0, true},
        {{"rm", "-r", "x"}, 1, 0, true},
        {{"rm", "/x"}, 0, 1, false},
        {{"rm", "--", "--dir"}, 0, 0, false},
    };
    for (const auto& c : cases) {
        Card card;
        // The folder must hold something, or a plain rm would succeed and the refused case could
        // not be told from the recursive ones.
        ASSERT_EQ(::mkdir((card / "x").c_str(), 0755), 0);
        testutil::writeFile(card / "x/inside", "1");
        testutil::writeFile(card / "--dir", "2");
        auto r = card.run(c.args);
        std::string line = c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : "");
        // A refused removal looks at the folder to tell why.
        ASSERT_EQ(card.link.requests().size(), c.status == 0 ? 1u : 2u) << line;
        EXPECT_EQ(card.link.requests()[0].opcode, uint32_t(FtOp::Remove)) << line;
        EXPECT_EQ(card.link.requests()[0].arg0, c.recursive) << line;
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.out, "") << line;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << line;
        } else {
            // The device refuses to remove a non-empty directory one level
            // deep; the line says what does.
            EXPECT_EQ(r.err.rfind("删除失败: 设备错误 ", 0), 0u) << line << ": " << r.err;
            // Only the start and the end of the line are compared, which leaves the device's error
            // number between them open.
            const std::string hint = ";这是非空目录,rm --dir 会连同其中的内容一起删除\n";
            EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint) << line;
        }
        EXPECT_EQ(!testutil::exists(card / "x"), c.xGone) << line;
        // The file named "--dir" must outlive each case that uses the word as a flag; it goes only
        // in the case that starts with "--".
        EXPECT_EQ(testutil::exists(card / "--dir"), c.args[1] != "--") << line;
    }
}

// Any other word that looks like an option is a slip: nothing is sent.
TEST(CliFrame, RmRefusesOtherOptions) {
    // "-rf" is refused although "-r" is accepted, so joined letters are not split, and
    // "--dir-first" shows that a known option as a prefix is not enough.
    for (const std::string word : {"--DIR", "-d", "--dir-first", "-rf"}) {
        Card card;
        ASSERT_EQ(::mkdir((card / "x").c_str(), 0755), 0);
        auto r = card.run({"rm", "/x", word});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.out, "") << word;
        EXPECT_EQ(r.err, "rm 不认识选项 " + word + ";用法: rm [--dir|-r] <远端>...;以 - 开头的名称请放在 -- 之后\n")
            << word;
        EXPECT_TRUE(card.link.requests().empty()) << word;
        // The good name stands before the bad option, so this fails if rm starts removing before
        // it has looked at all its words.
        EXPECT_TRUE(testutil::exists(card / "x")) << word;
    }
}

TEST(CliFrame, RmRefusesTheCardRoot) {
    // The root is recognised after the path is reduced: "a/.." and "//./" both come down to "/",
    // and so does an empty name. No request is sent, so this is done on the text alone, and "a"
    // need not exist on the card.
    const std::vector<std::vector<std::string>> lines = {
        {"rm", "/"},   {"rm", ""},          {"rm", "//"},      {"rm", "/", "--dir"},
        {"rm", "", "--dir"}, {"rm", "/.", "--dir"}, {"rm", "a/..", "--dir"}, {"rm", "//./", "--dir"},
    };
    for (const auto& args : lines) {
        Card card;
        // A removal that got through with --dir would take this file along, so its survival backs
        // up the empty request list.
        testutil::writeFile(card / "keep", "k");
        auto r = card.run(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_EQ(r.err, "拒绝删除根目录 /\n") << args[1];
        EXPECT_TRUE(card.link.requests().empty()) << args[1];
        EXPECT_TRUE(testutil::exists(card / "keep")) << args[1];
    }
}

TEST(CliFrame, MvSendsOneRename) {
    Card card;
    testutil::writeFile(card / "a", "payload");
    auto r = card.run({"mv", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(card.ops(), std::vector<FtOp>{FtOp::Rename});
    EXPECT_FALSE(testutil::exists(card / "a"));
    EXPECT_EQ(testutil::readFile(card / "b"), "payload");

    // A fresh card keeps this run's state apart from the rename above; the source does not exist,
    // and the device's error number is passed on in the message.
    Card missing;
    r = missing.run({"mv", "/nope", "/b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "重命名失败: 设备错误 2\n");
}

TEST(CliFrame, MkdirAsksForThatPathAlone) {
    Card card;
    auto r = card.run({"mkdir", "switch/"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(testutil::exists(card / "switch"));

    // The parent /a does not exist. Without -p the tool does not make it, so the device refuses.
    r = card.run({"mkdir", "/a/b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "创建目录失败: 设备错误 2;远端 /a/b\n");
    // The list covers both runs on this card: one Mkdir for "switch/", then Mkdir and a Stat after
    // the refusal for "/a/b".
    EXPECT_EQ(card.ops(), (std::vector<FtOp>{FtOp::Mkdir, FtOp::Mkdir, FtOp::Stat}));
    EXPECT_FALSE(testutil::exists(card / "a"));
}

TEST(CliFrame, DfShowsGibibytesWithTwoDecimals) {
    // The unit is 2^30 bytes and the figures are rounded, not cut: 1073741823 bytes, one short of
    // the unit, show as 1.00, and 10737419 as 0.01. The largest 64-bit total checks that nothing
    // overflows on the way to 17179869184.00.
    struct Case {
        uint64_t total, free;
        std::string want;
    } cases[] = {
        {1073741824ull, 536870912ull, "总容量 1.00 GB,可用 0.50 GB\n"},
        {0, 0, "总容量 0.00 GB,可用 0.00 GB\n"},
        {1099511627776ull * 2, 10737419ull, "总容量 2048.00 GB,可用 0.01 GB\n"},
        {~0ull, 1073741823ull, "总容量 17179869184.00 GB,可用 1.00 GB\n"},
    };
    for (const auto& c : cases) {
        Card card;
        // The hook replaces the reply to the request with one holding the case's numbers, so the
        // result does not depend on the disk under the test.
        card.link.hooks().rewrite = [&c](uint64_t, const FtHeader&, std::vector<uint8_t>& frame) {
            FtStatFsReply reply;
            reply.total = c.total;
            reply.free = c.free;
            std::vector<uint8_t> p;
            FtHeader args;
            reply.encode(args, p);
            testutil::setResponse(frame, p);
        };
        // Spare words are ignored by df, unlike the option "-H", which it refuses.
        auto r = card.run({"df", "extra", "words"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.want);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(card.ops(), std::vector<FtOp>{FtOp::StatFs});
    }

    Card failing;
    failing.link.hooks().rewrite = [](uint64_t, const FtHeader&, std::vector<uint8_t>& frame) {
        // The 5 is the status put into the reply, and it comes back as the number in the error
        // line.
        testutil::setResponse(frame, {}, 5);
    };
    auto r = failing.run({"df"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "读取容量失败: 设备错误 5\n");
}

// The emulated console reports the card folder's file system.
TEST(CliFrame, DfOfTheCardFolder) {
    testutil::TempDir card;
    auto r = testutil::runEmu(card.path(), {"df"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    struct statvfs vs;
    ASSERT_EQ(::statvfs(card.path().c_str(), &vs), 0);
    char total[64];
    // Free space can change between the tool's reading and this one, so only the total and the
    // closing unit are compared. Block counts are in units of f_frsize, and both are widened
    // before multiplying.
    std::snprintf(total, sizeof total, "总容量 %.2f GB,可用 ",
                  double(uint64_t(vs.f_blocks) * uint64_t(vs.f_frsize)) / 1073741824.0);
    EXPECT_EQ(r.out.rfind(total, 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 4), " GB\n") << r.out;
}

// Standard output that cannot be written (a full disk here) is a failure
// with one line, as for coreutils; the output a command meant to give was
// not given.
TEST(CliFrame, StandardOutputThatCannotBeWrittenFails) {
    // Writes to this device fail as on a full disk; systems without it skip the test.
    if (!testutil::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    testutil::TempDir card;
    testutil::writeFile(card / "a.txt", "a");
    for (const std::vector<std::string>& words : {std::vector<std::string>{"ls", "/"}, {"df"}, {"--version"}}) {
        // With exec the shell is replaced by the tool, so the status and error text are the tool's
        // own; the single quotes keep each word whole.
        std::string command = "exec '" TOVIRA_EMU_PATH "' '" + card.path() + "'";
        for (const std::string& w : words) command += " '" + w + "'";
        auto r = testutil::runProgram({"/bin/sh", "-c", command + " >/dev/full"});
        EXPECT_EQ(r.status, 1) << words[0];
        EXPECT_EQ(r.err, "写入标准输出失败 (设备上没有空间)\n") << words[0];
    }
}

// The real USB link, with no console attached here or in CI.
TEST(CliFrame, RealLinkWithoutConsole) {
    auto r = testutil::runProgram({TOVIRA_CLI_PATH, "ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("连接 Switch 失败: 未找到 Switch 设备 16C0:27DA\n", 0), 0u) << r.err;
    // The six lines of the hint, then the message's own newline.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 6) << r.err;
    EXPECT_NE(r.err.find("\n  4) "), std::string::npos) << r.err;

    // Help must work from the real binary too, with no console attached.
    for (const char* word : {"help", "-h", "--help"}) {
        auto h = testutil::runProgram({TOVIRA_CLI_PATH, word, "ls"});
        EXPECT_EQ(h.status, 0) << word;
        EXPECT_EQ(h.out, usage()) << word;
        EXPECT_EQ(h.err, "") << word;
    }
    auto none = testutil::runProgram({TOVIRA_CLI_PATH});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, usage());
}

}  // namespace
