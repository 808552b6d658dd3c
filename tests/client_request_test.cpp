// The exchange under every operation: request framing, the two read phases
// with their empty-read rule, and what a response may and may not contain.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/file_client.h"
#include "support/frames.h"
#include "support/scripted_link.h"
#include "support/test_util.h"
#include "support/tool_run.h"

using namespace tovira;

using testutil::foreignFrame;
using testutil::responseFrame;
using testutil::responseHeader;
using testutil::ScriptedLink;

namespace {

using testutil::Bytes;

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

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
             l.addBytes(testutil::cat(responseHeader(4, kArg0, kArg1, 0, 0x46525655), small));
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
             l.addBytes(testutil::cat(frame4, Bytes(7, 0xEE)));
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

// An exchange of this client that gives up waiting (three empty reads);
// returns the index of its request on the link.
size_t timedOut(ScriptedLink& link, FileClient& client, FtOp op) {
    link.addEmpty();
    link.addEmpty();
    link.addEmpty();
    Bytes response;
    EXPECT_FALSE(client.request(op, 0, 0, {}, response));
    EXPECT_EQ(client.lastError(), "接收响应头超时");
    return link.requests.size() - 1;
}

struct StrayCase {
    std::string name;
    FtOp op;  // of the request under test
    // Earlier exchanges and what comes before the request's own answer.
    std::function<void(ScriptedLink&, FileClient&)> script;
    bool ok;
    const char* error;  // when !ok
};

// Answers to other requests never count: each is read whole and dropped, and
// the exchange goes on waiting for its own within the usual timeouts.
TEST(ClientRequest, LateAndStrayAnswersAreDropped) {
    const Bytes own = {7, 7, 7};
    const Bytes late = {0xBA, 0xD0};
    std::vector<StrayCase> cases;
    for (uint32_t op = 0; op < kOpCount; ++op) {
        // Same opcode as the request: only the sequence number tells them apart.
        cases.push_back({"late answer of opcode " + std::to_string(op), FtOp(op),
                         [=](ScriptedLink& l, FileClient& c) {
                             size_t r = timedOut(l, c, FtOp(op));
                             l.addLateAnswer(r, responseFrame(late, 1, 2));
                         },
                         true, ""});
    }
    cases.push_back({"same seq, another opcode", FtOp::Read, [&](ScriptedLink& l, FileClient&) {
                         l.onRequest = [&l, late, own](size_t i) {
                             l.addBytes(foreignFrame(uint32_t(FtOp::Stat), l.requests[i].header.seq, late));
                             l.addBytes(responseFrame(own, kArg0, kArg1));
                         };
                     }, true, ""});
    cases.push_back({"two late answers", FtOp::List, [&](ScriptedLink& l, FileClient& c) {
                         size_t a = timedOut(l, c, FtOp::List);
                         size_t b = timedOut(l, c, FtOp::Stat);
                         l.addLateAnswer(a, responseFrame(late));
                         l.addLateAnswer(b, responseFrame(late));
                     }, true, ""});
    cases.push_back({"late answer with a larger payload, over several reads", FtOp::Stat,
                     [&](ScriptedLink& l, FileClient& c) {
                         size_t r = timedOut(l, c, FtOp::Read);
                         Bytes big = responseFrame(testutil::patternBytes(0, 0x80000), 0, 0x80000);
                         l.addLateAnswer(r, slice(big, 0, 100));
                         l.addBytes(slice(big, 100, 0x40000));
                         l.addBytes(slice(big, 0x40000, big.size()));
                     }, true, ""});
    cases.push_back({"late answer with a device error", FtOp::Mkdir, [&](ScriptedLink& l, FileClient& c) {
                         size_t r = timedOut(l, c, FtOp::Mkdir);
                         l.addLateAnswer(r, responseFrame(late, 0, 0, 17));
                     }, true, ""});
    cases.push_back({"late answer and own answer in one read", FtOp::Stat, [&](ScriptedLink& l, FileClient& c) {
                         size_t r = timedOut(l, c, FtOp::Stat);
                         l.onRequest = [&l, r, own](size_t i) {
                             const FtHeader& h = l.requests[i].header;
                             l.addBytes(testutil::cat(foreignFrame(uint32_t(FtOp::Stat), l.requests[r].header.seq, Bytes(512)),
                                               foreignFrame(h.opcode, h.seq, own, kArg0, kArg1)));
                         };
                     }, true, ""});
    cases.push_back({"late answer after a timeout in the previous process", FtOp::Stat,
                     [&](ScriptedLink& l, FileClient&) {
                         FileClient earlier(&l);  // the run before this one, on the same console
                         size_t r = timedOut(l, earlier, FtOp::Stat);
                         l.addLateAnswer(r, responseFrame(late));
                     }, true, ""});
    cases.push_back({"empty reads count afresh after a dropped answer", FtOp::Stat,
                     [&](ScriptedLink& l, FileClient& c) {
                         size_t r = timedOut(l, c, FtOp::Stat);
                         l.addEmpty();
                         l.addEmpty();
                         l.addLateAnswer(r, responseFrame(late));
                         l.addEmpty();
                         l.addEmpty();
                     }, true, ""});
    cases.push_back({"only late answers, then silence", FtOp::Stat, [&](ScriptedLink& l, FileClient& c) {
                         size_t r = timedOut(l, c, FtOp::Stat);
                         l.addLateAnswer(r, responseFrame(late));
                         l.addEmpty();
                         l.addEmpty();
                         l.addEmpty();
                     }, false, "接收响应头超时"});
    cases.push_back({"the tail of an abandoned answer is no frame", FtOp::Stat, [&](ScriptedLink& l, FileClient& c) {
                         timedOut(l, c, FtOp::Read);
                         l.addBytes(Bytes(300, 0x5A));
                     }, false, "响应协议错位"});
    cases.push_back({"a late answer cut short", FtOp::Stat, [&](ScriptedLink& l, FileClient& c) {
                         size_t r = timedOut(l, c, FtOp::Read);
                         l.addLateAnswer(r, slice(responseFrame(Bytes(100)), 0, 90));
                         l.addEmpty();
                         l.addEmpty();
                         l.addEmpty();
                     }, false, "接收响应数据失败"});
    cases.push_back({"a device that never answers the request itself", FtOp::Ping, [&](ScriptedLink& l, FileClient&) {
                         for (int i = 0; i < 65; ++i) l.addBytes(foreignFrame(uint32_t(FtOp::Ping), 0x7777, {}));
                     }, false, "收到过多不属于本请求的响应"});

    for (const StrayCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        FileClient client(&link);
        c.script(link, client);
        if (!link.onRequest) link.addBytes(responseFrame(own, kArg0, kArg1));
        Bytes response = {0xDE, 0xAD};
        uint64_t out0 = 77, out1 = 78;
        const bool ok = client.request(c.op, 0, 0, {}, response, &out0, &out1);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(response, own);
            EXPECT_EQ(out0, kArg0);
            EXPECT_EQ(out1, kArg1);
            EXPECT_EQ(link.stepsLeft(), 0u);  // every late byte was read
        } else {
            EXPECT_EQ(client.lastError(), c.error);
            EXPECT_EQ(response, (Bytes{0xDE, 0xAD}));
            EXPECT_EQ(out0, 77u);
        }
    }
}

