// The loopback link: a FileClient against the emulated console in-process,
// and each fault hook doing what it says.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/file_client.h"
#include "emu/card_service.h"
#include "emu/loopback_link.h"
#include "link/handshake.h"
#include "proto/frame.h"
#include "support/frames.h"
#include "support/test_util.h"

using namespace tovira;

namespace {

using testutil::Bytes;

// A Ping has no payload, so these 40 bytes are a complete request and its answer is 40 bytes as
// well. The tests below count on that.
Bytes pingHeader(uint32_t seq) { return testutil::frameOf(testutil::requestHeader(FtOp::Ping, seq), {}); }

// The sizes of successive reads until one returns 0 or less (that last
// result included).
std::vector<int> readSizes(LoopbackLink& link, int capacity = 1 << 20) {
    // A positive size is data, 0 a read that timed out, and -1 a failed one. The two endings stay
    // apart because the last result is kept in the list.
    std::vector<int> sizes;
    Bytes buf(static_cast<size_t>(capacity));
    // At most 100 reads, so a link that kept delivering would end in a wrong list rather than a
    // hang.
    for (int i = 0; i < 100; ++i) {
        int n = link.fileReadSome(buf.data(), capacity, 10000);
        sizes.push_back(n);
        if (n <= 0) break;
    }
    return sizes;
}

TEST(EmuLoopback, Hooks) {
    // set changes the hooks before the link is opened; run then drives the open link. An ASSERT
    // inside run leaves that function only, so the remaining cases are still tried.
    struct Case {
        const char* name;
        std::function<void(LoopbackLink::Hooks&)> set;
        std::function<void(LoopbackLink&)> run;
    } cases[] = {
        {"nothing queued: a read times out at once", [](LoopbackLink::Hooks&) {},
         [](LoopbackLink& l) { EXPECT_EQ(readSizes(l), (std::vector<int>{0})); }},
        {"a whole response in one read", [](LoopbackLink::Hooks&) {},
         [](LoopbackLink& l) {
             Bytes h = pingHeader(1);
             ASSERT_TRUE(l.fileWrite(h.data(), 40, 10000));
             EXPECT_EQ(readSizes(l), (std::vector<int>{40, 0}));
         }},
        {"one read never spans two responses", [](LoopbackLink::Hooks&) {},
         [](LoopbackLink& l) {
             // Both answers are waiting and the buffer has room for them together, yet they come
             // as 40 and 40, not as 80.
             Bytes h = pingHeader(1);
             ASSERT_TRUE(l.fileWrite(h.data(), 40, 10000));
             ASSERT_TRUE(l.fileWrite(h.data(), 40, 10000));
             EXPECT_EQ(readSizes(l), (std::vector<int>{40, 40, 0}));
         }},
        {"pieceSize", [](LoopbackLink::Hooks& h) { h.pieceSize = 7; },
         [](LoopbackLink& l) {
             Bytes h = pingHeader(1);
             ASSERT_TRUE(l.fileWrite(h.data(), 40, 10000));
             // Five pieces of 7 make 35, and the last read gets the remaining 5.
             EXPECT_EQ(readSizes(l), (std::vector<int>{7, 7, 7, 7, 7, 5, 0}));
         }},
        {"a read takes no more than offered", [](LoopbackLink::Hooks&) {},
         [](LoopbackLink& l) {
             Bytes h = pingHeader(1);
             ASSERT_TRUE(l.fileWrite(h.data(), 40, 10000));
             // With a buffer of 16, the 40 bytes come as 16, 16 and 8: what didn't fit is kept for
             // the next read.
             EXPECT_EQ(readSizes(l, 16), (std::vector<int>{16, 16, 8, 0}));
         }},
        {"emptyReadsBefore, for each response", [](LoopbackLink::Hooks& h) { h.emptyReadsBefore = 2; },
         [](LoopbackLink& l) {
             // The reads as a whole return 0, 0, 40, 0, 0, 40, 0. Since readSizes stops at the
             // first 0, the zero after the first 40 is already one of the two before the second
             // answer. That is why only one more {0} stands between them.
             Bytes h = pingHeader(1);
             ASSERT_TRUE(l.fileWrite(h.data(), 40, 10000));
             ASSERT_TRUE(l.fileWrite(h.data(), 40, 10000));
             EXPECT_EQ(readSizes(l), (std::vector<int>{0}));
             EXPECT_EQ(readSizes(l), (std::vector<int>{0}));
             EXPECT_EQ(readSizes(l), (std::vector<int>{40, 0}));
             EXPECT_EQ(readSizes(l), (std::vector<int>{0}));
             EXPECT_EQ(readSizes(l), (std::vector<int>{40, 0}));
         }},
        {"failWriteAt: only that call fails, and the device never sees it",
         [](LoopbackLink::Hooks& h) { h.failWriteAt = 2; },
         [](LoopbackLink& l) {
             // Calls are counted from 1, so b is the one that fails. Distinct sequence numbers
             // show which requests got through: the log holds 1 and 3.
             Bytes a = pingHeader(1), b = pingHeader(2), c = pingHeader(3);
             EXPECT_TRUE(l.fileWrite(a.data(), 40, 10000));
             EXPECT_FALSE(l.fileWrite(b.data(), 40, 10000));
             EXPECT_TRUE(l.fileWrite(c.data(), 40, 10000));
             ASSERT_EQ(l.requests().size(), 2u);
             EXPECT_EQ(l.requests()[1].seq, 3u);
         }},
        {"failReadAt: only that call fails", [](LoopbackLink::Hooks& h) { h.failReadAt = 2; },
         [](LoopbackLink& l) {
             Bytes h = pingHeader(1);
             ASSERT_TRUE(l.fileWrite(h.data(), 40, 10000));
             Bytes buf(64);
             EXPECT_EQ(l.fileReadSome(buf.data(), 10, 10000), 10);
             EXPECT_EQ(l.fileReadSome(buf.data(), 10, 10000), -1);
             // The failed read took nothing from the answer: 10 bytes before it and 30 after it
             // make up the 40.
             EXPECT_EQ(l.fileReadSome(buf.data(), 64, 10000), 30);
         }},
        {"cutAfterExchanges: the last answer arrives, then everything fails",
         [](LoopbackLink::Hooks& h) { h.cutAfterExchanges = 1; },
         [](LoopbackLink& l) {
             Bytes h = pingHeader(1);
             ASSERT_TRUE(l.fileWrite(h.data(), 40, 10000));
             // After the cut the link reports -1 where an idle one would report 0, so a client can
             // tell a lost link from silence.
             EXPECT_EQ(readSizes(l), (std::vector<int>{40, -1}));
             EXPECT_FALSE(l.fileWrite(h.data(), 40, 10000));
             uint8_t b[8];
             EXPECT_EQ(l.streamReadSome(b, 8, 500), -1);
             // The Write refused after the cut isn't counted as an exchange.
             EXPECT_EQ(l.exchanges(), 1u);
         }},
        {"rewrite sees each exchange and may change the frame",
         [](LoopbackLink::Hooks& h) {
             h.rewrite = [](uint64_t n, const FtHeader& rq, Bytes& f) {
                 // Exchanges are counted from 1, and the sequence numbers 10, 20 and 30 are sent
                 // to match, so the hook must be given the request its answer belongs to.
                 EXPECT_EQ(rq.seq, uint32_t(n) * 10);
                 // A frame cut to 3 bytes is delivered as it is, one emptied completely isn't
                 // delivered at all.
                 if (n == 2) f.resize(3);
                 if (n == 3) f.clear();
             };
         },
         [](LoopbackLink& l) {
             for (uint32_t s : {10u, 20u, 30u}) {
                 Bytes h = pingHeader(s);
                 ASSERT_TRUE(l.fileWrite(h.data(), 40, 10000));
             }
             EXPECT_EQ(readSizes(l), (std::vector<int>{40, 3, 0}));  // the emptied answer never comes
         }},
        {"requests() logs each header, in order", [](LoopbackLink::Hooks&) {},
         [](LoopbackLink& l) {
             Bytes h = pingHeader(4);
             // Half a header isn't a request yet, so the log stays empty until the other 20 bytes
             // arrive.
             ASSERT_TRUE(l.fileWrite(h.data(), 20, 10000));
             EXPECT_TRUE(l.requests().empty());
             ASSERT_TRUE(l.fileWrite(h.data() + 20, 20, 10000));
             ASSERT_EQ(l.requests().size(), 1u);
             EXPECT_EQ(l.requests()[0].seq, 4u);
             EXPECT_EQ(l.exchanges(), 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir card;
        // Each case has a link of its own, because call counts, queued answers and the request log
        // carry over within one.
        LoopbackLink link(card.path());
        c.set(link.hooks());
        ASSERT_TRUE(link.open());
        c.run(link);
    }
}

// Covers the ways a link can be not open: closed again, refused by the hook, or given a folder
// that doesn't exist.
TEST(EmuLoopback, Open) {
    testutil::TempDir card;
    LoopbackLink good(card.path());
    EXPECT_TRUE(good.open());
    EXPECT_TRUE(good.isOpen());
    good.close();
    EXPECT_FALSE(good.isOpen());
    uint8_t b[40] = {};
    // After close a write fails and a read gives -1 rather than the 0 of a timeout.
    EXPECT_FALSE(good.fileWrite(b, 40, 10000));
    EXPECT_EQ(good.fileReadSome(b, 40, 10000), -1);

    LoopbackLink refused(card.path());
    // The card folder itself exists, so the refusal comes from the hook alone, and its text must
    // be passed on unchanged.
    refused.hooks().openError = "设备忙";
    EXPECT_FALSE(refused.open());
    EXPECT_FALSE(refused.isOpen());
    EXPECT_STREQ(refused.lastError(), "设备忙");

    LoopbackLink missing(card / "nope");
    EXPECT_FALSE(missing.open());
    // The message is a fixed text, "card folder does not exist", followed by the path as it was
    // given.
    EXPECT_EQ(std::string(missing.lastError()), "卡目录不存在: " + (card / "nope"));
}

TEST(EmuLoopback, Handshake) {
    testutil::TempDir card;
    LoopbackLink link(card.path());
    ASSERT_TRUE(link.open());
    // The greeting comes first on the stream channel.
    uint8_t buf[64];
    // The greeting is ready as soon as the link is open, before any request; it is sent once, so
    // the next read times out.
    ASSERT_EQ(link.streamReadSome(buf, 64, 500), 10);
    EXPECT_EQ(Bytes(buf, buf + 10), emu::Device::hello());
    EXPECT_EQ(link.streamReadSome(buf, 64, 500), 0);

    // The greeting was consumed above, so the handshake has to succeed without finding it on the
    // channel.
    EXPECT_TRUE(link.handshake(true, false, 7, 1000)) << link.lastError();
    EXPECT_TRUE(link.handshake(false, true, 0, 1000)) << link.lastError();  // repeatable
    link.device().setHandshakeCode(5);
    // A code other than zero is a refusal. The code is named in the error text, and the link stays
    // open.
    EXPECT_FALSE(link.handshake(true, true, 1, 1000));
    EXPECT_STREQ(link.lastError(), "握手被拒, code=5");
    EXPECT_TRUE(link.isOpen());
}

TEST(EmuLoopback, ClientAgainstTheCard) {
    testutil::TempDir card;
    testutil::TempDir local;
    // Three times 512 KiB and 123 bytes more, so the transfer doesn't end on a round size.
    std::string content(0x80000 * 3 + 123, '\0');
    // i * 7 repeats every 256 bytes; adding i / 4096 changes the pattern from block to block. Data
    // stored 512 KiB away from its place would differ by 128 in each byte.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 4096);
    testutil::writeFile(local / "in.bin", content);
    for (int i = 0; i < 40; ++i) testutil::writeFile(card / ("f" + std::to_string(100 + i)), "x");

    LoopbackLink link(card.path());
    // Three entries to a page make the listing of 41 entries take 14 pages, so the client has to
    // follow the cursor.
    link.device().card().setListPageLimit(0, 3);
    // Answers arrive 1000 bytes at a time, so the client must put each larger one together from
    // many reads.
    link.hooks().pieceSize = 1000;
    ASSERT_TRUE(link.open());
    FileClient client(&link);
    EXPECT_TRUE(client.ping());
    EXPECT_TRUE(client.mkdir("/switch"));
    EXPECT_TRUE(client.writeFile(local / "in.bin", "/switch/a.bin", ProgressFn())) << client.lastError();
    EXPECT_EQ(testutil::readFile(card / "switch/a.bin"), content);
    EXPECT_TRUE(client.readFile("/switch/a.bin", local / "out.bin", ProgressFn())) << client.lastError();
    EXPECT_EQ(testutil::readFile(local / "out.bin"), content);

    std::vector<FtEntry> entries;
    ASSERT_TRUE(client.list("/", entries)) << client.lastError();
    // The 40 files made on the host and the folder "switch", made through the client. In byte
    // order "f100" comes first and "switch" last.
    ASSERT_EQ(entries.size(), 41u);
    EXPECT_EQ(entries[0].name, "f100");
    EXPECT_EQ(entries[40].name, "switch");
    EXPECT_EQ(entries[40].type, kFtTypeDir);

    EXPECT_FALSE(client.mkdir("/switch"));
    // 17 is the status for an entry that exists already; the client shows the number in its
    // message.
    EXPECT_EQ(client.lastError(), "设备错误 17");
    EXPECT_FALSE(client.remove("/switch", false));
    // 39 is the status for a folder that isn't empty: a.bin is still in it, and the call wasn't
    // recursive.
    EXPECT_EQ(client.lastError(), "设备错误 39");
    EXPECT_TRUE(client.rename("/switch", "/moved"));
    // The recursive form succeeds where the plain one was refused, and takes a.bin away with the
    // folder.
    EXPECT_TRUE(client.remove("/moved", true));
    EXPECT_FALSE(testutil::exists(card / "moved"));
}

}  // namespace
