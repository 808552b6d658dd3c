// tovira-emu as a separate process: the tool's own commands against the
// emulated console serving a temporary card folder, output and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "emu/card_service.h"
#include "support/cards.h"
#include "support/test_util.h"

using namespace tovira;

namespace {

using testutil::exists;
using testutil::usage;
using testutil::readFile;
using testutil::runEmu;
using testutil::writeFile;

using Card = testutil::SampleCard;

// The tool's commands against the console's own choices and against the
// strictest ones (see emu::CardOptions).
class EmuTool : public testing::TestWithParam<const char*> {
protected:
    // GetParam() is already valid in a constructor, so options are parsed before a test body
    // starts. A variant word that does not parse fails the test with that word in the message.
    EmuTool() { EXPECT_TRUE(emu::CardOptions::parse(GetParam(), options, bad)) << bad; }

    // The arguments begin with the command. The process gets the same variant word that options
    // was parsed from, so expectations computed from options describe the console it really
    // emulates.
    testutil::RunResult run(const std::string& card, const std::vector<std::string>& args) {
        std::vector<std::string> argv{TOVIRA_EMU_PATH, "--variant", GetParam(), card};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::runProgram(argv);
    }
    // The line a refused request prints: the message and the device's code.
    std::string refused(const char* message, uint32_t status) const {
        // Variants may send different numbers for the same status, so the expected code goes
        // through wireStatus instead of being written out in the table.
        return std::string(message) + ": 设备错误 " + std::to_string(options.wireStatus(status)) + "\n";
    }
    // Drops the last character without looking at it, so the line must end in its newline.
    static std::string withoutNewline(const std::string& line) { return line.substr(0, line.size() - 1); }
    // The same line with what the tool adds after the reason.
    std::string refused(const char* message, uint32_t status, const std::string& hint) const {
        // The hint goes between the code and the newline: with ";/dir 已存在" the line ends in the
        // device's code, then ";/dir 已存在", then "\n".
        return withoutNewline(refused(message, status)) + hint + "\n";
    }

