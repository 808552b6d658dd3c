// The put command and the recursive upload: target resolution, local names,
// links, special files, and a tree's round trip. The nro command, which
// uploads too, has cli_nro_test.cpp.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <map>

#include "support/cards.h"
#include "support/cli_texts.h"
#include "support/frames.h"
#include "support/tree.h"

using namespace tovira;

namespace {

using Card = testutil::ServedCard;
using testutil::TempDir;
using testutil::makeDir;
using testutil::progress;

// local/payload holding one file, payload/x.
void makePayload(const TempDir& local) {
    makeDir(local / "payload");
    testutil::writeFile(local / "payload/x", "xx");
}

TEST(CliPut, TargetResolution) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // "L/" stands for the local folder
        bool switchDir;                 // the card has a /switch directory
        bool switchFile;                // the card has /switch/b.nro
        std::string want;               // a file the card must then hold, with "xx"
        std::vector<FtOp> ops;
    } cases[] = {
        // A file that may replace one goes to a temporary name first.
        {"file to the root", {"put", "L/a.nro"}, false, false, "a.nro", {FtOp::Write, FtOp::Rename}},
        {"tree to the root", {"put", "L/payload"}, false, false, "payload/x",
         {FtOp::Stat, FtOp::Mkdir, FtOp::Write}},
        {"into a directory", {"put", "L/payload", "/switch"}, true, false, "switch/payload/x",
         {FtOp::Stat, FtOp::Stat, FtOp::Mkdir, FtOp::Write}},
        {"into a directory, slash", {"put", "L/payload", "/switch/"}, true, false, "switch/payload/x",
         {FtOp::Stat, FtOp::Stat, FtOp::Mkdir, FtOp::Write}},
        {"local slash", {"put", "L/payload/", "switch"}, true, false, "switch/payload/x",
         {FtOp::Stat, FtOp::Stat, FtOp::Mkdir, FtOp::Write}},
        {"full path, missing", {"put", "L/a.nro", "/switch/b.nro"}, true, false, "switch/b.nro",
         {FtOp::Stat, FtOp::Write, FtOp::Rename}},
        {"full path, existing file", {"put", "L/a.nro", "/switch/b.nro"}, true, true, "switch/b.nro",
         {FtOp::Stat, FtOp::Write, FtOp::Rename}},
        {"root directory", {"put", "L/a.nro", "/"}, false, false, "a.nro", {FtOp::Stat, FtOp::Write, FtOp::Rename}},
        {"empty target word", {"put", "L/a.nro", ""}, false, false, "a.nro", {FtOp::Stat, FtOp::Write, FtOp::Rename}},
    };
    for (const auto& c : cases) {
        Card card;
        if (c.switchDir) makeDir(card / "switch");
        if (c.switchFile) testutil::writeFile(card / "switch/b.nro", "old and longer");
        TempDir local;
        makePayload(local);
        testutil::writeFile(local / "a.nro", "xx");
        std::vector<std::string> args = c.args;
        if (args[1].rfind("L/", 0) == 0) args[1] = local / args[1].substr(2);
        auto r = card.run(args);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(testutil::readFile(card / c.want), "xx") << c.name;
        EXPECT_EQ(card.ops(), c.ops) << c.name;
    }
}

// Paths whose base name is ".", ".." or empty are named after the directory
// they denote, never "." or "..".
TEST(CliPut, DotPathsTakeTheDirectoryName) {
    struct Case {
        std::vector<std::string> args;
        std::string cwd;   // below the local folder
        std::string want;  // a file the card must then hold
    } cases[] = {
        {{"put", "."}, "payload", "payload/x"},
        {{"put", "./"}, "payload", "payload/x"},
        {{"put", ".."}, "payload/sub", "payload/x"},
        {{"put", "payload/."}, "", "payload/x"},
        {{"put", "payload/sub/.."}, "", "payload/x"},
        {{"put", ".", "/switch"}, "payload", "switch/payload/x"},
        {{"put", ".", "/newname"}, "payload", "newname/x"},
    };
    for (const auto& c : cases) {
        TempDir card;
        makeDir(card / "switch");
        TempDir local;
        makePayload(local);
        makeDir(local / "payload/sub");
        auto r = testutil::runEmu(card.path(), c.args, c.cwd.empty() ? local.path() : local / c.cwd);
        std::string line = c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "");
        EXPECT_EQ(r.status, 0) << line << ": " << r.err;
        EXPECT_EQ(testutil::readFile(card / c.want), "xx") << line;
        for (const auto& n : testutil::listTree(card.path())) {
            EXPECT_EQ(n.find(".."), std::string::npos) << line << ": " << n;
            EXPECT_NE(n, ".") << line;
        }
    }
}

