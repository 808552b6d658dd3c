// Answers of a console that leaves them unnumbered, with bytes behind them in
// the same read: junk of the console's is dropped with the answer, while a
// frame behind one still shows it to be another request's.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/file_client.h"
#include "support/frames.h"
#include "support/scripted_link.h"

using namespace tovira;

using testutil::foreignFrame;
using testutil::ScriptedLink;

namespace {

using testutil::Bytes;
using testutil::cat;

constexpr uint64_t kArg0 = 0x1122334455667788ull;

// How a console frames its answer to the index-th request (from 0).
using Console = std::function<Bytes(const FtHeader& request, size_t index, const Bytes& payload)>;

Bytes zeros(const FtHeader&, size_t, const Bytes& p) { return foreignFrame(0, 0, p, kArg0); }
Bytes ownCount(const FtHeader& h, size_t i, const Bytes& p) { return foreignFrame(h.opcode, uint32_t(i + 1), p, kArg0); }
Bytes seqOnly(const FtHeader& h, size_t, const Bytes& p) { return foreignFrame(0, h.seq, p, kArg0); }

TEST(ClientUnnumbered, BytesBehindAnAnswer) {
    const Bytes own = {7, 7, 7};
    const Bytes stray = foreignFrame(0, 0, Bytes(12, 4));
    struct Case {
        std::string name;
        Console console;
        bool linkStrays;   // the link found leftovers at open
        bool firstWaits;   // the first answer is waited behind (an empty read follows it)
        bool timeoutFirst; // an exchange gives up before the one under test
        Bytes before;      // in front of the answer under test, in its read
        Bytes behind;      // behind it, in the same read
        bool waits;        // the answer under test is waited behind
    };
    const std::vector<Case> cases = {
        {"seven junk bytes, clean link", zeros, false, false, false, {}, Bytes(7, 0xEE), false},
        {"one zero byte", zeros, false, false, false, {}, Bytes(1, 0), false},
        {"a page of junk", zeros, false, false, false, {}, Bytes(4000, 0x5A), false},
        {"bytes that begin as the magic does", zeros, false, false, false, {}, testutil::bytes("TVRX0123"), false},
        {"junk where the link found leftovers", zeros, true, true, false, {}, Bytes(7, 0xEE), false},
        {"junk after an exchange gave up", zeros, false, false, true, {}, Bytes(9, 0x01), true},
        {"a console counting its own answers", ownCount, false, true, false, {}, Bytes(7, 0xEE), false},
        {"a console echoing only the seq", seqOnly, false, false, false, {}, Bytes(7, 0xEE), false},
        // The stray rules hold as before: a frame behind a frame shows the
        // first to be left over, junk or no junk behind the second.
        {"a stray with the answer behind it", zeros, false, false, false, stray, {}, true},
        {"a stray, the answer and junk", zeros, false, false, false, stray, Bytes(5, 0xEE), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        link.strays = c.linkStrays;
        FileClient client(&link);
        // What the console sends for each request, by its index.
        std::vector<std::function<void(const FtHeader&, size_t)>> script;
        script.push_back([&](const FtHeader& h, size_t i) {
            link.addBytes(c.console(h, i, Bytes{1}));
            if (c.firstWaits) link.addEmpty();
        });
        if (c.timeoutFirst) {
            script.push_back([&](const FtHeader&, size_t) {
                for (int k = 0; k < 3; ++k) link.addEmpty();
            });
        }
        const size_t underTest = script.size();
        script.push_back([&](const FtHeader& h, size_t i) {
            link.addBytes(cat({c.before, c.console(h, i, own), c.behind}));
            if (c.waits) link.addEmpty();
        });
        script.push_back([&](const FtHeader& h, size_t i) { link.addBytes(c.console(h, i, Bytes{2})); });
        link.onRequest = [&](size_t i) {
            if (i < script.size()) script[i](link.requests[i].header, i);
        };

        Bytes response;
        uint64_t out0 = 0;
        ASSERT_TRUE(client.request(FtOp::Stat, 0, 0, {}, response)) << client.lastError();
        EXPECT_EQ(response, Bytes{1});
        if (c.timeoutFirst) {
            EXPECT_FALSE(client.request(FtOp::Read, 0, 0, {}, response));
        }
        ASSERT_EQ(link.requests.size(), underTest);
        EXPECT_TRUE(client.request(FtOp::Stat, 0, 0, {}, response, &out0)) << client.lastError();
        EXPECT_EQ(response, own);
        EXPECT_EQ(out0, kArg0);
        // The exchange after it finds the channel in step.
        EXPECT_TRUE(client.request(FtOp::List, 0, 0, {}, response)) << client.lastError();
        EXPECT_EQ(response, Bytes{2});
        EXPECT_EQ(link.stepsLeft(), 0u);
    }
}

}  // namespace
