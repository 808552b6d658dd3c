// The exchange under every operation: request framing, the two read phases
// with their empty-read rule, and what a response may and may not contain.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/file_client.h"
#include "support/scripted_link.h"

using testutil::responseFrame;
using testutil::responseHeader;
using testutil::ScriptedLink;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr uint64_t kArg0 = 0x1122334455667788ull;
constexpr uint64_t kArg1 = 0x99AABBCCDDEEFF00ull;

struct ExchangeCase {
    const char* name;
    std::function<void(ScriptedLink&)> script;
    bool ok;
    const char* error;   // expected lastError() when !ok
    Bytes payload;       // expected response payload when ok
    size_t reads;        // fileReadSome calls the exchange makes
};

TEST(ClientRequest, ResponseReading) {
    const Bytes small = {1, 2, 3, 4};
    const Bytes frame4 = responseFrame(small, kArg0, kArg1);
    const Bytes big = testutil::patternBytes(0, 0x80000);
    const Bytes hundred(100, 0x5A);

    const ExchangeCase cases[] = {
        {"header split 16 + 24", [&](ScriptedLink& l) {
             Bytes h = responseHeader(0, kArg0, kArg1);
             l.addBytes(slice(h, 0, 16));
             l.addBytes(slice(h, 16, 40));
         }, true, "", {}, 2},
        {"header and payload in one read", [&](ScriptedLink& l) { l.addBytes(frame4); }, true, "", small, 1},
        {"payload split from header", [&](ScriptedLink& l) {
             l.addBytes(slice(frame4, 0, 40));
             l.addBytes(slice(frame4, 40, 42));
             l.addBytes(slice(frame4, 42, 44));
         }, true, "", small, 3},
        {"two empty reads before the header tolerated", [&](ScriptedLink& l) {
             l.addEmpty();
             l.addEmpty();
             l.addBytes(frame4);
         }, true, "", small, 3},
        {"third empty read before the header fails", [&](ScriptedLink& l) {
             l.addEmpty();
             l.addEmpty();
             l.addEmpty();
             l.addBytes(frame4);
         }, false, "接收响应头超时", {}, 3},
        {"arriving bytes do not reset the header count", [&](ScriptedLink& l) {
             l.addEmpty();
             l.addBytes(slice(frame4, 0, 20));
             l.addEmpty();
             l.addEmpty();
             l.addBytes(slice(frame4, 20, 44));
         }, false, "接收响应头超时", {}, 4},
        {"payload phase counts afresh", [&](ScriptedLink& l) {
             l.addEmpty();
             l.addEmpty();
             l.addBytes(slice(frame4, 0, 40));
             l.addEmpty();
             l.addEmpty();
             l.addBytes(slice(frame4, 40, 44));
         }, true, "", small, 6},
        {"third empty read in the payload fails", [&](ScriptedLink& l) {
             l.addBytes(slice(frame4, 0, 42));
             l.addEmpty();
             l.addEmpty();
             l.addEmpty();
             l.addBytes(slice(frame4, 42, 44));
         }, false, "接收响应数据失败", {}, 4},
        {"failed read before the header", [&](ScriptedLink& l) {
             l.addBytes(slice(frame4, 0, 39));
             l.addFailure();
         }, false, "接收响应时连接断开", {}, 2},
        {"failed read in the payload", [&](ScriptedLink& l) {
             l.addBytes(slice(frame4, 0, 41));
             l.addFailure();
         }, false, "接收响应数据失败", {}, 2},
        {"wrong magic", [&](ScriptedLink& l) {
             l.addBytes(concat(responseHeader(4, kArg0, kArg1, 0, 0x46525655), small));
         }, false, "响应协议错位", {}, 1},
        {"0x80000 payload bytes accepted", [&](ScriptedLink& l) {
             l.addBytes(responseHeader(0x80000, kArg0, kArg1));
             l.addBytes(slice(big, 0, 0x30000));
             l.addBytes(slice(big, 0x30000, 0x80000));
         }, true, "", big, 3},
        {"0x80001 refused before the payload is read", [&](ScriptedLink& l) {
             l.addBytes(responseHeader(0x80001, kArg0, kArg1));
             l.addBytes(Bytes(0x80001, 1));
         }, false, "响应数据过大", {}, 1},
        {"device status with a payload read in full", [&](ScriptedLink& l) {
             Bytes f = responseFrame(hundred, kArg0, kArg1, 5);
             l.addBytes(slice(f, 0, 40));
             l.addBytes(slice(f, 40, 90));
             l.addBytes(slice(f, 90, 140));
         }, false, "设备错误 5", {}, 3},
        {"large status as unsigned", [&](ScriptedLink& l) {
             l.addBytes(responseFrame({}, 0, 0, 0xFFFFFFFFu));
         }, false, "设备错误 4294967295", {}, 1},
        {"surplus after the frame dropped", [&](ScriptedLink& l) {
             l.addBytes(concat(frame4, Bytes(7, 0xEE)));
         }, true, "", small, 1},
    };

    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        c.script(link);
        FileClient client(&link);
        Bytes response = {0xDE, 0xAD};
        uint64_t out0 = 77, out1 = 78;
        bool ok = client.request(FtOp::Ping, 0, 0, {}, response, &out0, &out1);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(link.readCapacities.size(), c.reads);
        if (c.ok) {
            EXPECT_EQ(response, c.payload);
            EXPECT_EQ(out0, kArg0);
            EXPECT_EQ(out1, kArg1);
            EXPECT_EQ(client.lastError(), "");
        } else {
            EXPECT_EQ(client.lastError(), c.error);
            EXPECT_EQ(response, (Bytes{0xDE, 0xAD}));
            EXPECT_EQ(out0, 77u);
            EXPECT_EQ(out1, 78u);
        }
    }
}

