// The tool against a device that lies: names that would climb out of the
// download target or hide in it, Read answers longer than asked, a cursor
// that never ends, absurd sizes, a page packed full of tiny records, and
// names made to drive the user's terminal. Each answer is forged with the
// loopback link's rewrite hook over a real card folder; every case must end
// with its one sound outcome, never with a file outside the target, a hang
// or a crash.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/card_service.h"
#include "emu/loopback_link.h"
#include "proto/frame.h"
#include "proto/records.h"
#include "support/cards.h"
#include "support/cli_texts.h"
#include "support/frames.h"
#include "support/hostile_names.h"
#include "support/tool_run.h"
#include "support/tree.h"

using namespace tovira;

namespace {

using testutil::fileEntry;
using testutil::runCaptured;
using testutil::runOnTerminal;
using testutil::RunResult;
using testutil::setPayload;
using testutil::snapshot;
using testutil::Tree;
using testutil::withoutProgress;
using testutil::writeFile;
using Frame = std::vector<uint8_t>;
using Rewrite = std::function<void(uint64_t, const FtHeader&, Frame&)>;

void setArg0(Frame& frame, uint64_t v) {
    testutil::editHeader(frame, [=](FtHeader& h) { h.arg0 = v; });
}

void setArg1(Frame& frame, uint64_t v) {
    testutil::editHeader(frame, [=](FtHeader& h) { h.arg1 = v; });
}

// A Stat answer that claims another size.
void setStatSize(Frame& frame, uint64_t size) {
    proto::ByteReader r(frame.data() + proto::kHeaderSize, frame.size() - proto::kHeaderSize);
    FtStatReply st;
    FtStatReply::decode(FtHeader::decode(frame.data()), r, st);
    st.size = size;
    std::vector<uint8_t> payload;
    FtHeader args;
    st.encode(args, payload);
    setPayload(frame, payload);
}

// Runs fn on the nth answer (from 1) to requests with opcode op.
Rewrite onAnswer(FtOp op, int nth, std::function<void(Frame&)> fn) {
    auto seen = std::make_shared<int>(0);
    return [=](uint64_t, const FtHeader& rq, Frame& frame) {
        if (rq.opcode == uint32_t(op) && ++*seen == nth) fn(frame);
    };
}

// Extra records behind the nth listing page's own.
Rewrite injectNames(int nth, const std::vector<std::string>& names) {
    return onAnswer(FtOp::List, nth, [names](Frame& frame) {
        std::vector<uint8_t> page(frame.begin() + proto::kHeaderSize, frame.end());
        for (const auto& n : names) {
            auto r = testutil::listRecord(kFtTypeFile, 3, n);
            page.insert(page.end(), r.begin(), r.end());
        }
        setPayload(frame, page);
    });
}

struct Fixture : testutil::HostAndCard {
    Tree cardTree;
    Fixture() {
        testutil::makeDir(card + "/tree");
        writeFile(card + "/tree/a.txt", "alpha");
        testutil::makeDir(card + "/tree/sub");
        writeFile(card + "/tree/sub/b.txt", "bravo");
        writeFile(card + "/tree/z.txt", "zulu");
        writeFile(host + "/out.txt", "the file that was there");
        cardTree = snapshot(card);
    }
    // Everything in the scratch folder: the card, the host side and
    // whatever might have been written beside them.
    Tree all() const { return snapshot(base.path()); }
};

const std::string kOut = fileEntry("the file that was there");

// ---------------------------------------------------------------- names in a listing

TEST(HostileDevice, ListingNamesCannotLeaveOrConfuseTheDownload) {
    const std::string bad = "设备返回了非法文件名 (目录 ";
    struct Case {
        std::string what;
        int page;  // which listing answer gets the names: 1 is /tree, 2 is /tree/sub
        std::vector<std::string> names;
        bool fails;
        const char* dir;  // named in the failure message
    };
    std::vector<Case> cases = {
        {"dot and dot-dot are skipped", 1, {".", ".."}, false, ""},
        {"dot and dot-dot one level down", 2, {"..", "."}, false, ""},
    };
    for (const std::string& name : testutil::badListingNames()) {
        const std::string shown = testing::PrintToString(name);
        cases.push_back({shown, 1, {name}, true, "/tree"});
        cases.push_back({shown + " one level down", 2, {name}, true, "/tree/sub"});
        cases.push_back({shown + " between good names", 1, {"fine", name, "fine2"}, true, "/tree"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        LoopbackLink link(fx.card);
        link.hooks().rewrite = injectNames(c.page, c.names);
        RunResult r = runCaptured({"get", "/tree", fx.host + "/dl"}, link);
        Tree host = snapshot(fx.host);
        if (!c.fails) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(withoutProgress(r.err), "");
            Tree want = testutil::under("dl", snapshot(fx.card + "/tree"));
            want["out.txt"] = kOut;
            EXPECT_EQ(host, want);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(withoutProgress(r.err), bad + c.dir + ")\n");
            // Nothing of the bad directory is fetched, not even its good
            // entries; what came before stays, and the walk goes on after it.
            Tree want{{"out.txt", kOut}, {"dl", "dir"}};
            if (c.page == 2) {
                want["dl/a.txt"] = fileEntry("alpha");
                want["dl/sub"] = "dir";
                want["dl/z.txt"] = fileEntry("zulu");
            }
            EXPECT_EQ(host, want);
        }
        EXPECT_EQ(snapshot(fx.card), fx.cardTree);
        // Nothing beside the card and host folders.
        Tree all = fx.all();
        for (const auto& kv : all) {
            EXPECT_TRUE(kv.first.rfind("card", 0) == 0 || kv.first.rfind("host", 0) == 0) << kv.first;
        }
    }
    std::printf("forged listing names: %zu cases\n", cases.size());
}

// ---------------------------------------------------------------- reads, sizes

TEST(HostileDevice, ReadAnswersAndSizesBeyondTheFile) {
    const uint64_t kHuge = ~uint64_t(0);
    struct Case {
        const char* what;
        Rewrite rewrite;
        int status;
        std::string err;
        std::string result;  // of out.txt afterwards
    };
    const Case cases[] = {
        {"Read answers more bytes than asked",
         onAnswer(FtOp::Read, 1,
                  [](Frame& f) {
                      std::vector<uint8_t> more(f.begin() + proto::kHeaderSize, f.end());
                      more.insert(more.end(), 100, 'X');
                      setPayload(f, more);
                      setArg1(f, more.size());
                  }),
         1, "下载失败 /tree/a.txt: 响应数据长度不符\n", "the file that was there"},
        {"Read's arg1 claims more than its payload",
         onAnswer(FtOp::Read, 1, [](Frame& f) { setArg1(f, 4); setPayload(f, {'a', 'l'}); }), 1,
         "下载失败 /tree/a.txt: 响应数据长度不符\n", "the file that was there"},
        {"Read's arg1 of 2^64-1", onAnswer(FtOp::Read, 1, [=](Frame& f) { setArg1(f, kHuge); }), 1,
         "下载失败 /tree/a.txt: 响应数据长度不符\n", "the file that was there"},
        // The file ends where the device stops sending: what it sent is kept
        // and the progress line shows how far it got.
        {"Stat size 2^64-1",
         [=](uint64_t, const FtHeader& rq, Frame& f) {
             if (rq.opcode == uint32_t(FtOp::Stat)) setStatSize(f, kHuge);
         },
         0, "\ra.txt 5/18446744073709551615 (0%)   ", "alpha"},
        {"Stat size 2^64-1, Read answers keep claiming the full chunk",
         [=](uint64_t, const FtHeader& rq, Frame& f) {
             if (rq.opcode == uint32_t(FtOp::Stat)) setStatSize(f, kHuge);
             if (rq.opcode == uint32_t(FtOp::Read)) setArg1(f, rq.arg1);
         },
         1, "下载失败 /tree/a.txt: 响应数据长度不符\n", "the file that was there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        LoopbackLink link(fx.card);
        link.hooks().rewrite = c.rewrite;
        RunResult r = runCaptured({"get", "/tree/a.txt", fx.host + "/out.txt"}, link);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(snapshot(fx.host), (Tree{{"out.txt", fileEntry(c.result)}}));
    }
    std::printf("forged Read answers and sizes: %zu cases\n", sizeof cases / sizeof cases[0]);
}

// ---------------------------------------------------------------- listings that never end

TEST(HostileDevice, ListingThatNeverEnds) {
    Fixture fx;
    {
        SCOPED_TRACE("the same cursor again and again");
        LoopbackLink link(fx.card);
        link.hooks().rewrite = [](uint64_t, const FtHeader& rq, Frame& f) {
            if (rq.opcode == uint32_t(FtOp::List)) setArg0(f, 7);
        };
        RunResult r = runCaptured({"ls", "/tree"}, link);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "列目录失败: 设备列表游标不前进\n");
        EXPECT_EQ(link.requests().size(), 2u);
    }
    {
        SCOPED_TRACE("the same cursor during get");
        LoopbackLink link(fx.card);
        link.hooks().rewrite = [](uint64_t, const FtHeader& rq, Frame& f) {
            if (rq.opcode == uint32_t(FtOp::List)) setArg0(f, 7);
        };
        RunResult r = runCaptured({"get", "/tree", fx.host + "/dl"}, link);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "列目录失败 /tree: 设备列表游标不前进\n");
        EXPECT_EQ(snapshot(fx.host), (Tree{{"out.txt", kOut}, {"dl", "dir"}}));
    }
    {
        // A cursor that moves on for ever cannot be told from a long
        // directory; Ctrl-C ends it at the next page.
        SCOPED_TRACE("a cursor that advances for ever, stopped by SIGINT");
        LoopbackLink link(fx.card);
        link.hooks().rewrite = [](uint64_t n, const FtHeader& rq, Frame& f) {
            if (rq.opcode != uint32_t(FtOp::List)) return;
            setPayload(f, {});
            setArg0(f, n);
            if (n == 500) raise(SIGINT);
        };
        RunResult r = runCaptured({"ls", "/tree"}, link);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "列目录失败: 已取消\n");
        EXPECT_EQ(link.requests().size(), 500u);
    }
}

