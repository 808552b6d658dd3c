// The get command and the recursive download: targets, local directories,
// messages, and listings from a device that cannot be trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/cards.h"
#include "support/cli_texts.h"
#include "support/frames.h"
#include "support/hostile_names.h"

using namespace tovira;

namespace {

using Card = testutil::ServedCard;
using testutil::TempDir;
using testutil::isDir;
using testutil::makeDir;
using testutil::progress;

TEST(CliGet, FileTargets) {
    struct Case {
        const char* name;
        std::string local;   // below the local folder
        std::string target;  // where the file must land
        bool existingDir;
    } cases[] = {
        {"into existing directory", "out", "out/a.txt", true},
        {"into existing directory with slash", "out/", "out/a.txt", true},
        {"missing parents made", "new/sub/file.bin", "new/sub/file.bin", false},
        {"plain name", "file.bin", "file.bin", false},
    };
    for (const auto& c : cases) {
        Card card;
        testutil::writeFile(card / "a.txt", "hello");
        TempDir local;
        if (c.existingDir) makeDir(local / "out");
        auto r = card.run({"get", "a.txt", local / c.local});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, progress("a.txt", 5, 5)) << c.name;
        EXPECT_EQ(testutil::readFile(local / c.target), "hello") << c.name;
        // One Stat for the walk, whose answer the copy goes by, then the data.
        EXPECT_EQ(card.ops(), (std::vector<FtOp>{FtOp::Stat, FtOp::Read})) << c.name;
    }
}

