// UsbLink::handshake against the fake libusb: the HELLO wait, the request
// bytes and the reply, with the link open on a well-formed device.
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_libusb.h"
#include "fake_usb_fixture.h"
#include "link/handshake.h"
#include "link/link.h"
#include "proto/handshake.h"

using namespace tovira;

namespace {

using Bytes = std::vector<uint8_t>;
using fakeusb::accept;
using fakeusb::bytes;
using fakeusb::Reply;
using fakeusb::timeout;

// The bulk pair of interface 0 in goodConfig(). Bit 7 of an endpoint address marks IN, so 0x81 and
// 0x01 share a number and differ in direction.
constexpr uint8_t kStreamIn = 0x81;
constexpr uint8_t kStreamOut = 0x01;

const Bytes kBanner(std::begin(proto::kHello), std::end(proto::kHello));

// Takes the half-open range [from, to), so banner(0, 5) and banner(5, 10) together are the whole
// banner. The bounds are not checked; to must not pass its size.
Bytes banner(size_t from, size_t to) { return Bytes(kBanner.begin() + long(from), kBanner.begin() + long(to)); }

// Other data on the stream: near misses of the banner, never the banner itself.
Bytes junk(size_t n) {
    // Ten characters, the last 0x01; the literal's own closing zero sits at index 10, which i % 10
    // cannot reach. Lengths that are no multiple of ten end in a broken-off start: junk(27) ends
    // in "Tovira|", so a banner behind it begins in the middle of a partial match.
    static const char near[] = "Tovira|01\x01";
    Bytes out;
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(near[i % 10]));
    return out;
}

// The left side is taken by value and extended, so neither argument is changed and sums can be
// chained.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first four bytes are the code, little-endian, and 0 means accepted; the last four are
// reserved.
const Reply kAcceptedReply = bytes(Bytes(8, 0));

class UsbHandshakeTest : public FakeUsbTest {
protected:
    void SetUp() override {
        // The base goes first: it resets the fake, and a reset after openLink() would pull the
        // device from under the open link. One link then serves all the cases of a test.
        FakeUsbTest::SetUp();
        openLink();
    }
    // The transfers after the HELLO reads.
    static std::vector<fakeusb::Transfer> afterHello() {
        // The reply comes in on the same endpoint as the HELLO reads, so the endpoint alone cannot
        // tell them apart. The first OUT transfer, the request, is the border: in, in, out, in
        // gives out, in. The result is empty if no request went out.
        std::vector<fakeusb::Transfer> rest;
        bool seenOut = false;
        for (const fakeusb::Transfer& t : transfers()) {
            seenOut = seenOut || t.endpoint == kStreamOut;
            if (seenOut) rest.push_back(t);
        }
        return rest;
    }
    // calls() lists synchronous transfers as "bulk_transfer" and leaves submitted ones out, so a
    // release, a close or a new claim during the handshake would show as another name.
    static void expectStillOpen(const UsbLink& l) {
        EXPECT_TRUE(l.isOpen());
        for (const std::string& c : calls()) EXPECT_EQ(c, "bulk_transfer") << "the handshake made a call besides transfers";
    }
};

TEST_F(UsbHandshakeTest, NoTimeMeansNoTransfer) {
    for (int t : {0, -1, -100000}) {
        SCOPED_TRACE(t);
        forget();
        // Everything a successful handshake needs is ready, so the refusal can come only from the
        // time given.
        script({bytes(kBanner), accept(), kAcceptedReply});
        EXPECT_FALSE(link.handshake(true, false, 7, t));
        EXPECT_STREQ(link.lastError(), "未收到 HELLO");
        EXPECT_EQ(calls(), std::vector<std::string>{});
        // forget() leaves scripted replies alone. Unused ones must go, or the next case would add
        // its own behind them.
        fakeusb::state().replies.clear();
    }
}

