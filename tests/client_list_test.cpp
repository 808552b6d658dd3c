// Paged directory listing: record parsing, the cursor loop, cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "client/file_client.h"
#include "support/frames.h"
#include "support/scripted_link.h"

using namespace tovira;

using testutil::responseFrame;
using testutil::ScriptedLink;

namespace {

using testutil::Bytes;
using testutil::cat;
using testutil::listRecord;

// Runs FileClient::list against a ScriptedLink whose answers are queued before the call, one
// response frame per page, then checks both sides: the entries collected and the requests the link
// recorded. Frames are used up in order, so a row must give its pages in the order the client asks
// for them. The first request carries cursor 0, each later one repeats the cursor of the page
// before, and a page with cursor 0 ends the listing. The cancellation test raises its flag either
// before the call or from the link's request hook.
struct Page {
    Bytes payload;
    uint64_t nextCursor;
    // Nonzero turns the page into a device error: 4 ends the call with "设备错误 4". The default lets
    // the other rows leave it out.
    uint32_t status = 0;
};

struct Entry {
    uint8_t type;
    uint64_t size;
    std::string name;
};

TEST(ClientList, Pages) {
    struct Case {
        const char* name;
        std::vector<Page> pages;
        bool ok;
        const char* error;
        // Expected even when the call fails, since entries of pages already parsed stay in the
        // caller's vector.
        std::vector<Entry> entries;
        // One element per request, so its length also fixes how many are sent. When the answer to
        // cursor 3 is cursor 3 again, {0, 3} shows that no third request follows.
        std::vector<uint64_t> cursorsSent;
    } cases[] = {
        {"empty directory", {{{}, 0}}, true, "", {}, {0}},
        {"one page", {{cat({listRecord(1, 0, "dir"), listRecord(2, 1234, "file.txt")}), 0}}, true, "",
         {{1, 0, "dir"}, {2, 1234, "file.txt"}}, {0}},
        {"two pages, cursor passed on",
         {{listRecord(2, 1, "a"), 0xDEADBEEFCAFEull}, {listRecord(2, 2, "b"), 0}}, true, "",
         {{2, 1, "a"}, {2, 2, "b"}}, {0, 0xDEADBEEFCAFEull}},
        {"stray bytes end a page", {{cat({listRecord(2, 5, "x"), Bytes(5, 0xAB)}), 0}}, true, "",
         {{2, 5, "x"}}, {0}},
        {"truncated record ends the page, listing goes on",
         {{cat({listRecord(2, 1, "ok"), listRecord(2, 2, "cut", 200), listRecord(2, 3, "after")}), 9},
          {listRecord(1, 0, "next"), 0}},
         true, "", {{2, 1, "ok"}, {1, 0, "next"}}, {0, 9}},
        {"empty name and unknown type passed on", {{cat({listRecord(2, 0, ""), listRecord(7, 99, "odd")}), 0}}, true,
         "", {{2, 0, ""}, {7, 99, "odd"}}, {0}},
        {"largest size and name bytes unchanged",
         {{listRecord(2, ~0ull, std::string("\xE4\xB8\xAD\x01/.", 6)), 0}}, true, "",
         {{2, ~0ull, std::string("\xE4\xB8\xAD\x01/.", 6)}}, {0}},
        {"failure on the second page keeps the first",
         {{listRecord(2, 1, "first"), 5}, {{}, 0, 4}}, false, "设备错误 4", {{2, 1, "first"}}, {0, 5}},
        {"cursor that does not move", {{listRecord(2, 1, "a"), 3}, {listRecord(2, 1, "a"), 3}}, false,
         "设备列表游标不前进", {{2, 1, "a"}, {2, 1, "a"}}, {0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        for (const Page& p : c.pages) link.addBytes(responseFrame(p.payload, p.nextCursor, 0xFFFF, p.status));
        FileClient client(&link);
        // The leftover entry must be dropped by the call; if it stayed, the size check below would
        // count one too many.
        std::vector<FtEntry> entries = {{1, 1, "stale"}};
        EXPECT_EQ(client.list("/dir", entries), c.ok);
        EXPECT_EQ(client.lastError(), c.error);
        // Must stop the test on a mismatch, because the loop indexes both vectors up to the size
        // of one.
        ASSERT_EQ(entries.size(), c.entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].type, c.entries[i].type) << i;
            EXPECT_EQ(entries[i].size, c.entries[i].size) << i;
            EXPECT_EQ(entries[i].name, c.entries[i].name) << i;
        }
        ASSERT_EQ(link.requests.size(), c.cursorsSent.size());
        for (size_t i = 0; i < link.requests.size(); ++i) {
            const FtHeader& h = link.requests[i].header;
            EXPECT_EQ(h.opcode, 1u);
            EXPECT_EQ(h.arg0, c.cursorsSent[i]);
            EXPECT_EQ(h.arg1, 0u);
            // The path goes out again with every page, as a two-byte length, low byte first, and
            // then its bytes.
            EXPECT_EQ(link.requests[i].payload, (Bytes{4, 0, '/', 'd', 'i', 'r'}));
        }
    }
}

// A console whose cursors come back to one it gave before, at once or after
// others, would serve the same pages for ever: the listing ends with a
// failure at the first cursor seen twice, keeping the pages read. The
// console here answers every cursor it is asked, as such a console would,
// but only so many times, so that a client that goes round ends.
TEST(ClientList, CursorSeenBeforeEndsTheListing) {
    constexpr size_t kAnswers = 60;
    struct Case {
        const char* name;
        std::map<uint64_t, uint64_t> nextOf;  // the cursor each page gives for the next, by its own
        bool ok;
        std::vector<uint64_t> cursorsSent;
    } cases[] = {
        {"two cursors in turn", {{0, 1}, {1, 2}, {2, 1}}, false, {0, 1, 2}},
        {"back to the first after three", {{0, 5}, {5, 6}, {6, 7}, {7, 5}}, false, {0, 5, 6, 7}},
        {"back to a middle one", {{0, 5}, {5, 6}, {6, 7}, {7, 6}}, false, {0, 5, 6, 7}},
        {"opaque cursors in turn", {{0, ~0ull}, {~0ull, 0x8000000000000000ull}, {0x8000000000000000ull, ~0ull}},
         false, {0, ~0ull, 0x8000000000000000ull}},
        {"the same cursor at once", {{0, 3}, {3, 3}}, false, {0, 3}},
        {"cursors that go down but are each new", {{0, 9}, {9, 8}, {8, 7}, {7, 0}}, true, {0, 9, 8, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        link.strays = false;
        link.onRequest = [&](size_t i) {
            if (i >= kAnswers) return;  // then every read fails
            const uint64_t cursor = link.requests[i].header.arg0;
            const auto next = c.nextOf.find(cursor);
            ASSERT_NE(next, c.nextOf.end()) << "asked for cursor " << cursor;
            link.addBytes(responseFrame(listRecord(2, i, "e" + std::to_string(i)), next->second));
        };
        FileClient client(&link);
        std::vector<FtEntry> entries;
        EXPECT_EQ(bool(client.list("/dir", entries)), c.ok);
        EXPECT_EQ(client.lastError(), c.ok ? "" : "设备列表游标不前进");
        std::vector<uint64_t> sent;
        for (const auto& rq : link.requests) sent.push_back(rq.header.arg0);
        EXPECT_EQ(sent, c.cursorsSent);
        // Every page asked for is kept, in order.
        ASSERT_EQ(entries.size(), c.cursorsSent.size());
        for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].name, "e" + std::to_string(i));
    }
}

TEST(ClientList, Cancellation) {
    // Set before the call: nothing is sent and the old entries are gone.
    {
        ScriptedLink link;
        std::atomic<bool> flag{true};
        FileClient client(&link);
        client.setCancelFlag(&flag);
        std::vector<FtEntry> entries = {{1, 1, "stale"}};
        EXPECT_FALSE(client.list("/", entries));
        EXPECT_EQ(client.lastError(), "已取消");
        EXPECT_TRUE(entries.empty());
        EXPECT_TRUE(link.writes.empty());
    }
    // Set while the first page is on its way: that page counts, the next is not asked for.
    {
        ScriptedLink link;
        std::atomic<bool> flag{false};
        link.onRequest = [&](size_t) { flag = true; };
        link.addBytes(responseFrame(listRecord(2, 1, "a"), 8));
        // Queued although it must not be fetched: a client that missed the flag would succeed and
        // add "b", which the checks below would catch.
        link.addBytes(responseFrame(listRecord(2, 1, "b"), 0));
        FileClient client(&link);
        client.setCancelFlag(&flag);
        std::vector<FtEntry> entries;
        EXPECT_FALSE(client.list("/", entries));
        EXPECT_EQ(client.lastError(), "已取消");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, "a");
        EXPECT_EQ(link.requests.size(), 1u);
    }
}

}  // namespace