    emu::CardOptions options;
    std::string bad;
};

// Each word is used twice, by CardOptions::parse in the fixture and after --variant on the command
// line, so a word added here must be known to both. Every TEST_P below runs once per word.
INSTANTIATE_TEST_SUITE_P(Consoles, EmuTool, testing::Values("default", "strictest", "unnumbered", "fat", "fat32"));

// The table is built inside the test because some rows depend on the variant's options. Output is
// compared whole, so a changed text or a stray line fails its row.
TEST_P(EmuTool, Commands) {
    using namespace emu::status;
    using Check = std::function<void(const Card&)>;
    // A local copy that the mkdir row's lambda can capture by value. That row expects either
    // success with /x/y made, or a refusal with nothing made.
    const bool parents = options.mkdirMakesParents;
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the card folder
        int status;
        std::string out, err;
        Check check;
    } cases[] = {
        {"no command", {}, 1, usage(), "", nullptr},
        {"help", {"help"}, 0, usage(), "", nullptr},
        {"--help with more words", {"--help", "x"}, 0, usage(), "", nullptr},
        {"unknown command", {"frob"}, 1, usage(), "未知命令: frob\n\n", nullptr},
        {"HELP is not a help word", {"HELP"}, 1, usage(), "未知命令: HELP\n\n", nullptr},
        {"mkdir without a path", {"mkdir"}, 1, usage(), "", nullptr},
        {"mkdir", {"mkdir", "/new"}, 0, "", "",
         [](const Card& c) { EXPECT_EQ(testutil::listTree(c.card + "/new").size(), 0u); }},
        {"mkdir relative", {"mkdir", "dir/sub"}, 0, "", "",
         [](const Card& c) { EXPECT_TRUE(exists(c.card + "/dir/sub")); }},
        {"mkdir existing", {"mkdir", "/dir"}, 1, "", refused("创建目录失败", kExists, ";/dir 已存在"), nullptr},
        {"mkdir without parent", {"mkdir", "/x/y"}, parents ? 0 : 1, "", parents ? "" : refused("创建目录失败", kNoEntry, ";远端 /x/y"),
         [parents](const Card& c) { EXPECT_EQ(exists(c.card + "/x/y"), parents); }},
        {"mkdir outside the card", {"mkdir", "/../outside/made"}, 1, "",
         refused("创建目录失败", kAccess, ";远端 /../outside/made"),
         [](const Card& c) { EXPECT_FALSE(exists(c.outside + "/made")); }},
        {"rm a file", {"rm", "/a.txt"}, 0, "", "", [](const Card& c) { EXPECT_FALSE(exists(c.card + "/a.txt")); }},
        {"rm an empty dir", {"rm", "/empty"}, 0, "", "",
         [](const Card& c) { EXPECT_FALSE(exists(c.card + "/empty")); }},
        {"rm a full dir without --dir", {"rm", "/dir"}, 1, "",
         withoutNewline(refused("删除失败", kNotEmpty)) + ";这是非空目录,rm --dir 会连同其中的内容一起删除\n",
         [](const Card& c) { EXPECT_TRUE(exists(c.card + "/dir/inner.txt")); }},
        {"rm --DIR is refused", {"rm", "/dir", "--DIR"}, 1, "",
         "rm 不认识选项 --DIR;用法: rm [--dir|-r] <远端>...;以 - 开头的名称请放在 -- 之后\n",
         [](const Card& c) { EXPECT_TRUE(exists(c.card + "/dir/inner.txt")); }},
        {"rm --dir", {"rm", "/dir", "--dir"}, 0, "", "",
         [](const Card& c) { EXPECT_FALSE(exists(c.card + "/dir")); }},
        {"rm missing", {"rm", "/nope"}, 1, "", refused("删除失败", kNoEntry), nullptr},
        {"rm without a path", {"rm"}, 1, usage(), "", nullptr},
        {"mv", {"mv", "/a.txt", "dir/b.txt"}, 0, "", "",
         [](const Card& c) {
             EXPECT_FALSE(exists(c.card + "/a.txt"));
             // The relative target dir/b.txt was taken from the card's root, and the bytes are
             // those of the old a.txt.
             EXPECT_EQ(readFile(c.card + "/dir/b.txt"), "hello");
         }},
        {"mv missing", {"mv", "/nope", "/x"}, 1, "", refused("重命名失败", kNoEntry), nullptr},
        {"mv onto a file", {"mv", "/a.txt", "/dir/inner.txt"}, options.renameReplaces ? 0 : 1, "",
         options.renameReplaces ? "" : refused("重命名失败", kExists, ";/dir/inner.txt 已存在"),
         [this](const Card& c) {
             // Where a rename replaces, the target takes the source's "hello" and the source is
             // gone; elsewhere both files keep their place and bytes.
             EXPECT_EQ(readFile(c.card + "/dir/inner.txt"), options.renameReplaces ? "hello" : "inner");
             EXPECT_EQ(exists(c.card + "/a.txt"), !options.renameReplaces);
         }},
        {"mv out of the card", {"mv", "/a.txt", "/../outside/a.txt"}, 1, "", refused("重命名失败", kAccess),
         [](const Card& c) {
             EXPECT_TRUE(exists(c.card + "/a.txt"));
             // A refused move must leave nothing outside the card, not even a partial copy.
             EXPECT_TRUE(testutil::listTree(c.outside).empty());
         }},
        {"mv with one path", {"mv", "/a.txt"}, 1, usage(), "", nullptr},
        {"ls", {"ls"}, 0,
         "/:\n"
         "             5  a.txt\n"
         "  [目录] dir\n"
         "  [目录] empty\n"
         "共 3 项\n",
         "", nullptr},
        {"ls a file", {"ls", "/a.txt"}, 0, "             5  /a.txt\n", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new card for every row: the rm and mv rows change theirs, while the ls rows count on
        // the untouched sample entries.
        Card card;
        testutil::RunResult r = run(card.card, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // A nullptr check makes an empty std::function, which tests false; calling it would throw.
        if (c.check) c.check(card);
    }
}

// A plain TEST in spite of the shared name: it does not derive from the fixture, so run() and
// options are not available, and it runs once rather than per variant.
TEST(EmuTool, OwnArguments) {
    testutil::TempDir base;
    testutil::RunResult r = testutil::runProgram({TOVIRA_EMU_PATH});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "用法: tovira-emu [--variant 变体] <卡目录> <命令> [参数]\n");
    r = testutil::runProgram({TOVIRA_EMU_PATH, "--variant", "keep-tail,sideways", base.path(), "ls"});
    EXPECT_EQ(r.status, 1);
    // Compares the first line alone. Without any newline, find gives npos, npos + 1 wraps to 0,
    // and the empty string fails the comparison.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "未知的控制台变体: sideways\n");

    for (const std::string& bad : {base / "missing", base / "file"}) {
        SCOPED_TRACE(bad);
        // The file is made on its own pass, so both a missing path and a path that is no directory
        // are tried; the message is the same for both.
        if (bad == base / "file") writeFile(bad, "x");
        r = runEmu(bad, {"ls"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "卡目录不存在: " + bad + "\n");
    }
}

// Help and the version need no card folder; the help names every word
// --variant takes, and only those in the Latin alphabet: its prose is in the
// language of the rest of its texts.
TEST(EmuTool, HelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        std::string outStart;
    } cases[] = {
        {{"--help"}, "用法: tovira-emu [--variant 变体]"},
        {{"-h"}, "用法: tovira-emu [--variant 变体]"},
        {{"--help", "ls"}, "用法: tovira-emu [--variant 变体]"},
        {{"--version"}, "tovira-emu "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Built by hand because run() would add a variant and a card folder, which these options
        // must do without.
        std::vector<std::string> argv{TOVIRA_EMU_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const testutil::RunResult r = testutil::runProgram(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart);
        if (c.args[0] == "--version") {
            // regex_match has to cover the whole output, so anything after the version's newline
            // fails.
            EXPECT_TRUE(std::regex_match(r.out, std::regex("tovira-emu [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
        } else {
            for (const char* w : {"default", "strictest", "keep-tail", "page-bytes=N"}) {
                EXPECT_NE(r.out.find(w), std::string::npos) << w << " in " << r.out;
            }
        }
    }
    const std::string list = emu::kCardOptionsHelp;
    // Takes "page-bytes=N" as one word, while text in other scripts gives no match.
    const std::regex word("[A-Za-z][A-Za-z0-9-]*(=N)?");
    // The iterator refers to list and word without copying them, so both are named variables that
    // outlive the loop.
    for (auto it = std::sregex_iterator(list.begin(), list.end(), word); it != std::sregex_iterator(); ++it) {
        std::string w = it->str();
        // N is a placeholder, so a number takes its place: "page-bytes=N" is parsed as
        // "page-bytes=2". The size test keeps size() - 2 from wrapping on a one-letter word.
        if (w.size() > 2 && w.compare(w.size() - 2, 2, "=N") == 0) w.replace(w.size() - 1, 1, "2");
        emu::CardOptions options;
        std::string bad;
        EXPECT_TRUE(emu::CardOptions::parse(w, options, bad)) << w << " in the variant list is no variant word";
    }
}

TEST_P(EmuTool, Df) {
    Card card;
    // The surplus word must not make df fail.
    testutil::RunResult r = run(card.card, {"df", "extra"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    double totalShown = 0, freeShown = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "总容量 %lf GB,可用 %lf GB", &totalShown, &freeShown), 2) << r.out;
    char line[128];
    std::snprintf(line, sizeof line, "总容量 %.2f GB,可用 %.2f GB\n", totalShown, freeShown);
    // Printing the scanned numbers again checks the format: "12.5" would scan well but come back
    // as "12.50" and differ.
    EXPECT_EQ(r.out, line);
    struct statvfs vs;
    ASSERT_EQ(statvfs(card.card.c_str(), &vs), 0);
    char total[64];
    // Widened to 64 bits before multiplying, so a large card cannot overflow. A GB here is 2^30
    // bytes: 262144 blocks of 4096 bytes show as "1.00".
    std::snprintf(total, sizeof total, "%.2f", double(uint64_t(vs.f_blocks) * vs.f_frsize) / 1073741824.0);
    EXPECT_EQ(r.out.substr(0, r.out.find(" GB")), "总容量 " + std::string(total));
    // Free space moves with whatever else writes to this file system.
    double freeGb = double(uint64_t(vs.f_bavail) * vs.f_frsize) / 1073741824.0;
    // Rounding to two decimals alone can shift the value by 0.005; the rest of the margin, about
    // 50 MiB in all, is for other writers.
    EXPECT_NEAR(freeShown, freeGb, 0.05);
}

TEST_P(EmuTool, TransfersRoundTrip) {
    Card card;
    testutil::TempDir local;
    // 528609 bytes, more than the 0x80000 that one payload can hold, so the file has to cross in
    // several pieces.
    std::string content(0x80000 + 4321, 'z');
    // Marks every 997th byte with the low byte of its offset, 229 at 997 for example, so that
    // pieces lost, repeated or out of place would show; plain z's could hide a swap.
    for (size_t i = 0; i < content.size(); i += 997) content[i] = char(i);
    writeFile(local / "app.nro", content);

    testutil::RunResult r = run(card.card, {"put", local / "app.nro", "/dir"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(card.card + "/dir/app.nro"), content);

    // The target does not exist yet, so the folder's contents land directly in back, the sample's
    // own inner.txt among them.
    r = run(card.card, {"get", "/dir", local / "back"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(local / "back/app.nro"), content);
    EXPECT_EQ(readFile(local / "back/inner.txt"), "inner");

    r = run(card.card, {"nro", local / "app.nro"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The sample card has no /switch folder, so the command has to make it as well.
    EXPECT_EQ(readFile(card.card + "/switch/app.nro"), content);

    // A shorter upload over the file leaves no tail of the longer one.
    writeFile(local / "app.nro", "tiny");
    // Relies on the first put having left the long app.nro here, and names the file in full this
    // time instead of its folder.
    r = run(card.card, {"put", local / "app.nro", "/dir/app.nro"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(card.card + "/dir/app.nro"), "tiny");
}

}  // namespace