// ---------------------------------------------------------------- a page packed full

// 0x80000 bytes: 43690 records of one-byte names, then 8 stray bytes.
std::vector<uint8_t> fullPage(std::function<std::string(size_t)> nameOf, size_t& count) {
    std::vector<uint8_t> page;
    count = 0;
    while (page.size() + proto::kEntryFixedSize + 1 <= proto::kMaxPayload) {
        auto r = testutil::listRecord(kFtTypeFile, count, nameOf(count));
        page.insert(page.end(), r.begin(), r.end());
        ++count;
    }
    page.resize(proto::kMaxPayload, 0xFF);
    return page;
}

TEST(HostileDevice, PageOfTinyRecords) {
    Fixture fx;
    {
        SCOPED_TRACE("ls prints every record");
        size_t count = 0;
        std::vector<uint8_t> page = fullPage([](size_t i) { return std::string(1, char('a' + i % 26)); }, count);
        EXPECT_EQ(count, 43690u);
        LoopbackLink link(fx.card);
        link.hooks().rewrite = onAnswer(FtOp::List, 1, [&](Frame& f) { setPayload(f, page); });
        RunResult r = runCaptured({"ls", "/tree"}, link);
        std::string want = "/tree:\n";
        char line[64];
        for (size_t i = 0; i < count; ++i) {
            std::snprintf(line, sizeof line, "  %12zu  %c\n", i, char('a' + i % 26));
            want += line;
        }
        want += "共 43690 项\n";
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == want) << "output differs from the 43690 expected lines";
        EXPECT_EQ(r.err, "");
    }
    {
        SCOPED_TRACE("get of a page of dots fetches nothing and loops nowhere");
        size_t count = 0;
        std::vector<uint8_t> page = fullPage([](size_t) { return std::string("."); }, count);
        LoopbackLink link(fx.card);
        link.hooks().rewrite = onAnswer(FtOp::List, 1, [&](Frame& f) { setPayload(f, page); });
        RunResult r = runCaptured({"get", "/tree", fx.host + "/dl"}, link);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(snapshot(fx.host), (Tree{{"out.txt", kOut}, {"dl", "dir"}}));
        EXPECT_EQ(link.requests().size(), 2u);  // Stat and the one page
    }
    {
        SCOPED_TRACE("get of a page of slashes fails before it fetches anything");
        size_t count = 0;
        std::vector<uint8_t> page = fullPage([](size_t i) { return std::string(1, i % 2 ? '/' : 'a'); }, count);
        LoopbackLink link(fx.card);
        link.hooks().rewrite = onAnswer(FtOp::List, 1, [&](Frame& f) { setPayload(f, page); });
        RunResult r = runCaptured({"get", "/tree", fx.host + "/dl2"}, link);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "设备返回了非法文件名 (目录 /tree)\n");
        EXPECT_EQ(link.requests().size(), 2u);
    }
}