// A console need not number its answers. One that leaves opcode and seq at
// 0, or counts its answers its own way, is answered as before: the first
// answer waits one short read for a frame behind it, later ones nothing.
TEST(ClientRequest, ConsolesThatDoNotNumberTheirAnswers) {
    struct Case {
        std::string name;
        std::function<Bytes(const FtHeader& request, size_t index, const Bytes& payload)> answer;
    };
    const std::vector<Case> cases = {
        {"opcode and seq left at 0", [](const FtHeader&, size_t, const Bytes& p) { return foreignFrame(0, 0, p, kArg0, kArg1); }},
        {"its own count, the opcode echoed",
         [](const FtHeader& h, size_t i, const Bytes& p) { return foreignFrame(h.opcode, uint32_t(i + 1), p, kArg0, kArg1); }},
        {"the request's seq, opcode 0",
         [](const FtHeader& h, size_t, const Bytes& p) { return foreignFrame(0, h.seq, p, kArg0, kArg1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        FileClient client(&link);
        link.onRequest = [&](size_t i) {
            link.addBytes(c.answer(link.requests[i].header, i, Bytes{uint8_t(i), 9}));
            if (i == 0) link.addEmpty();  // nothing behind the first answer
        };
        for (size_t i = 0; i < 3; ++i) {
            Bytes response;
            uint64_t out0 = 0, out1 = 0;
            ASSERT_TRUE(client.request(FtOp::Stat, 0, 0, {}, response, &out0, &out1)) << client.lastError();
            EXPECT_EQ(response, (Bytes{uint8_t(i), 9}));
            EXPECT_EQ(out0, kArg0);
            EXPECT_EQ(out1, kArg1);
        }
        EXPECT_EQ(link.stepsLeft(), 0u);
        EXPECT_EQ(link.readCapacities.size(), 4u);  // one short read after the first answer only
    }
}

// Over a link that found nothing left at open, an unnumbered answer is taken
// as it comes: no exchange waits for a frame behind it, the first included.
TEST(ClientRequest, NoWaitWhereNoStrayCanCome) {
    struct Console {
        std::function<Bytes(const FtHeader&, size_t, const Bytes&)> answer;
        size_t reads;  // of three exchanges
    };
    const std::vector<Console> consoles = {
        {[](const FtHeader&, size_t, const Bytes& p) { return foreignFrame(0, 0, p, kArg0, kArg1); }, 3},
        // A seq of its own could be an earlier run's late answer: the first
        // such answer waits once for what may follow it, the rest do not.
        {[](const FtHeader& h, size_t i, const Bytes& p) { return foreignFrame(h.opcode, uint32_t(i + 1), p, kArg0, kArg1); },
         4},
        {[](const FtHeader& h, size_t, const Bytes& p) { return foreignFrame(0, h.seq, p, kArg0, kArg1); }, 3},
    };
    for (size_t c = 0; c < consoles.size(); ++c) {
        SCOPED_TRACE(c);
        ScriptedLink link;
        link.strays = false;
        FileClient client(&link);
        link.onRequest = [&](size_t i) {
            link.addBytes(consoles[c].answer(link.requests[i].header, i, Bytes{uint8_t(i), 9}));
            if (i == 0 && consoles[c].reads > 3) link.addEmpty();
        };
        for (size_t i = 0; i < 3; ++i) {
            Bytes response;
            ASSERT_TRUE(client.request(FtOp::Stat, 0, 0, {}, response)) << client.lastError();
            EXPECT_EQ(response, (Bytes{uint8_t(i), 9}));
        }
        EXPECT_EQ(link.readCapacities.size(), consoles[c].reads);  // one read per answer, and the waits
    }
}

// Where a stray may be on its way, the unnumbered answer waits for what
// follows it, as long as the reason holds: the link found leftovers, this
// client gave up on an exchange or dropped a stray, or the frame names
// another request's opcode. Once a wait has found the channel quiet, the
// next answer is taken as it comes.
TEST(ClientRequest, WaitOnlyWhereAStrayMayCome) {
    const Bytes own = {7, 7, 7};
    const Bytes unnumbered = foreignFrame(0, 0, own, kArg0, kArg1);
    struct Case {
        std::string name;
        bool linkStrays;
        // What comes before the exchange under test, and for it.
        std::function<void(ScriptedLink&, FileClient&)> script;
        size_t reads;  // of the exchange under test and the one after it
    };
    const std::vector<Case> cases = {
        {"a clean link", false, [&](ScriptedLink& l, FileClient&) { l.addBytes(unnumbered); }, 1},
        {"the link found leftovers", true,
         [&](ScriptedLink& l, FileClient&) {
             l.addBytes(unnumbered);
             l.addEmpty();  // the wait: nothing behind it
         },
         2},
        {"this client gave up on an exchange", false,
         [&](ScriptedLink& l, FileClient& c) {
             timedOut(l, c, FtOp::Read);
             l.addBytes(unnumbered);
             l.addEmpty();
         },
         2},
        {"the previous run's answer, of another opcode, after a clean open", false,
         [&](ScriptedLink& l, FileClient&) {
             l.addBytes(foreignFrame(uint32_t(FtOp::List), 0x4242, Bytes(20, 1)));
             l.addBytes(unnumbered);  // follows within the wait: the first was a stray
             l.addEmpty();            // and the stray is a reason to wait behind the answer
         },
         3},
        {"the previous run's late answer, of the same opcode, after a clean open", false,
         [&](ScriptedLink& l, FileClient&) {
             l.addBytes(foreignFrame(uint32_t(FtOp::Stat), 0x4242, Bytes(20, 1)));
             l.addBytes(unnumbered);
             l.addEmpty();
         },
         3},
        {"a stray with the answer behind it in one read", false,
         [&](ScriptedLink& l, FileClient&) {
             l.addBytes(testutil::cat(foreignFrame(0, 0, Bytes(5, 3)), unnumbered));
             l.addEmpty();
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        link.strays = c.linkStrays;
        FileClient client(&link);
        c.script(link, client);
        const size_t before = link.readCapacities.size();
        Bytes response;
        uint64_t out0 = 0;
        ASSERT_TRUE(client.request(FtOp::Stat, 0, 0, {}, response, &out0)) << client.lastError();
        EXPECT_EQ(response, own);
        EXPECT_EQ(out0, kArg0);
        // The next answer comes with nothing behind it and is taken at once.
        link.addBytes(foreignFrame(0, 0, Bytes{1}));
        ASSERT_TRUE(client.request(FtOp::Stat, 0, 0, {}, response)) << client.lastError();
        EXPECT_EQ(response, Bytes{1});
        EXPECT_EQ(link.readCapacities.size() - before, c.reads + 1);
        EXPECT_EQ(link.stepsLeft(), 0u);
    }
}

// Over a link that left reading away an earlier run's leftovers to the
// client, a first request that changes nothing goes out at once and its
// answer is taken when it is the request's own; anything else has the
// channel read quiet and the request sent again under the next seq. A first
// request that changes something waits for the quiet channel before it goes.
TEST(ClientRequest, FirstRequestOverALinkNotReadQuiet) {
    const Bytes own = {7, 7, 7};
    const Bytes late = {0xBA, 0xD0};
    struct Case {
        std::string name;
        FtOp op;
        // What waits before the first request, and how the console answers
        // request i.
        std::function<void(ScriptedLink&)> before;
        std::function<void(ScriptedLink&, size_t)> answer;
        size_t requests;  // sent for the first operation
        bool resent;      // the channel read quiet after the first answer
        bool quietFirst;  // ... or before the first request
        const char* error;  // "" when the operation succeeds
    };
    const auto numbered = [own](ScriptedLink& l, size_t) { l.addBytes(responseFrame(own, kArg0, kArg1)); };
    const auto unnumbered = [own](ScriptedLink& l, size_t) { l.addBytes(foreignFrame(0, 0, own, kArg0, kArg1)); };
    const auto nothing = [](ScriptedLink&) {};
    const std::vector<Case> cases = {
        {"a quiet channel and a numbering console", FtOp::List, nothing, numbered, 1, false, false, ""},
        {"an earlier run's complete answer waiting", FtOp::Stat,
         [&](ScriptedLink& l) { l.addBytes(foreignFrame(uint32_t(FtOp::Stat), 0x4242, late)); }, numbered, 2, true,
         false, ""},
        {"the rest of an abandoned answer waiting", FtOp::StatFs, [](ScriptedLink& l) { l.addBytes(Bytes(300, 0x5A)); },
         numbered, 2, true, false, ""},
        {"a tail shorter than a header, the answer behind it", FtOp::Stat,
         [](ScriptedLink& l) { l.addBytes(Bytes(12, 0x5A)); }, numbered, 2, true, false, ""},
        {"an earlier run's answer, this request's only after the channel fell quiet", FtOp::List,
         [&](ScriptedLink& l) { l.addBytes(foreignFrame(uint32_t(FtOp::List), 0x4242, late)); },
         [&](ScriptedLink& l, size_t i) {
             if (i == 0) l.addEmpty();  // the console still at work when the quiet read ends
             if (i == 1) l.addLateAnswer(0, responseFrame(late));
             if (i != 0) l.addBytes(responseFrame(own, kArg0, kArg1));
         },
         2, true, false, ""},
        // Its first answer never shows itself this request's: taken from
        // the second attempt, with nothing left behind that could wait.
        {"an unnumbered console, a quiet channel", FtOp::Stat, nothing, unnumbered, 2, true, false, ""},
        {"an unnumbered console, an earlier run's complete answer waiting", FtOp::Stat,
         [&](ScriptedLink& l) { l.addBytes(foreignFrame(0, 0, late)); },
         [&](ScriptedLink& l, size_t i) {
             l.addBytes(foreignFrame(0, 0, own, kArg0, kArg1));
             if (i == 1) l.addEmpty();  // the wait behind it, leftovers having been found
         },
         2, true, false, ""},
        {"a request that changes something", FtOp::Mkdir, [](ScriptedLink& l) { l.addBytes(Bytes(300, 0x5A)); },
         numbered, 1, false, true, ""},
        {"a broken link is no reason to send again", FtOp::Stat, nothing,
         [](ScriptedLink& l, size_t) { l.addFailure(); }, 1, false, false, "接收响应时连接断开"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        link.strays = false;
        link.quietLeft = true;
        FileClient client(&link);
        c.before(link);
        std::vector<int> quietBefore;  // quiet reads made before each request
        link.onRequest = [&](size_t i) {
            quietBefore.push_back(link.quietReads);
            c.answer(link, i);
        };
        Bytes response;
        uint64_t out0 = 0, out1 = 0;
        const Bytes asked = {1, 2, 3};
        const bool ok = client.request(c.op, 5, 6, asked, response, &out0, &out1);
        ASSERT_EQ(ok, *c.error == '\0') << client.lastError();
        ASSERT_EQ(link.requests.size(), c.requests);
        EXPECT_EQ(quietBefore[0], c.quietFirst ? 1 : 0);
        EXPECT_EQ(link.quietReads, (c.resent || c.quietFirst) ? 1 : 0);
        for (const ScriptedLink::Request& r : link.requests) {
            EXPECT_EQ(r.header.opcode, uint32_t(c.op));
            EXPECT_EQ(r.header.arg0, 5u);
            EXPECT_EQ(r.header.arg1, 6u);
            EXPECT_EQ(r.payload, asked);
        }
        if (c.requests == 2) {
            EXPECT_EQ(link.requests[1].header.seq, link.requests[0].header.seq + 1);
        }
        if (!ok) {
            EXPECT_EQ(client.lastError(), c.error);
            continue;
        }
        EXPECT_EQ(response, own);
        EXPECT_EQ(out0, kArg0);
        EXPECT_EQ(out1, kArg1);
        EXPECT_EQ(link.stepsLeft(), 0u);
        // The channel is in step: the next exchange takes its answer at
        // once, with no quiet read and no wait behind it.
        const size_t reads = link.readCapacities.size();
        ASSERT_TRUE(client.request(FtOp::Stat, 0, 0, {}, response)) << client.lastError();
        EXPECT_EQ(response, own);
        EXPECT_EQ(link.readCapacities.size(), reads + 1);
        EXPECT_EQ(link.quietReads, (c.resent || c.quietFirst) ? 1 : 0);
    }
}

// Which commands leave the quiet read at open to the client: those whose
// first request only looks.
TEST(ClientRequest, CommandsThatKeepTheQuietReadAtOpen) {
    struct QuietLink : ScriptedLink {
        std::vector<bool> said;
        void setQuietAtOpen(bool quiet) override { said.push_back(quiet); }
    };
    testutil::TempDir local;
    testutil::writeFile(local / "f.txt", "abc");
    const struct {
        std::vector<std::string> args;
        bool quiet;
    } cases[] = {
        {{"ls", "/"}, false},
        {{"get", "/a", local / "a"}, false},
        {{"put", local / "f.txt", "/f.txt"}, false},
        {{"nro", local / "f.txt"}, false},
        {{"df"}, false},
        {{"mkdir", "/d"}, true},
        {{"mkdir", "-p", "/d/e"}, true},
        {{"rm", "/d"}, true},
        {{"mv", "/a", "/b"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        QuietLink link;  // no answers: the command fails at its first request
        testutil::runCaptured(c.args, link);
        EXPECT_EQ(link.said, std::vector<bool>{c.quiet});
    }
}

// Before a console has shown that it numbers its answers, an unnumbered
// frame with another frame behind it was left over, and a frame carrying
// the seq of an earlier request of this client is its late answer.
TEST(ClientRequest, LeftoversBeforeTheConsoleHasShownItsNumbering) {
    const Bytes own = {7, 7, 7};
    {
        SCOPED_TRACE("an unnumbered leftover, then the answer in a later read");
        ScriptedLink link;
        FileClient client(&link);
        link.addBytes(foreignFrame(0, 0, Bytes(30, 1)));
        link.addBytes(responseFrame(own, kArg0, kArg1));
        Bytes response;
        ASSERT_TRUE(client.request(FtOp::List, 0, 0, {}, response)) << client.lastError();
        EXPECT_EQ(response, own);
        EXPECT_EQ(link.stepsLeft(), 0u);
    }
    {
        SCOPED_TRACE("the first exchange timed out; its answer comes in the second");
        ScriptedLink link;
        FileClient client(&link);
        size_t r = timedOut(link, client, FtOp::Stat);
        link.addLateAnswer(r, responseFrame(Bytes(9, 2)));
        link.addBytes(responseFrame(own, kArg0, kArg1));
        Bytes response;
        ASSERT_TRUE(client.request(FtOp::Read, 0, 0, {}, response)) << client.lastError();
        EXPECT_EQ(response, own);
        EXPECT_EQ(link.stepsLeft(), 0u);
    }
}

// The tool's own road to the fault: put's Stat of its target gets no answer
// in time (a failure put goes on from), the answer comes late, and the next
// request must not take it for its own. Every later request is refused by
// the device, so a put that reports success has taken a stray answer.
TEST(ClientRequest, PutDoesNotTakeTheLateStatAnswer) {
    testutil::TempDir local;
    testutil::writeFile(local / "f.txt", "abc");
    ScriptedLink link;
    Bytes stat(9, 0);
    stat[0] = kFtTypeFile;
    stat[1] = 3;
    link.onRequest = [&](size_t i) {
        if (i == 0) {
            link.addFailure();
            link.addLateAnswer(0, responseFrame(stat));
        } else {
            link.addBytes(responseFrame({}, 0, 0, 28));
        }
    };
    testutil::RunResult r = testutil::runCaptured({"put", local / "f.txt", "/f.txt"}, link);
    ASSERT_GE(link.requests.size(), 2u);
    EXPECT_EQ(link.requests[0].header.opcode, uint32_t(FtOp::Stat));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("设备错误 28"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("(100%)"), std::string::npos) << r.err;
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
    FileClient client(&link);
    Bytes response;
    ASSERT_TRUE(client.request(0x12345678u, 0x0102030405060708ull, 0x1112131415161718ull, {0xA0, 0xA1, 0xA2},
                               response));
    ASSERT_EQ(link.writes.size(), 1u);
    const Bytes want = {
        'T', 'V', 'R', 'F',                              // magic
        0x78, 0x56, 0x34, 0x12,                          // opcode
        0, 0, 0, 0,                                      // seq: compared apart below
        0, 0, 0, 0,                                      // status
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // arg0
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // arg1
        3, 0, 0, 0,                                      // payloadLen
        0, 0, 0, 0,                                      // reserved
        0xA0, 0xA1, 0xA2,                                // payload
    };
    Bytes sent = link.writes[0];
    ASSERT_EQ(sent.size(), want.size());
    FtHeader h = FtHeader::decode(sent.data());
    h.seq = 0;
    h.encode(sent.data());
    EXPECT_EQ(sent, want);
}

// A request that fits one transfer of the link goes out in one write,
// header and payload together; a larger one as the header and then the
// payload. The bytes are the same either way.
TEST(ClientRequest, SmallRequestsInOneWrite) {
    const size_t unit = size_t(ScriptedLink().fileTransferSize());
    ASSERT_EQ(unit, size_t(UsbLink::kMaxTransfer)) << "a link's transfer is the USB link's unless it says otherwise";
    struct Case {
        size_t payload;
        size_t writes;
    } cases[] = {
        {0, 1}, {3, 1}, {unit - 40, 1}, {unit - 39, 2}, {0x80000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        ScriptedLink link;
        link.addBytes(responseFrame({}));
        FileClient client(&link);
        const Bytes payload = testutil::patternBytes(0, c.payload);
        Bytes response;
        ASSERT_TRUE(client.request(FtOp::Write, 1, 2, payload, response));
        ASSERT_EQ(link.writes.size(), c.writes);
        EXPECT_EQ(link.writes[0].size(), c.writes == 1 ? 40 + c.payload : 40u);
        ASSERT_EQ(link.requests.size(), 1u);
        EXPECT_EQ(link.requests[0].header.payloadLen, c.payload);
        EXPECT_EQ(link.requests[0].payload, payload);
    }
}

TEST(ClientRequest, SendFailures) {
    struct Case {
        const char* name;
        size_t payload;
        int failWriteAt;
        const char* error;
    } cases[] = {
        {"small request", 2, 1, "发送请求头失败"},
        {"header of a large request", 0x80000, 1, "发送请求头失败"},
        {"payload of a large request", 0x80000, 2, "发送请求负载失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        link.failWriteAt = c.failWriteAt;
        link.addBytes(responseFrame({}));
        FileClient client(&link);
        Bytes response = {9};
        EXPECT_FALSE(client.request(FtOp::Write, 0, 0, Bytes(c.payload, 1), response));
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
    EXPECT_EQ(link.requests[1].header.seq, link.requests[0].header.seq + 1);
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
        EXPECT_EQ(link.requests[i].header.seq, link.requests[0].header.seq + uint32_t(i));
        EXPECT_EQ(link.requests[i].payload, (Bytes{2, 0, '/', 'd'}));
    }
}

}  // namespace
