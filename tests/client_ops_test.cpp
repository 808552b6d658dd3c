// The single-request operations: what each sends, what each makes of the answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/file_client.h"
#include "support/scripted_link.h"
#include "support/test_util.h"

using namespace tovira;

using testutil::responseFrame;
using testutil::ScriptedLink;

namespace {

using Bytes = std::vector<uint8_t>;

// Checks FileClient's operations that need one request, using a ScriptedLink that holds the canned
// answer and records what was written. One group of tests compares the header and payload sent,
// another feeds answers of various lengths and statuses and looks at the return value, the output
// arguments and lastError. The last test gives every path-taking operation a path one byte too
// long and then the longest allowed, to tell a refusal before sending from a failure after it.
// Expected payloads are built here by hand, separately from proto::packPath, so a mistake there
// can't hide itself.
Bytes packed(const std::string& s) {
    Bytes b;
    b.reserve(2 + s.size());  // sized up front: GCC 12 misreads insert() into a full vector
    b.push_back(uint8_t(s.size()));
    b.push_back(uint8_t(s.size() >> 8));
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

TEST(ClientOps, PackPath) {
    EXPECT_EQ(proto::packPath(""), (Bytes{0, 0}));
    EXPECT_EQ(proto::packPath("/switch"), (Bytes{7, 0, '/', 's', 'w', 'i', 't', 'c', 'h'}));
    Bytes longest = proto::packPath(std::string(0xFFFF, 'x'));
    // Two length bytes plus 65535 path bytes make 65537, or 0x10001.
    ASSERT_EQ(longest.size(), 0x10001u);
    EXPECT_EQ(longest[0], 0xFF);
    EXPECT_EQ(longest[1], 0xFF);
    // A length that wrapped would name another path on the device.
    EXPECT_TRUE(proto::packPath(std::string(0x10000 + 2, 'x')).empty());
}

TEST(ClientOps, RequestsSent) {
    struct Case {
        const char* name;
        std::function<bool(FileClient&)> call;
        uint32_t opcode;
        // For remove this carries the recursive choice, 1 or 0; the other rows expect 0.
        uint64_t arg0;
        Bytes payload;
    } cases[] = {
        {"ping", [](FileClient& c) { return c.ping(); }, 0, 0, {}},
        {"mkdir", [](FileClient& c) { return c.mkdir("/new"); }, 5, 0, packed("/new")},
        {"remove recursive", [](FileClient& c) { return c.remove("/x", true); }, 6, 1, packed("/x")},
        {"remove plain", [](FileClient& c) { return c.remove("/x", false); }, 6, 0, packed("/x")},
        {"rename", [](FileClient& c) { return c.rename("/a", "/bc"); }, 7, 0,
         {0x02, 0x00, 0x2F, 0x61, 0x03, 0x00, 0x2F, 0x62, 0x63}},
        {"stat", [](FileClient& c) {
             uint8_t t;
             uint64_t s;
             return c.stat("/f", t, s);
         }, 2, 0, packed("/f")},
        {"statFs", [](FileClient& c) {
             uint64_t t, f;
             return c.statFs("/", t, f);
         }, 8, 0, packed("/")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        // One answer serves all the rows: 16 bytes are what statFs needs, stat needs only 9, and
        // the rest succeed with a payload they have no use for.
        link.addBytes(responseFrame(Bytes(16, 0)));
        FileClient client(&link);
        EXPECT_TRUE(c.call(client));
        // Guards the indexing of requests[0] below, and shows that the operation took a single
        // request.
        ASSERT_EQ(link.requests.size(), 1u);
        const FtHeader& h = link.requests[0].header;
        EXPECT_EQ(h.magic, proto::kFrameMagic);
        EXPECT_EQ(h.opcode, c.opcode);
        EXPECT_EQ(h.status, 0u);
        EXPECT_EQ(h.arg0, c.arg0);
        EXPECT_EQ(h.arg1, 0u);
        EXPECT_EQ(h.reserved, 0u);
        EXPECT_EQ(h.payloadLen, c.payload.size());
        EXPECT_EQ(link.requests[0].payload, c.payload);
        EXPECT_EQ(link.writes.size(), 1u);  // a small request goes out in one write
    }
}

// Builds a stat answer cut or padded to the given length: the type in byte 0, the size in bytes 1
// to 8 with the low byte first, and 0xCC in what is left. At length 8 the top byte of the size is
// missing; at 12 three filler bytes follow it.
Bytes statPayload(uint8_t type, uint64_t size, size_t length) {
    Bytes b(length, 0xCC);
    if (length > 0) b[0] = type;
    for (size_t i = 0; i < 8 && 1 + i < length; ++i) b[1 + i] = uint8_t(size >> (8 * i));
    return b;
}

// An answer needs at least 9 bytes, one for the type and eight for the size. Longer ones are
// accepted, and the type is handed on without being checked against known values.
TEST(ClientOps, StatAnswers) {
    struct Case {
        const char* name;
        Bytes payload;
        uint32_t status;
        bool ok;
        const char* error;
        uint8_t type;
        uint64_t size;
    } cases[] = {
        {"8 bytes too short", statPayload(2, 5, 8), 0, false, "响应过短", 0, 0},
        {"empty", {}, 0, false, "响应过短", 0, 0},
        {"9 bytes", statPayload(2, 0x0102030405060708ull, 9), 0, true, "", 2, 0x0102030405060708ull},
        {"12 bytes, rest ignored", statPayload(1, 4096, 12), 0, true, "", 1, 4096},
        {"other type passed on", statPayload(9, 1, 9), 0, true, "", 9, 1},
        {"device error", statPayload(2, 5, 9), 2, false, "设备错误 2", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        link.addBytes(responseFrame(c.payload, 0, 0, c.status));
        FileClient client(&link);
        // Marker values that no row returns, so the checks below can tell that a failed call
        // leaves both outputs untouched.
        uint8_t type = 0xEE;
        uint64_t size = 0xEEEE;
        EXPECT_EQ(client.stat("/f", type, size), c.ok);
        EXPECT_EQ(client.lastError(), c.error);
        EXPECT_EQ(type, c.ok ? c.type : 0xEE);
        EXPECT_EQ(size, c.ok ? c.size : 0xEEEEu);
    }
}

TEST(ClientOps, StatFsAnswers) {
    // Two 64-bit numbers, low byte first: the total is 0x8000000000000001 and the free space 2.
    // With both the lowest and the highest bit set in the total, a swapped byte order or a value
    // cut to 32 bits would show.
    Bytes sixteen = {1, 0, 0, 0, 0, 0, 0, 0x80, 2, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes payload;
        bool ok;
    } cases[] = {
        {"15 bytes too short", Bytes(sixteen.begin(), sixteen.end() - 1), false},
        {"16 bytes", sixteen, true},
        {"20 bytes, rest ignored", [&] {
             Bytes b = sixteen;
             b.resize(20, 0xFF);
             return b;
         }(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        link.addBytes(responseFrame(c.payload));
        FileClient client(&link);
        // As with stat, the outputs must keep these values when the answer is too short; 15 bytes
        // would already hold a whole total, yet it must not be stored.
        uint64_t total = 7, free = 7;
        EXPECT_EQ(client.statFs("/", total, free), c.ok);
        EXPECT_EQ(total, c.ok ? 0x8000000000000001ull : 7u);
        EXPECT_EQ(free, c.ok ? 2u : 7u);
        EXPECT_EQ(client.lastError(), c.ok ? "" : "响应过短");
    }
}

// A success does not clear the message, so lastError tells something about the latest call only if
// that call returned false.
TEST(ClientOps, LastErrorSurvivesLaterSuccess) {
    ScriptedLink link;
    link.addBytes(responseFrame({}, 0, 0, 17));
    link.addBytes(responseFrame({}));
    FileClient client(&link);
    EXPECT_FALSE(client.mkdir("/a"));
    EXPECT_TRUE(client.mkdir("/b"));
    EXPECT_EQ(client.lastError(), "设备错误 17");
}

// A path that does not fit the 16-bit length is refused by every operation
// before anything is sent; the longest one that fits goes out whole.
TEST(ClientOps, OverlongPathsRefusedBeforeSending) {
    testutil::TempDir tmp;
    // The source has to exist for writeFile to get as far as sending, and its four bytes fit in
    // one Write.
    testutil::writeFile(tmp / "local", "data");
    // One byte over the limit: cut to 16 bits, its length would become 0.
    const std::string tooLong = "/" + std::string(0xFFFF, 'p');  // 65536 bytes
    const std::string longest(0xFFFF, 'p');
    const std::string local = tmp / "local";
    const std::string target = tmp / "target";

    struct Case {
        const char* name;
        // Takes the path as an argument so that the same operation can run with both lengths.
        std::function<bool(FileClient&, const std::string&)> call;
    } cases[] = {
        {"stat", [](FileClient& c, const std::string& p) {
             uint8_t t;
             uint64_t s;
             return c.stat(p, t, s);
         }},
        {"statFs", [](FileClient& c, const std::string& p) {
             uint64_t t, f;
             return c.statFs(p, t, f);
         }},
        {"mkdir", [](FileClient& c, const std::string& p) { return c.mkdir(p); }},
        {"remove", [](FileClient& c, const std::string& p) { return c.remove(p, true); }},
        {"rename from", [](FileClient& c, const std::string& p) { return c.rename(p, "/b"); }},
        {"rename to", [](FileClient& c, const std::string& p) { return c.rename("/a", p); }},
        {"list", [](FileClient& c, const std::string& p) {
             std::vector<FtEntry> e;
             return c.list(p, e);
         }},
        {"readFile", [&](FileClient& c, const std::string& p) { return c.readFile(p, target, nullptr); }},
        // A new file of one Write goes straight to its name, so the long path is the one on the wire.
        {"writeFile", [&](FileClient& c, const std::string& p) {
             return c.writeFile(local, p, nullptr, FileClient::RemotePath::Absent);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            ScriptedLink link;
            FileClient client(&link);
            EXPECT_FALSE(c.call(client, tooLong));
            EXPECT_EQ(client.lastError(), "路径过长");
            EXPECT_TRUE(link.writes.empty());
        }
        {
            ScriptedLink link;
            // The link breaks where the answer would come, so the error about receiving proves
            // that the longest path passed the length check and was sent.
            link.addFailure();
            FileClient client(&link);
            EXPECT_FALSE(c.call(client, longest));
            EXPECT_EQ(client.lastError(), "接收响应时连接断开");
            ASSERT_EQ(link.requests.size(), 1u);
            const Bytes& payload = link.requests[0].payload;
            ASSERT_GE(payload.size(), 2u);
            // The long path is the first packed path, except as rename's second.
            size_t at = std::string(c.name) == "rename to" ? 4 : 0;
            // Both length bytes are 0xFF for 65535. For "rename to" they start at offset 4, after
            // the packed "/a": two length bytes and two characters.
            EXPECT_EQ(payload[at], 0xFF);
            EXPECT_EQ(payload[at + 1], 0xFF);
        }
    }
    // readFile was called twice with this target, once refused and once cut off before any answer;
    // neither may leave a local file behind.
    EXPECT_FALSE(testutil::exists(target));
}

}  // namespace