// ---------------------------------------------------------------- names on a terminal

TEST(HostileDevice, ControlBytesInNamesNeverReachTheTerminal) {
    for (const auto& name : testutil::terminalNames()) {
        SCOPED_TRACE(testing::PrintToString(name.raw));
        Fixture fx;
        writeFile(fx.card + "/tree/" + name.raw, "12345");
        {
            SCOPED_TRACE("ls on a terminal");
            LoopbackLink link(fx.card);
            RunResult r = runOnTerminal({"ls", "/tree"}, link);
            EXPECT_EQ(r.status, 0);
            // The card lists in byte order.
            const std::map<std::string, std::string> lines = {
                {"a.txt", "             5  a.txt\n"},
                {name.raw, "             5  " + name.shown + "\n"},
                {"sub", "  [目录] sub\n"},
                {"z.txt", "             4  z.txt\n"},
            };
            std::string want = "/tree:\n";
            for (const auto& kv : lines) want += kv.second;
            EXPECT_EQ(r.out, want + "共 4 项\n");
        }
        {
            SCOPED_TRACE("ls into a file keeps the bytes");
            LoopbackLink link(fx.card);
            RunResult r = runCaptured({"ls", "/tree"}, link);
            EXPECT_EQ(r.status, 0);
            EXPECT_NE(r.out.find("  " + name.raw + "\n"), std::string::npos);
        }
        {
            SCOPED_TRACE("the progress label on a terminal; the local name keeps the bytes");
            LoopbackLink link(fx.card);
            testutil::makeDir(fx.host + "/dl");
            RunResult r = runOnTerminal({"get", "/tree/" + name.raw, fx.host + "/dl"}, link);
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(testutil::plainProgress(r.out), testutil::progress(name.shown, 5));
            EXPECT_EQ(testutil::readFile(fx.host + "/dl/" + name.raw), "12345");
        }
        {
            // A failure line names the device's path; the device must not be
            // able to drive the terminal through it either.
            SCOPED_TRACE("a failure line naming a forged entry, on a terminal");
            LoopbackLink link(fx.card);
            link.hooks().rewrite = injectNames(1, {name.raw + "!"});  // not on the card
            RunResult r = runOnTerminal({"get", "/tree", fx.host + "/dl3"}, link);
            EXPECT_EQ(r.status, 1);
            for (char ch : name.raw) {
                if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
                    EXPECT_EQ(r.out.find(ch), std::string::npos) << int(ch) << " in " << r.out;
                }
            }
            EXPECT_NE(r.out.find("读取 /tree/" + name.shown + "! 失败: 设备错误 2\n"), std::string::npos) << r.out;
        }
    }
}

}  // namespace