TEST(CliGet, OverwritesAnExistingFile) {
    Card card;
    testutil::writeFile(card / "a.txt", "new content");
    TempDir local;
    testutil::writeFile(local / "a.txt", "old");
    auto r = card.run({"get", "/a.txt", local / "a.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testutil::readFile(local / "a.txt"), "new content");
}

TEST(CliGet, RelativeLocalPathsThroughTheEmulator) {
    TempDir card;
    makeDir(card / "switch");
    testutil::writeFile(card / "switch/a.txt", "abc");
    TempDir local;
    auto r = testutil::runEmu(card.path(), {"get", "switch/a.txt", "out"}, local.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, progress("a.txt", 3, 3));
    EXPECT_EQ(testutil::readFile(local / "out"), "abc");

    r = testutil::runEmu(card.path(), {"get", "/switch", "logs/copy"}, local.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testutil::readFile(local / "logs/copy/a.txt"), "abc");
}

TEST(CliGet, Failures) {
    TempDir local;
    testutil::writeFile(local / "plain", "keep");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
        std::vector<FtOp> ops;
    } cases[] = {
        {"missing remote", {"get", "/nope", local / "x"}, "读取 /nope 失败: 设备错误 2\n", {FtOp::Stat}},
        {"directory onto a file", {"get", "/d", local / "plain"}, "无法创建本地目录 " + local / "plain" + " (不是目录)\n",
         {FtOp::Stat}},
        {"file below a file", {"get", "/a.txt", local / "plain/x"}, "无法创建本地目录 " + local / "plain" + " (不是目录)\n",
         {FtOp::Stat}},
    };
    for (const auto& c : cases) {
        Card card;
        makeDir(card / "d");
        testutil::writeFile(card / "d/f", "f");
        testutil::writeFile(card / "a.txt", "a");
        auto r = card.run(c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(card.ops(), c.ops) << c.name;
    }
    EXPECT_EQ(testutil::readFile(local / "plain"), "keep");
}

// A target ending in '/' names a folder: made when missing, the file inside.
TEST(CliGet, MissingTargetWithTrailingSlash) {
    Card card;
    testutil::writeFile(card / "a.txt", "a");
    TempDir local;
    auto r = card.run({"get", "/a.txt", local / "new/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::readFile(local / "new/a.txt"), "a");
    EXPECT_EQ(testutil::listTree(local / "new"), std::vector<std::string>{"a.txt"});
}

TEST(CliGet, Directories) {
    Card card;
    makeDir(card / "empty");
    TempDir local;
    auto r = card.run({"get", "/empty", local / "a/b/empty"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(isDir(local / "a/b/empty"));
    EXPECT_TRUE(testutil::listTree(local / "a/b/empty").empty());

    // A failed listing leaves the local directory that was made for it.
    Card failing;
    makeDir(failing / "d");
    failing.link.hooks().rewrite = [](uint64_t, const FtHeader& rq, std::vector<uint8_t>& frame) {
        if (rq.opcode == uint32_t(FtOp::List)) testutil::setResponse(frame, {}, 5);
    };
    r = failing.run({"get", "/d", local / "d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "列目录失败 /d: 设备错误 5\n");
    EXPECT_TRUE(isDir(local / "d"));
}

// Inside a tree an entry never goes into what stands at its local path: a
// file meeting a local folder, or a folder meeting a local file, is a
// conflict; the local side stays as it was and the walk goes on.
TEST(CliGet, TreeEntryMeetsTheOtherKindLocally) {
    Card card;
    makeDir(card / "d");
    testutil::writeFile(card / "d/f", "data");
    makeDir(card / "d/g");
    testutil::writeFile(card / "d/g/in", "in");
    testutil::writeFile(card / "d/z", "z");
    TempDir local;
    makeDir(local / "d");
    makeDir(local / "d/f");
    testutil::writeFile(local / "d/f/keep", "keep");
    testutil::writeFile(local / "d/g", "old g");
    card.answerList({{2, 4, "f"}, {1, 0, "g"}, {2, 1, "z"}});
    auto r = card.run({"get", "/d", local / "d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testutil::withoutProgress(r.err), "类型冲突 /d/f: 本地的 " + local / "d/f" + " 是目录,未下载\n" +
                                                    "类型冲突 /d/g: 本地的 " + local / "d/g" + " 不是目录,未下载\n");
    EXPECT_EQ(testutil::listTree(local / "d"), (std::vector<std::string>{"f", "f/keep", "g", "z"}));
    EXPECT_EQ(testutil::readFile(local / "d/f/keep"), "keep");
    EXPECT_EQ(testutil::readFile(local / "d/g"), "old g");
    EXPECT_EQ(testutil::readFile(local / "d/z"), "z");
}

// An entry the device refuses is reported and the walk goes on with the
// next one; the status tells that something failed.
TEST(CliGet, AFailedEntryDoesNotEndTheWalk) {
    Card card;
    makeDir(card / "d");
    for (const char* n : {"a", "b", "c"}) testutil::writeFile(card / (std::string("d/") + n), n);
    card.link.hooks().rewrite = [](uint64_t exchange, const FtHeader& rq, std::vector<uint8_t>& frame) {
        if (rq.opcode == uint32_t(FtOp::List)) testutil::setResponse(frame, testutil::listPage({{2, 1, "a"}, {2, 1, "b"}, {2, 1, "c"}}));
        // Stat d, List d, Read a, then the Read of b.
        if (exchange == 4) testutil::setResponse(frame, {}, 5);
    };
    TempDir local;
    auto r = card.run({"get", "/d", local / "d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The refused Read is followed by a Stat: b is still a file, so the Read's refusal is the reason.
    EXPECT_EQ(r.err, progress("a", 1, 1) + "下载失败 /d/b: 设备错误 5\n" + progress("c", 1, 1));
    EXPECT_EQ(card.ops(), (std::vector<FtOp>{FtOp::Stat, FtOp::List, FtOp::Read, FtOp::Read, FtOp::Stat, FtOp::Read}));
    EXPECT_EQ(testutil::listTree(local / "d"), (std::vector<std::string>{"a", "c"}));
}

// A progress line cut short by a failure is continued by the message.
TEST(CliGet, FailureContinuesTheProgressLine) {
    Card card;
    testutil::writeFile(card / "big", std::string(0x80000 + 10, 'x'));
    card.link.hooks().rewrite = [](uint64_t exchange, const FtHeader&, std::vector<uint8_t>& frame) {
        if (exchange == 3) testutil::setResponse(frame, {}, 5);  // the second Read
    };
    TempDir local;
    auto r = card.run({"get", "/big", local / "big"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, progress("big", 0x80000, 0x80000 + 10) + "下载失败 /big: 设备错误 5\n");
    EXPECT_TRUE(testutil::listTree(local.path()).empty());
}

// Only "." and "..": names that merely start and end with dots are files.
TEST(CliGet, DotNamesFromTheDeviceAreSkipped) {
    Card card;
    makeDir(card / "d");
    testutil::writeFile(card / "d/f", "f");
    testutil::writeFile(card / "d/...", "3");
    testutil::writeFile(card / "d/.x.", "x");
    card.answerList({{1, 0, "."}, {1, 0, ".."}, {2, 1, "f"}, {2, 1, "..."}, {2, 1, ".x."}});
    TempDir local;
    auto r = card.run({"get", "/d", local / "d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, progress("f", 1, 1) + progress("...", 1, 1) + progress(".x.", 1, 1));
    EXPECT_EQ(testutil::listTree(local.path()), (std::vector<std::string>{"d", "d/...", "d/.x.", "d/f"}));
}

// Each bad name alone, after a good one, and after a skipped "..".
TEST(CliGet, HostileNamesFailTheWalk) {
    for (const std::string& bad : testutil::badListingNames()) {
        const std::vector<std::vector<FtEntry>> pages = {
            {{2, 1, bad}},
            {{2, 1, "ok"}, {2, 1, bad}},
            {{1, 0, ".."}, {2, 1, bad}},
        };
        for (const auto& page : pages) {
            SCOPED_TRACE(testing::PrintToString(bad) + " after " + std::to_string(page.size() - 1) + " entries");
            Card card;
            makeDir(card / "d");
            testutil::writeFile(card / "d/ok", "1");
            card.answerList(page);
            TempDir local;
            makeDir(local / "out");
            auto r = card.run({"get", "/d", local / "out/d"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "设备返回了非法文件名 (目录 /d)\n");
            // Checked before anything is fetched: nothing written, here or above.
            EXPECT_EQ(card.ops(), (std::vector<FtOp>{FtOp::Stat, FtOp::List}));
            EXPECT_EQ(testutil::listTree(local.path()), (std::vector<std::string>{"out", "out/d"}));
        }
    }
}

}  // namespace

namespace {

// Folders of the walk tests are written as entries: "name=bytes" a file
// holding the bytes, "name/" a folder.
std::string entryName(const std::string& e) {
    return e.back() == '/' ? e.substr(0, e.size() - 1) : e.substr(0, e.find('='));
}

// The card's /d holds entries, and its listing, the walk's second exchange,
// is answered with listing instead, whatever /d holds.
void forgeListingOfD(Card& card, const std::vector<std::string>& entries, const std::vector<FtEntry>& listing) {
    makeDir(card / "d");
    for (const std::string& e : entries) {
        if (e.back() == '/') {
            makeDir(card / ("d/" + entryName(e)));
        } else {
            testutil::writeFile(card / ("d/" + entryName(e)), e.substr(e.find('=') + 1));
        }
    }
    card.link.hooks().rewrite = [listing](uint64_t exchange, const FtHeader&, std::vector<uint8_t>& frame) {
        if (exchange == 2) testutil::setResponse(frame, testutil::listPage(listing));
    };
}

// dir holds entries and nothing else, each file with its bytes.
void expectEntries(const std::string& dir, const std::vector<std::string>& entries) {
    std::vector<std::string> want;
    for (const std::string& e : entries) want.push_back(entryName(e));
    EXPECT_EQ(testutil::listTree(dir), want);
    for (const std::string& e : entries) {
        if (e.back() == '/') continue;
        EXPECT_EQ(testutil::readFile(dir + "/" + entryName(e)), e.substr(e.find('=') + 1)) << entryName(e);
    }
}

// The walk goes by each entry's type and size from the listing, asking no
// Stat; a file of up to one frame costs one Read. Where the card has changed
// since it was listed, what the Reads answer decides, and a refused request
// about a listed entry is followed by a Stat, so that the walk ends as a
// walk that asked first would have.
TEST(CliGet, TreeWalkGoesByTheListing) {
    struct Case {
        const char* name;
        FtEntry listed;                  // the one entry the listing of /d shows
        std::vector<std::string> card;   // what /d holds: "name=bytes", "name/" a folder
        int status;
        std::vector<std::string> local;  // what the local d holds afterwards: "name=bytes", "name/"
        std::vector<FtOp> ops;           // after the Stat and List of /d
        std::string err;                 // "" for the progress lines only
    } cases[] = {
        {"as listed", {2, 5, "f"}, {"f=hello"}, 0, {"f=hello"}, {FtOp::Read}, ""},
        {"empty as listed", {2, 0, "f"}, {"f="}, 0, {"f="}, {FtOp::Read}, ""},
        {"one frame as listed", {2, 0x80000, "f"}, {"f=" + std::string(0x80000, 'x')}, 0,
         {"f=" + std::string(0x80000, 'x')}, {FtOp::Read}, ""},
        {"grown", {2, 3, "f"}, {"f=0123456789"}, 0, {"f=0123456789"}, {FtOp::Read, FtOp::Read}, ""},
        {"grown from empty", {2, 0, "f"}, {"f=abc"}, 0, {"f=abc"}, {FtOp::Read, FtOp::Read}, ""},
        {"shrunk", {2, 10, "f"}, {"f=abc"}, 0, {"f=abc"}, {FtOp::Read, FtOp::Read}, ""},
        {"file vanished", {2, 5, "f"}, {}, 1, {}, {FtOp::Read, FtOp::Stat}, "读取 /d/f 失败: 设备错误 2\n"},
        {"file now a folder", {2, 5, "f"}, {"f/", "f/in=inner"}, 0, {"f/", "f/in=inner"},
         {FtOp::Read, FtOp::Stat, FtOp::List, FtOp::Read}, ""},
        {"folder now a file", {1, 0, "f"}, {"f=data"}, 0, {"f=data"}, {FtOp::List, FtOp::Stat, FtOp::Read}, ""},
        {"folder vanished", {1, 0, "f"}, {}, 1, {}, {FtOp::List, FtOp::Stat}, "读取 /d/f 失败: 设备错误 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Card card;
        forgeListingOfD(card, c.card, {c.listed});
        TempDir local;
        auto r = card.run({"get", "/d", local / "d"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(testutil::withoutProgress(r.err), c.err);
        expectEntries(local / "d", c.local);
        std::vector<FtOp> ops = {FtOp::Stat, FtOp::List};
        ops.insert(ops.end(), c.ops.begin(), c.ops.end());
        EXPECT_EQ(card.ops(), ops);
    }
}

// A grown file's line stays open until its last chunk; a shrunk one's ends
// early, as a file that ended early always did.
TEST(CliGet, ProgressOfAFileThatChangedSinceListed) {
    Card card;
    makeDir(card / "d");
    testutil::writeFile(card / "d/g", "0123456789");
    card.link.hooks().rewrite = [](uint64_t exchange, const FtHeader&, std::vector<uint8_t>& frame) {
        if (exchange == 2) testutil::setResponse(frame, testutil::listPage({{2, 3, "g"}}));
    };
    TempDir local;
    auto r = card.run({"get", "/d", local / "d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, progress("g", 4, 5) + progress("g", 10, 10));
}

}  // namespace

namespace {

// A file or folder this walk makes never replaces, or merges with, what is
// already at its local path: not what the walk made for another remote
// name (two names the local disk takes for one, or a name listed twice),
// nor what came there while the file was on its way. Each is reported with
// both names and skipped; the rest of the tree arrives; no temporary file
// stays behind.
TEST(CliGet, NamesThatMeetLocallyNeverReplaceEachOther) {
    struct Case {
        const char* what;
        std::vector<FtEntry> listing;                  // of /d, forged
        std::vector<std::string> card;                 // what /d holds: "name=bytes", "name/"
        std::vector<std::string> local;                // what the local d holds afterwards
        std::string err;                               // the failure lines, ${L} the local d
    } cases[] = {
        {"a file listed twice", {{2, 3, "x"}, {2, 3, "x"}, {2, 1, "z"}}, {"x=one", "z=z"}, {"x=one", "z=z"},
         "名称冲突 /d/x: 与本地的 ${L}/x 是同一个名称,未下载\n"},
        {"a folder listed twice", {{1, 0, "f"}, {1, 0, "f"}, {2, 1, "z"}}, {"f/", "z=z"}, {"f/", "z=z"},
         "名称冲突 /d/f: 与本地的 ${L}/f 是同一个名称,未下载\n"},
        {"a file, then a folder of its name", {{2, 3, "x"}, {1, 0, "x"}, {2, 1, "z"}}, {"x=one", "z=z"},
         {"x=one", "z=z"}, "名称冲突 /d/x: 与本地的 ${L}/x 是同一个名称,未下载\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card;
        forgeListingOfD(card, c.card, c.listing);
        TempDir local;
        auto r = card.run({"get", "/d", local / "d"});
        EXPECT_EQ(r.status, 1);
        std::string err = c.err;
        err.replace(err.find("${L}"), 4, local / "d");
        EXPECT_EQ(testutil::withoutProgress(r.err), err);
        expectEntries(local / "d", c.local);
    }
}

// A file that appears at the target while a new one is on its way there
// (another program, or another spelling on a case-folding disk) is kept:
// the finished download is placed only where nothing stands.
TEST(CliGet, AFileThatAppearsMeanwhileIsKept) {
    Card card;
    makeDir(card / "d");
    testutil::writeFile(card / "d/x", "remote");
    testutil::writeFile(card / "d/z", "z");
    TempDir local;
    const std::string target = local / "d/x";
    card.link.hooks().rewrite = [target](uint64_t, const FtHeader& rq, std::vector<uint8_t>&) {
        if (rq.opcode == uint32_t(FtOp::Read) && !testutil::exists(target)) testutil::writeFile(target, "theirs");
    };
    auto r = card.run({"get", "/d", local / "d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testutil::withoutProgress(r.err), "名称冲突 /d/x: 与本地的 " + target + " 是同一个名称,未下载\n");
    EXPECT_EQ(testutil::readFile(target), "theirs");
    EXPECT_EQ(testutil::readFile(local / "d/z"), "z");
    EXPECT_EQ(testutil::listTree(local / "d"), (std::vector<std::string>{"x", "z"}));
}

// A name longer than the local disk takes (100 CJK characters are 300
// bytes; a card counts 100 units) is refused before its first Read.
TEST(CliGet, ALocalNameTooLongIsRefusedBeforeTheFirstRead) {
    std::string longName;
    for (int i = 0; i < 100; ++i) longName += "\xe5\xad\x98";  // 存
    for (uint8_t type : {uint8_t(2), uint8_t(1)}) {
        SCOPED_TRACE(type == 2 ? "file" : "folder");
        Card card;
        makeDir(card / "d");
        testutil::writeFile(card / "d/z", "z");
        card.link.hooks().rewrite = [&](uint64_t exchange, const FtHeader&, std::vector<uint8_t>& frame) {
            if (exchange == 2) testutil::setResponse(frame, testutil::listPage({{type, 5, longName}, {2, 1, "z"}}));
        };
        TempDir local;
        auto r = card.run({"get", "/d", local / "d"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(testutil::withoutProgress(r.err),
                  testutil::texts::line(msg::kLocalNameTooLong, ("/d/" + longName).c_str(), 255L));
        EXPECT_EQ(card.ops(), (std::vector<FtOp>{FtOp::Stat, FtOp::List, FtOp::Read}));  // z's
        EXPECT_EQ(testutil::listTree(local / "d"), std::vector<std::string>{"z"});
    }
}

}  // namespace

namespace {

// On a terminal a failure after a progress line that did not reach its end
// starts on a line of its own; off a terminal the bytes stay as they were
// (see FailureContinuesTheProgressLine).
TEST(CliGet, OnATerminalAFailureStartsItsOwnLine) {
    Card card;
    testutil::writeFile(card / "big", std::string(0x80000 + 10, 'x'));
    card.link.hooks().rewrite = [](uint64_t exchange, const FtHeader&, std::vector<uint8_t>& frame) {
        if (exchange == 3) testutil::setResponse(frame, {}, 5);  // the second Read
    };
    TempDir local;
    auto r = testutil::runOnTerminal({"get", "/big", local / "big"}, card.link);
    EXPECT_EQ(r.status, 1);
    const std::string line = "下载失败 /big: 设备错误 5";
    const size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_GE(at, 1u);
    EXPECT_EQ(r.out[at - 1], '\n') << r.out;
    EXPECT_NE(r.out.find("524288/524298"), std::string::npos) << r.out;
    EXPECT_TRUE(testutil::listTree(local.path()).empty());
}

}  // namespace