TEST(CliPut, HostRootHasNoName) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"put", "/"}, {"put", "/."}, {"put", "/..", "/switch"}, {"nro", "/"}}) {
        Card card;
        makeDir(card / "switch");
        auto r = card.run(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_EQ(r.err, "无法确定本地路径的名称 " + args[1] + "\n") << args[1];
        if (args.size() == 2) {
            EXPECT_TRUE(card.link.requests().empty()) << args[1];
        }
    }
}

TEST(CliPut, Failures) {
    TempDir local;
    makePayload(local);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
        std::vector<FtOp> ops;
    } cases[] = {
        {"missing local file", {"put", local / "missing", "/x"}, "上传失败 " + local / "missing" + ": 无法打开本地文件 (没有那个文件或目录)\n", {FtOp::Stat}},
        {"missing, no target", {"put", local / "missing"},
         "上传失败 " + local / "missing" + ": 无法打开本地文件 (没有那个文件或目录)\n", {}},
        {"tree onto a remote file", {"put", local / "payload", "/f"}, "创建目录失败 /f: 设备错误 17;已存在\n",
         {FtOp::Stat, FtOp::Stat, FtOp::Mkdir}},
    };
    for (const auto& c : cases) {
        Card card;
        testutil::writeFile(card / "f", "remote file");
        auto r = card.run(c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(card.ops(), c.ops) << c.name;
        EXPECT_EQ(testutil::readFile(card / "f"), "remote file") << c.name;
    }
}

TEST(CliPut, UnreadableLocalDirectory) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
    Card card;
    TempDir local;
    makeDir(local / "locked");
    ASSERT_EQ(::chmod((local / "locked").c_str(), 0), 0);
    auto r = card.run({"put", local / "locked"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "无法读取本地目录 " + local / "locked" + "\n");
    EXPECT_TRUE(testutil::exists(card / "locked"));
}