TEST(ClientRequest, EveryReadOffersTheRoomLeft) {
    ScriptedLink link;
    Bytes f = responseFrame(Bytes(10, 3));
    link.addBytes(slice(f, 0, 16));
    link.addBytes(slice(f, 16, 45));
    link.addBytes(slice(f, 45, 50));
    FileClient client(&link);
    Bytes response;
    ASSERT_TRUE(client.request(FtOp::Ping, 0, 0, {}, response));
    EXPECT_EQ(link.readCapacities, (std::vector<int>{0x80028, 0x80028 - 16, 0x80028 - 45}));
}

TEST(ClientRequest, RequestFrameBytes) {
    ScriptedLink link;
    link.addBytes(responseFrame({}));
    link.addBytes(responseFrame({}));
    FileClient client(&link);
    Bytes response;
    ASSERT_TRUE(client.request(0x12345678u, 0x0102030405060708ull, 0x1112131415161718ull, {}, response));
    ASSERT_TRUE(client.request(FtOp::Write, 1, 2, {0xA0, 0xA1, 0xA2}, response));

    // An empty payload goes as the header alone; a payload as a second write.
    ASSERT_EQ(link.writes.size(), 3u);
    const Bytes first = {
        'T', 'V', 'R', 'F',                              // magic
        0x78, 0x56, 0x34, 0x12,                          // opcode
        1, 0, 0, 0,                                      // seq of a new client's first request
        0, 0, 0, 0,                                      // status
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // arg0
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // arg1
        0, 0, 0, 0,                                      // payloadLen
        0, 0, 0, 0,                                      // reserved
    };
    EXPECT_EQ(link.writes[0], first);
    ASSERT_EQ(link.writes[1].size(), 40u);
    EXPECT_EQ(link.requests[1].header.opcode, 4u);
    EXPECT_EQ(link.requests[1].header.seq, 2u);
    EXPECT_EQ(link.requests[1].header.payloadLen, 3u);
    EXPECT_EQ(link.writes[2], (Bytes{0xA0, 0xA1, 0xA2}));
}

TEST(ClientRequest, SendFailures) {
    struct Case {
        const char* name;
        int failWriteAt;
        const char* error;
    } cases[] = {
        {"header", 1, "发送请求头失败"},
        {"payload", 2, "发送请求负载失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        link.failWriteAt = c.failWriteAt;
        link.addBytes(responseFrame({}));
        FileClient client(&link);
        Bytes response = {9};
        EXPECT_FALSE(client.request(FtOp::Mkdir, 0, 0, {1, 2}, response));
        EXPECT_EQ(client.lastError(), c.error);
        EXPECT_EQ(link.readCapacities.size(), 0u);  // nothing is awaited after a failed send
        EXPECT_EQ(response, Bytes{9});
    }
}

TEST(ClientRequest, SeqCountsEveryRequestEvenFailedOnes) {
    ScriptedLink link;
    link.addBytes(responseFrame({}, 0, 0, 3));
    link.addBytes(responseFrame({}));
    FileClient client(&link);
    EXPECT_FALSE(client.ping());
    EXPECT_TRUE(client.ping());
    ASSERT_EQ(link.requests.size(), 2u);
    EXPECT_EQ(link.requests[0].header.seq, 1u);
    EXPECT_EQ(link.requests[1].header.seq, 2u);
    // A later success keeps the text of the failure before it.
    EXPECT_EQ(client.lastError(), "设备错误 3");
}

// Threads sharing one client: exchanges never interleave on the link (the
// scripted link itself has no lock, so a missing one shows under the thread
// sanitizer as a race, and here as a garbled request), and the error text can
// be read while other threads fail.
TEST(ClientRequest, SharedBetweenThreads) {
    ScriptedLink link;
    link.setAutoAnswer(responseFrame({}, 0, 0, 9));
    FileClient client(&link);
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_FALSE(client.mkdir("/d"));
                EXPECT_EQ(client.lastError(), "设备错误 9");
            }
        });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(link.requests.size(), size_t(kThreads * kEach));
    for (size_t i = 0; i < link.requests.size(); ++i) {
        EXPECT_EQ(link.requests[i].header.seq, uint32_t(i + 1));
        EXPECT_EQ(link.requests[i].payload, (Bytes{2, 0, '/', 'd'}));
    }
}

}  // namespace