TEST_F(UsbHandshakeTest, FindsBanner) {
    struct Case {
        const char* name;
        std::vector<Reply> hello;
    };
    // Each read asks for 32 bytes, so junk(27) + banner(0, 5) fills one exactly and leaves half a
    // banner at its end. Those five bytes must survive when room is made for the next read. The
    // pieces of 20, 21 and 8 bytes do the same with reads that come back partly filled. Bytes
    // delivered along with a timeout count like any others.
    const Case cases[] = {
        {"banner alone", {bytes(kBanner)}},
        {"after 70 bytes over several reads", {bytes(junk(32)), bytes(junk(32)), bytes(junk(6) + kBanner)}},
        {"after 70 bytes, banner in its own read",
         {bytes(junk(30)), bytes(junk(30)), bytes(junk(10)), bytes(kBanner)}},
        {"split 5 and 5 across two reads", {bytes(junk(27) + banner(0, 5)), bytes(banner(5, 10))}},
        {"split 5 and 5 across a window slide",
         {bytes(junk(32)), bytes(junk(27) + banner(0, 5)), bytes(banner(5, 10) + junk(20))}},
        {"split 9 and 1 across a window slide",
         {bytes(junk(32)), bytes(junk(23) + banner(0, 9)), bytes(banner(9, 10))}},
        {"split after a partly filled window slides",
         {bytes(junk(20)), bytes(junk(21)), bytes(junk(1) + banner(0, 7)), bytes(banner(7, 10) + junk(25))}},
        {"pieces that come with timeouts",
         {timeout(0), bytes(banner(0, 4), LIBUSB_ERROR_TIMEOUT), timeout(0), bytes(banner(4, 10), LIBUSB_ERROR_TIMEOUT)}},
        // A reused tail would read as code 9.
        {"bytes after the banner are dropped", {bytes(kBanner + Bytes{9, 0, 0, 0, 0, 0, 0, 0})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        script(c.hello);
        // One answer for the request and one for the reply, queued behind the HELLO reads.
        script({accept(), kAcceptedReply});
        EXPECT_TRUE(link.handshake(true, false, 7, 1000)) << link.lastError();
        EXPECT_STREQ(link.lastError(), "");
        EXPECT_TRUE(fakeusb::state().replies.empty());

        const std::vector<fakeusb::Transfer>& all = transfers();
        // The indexes below rely on this count: the HELLO reads, then the request, then the reply.
        ASSERT_EQ(all.size(), c.hello.size() + 2);
        for (size_t i = 0; i < c.hello.size(); ++i) {
            EXPECT_EQ(all[i].endpoint, kStreamIn);
            EXPECT_EQ(all[i].length, 32);
            // The handshake has 1000 ms, but one read is told at most 500. The scripted answers
            // come at once, so even the last read still has more than that left.
            EXPECT_EQ(all[i].timeoutMs, 500u);
        }
        // Request and reply go through the whole-buffer loop, which keeps
        // the clock itself.
        const fakeusb::Transfer& request = all[c.hello.size()];
        EXPECT_EQ(request.endpoint, kStreamOut);
        EXPECT_EQ(request.length, 16);
        EXPECT_TRUE(request.submitted);
        const fakeusb::Transfer& reply = all[c.hello.size() + 1];
        EXPECT_EQ(reply.endpoint, kStreamIn);
        EXPECT_EQ(reply.length, 8);
        EXPECT_TRUE(reply.submitted);
        expectStillOpen(link);
    }
}

TEST_F(UsbHandshakeTest, NearMissIsNotTheBanner) {
    // Differences in one place each: the last byte is 1 instead of 0, the last byte is absent, the
    // version digit is another, the first letter is lower case.
    const Bytes nearMisses[] = {
        {'T', 'o', 'v', 'i', 'r', 'a', '|', '0', '1', 0x01},
        {'T', 'o', 'v', 'i', 'r', 'a', '|', '0', '1'},
        {'T', 'o', 'v', 'i', 'r', 'a', '|', '0', '2', 0},
        {'t', 'o', 'v', 'i', 'r', 'a', '|', '0', '1', 0},
    };
    for (const Bytes& b : nearMisses) {
        SCOPED_TRACE(std::string(b.begin(), b.end()));
        forget();
        script({bytes(b)});  // then silence
        // The near miss is followed by reads that bring nothing, so the wait runs its full 50 ms.
        // It is kept short because it passes in real time.
        EXPECT_FALSE(link.handshake(true, false, 7, 50));
        EXPECT_STREQ(link.lastError(), "未收到 HELLO");
        EXPECT_TRUE(afterHello().empty()) << "a request went out";
        expectStillOpen(link);
    }
}

TEST_F(UsbHandshakeTest, SilentDeviceFailsAfterTheTimeout) {
    // With nothing scripted each read returns empty after 5 ms at most, far below the 50 ms given.
    // The link must therefore keep reading until its own clock runs out. The upper bound is wide
    // so that a busy machine does not fail the test.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.handshake(true, false, 7, 50));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_STREQ(link.lastError(), "未收到 HELLO");
    EXPECT_GE(elapsed, std::chrono::milliseconds(50));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // Without this the loop below would pass on an empty record.
    ASSERT_FALSE(transfers().empty());
    for (const fakeusb::Transfer& t : transfers()) {
        EXPECT_EQ(t.endpoint, kStreamIn);
        EXPECT_EQ(t.length, 32);
    }
}

TEST_F(UsbHandshakeTest, RequestBytes) {
    struct Case {
        bool flag1, flag2;
        unsigned char value;
        Bytes expected;
    };
    // Bytes 6 and 7 are the two flags, byte 8 is the value and the rest is zero: true, false, 7
    // gives 01 00 07. The value 0xFF shows that it fills one byte and is not sign-extended into
    // byte 9.
    const Case cases[] = {
        {true, false, 7, {0x34, 0x12, 0xAA, 0xAA, 0x30, 0x31, 0x01, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0}},
        {false, true, 0xFF, {0x34, 0x12, 0xAA, 0xAA, 0x30, 0x31, 0x00, 0x01, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
        {true, true, 0, {0x34, 0x12, 0xAA, 0xAA, 0x30, 0x31, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.value));
        forget();
        script({bytes(kBanner), accept(), kAcceptedReply});
        EXPECT_TRUE(link.handshake(c.flag1, c.flag2, c.value, 1000));
        std::vector<fakeusb::Transfer> rest = afterHello();
        ASSERT_FALSE(rest.empty());
        // The scripted accept() takes all 16 bytes at once, so the first transfer after the HELLO
        // holds the whole request.
        EXPECT_EQ(rest[0].sent, c.expected);
    }
}

TEST_F(UsbHandshakeTest, RequestAndReply) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        bool ok;
        // Null in the cases that succeed. It is not turned into a string there, as the conditional
        // below evaluates just the side it picks.
        const char* text;
        std::vector<std::string> transfers;  // after the HELLO: direction and length
    };
    // Each length is what was still wanted when the transfer started: 10 of 16 bytes taken leaves
    // "out 6", 2 of 8 received leaves "in 6". The code is unsigned and little-endian, so 0, 0, 0,
    // 1 is 1 << 24 = 16777216 and four 0xFF bytes are 4294967295, not -1.
    const Case cases[] = {
        {"accepted", {accept(), kAcceptedReply}, true, nullptr, {"out 16", "in 8"}},
        {"refused with code 5", {accept(), bytes({5, 0, 0, 0, 0, 0, 0, 0})}, false, "握手被拒, code=5", {"out 16", "in 8"}},
        {"code read little-endian", {accept(), bytes({0, 0, 0, 1, 0, 0, 0, 0})}, false, "握手被拒, code=16777216",
         {"out 16", "in 8"}},
        {"largest code", {accept(), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})}, false, "握手被拒, code=4294967295",
         {"out 16", "in 8"}},
        {"reserved bytes not examined", {accept(), bytes({0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD})}, true, nullptr, {"out 16", "in 8"}},
        {"reply in two pieces of 4", {accept(), bytes({0, 0, 0, 0}), bytes({1, 2, 3, 4})}, true, nullptr, {"out 16", "in 8", "in 4"}},
        {"code split across pieces", {accept(), bytes({5, 0}), bytes({0, 0, 0, 0, 0, 0})}, false, "握手被拒, code=5",
         {"out 16", "in 8", "in 6"}},
        {"request taken in two pieces", {accept(10), accept(), kAcceptedReply}, true, nullptr, {"out 16", "out 6", "in 8"}},
        {"request times out with nothing", {timeout(0)}, false, "发送握手请求失败", {"out 16"}},
        {"request fails after some bytes", {fakeusb::error(LIBUSB_ERROR_PIPE, 8)}, false, "发送握手请求失败", {"out 16"}},
        {"reply times out with nothing", {accept(), timeout(0)}, false, "接收握手响应失败", {"out 16", "in 8"}},
        {"reply stops after 4 bytes", {accept(), bytes({0, 0, 0, 0}, LIBUSB_ERROR_TIMEOUT), timeout(0)}, false,
         "接收握手响应失败", {"out 16", "in 8", "in 4"}},
        {"reply read fails", {accept(), fakeusb::error(LIBUSB_ERROR_IO)}, false, "接收握手响应失败", {"out 16", "in 8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        script({bytes(kBanner)});
        script(c.replies);
        // Taken before the call because the link is shared by the cases. The one with reserved
        // bytes, for example, runs after the largest code and must still find "code=4294967295"
        // there.
        const std::string before = link.lastError();
        // A submitted transfer scripted to time out stays in flight until the link cancels it, so
        // those cases wait in real time; hence the short limit.
        EXPECT_EQ(link.handshake(true, false, 7, 200), c.ok);
        // A success leaves the text of an earlier failure.
        EXPECT_EQ(std::string(link.lastError()), c.ok ? before : std::string(c.text));
        EXPECT_TRUE(fakeusb::state().replies.empty());
        std::vector<std::string> seen;
        for (const fakeusb::Transfer& t : afterHello()) {
            EXPECT_TRUE(t.submitted);
            // An endpoint that is neither of the two becomes "other" and fails the comparison,
            // instead of passing for one of them.
            std::string dir = t.endpoint == kStreamOut ? "out " : t.endpoint == kStreamIn ? "in " : "other ";
            seen.push_back(dir + std::to_string(t.length));
        }
        EXPECT_EQ(seen, c.transfers);
        expectStillOpen(link);
    }
}

TEST_F(UsbHandshakeTest, HelloReadErrorLeavesItsOwnText) {
    struct Case {
        const char* name;
        Reply reply;
        int rc;
    };
    const Case cases[] = {
        {"device gone", fakeusb::error(LIBUSB_ERROR_NO_DEVICE), LIBUSB_ERROR_NO_DEVICE},
        {"I/O error", fakeusb::error(LIBUSB_ERROR_IO), LIBUSB_ERROR_IO},
        {"error after some bytes", bytes(junk(5), LIBUSB_ERROR_PIPE), LIBUSB_ERROR_PIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A stale text from an earlier failure must not stand in for this one.
        ASSERT_FALSE(link.handshake(true, false, 7, 0));
        forget();
        // A whole successful handshake is queued behind the error, so a link that read on after
        // the failure would succeed and be noticed.
        script({c.reply, bytes(kBanner), accept(), kAcceptedReply});
        EXPECT_FALSE(link.handshake(true, false, 7, 1000));
        EXPECT_EQ(std::string(link.lastError()), "接收 HELLO 失败: " + fakeusb::errorText(c.rc));
        EXPECT_EQ(transfers().size(), 1u) << "the wait goes on after a failed read";
        expectStillOpen(link);
        // The three replies behind the error are still queued; left there they would be used up
        // before the next case's error.
        fakeusb::state().replies.clear();
    }
}

TEST_F(UsbHandshakeTest, EachCallStartsAfresh) {
    // Half a banner in one call and the other half in the next make a whole one only if bytes are
    // kept between calls. Both calls must fail, and a third with the whole banner must work as on
    // a new link.
    script({bytes(banner(0, 5))});
    EXPECT_FALSE(link.handshake(true, false, 7, 30));
    script({bytes(banner(5, 10))});
    EXPECT_FALSE(link.handshake(true, false, 7, 30));
    EXPECT_STREQ(link.lastError(), "未收到 HELLO");

    script({bytes(kBanner), accept(), kAcceptedReply});
    EXPECT_TRUE(link.handshake(true, false, 7, 1000)) << link.lastError();
}

}  // namespace