TEST(CliPut, EmptyThingsAndDotNames) {
    Card card;
    TempDir local;
    makeDir(local / "t");
    makeDir(local / "t/empty");
    testutil::writeFile(local / "t/.hidden", "h");
    testutil::writeFile(local / "t/zero", "");
    auto r = card.run({"put", local / "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::listTree(card / "t"), (std::vector<std::string>{".hidden", "empty", "zero"}));
    EXPECT_EQ(testutil::readFile(card / "t/.hidden"), "h");
    // An empty file is created on the card, not left out.
    EXPECT_TRUE(testutil::exists(card / "t/zero"));
}

TEST(CliPut, ProgressOfAChunkedUpload) {
    Card card;
    TempDir local;
    testutil::writeFile(local / "a", std::string(0x100000, 'z'));
    auto r = card.run({"put", local / "a", "/a"});
    EXPECT_EQ(r.status, 0);
    // The chunks go to "/.a.tovira-XXXXXXXXXXXX", whose packed form each frame gives up.
    const uint64_t room = 0x80000 - 2 - std::string("/.a.tovira-XXXXXXXXXXXX").size();
    EXPECT_EQ(r.err, progress("a", room, 0x100000) + progress("a", 2 * room, 0x100000) +
                         progress("a", 0x100000, 0x100000));
    EXPECT_EQ(testutil::readFile(card / "a"), std::string(0x100000, 'z'));
}

TEST(CliPut, SymbolicLinks) {
    Card card;
    TempDir local;
    makeDir(local / "t");
    makeDir(local / "elsewhere");
    testutil::writeFile(local / "elsewhere/in", "in");
    testutil::writeFile(local / "t/file", "f");
    ASSERT_EQ(::symlink((local / "elsewhere").c_str(), (local / "t/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((local / "t/file").c_str(), (local / "t/filelink").c_str()), 0);
    auto r = card.run({"put", local / "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::readFile(card / "t/dirlink/in"), "in");
    EXPECT_EQ(testutil::readFile(card / "t/filelink"), "f");

    // A dangling link fails as a file that cannot be opened, and the walk
    // goes on without it.
    Card other;
    makeDir(local / "d");
    ASSERT_EQ(::symlink((local / "gone").c_str(), (local / "d/dangling").c_str()), 0);
    testutil::writeFile(local / "d/file", "f");
    r = other.run({"put", local / "d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testutil::withoutProgress(r.err),
              "上传失败 " + local / "d/dangling" + ": 无法打开本地文件 (没有那个文件或目录)\n");
    EXPECT_EQ(testutil::listTree(other / "d"), std::vector<std::string>{"file"});
}

TEST(CliPut, LinkLoopsAreSkipped) {
    Card card;
    TempDir local;
    makeDir(local / "t");
    makeDir(local / "t/sub");
    testutil::writeFile(local / "t/sub/f", "f");
    ASSERT_EQ(::symlink("..", (local / "t/sub/up").c_str()), 0);
    ASSERT_EQ(::symlink(".", (local / "t/self").c_str()), 0);
    auto r = card.run({"put", local / "t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Two warnings, in the order the walk meets them.
    const std::string up = "跳过符号链接循环 " + local / "t/sub/up" + "\n";
    const std::string self = "跳过符号链接循环 " + local / "t/self" + "\n";
    std::string err = r.err;
    std::string filePart = progress("f", 1, 1);
    ASSERT_NE(err.find(filePart), std::string::npos) << err;
    err.erase(err.find(filePart), filePart.size());
    EXPECT_TRUE(err == up + self || err == self + up) << err;
    EXPECT_EQ(testutil::listTree(card / "t"), (std::vector<std::string>{"sub", "sub/f"}));
}

TEST(CliPut, SpecialFilesInATreeAreSkipped) {
    Card card;
    TempDir local;
    makeDir(local / "t");
    testutil::writeFile(local / "t/f", "f");
    ASSERT_EQ(::mkfifo((local / "t/fifo").c_str(), 0644), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sockPath = local / "t/sock";
    bool haveSocket = sockPath.size() < sizeof addr.sun_path;
    if (haveSocket) {
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
        haveSocket = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    auto r = card.run({"put", local / "t"});
    ::close(sock);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("跳过非普通文件 " + local / "t/fifo" + "\n"), std::string::npos) << r.err;
    if (haveSocket) {
        EXPECT_NE(r.err.find("跳过非普通文件 " + sockPath + "\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(testutil::listTree(card / "t"), std::vector<std::string>{"f"});

    // Named directly, a pipe is refused by the copy itself, at once.
    Card direct;
    r = direct.run({"put", local / "t/fifo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "上传失败 " + local / "t/fifo" + ": 无法读取本地文件大小 (不是普通文件)\n");
    EXPECT_TRUE(direct.link.requests().empty());
}

// Into an existing folder the walk lists it once: names it lacks get their
// one Write, names it has are replaced through a temporary file, temporary
// files an earlier upload left behind are removed, and a listed folder is
// entered without a Stat. Two local names the card may take for one name
// (case folded, NFC and NFD alike) are never sent both: the first goes, the
// second is refused with a line naming both; and a name the card holds under
// another spelling is not replaced inside a tree. The walk goes on.
TEST(CliPut, TreeIntoAnExistingFolder) {
    Card card;
    makeDir(card / "t");
    makeDir(card / "t/sub");
    testutil::writeFile(card / "t/old.txt", "the old and much longer text");
    testutil::writeFile(card / ("t/" + FileClient::tempNameFor("old.txt")), "left by a pulled cable");
    testutil::writeFile(card / "t/.mine", "not a temporary name");
    // Names that only look like the tool's own are the user's.
    testutil::writeFile(card / "t/.old.txt.tovira-slot01", "a user's file");
    testutil::writeFile(card / "t/.new.txt.tovira-AbCd12", "a user's file too");
    TempDir local;
    makeDir(local / "t");
    makeDir(local / "t/sub");
    makeDir(local / "t/newdir");
    testutil::writeFile(local / "t/old.txt", "new");
    testutil::writeFile(local / "t/new.txt", "fresh");
    testutil::writeFile(local / "t/sub/x", "x");
    testutil::writeFile(local / "t/newdir/y", "y");
    testutil::writeFile(local / "t/A.txt", "upper");
    testutil::writeFile(local / "t/a.txt", "lower");
    // Beyond ASCII too a card may take these for the same name.
    testutil::writeFile(card / "t/Ärger.txt", "the old and much longer text");
    testutil::writeFile(local / "t/ärger.txt", "new");
    // Characters without case are names of their own.
    testutil::writeFile(card / "t/图片.txt", "old");
    testutil::writeFile(local / "t/照片.txt", "new");
    auto r = card.run({"put", local / "t", "/"});  // into the root: the target is /t
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testutil::readFile(card / "t/old.txt"), "new");
    EXPECT_EQ(testutil::readFile(card / "t/new.txt"), "fresh");
    EXPECT_EQ(testutil::readFile(card / "t/sub/x"), "x");
    EXPECT_EQ(testutil::readFile(card / "t/newdir/y"), "y");
    EXPECT_EQ(testutil::readFile(card / "t/Ärger.txt"), "the old and much longer text");
    EXPECT_EQ(testutil::readFile(card / "t/照片.txt"), "new");
    // Which of A.txt and a.txt comes first is the directory stream's choice.
    const bool upperFirst = testutil::exists(card / "t/A.txt");
    const std::string first = upperFirst ? "A.txt" : "a.txt", second = upperFirst ? "a.txt" : "A.txt";
    EXPECT_EQ(testutil::readFile(card / ("t/" + first)), upperFirst ? "upper" : "lower");
    EXPECT_EQ(testutil::listTree(card / "t"),
              (std::vector<std::string>{".mine", ".new.txt.tovira-AbCd12", ".old.txt.tovira-slot01", first, "new.txt", "newdir", "newdir/y", "old.txt", "sub", "sub/x",
                                        "Ärger.txt", "图片.txt", "照片.txt"}));
    const std::string err = testutil::withoutProgress(r.err);
    EXPECT_NE(err.find("名称冲突 " + local / ("t/" + second) + ": 与 " + local / ("t/" + first) +
                       " 在卡上是同一个名称,未上传\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("名称冲突 " + local / "t/ärger.txt" + ": 卡上已有 /t/Ärger.txt,未上传\n"), std::string::npos)
        << err;
    std::map<FtOp, int> count;
    for (FtOp op : card.ops()) ++count[op];
    EXPECT_EQ(count, (std::map<FtOp, int>{{FtOp::Stat, 2},    // the command's target, then the folder
                                          {FtOp::List, 2},    // t and sub, which exist
                                          {FtOp::Remove, 1},  // the stale temporary file
                                          {FtOp::Mkdir, 1},   // newdir, known to be missing
                                          {FtOp::Write, 6},   // one per file sent
                                          {FtOp::Rename, 1}}));  // old.txt
}

// The sweep before an upload of more than one frame removes only what an
// earlier upload left: names the client made, their check included. A
// user's file that merely looks like one stays, whatever its folder holds.
TEST(CliPut, SweepTakesOnlyTheToolsOwnLeftovers) {
    const struct {
        std::string name;
        bool swept;
    } cases[] = {
        {FileClient::tempNameFor("game.nro"), true},
        {FileClient::tempNameFor("other.nro"), true},  // another file's: left by an upload to it
        {FileClient::tempNameFor(""), true},
        {".game.tovira-slot01", false},
        {".game.nro.tovira-AbCd12", false},  // the shape of names made without a check
        {".game.nro.tovira-AbCd12AbCd12", false},  // the shape, not the check
    };
    Card card;
    makeDir(card / "switch");
    for (const auto& c : cases) testutil::writeFile(card / ("switch/" + c.name), "left there");
    TempDir local;
    testutil::writeFile(local / "game.nro", std::string(0x80001, 'g'));
    auto r = card.run({"put", local / "game.nro", "/switch"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::readFile(card / "switch/game.nro"), std::string(0x80001, 'g'));
    for (const auto& c : cases) EXPECT_EQ(testutil::exists(card / ("switch/" + c.name)), !c.swept) << c.name;
}

// A tree fetched with get and sent back with put arrives unchanged.
TEST(CliPut, TreeRoundTrip) {
    TempDir card;
    makeDir(card / "tree");
    makeDir(card / "tree/sub");
    makeDir(card / "tree/sub/deeper");
    makeDir(card / "tree/empty");
    testutil::writeFile(card / "tree/.dot", "dot");
    testutil::writeFile(card / "tree/zero", "");
    std::string bin;
    for (size_t i = 0; i < 0x80001 + 77; ++i) bin.push_back(char((i * 131) ^ (i >> 9)));
    testutil::writeFile(card / "tree/sub/bin", bin);
    testutil::writeFile(card / "tree/sub/deeper/中文.txt", "中文");

    TempDir local;
    auto r = testutil::runEmu(card.path(), {"get", "/tree", local / "copy"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    TempDir back;
    r = testutil::runEmu(back.path(), {"put", local / "copy", "/tree"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    const auto names = testutil::listTree(card / "tree");
    EXPECT_EQ(testutil::listTree(local / "copy"), names);
    EXPECT_EQ(testutil::listTree(back / "tree"), names);
    for (const auto& n : names) {
        struct stat st;
        ASSERT_EQ(::stat((card / "tree/" + n).c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) continue;
        const std::string want = testutil::readFile(card / "tree/" + n);
        EXPECT_EQ(testutil::readFile(local / "copy/" + n), want) << n;
        EXPECT_EQ(testutil::readFile(back / "tree/" + n), want) << n;
    }
}

}  // namespace

namespace {

// Local names that a card (FAT32, exFAT) or a Mac's disk takes for one:
// whatever the console, the first of them goes, each further one is
// refused with a line naming both, nothing of it is sent, and the walk goes
// on with the rest (status 1).
TEST(CliPut, NamesThatFoldToOneNeverReplaceEachOther) {
    struct Case {
        const char* what;
        std::string one, two;  // the two names; a trailing '/' makes a folder holding "in"
    } cases[] = {
        {"case", "A.txt", "a.txt"},
        {"case beyond ASCII", "Я.txt", "я.txt"},
        {"NFC and NFD", "caf\xc3\xa9.txt", "cafe\xcc\x81.txt"},
        {"folders", "Dir/", "dir/"},
        {"a folder and a file", "Saves/", "saves"},
    };
    for (const char* variant : {"default", "fat", "fat32"}) {
        emu::CardOptions options;
        std::string bad;
        ASSERT_TRUE(emu::CardOptions::parse(variant, options, bad)) << bad;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(variant) + ": " + c.what);
            Card card(options);
            TempDir local;
            makeDir(local / "t");
            auto make = [&](const std::string& n, const std::string& data) {
                if (n.back() == '/') {
                    makeDir(local / ("t/" + n));
                    testutil::writeFile(local / ("t/" + n + "in"), data);
                } else {
                    testutil::writeFile(local / ("t/" + n), data);
                }
            };
            make(c.one, "one");
            make(c.two, "two");
            testutil::writeFile(local / "t/z", "z");
            auto r = card.run({"put", local / "t", "/t"});
            EXPECT_EQ(r.status, 1);
            // Which one comes first is the directory stream's choice.
            auto bare = [](std::string n) { return n.back() == '/' ? n.substr(0, n.size() - 1) : n; };
            std::vector<std::string> onCard = testutil::listTree(card / "t");
            const bool oneFirst =
                std::find(onCard.begin(), onCard.end(), bare(c.one)) != onCard.end();
            const std::string first = oneFirst ? c.one : c.two, second = oneFirst ? c.two : c.one;
            std::vector<std::string> want = {bare(first), "z"};
            if (first.back() == '/') want.insert(want.begin() + 1, bare(first) + "/in");
            std::sort(want.begin(), want.end());
            EXPECT_EQ(onCard, want);
            const std::string firstFile = first.back() == '/' ? first + "in" : first;
            EXPECT_EQ(testutil::readFile(card / ("t/" + firstFile)), oneFirst ? "one" : "two");
            EXPECT_EQ(testutil::withoutProgress(r.err),
                      testutil::texts::line(msg::kCardNameClash, (local / ("t/" + bare(second))).c_str(),
                                  (local / ("t/" + bare(first))).c_str()));
        }
    }
}

// On the card a name may stand under another case than the local one.
// Inside a tree it is left as it is, and named; the one file the user names
// replaces it.
TEST(CliPut, ANameOnTheCardUnderAnotherCase) {
    emu::CardOptions fat;
    std::string bad;
    ASSERT_TRUE(emu::CardOptions::parse("fat", fat, bad)) << bad;
    for (const emu::CardOptions& options : {emu::CardOptions(), fat}) {
        SCOPED_TRACE(options.fatNames ? "fat" : "default");
        Card card(options);
        makeDir(card / "t");
        testutil::writeFile(card / "t/README.md", "the card's own");
        TempDir local;
        makeDir(local / "t");
        testutil::writeFile(local / "t/readme.md", "local");
        testutil::writeFile(local / "t/other", "other");
        auto r = card.run({"put", local / "t", "/"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(testutil::withoutProgress(r.err),
                  testutil::texts::line(msg::kCardNameTaken, (local / "t/readme.md").c_str(), "/t/README.md"));
        EXPECT_EQ(testutil::listTree(card / "t"), (std::vector<std::string>{"README.md", "other"}));
        EXPECT_EQ(testutil::readFile(card / "t/README.md"), "the card's own");

        r = card.run({"put", local / "t/readme.md", "/t/readme.md"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> after = testutil::listTree(card / "t");
        if (options.fatNames) {
            // One entry, whichever case the card keeps, with the new bytes.
            ASSERT_EQ(after.size(), 2u);
            const std::string kept = after[0] == "other" ? after[1] : after[0];
            EXPECT_EQ(testutil::readFile(card / ("t/" + kept)), "local");
        } else {
            EXPECT_EQ(after, (std::vector<std::string>{"README.md", "other", "readme.md"}));
        }
    }
}

}  // namespace

namespace {

// Names a FAT card cannot hold are refused before anything of them is
// sent, each with the rule it breaks; the rest of the tree arrives.
TEST(CliPut, NamesTheCardCannotHoldAreRefusedFirst) {
    struct Case {
        std::string name;
        std::string line;  // ${P} the local path
    } cases[] = {
        {"a:b.txt", "名称不可用 ${P}: 卡上的名称不能含有 :,未上传\n"},
        {"what?", "名称不可用 ${P}: 卡上的名称不能含有 ?,未上传\n"},
        {"pipe|d", "名称不可用 ${P}: 卡上的名称不能含有 |,未上传\n"},
        {"back\\slash", "名称不可用 ${P}: 卡上的名称不能含有 \\,未上传\n"},
        {"bell\x07", "名称不可用 ${P}: 卡上的名称不能含有 0x07,未上传\n"},
        {"x.", "名称不可用 ${P}: 卡上的名称不能以点或空格结尾,未上传\n"},
        {"y ", "名称不可用 ${P}: 卡上的名称不能以点或空格结尾,未上传\n"},
        {"\xff.bin", "名称不可用 ${P}: 卡上的名称须是 UTF-8 文本,未上传\n"},
        {"folder.", "名称不可用 ${P}: 卡上的名称不能以点或空格结尾,未上传\n"},  // made a folder below
    };
    for (const char* variant : {"default", "fat32"}) {
        SCOPED_TRACE(variant);
        emu::CardOptions options;
        std::string bad;
        ASSERT_TRUE(emu::CardOptions::parse(variant, options, bad)) << bad;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.name));
            Card card(options);
            makeDir(card / "t");
            testutil::writeFile(card / "t/x", "old x");  // what "x." would have replaced on vfat
            TempDir local;
            makeDir(local / "t");
            if (c.name == "folder.") {
                makeDir(local / ("t/" + c.name));
                testutil::writeFile(local / ("t/" + c.name + "/in"), "in");
            } else {
                testutil::writeFile(local / ("t/" + c.name), "bad");
            }
            testutil::writeFile(local / "t/good", "good");
            auto r = card.run({"put", local / "t", "/"});
            EXPECT_EQ(r.status, 1);
            std::string line = c.line;
            line.replace(line.find("${P}"), 4, local / ("t/" + c.name));
            EXPECT_EQ(testutil::withoutProgress(r.err), line);
            EXPECT_EQ(testutil::listTree(card / "t"), (std::vector<std::string>{"good", "x"}));
            EXPECT_EQ(testutil::readFile(card / "t/x"), "old x");
            // One Write, good's; no Mkdir for the refused folder.
            std::map<FtOp, int> count;
            for (FtOp op : card.ops()) ++count[op];
            EXPECT_EQ(count[FtOp::Write], 1);
            EXPECT_EQ(count[FtOp::Mkdir], 0);
        }
    }
    // The name the user gives the one file: more than 255 UTF-16 units.
    Card card;
    TempDir local;
    testutil::writeFile(local / "f", "f");
    const std::string longName(256, 'n');
    auto r = card.run({"put", local / "f", "/" + longName});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, testutil::texts::line(msg::kCardNameTooLong, (local / "f").c_str(), size_t(256)));
    EXPECT_EQ(card.ops(), std::vector<FtOp>{FtOp::Stat});  // the command's look at its target
}

// The payload of a StatFs answer.
std::vector<uint8_t> statFsAnswer(uint64_t total, uint64_t free) {
    std::vector<uint8_t> p;
    for (uint64_t v : {total, free}) {
        for (int i = 0; i < 8; ++i) p.push_back(uint8_t(v >> (8 * i)));
    }
    return p;
}

// A file the card has no room for is refused before its first byte, with
// both figures: one StatFs, before the first file that would take a while,
// and what the walk sends counts against it. The rest goes on.
TEST(CliPut, NoRoomOnTheCardIsToldBeforeTheFirstByte) {
    constexpr uint64_t kBig = 17ull << 20;
    Card card;
    card.link.hooks().rewrite = [](uint64_t, const FtHeader& rq, std::vector<uint8_t>& frame) {
        if (rq.opcode == uint32_t(FtOp::StatFs)) testutil::setResponse(frame, statFsAnswer(1ull << 30, 20ull << 20));
    };
    TempDir local;
    makeDir(local / "t");
    for (const char* n : {"big1", "big2"}) {
        testutil::writeFile(local / ("t/" + std::string(n)), "");
        ASSERT_EQ(::truncate((local / ("t/" + std::string(n))).c_str(), off_t(kBig)), 0);
    }
    testutil::writeFile(local / "t/small", "small");
    auto r = card.run({"put", local / "t", "/"});
    EXPECT_EQ(r.status, 1);
    // Whichever big file comes first goes; the other finds 3 MiB left.
    const bool oneFirst = testutil::exists(card / "t/big1");
    const std::string second = oneFirst ? "big2" : "big1";
    EXPECT_EQ(testutil::withoutProgress(r.err),
              testutil::texts::line(msg::kNoRoom, (local / ("t/" + second)).c_str(),
                                    static_cast<unsigned long long>(kBig), 3ull << 20));
    EXPECT_EQ(testutil::listTree(card / "t"), (std::vector<std::string>{oneFirst ? "big1" : "big2", "small"}));
    std::map<FtOp, int> count;
    for (FtOp op : card.ops()) ++count[op];
    EXPECT_EQ(count[FtOp::StatFs], 1);

    // The one file named: nothing sent, the old file kept.
    Card full;
    testutil::writeFile(full / "big1", "old");
    full.link.hooks().rewrite = [](uint64_t, const FtHeader& rq, std::vector<uint8_t>& frame) {
        if (rq.opcode == uint32_t(FtOp::StatFs)) testutil::setResponse(frame, statFsAnswer(1ull << 30, 1ull << 20));
    };
    r = full.run({"put", local / "t/big1", "/big1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, testutil::texts::line(msg::kNoRoom, (local / "t/big1").c_str(),
                                           static_cast<unsigned long long>(kBig), 1ull << 20));
    // The folder's leftovers are swept before the free space is asked: they
    // would take up room the figure leaves out.
    EXPECT_EQ(full.ops(), (std::vector<FtOp>{FtOp::Stat, FtOp::List, FtOp::StatFs}));
    EXPECT_EQ(testutil::readFile(full / "big1"), "old");
}

// The parts kept on the card for a file after a cut count as room for it:
// it goes on from them, or they go before it starts over. Those of another
// name do not.
TEST(CliPut, KeptPartsOfTheFileCountAsItsRoom) {
    constexpr uint64_t kBig = 17ull << 20;
    constexpr uint64_t kFree = 8ull << 20;
    TempDir local;
    testutil::writeFile(local / "big1", "");
    ASSERT_EQ(::truncate((local / "big1").c_str(), off_t(kBig)), 0);
    struct Case {
        const char* what;
        const char* keptFor;  // the remote file a part of 10 MiB is kept for, or nullptr
        bool goes;
    } cases[] = {
        {"a part of the file", "/big1", true},
        {"a part of another file", "/other", false},
        {"no part", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card;
        card.link.hooks().rewrite = [](uint64_t, const FtHeader& rq, std::vector<uint8_t>& frame) {
            if (rq.opcode == uint32_t(FtOp::StatFs)) testutil::setResponse(frame, statFsAnswer(1ull << 30, kFree));
        };
        std::string part;
        if (c.keptFor) {
            part = card / FileClient::keptNameFor(c.keptFor, 12345, std::time(nullptr)).substr(1);
            testutil::writeFile(part, "");
            ASSERT_EQ(::truncate(part.c_str(), off_t(10ull << 20)), 0);
        }
        auto r = card.run({"put", local / "big1", "/big1"});
        if (c.goes) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(testutil::listTree(card.dir.path()), std::vector<std::string>{"big1"});
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, testutil::texts::line(msg::kNoRoom, (local / "big1").c_str(),
                                                   static_cast<unsigned long long>(kBig), kFree));
            EXPECT_EQ(testutil::exists(part), c.keptFor != nullptr);
        }
    }
}

// A file over 4 GiB - 1 that the card refuses: FAT32 holds no larger file,
// and the line says so.
TEST(CliPut, AFileTooLargeForFat32IsExplained) {
    Card card;
    TempDir local;
    const std::string big = local / "big.img";
    {
        testutil::writeFile(big, "");
        ASSERT_EQ(::truncate(big.c_str(), off_t(0x100000000ll)), 0);  // sparse: 4 GiB, no blocks
    }
    card.link.hooks().rewrite = [](uint64_t, const FtHeader& rq, std::vector<uint8_t>& frame) {
        if (rq.opcode == uint32_t(FtOp::Write)) testutil::setResponse(frame, {}, 27);
        if (rq.opcode == uint32_t(FtOp::StatFs)) testutil::setResponse(frame, statFsAnswer(1ull << 40, 1ull << 40));
    };
    auto r = card.run({"put", big, "/big.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testutil::withoutProgress(r.err),
              "上传失败 " + big + ": 设备错误 27 (FAT32 格式的卡上单个文件最大 4 GiB - 1 字节)\n");
    EXPECT_EQ(testutil::listTree(card.dir.path()), std::vector<std::string>{});
}

}  // namespace

namespace {

// A local path whose status cannot be read (here a link into itself) is
// named as such, not as a file that could not be opened; the walk goes on.
TEST(CliPut, ALocalPathWhoseStatusCannotBeRead) {
    Card card;
    TempDir local;
    makeDir(local / "t");
    ASSERT_EQ(::symlink("loop", (local / "t/loop").c_str()), 0);
    testutil::writeFile(local / "t/ok", "ok");
    auto r = card.run({"put", local / "t", "/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testutil::withoutProgress(r.err),
              "无法读取本地路径的状态 " + local / "t/loop" + " (符号连接的层数过多)\n");
    EXPECT_EQ(testutil::listTree(card / "t"), std::vector<std::string>{"ok"});
}

}  // namespace

namespace {

// A tree whose paths pass PATH_MAX: twenty folders of 250-byte names, with
// a file at the top, one where the path has just passed the limit, and two
// at the bottom (one over several frames).
struct DeepTree {
    testutil::Tree tree;
    std::string bottom;  // the deepest folder, relative to the tree
    explicit DeepTree(const std::string& bytes) {
        std::string rel = "d";
        tree[rel] = testutil::dirEntry();
        tree[rel + "/top"] = testutil::fileEntry("top " + bytes);
        for (int level = 0; level < 20; ++level) {
            rel += "/" + std::string(249, char('a' + level)) + "x";
            tree[rel] = testutil::dirEntry();
            if (level == 16) tree[rel + "/middle"] = testutil::fileEntry("middle " + bytes);
        }
        bottom = rel;
        tree[rel + "/deepest"] = testutil::fileEntry("deepest " + bytes);
        std::string big;
        for (size_t i = 0; i < 0x80000 * 2 + 99; ++i) big.push_back(char((i * 7) ^ (i >> 11) ^ bytes.size()));
        tree[rel + "/big"] = testutil::fileEntry(big);
    }
};

}  // namespace

// Depth alone fails nothing: a tree deeper than the host takes paths whole
// goes to the card and comes back, into a fresh folder and over an earlier
// copy, with no temporary file left anywhere; a link at the bottom of the
// local copy has what it points at replaced, as above the limit.
TEST(CliPut, TreesDeeperThanPathMaxGoBothWays) {
    const DeepTree oldTree("old"), newTree("new");
    ASSERT_GT(newTree.bottom.size() + 1, size_t(PATH_MAX));
    struct Case {
        const char* name;
        bool put;                    // else get
        const testutil::Tree* from;  // the side copied from
        const testutil::Tree* to;    // what stood on the other side before
    };
    const testutil::Tree none;
    testutil::Tree linked = oldTree.tree;  // bottom/deepest a link to the folder above's file
    const std::string above = newTree.bottom.substr(0, newTree.bottom.rfind('/'));
    linked[newTree.bottom + "/deepest"] = "link:../target";
    linked[above + "/target"] = testutil::fileEntry("before");
    testutil::Tree linkedAfter = newTree.tree;
    linkedAfter[newTree.bottom + "/deepest"] = "link:../target";
    linkedAfter[above + "/target"] = newTree.tree.at(newTree.bottom + "/deepest");
    const struct {
        Case c;
        const testutil::Tree* want;
    } cases[] = {
        {{"put into a fresh folder", true, &newTree.tree, &none}, &newTree.tree},
        {{"put over an earlier copy", true, &newTree.tree, &oldTree.tree}, &newTree.tree},
        {{"get into a fresh folder", false, &newTree.tree, &none}, &newTree.tree},
        {{"get over an earlier copy", false, &newTree.tree, &oldTree.tree}, &newTree.tree},
        {{"get over a link", false, &newTree.tree, &linked}, &linkedAfter},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.c.name);
        Card card;
        TempDir local;
        testutil::makeTree(row.c.put ? local.path() : card.dir.path(), *row.c.from);
        testutil::makeTree(row.c.put ? card.dir.path() : local.path(), *row.c.to);
        auto r = row.c.put ? card.run({"put", local / "d", "/"}) : card.run({"get", "/d", local / "d"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testutil::withoutProgress(r.err), "");
        EXPECT_EQ(testutil::snapshotDeep(row.c.put ? card.dir.path() : local.path()), *row.want);
    }
}
