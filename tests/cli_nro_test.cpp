// The nro command: the default folder /switch made sure of, the requests
// of each form, and its failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cards.h"
#include "support/cli_texts.h"
#include "support/frames.h"
#include "support/test_util.h"

using namespace tovira;

namespace {

using Card = testutil::ServedCard;
using testutil::TempDir;
using testutil::makeDir;
using testutil::progress;

TEST(CliNro, Pushes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool switchDir;
        std::string remote;  // normalised remote path on the push line
        std::vector<FtOp> ops;
    } cases[] = {
        {"default path, no /switch", {"nro", "./hbmenu.nro"}, false, "/switch/hbmenu.nro",
         {FtOp::Stat, FtOp::Mkdir, FtOp::Write, FtOp::Rename}},
        {"default path", {"nro", "./hbmenu.nro"}, true, "/switch/hbmenu.nro",
         {FtOp::Stat, FtOp::Write, FtOp::Rename}},
        {"nested local", {"nro", "build/app.nro"}, true, "/switch/app.nro", {FtOp::Stat, FtOp::Write, FtOp::Rename}},
        // The Stat of the own path tells a folder, which takes the file inside.
        {"own path", {"nro", "./hbmenu.nro", "switch/x.nro"}, true, "/switch/x.nro",
         {FtOp::Stat, FtOp::Stat, FtOp::Write, FtOp::Rename}},
        {"into /switch", {"nro", "./hbmenu.nro", "/switch"}, true, "/switch/hbmenu.nro",
         {FtOp::Stat, FtOp::Write, FtOp::Rename}},
    };
    // local/hbmenu.nro and local/build/app.nro.
    auto makeLocal = [](const TempDir& local) {
        makeDir(local / "build");
        testutil::writeFile(local / "hbmenu.nro", "NRO0");
        testutil::writeFile(local / "build/app.nro", "NRO0");
    };
    for (const auto& c : cases) {
        TempDir card;
        if (c.switchDir) makeDir(card / "switch");
        TempDir local;
        makeLocal(local);
        auto r = testutil::runEmu(card.path(), c.args, local.path());
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "推送 " + c.args[1] + " -> " + c.remote + "\n完成,在 Switch 的 hbmenu 中即可看到它\n")
            << c.name;
        std::string label = c.args[1].substr(c.args[1].rfind('/') + 1);
        EXPECT_EQ(r.err, progress(label, 4, 4)) << c.name;
        EXPECT_EQ(testutil::readFile(card / c.remote.substr(1)), "NRO0") << c.name;
    }
    // The requests, counted in process.
    for (const auto& c : cases) {
        Card card;
        if (c.switchDir) makeDir(card / "switch");
        TempDir local;
        makeLocal(local);
        std::vector<std::string> args = c.args;
        args[1] = local / args[1];
        auto r = card.run(args);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(card.ops(), c.ops) << c.name;
    }
}

TEST(CliNro, Failures) {
    TempDir local;
    const std::string app = local / "app.nro";
    testutil::writeFile(app, "NRO0");
    {
        // /switch is made sure of; the other folder is not created.
        Card card;
        auto r = card.run({"nro", app, "games/x.nro"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "推送 " + app + " -> /games/x.nro\n");
        EXPECT_EQ(r.err, "上传失败 " + app + ": 设备错误 2;上级目录不存在: /games\n");
        EXPECT_TRUE(testutil::exists(card / "switch"));
        EXPECT_FALSE(testutil::exists(card / "games"));
    }
    {
        Card card;
        testutil::writeFile(card / "switch", "a file");
        auto r = card.run({"nro", app});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "创建目录失败 /switch: 设备错误 17\n");
        EXPECT_EQ(card.ops(), (std::vector<FtOp>{FtOp::Stat, FtOp::Mkdir}));
    }
    {
        // The message continues the progress line the failure cut short.
        Card card;
        makeDir(card / "switch");
        const std::string big = local / "big.nro";
        testutil::writeFile(big, std::string(0x80000, 'n'));
        testutil::writeFile(card / "switch/big.nro", "the old one");
        card.link.hooks().rewrite = [](uint64_t exchange, const FtHeader&, std::vector<uint8_t>& frame) {
            if (exchange == 4) testutil::setResponse(frame, {}, 28);  // Stat, List, Write, then the second Write
        };
        auto r = card.run({"nro", big});
        const uint64_t first = 0x80000 - 2 - std::string("/switch/.big.nro.tovira-XXXXXXXXXXXX").size();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "推送 " + big + " -> /switch/big.nro\n");
        EXPECT_EQ(r.err, progress("big.nro", first, 0x80000) + "上传失败 " + big + ": 设备错误 28\n");
        // The old file stays, and the temporary one is gone.
        EXPECT_EQ(testutil::listTree(card / "switch"), std::vector<std::string>{"big.nro"});
        EXPECT_EQ(testutil::readFile(card / "switch/big.nro"), "the old one");
    }
}

// "nro ./" pushes a file named after the directory, and fails as a file.
TEST(CliNro, DotPathIsNamedAfterItsDirectory) {
    TempDir card;
    makeDir(card / "switch");
    TempDir local;
    makeDir(local / "proj");
    auto r = testutil::runEmu(card.path(), {"nro", "./"}, local / "proj");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "推送 ./ -> /switch/proj\n");
    EXPECT_EQ(r.err, "上传失败 ./: 无法读取本地文件大小 (不是普通文件)\n");
}

}  // namespace
