// The sweep of leftover temporary files goes by the names a console lists.
// A name that is no single entry of the folder ("x/../../y", one with a NUL
// byte) is never removed, however well it carries the check: the check's
// key is no secret, so a console can forge one.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "client/file_client.h"
#include "client/random.h"
#include "support/frames.h"
#include "support/scripted_link.h"

using namespace tovira;

using testutil::responseFrame;
using testutil::ScriptedLink;

namespace {

using testutil::Bytes;
using testutil::listRecord;

// A temporary name for NAME as a console that knows the check makes it,
// whatever NAME holds: "." NAME ".tovira-", six random and six check
// characters (the check over NAME and the random ones, as the client's).
std::string forged(const std::string& name) {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr uint64_t key = 0x7A3C91E64D0B25F8ull;
    const std::string random = "Qz7x1K";
    uint64_t h = client::mix64(key ^ name.size());
    for (unsigned char ch : name) h = client::mix64(h ^ (key + ch));
    h = client::mix64(h ^ 0x100);
    for (unsigned char ch : random) h = client::mix64(h ^ (key + ch));
    std::string check;
    for (int i = 0; i < 6; ++i) {
        check += digits[h % 62];
        h /= 62;
    }
    return (name.empty() ? "" : "." + name) + ".tovira-" + random + check;
}

std::string leafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(ClientSweep, OnlySingleNamesAreRemoved) {
    // The forger makes the client's own names, or the cases below prove nothing.
    ASSERT_TRUE(FileClient::isTempName(forged("x")));
    ASSERT_TRUE(FileClient::isTempName(forged("")));
    struct Case {
        const char* name;
        std::string listed;  // the name the console lists in /h
        bool removed;
    };
    const std::vector<Case> cases = {
        {"a temporary name of the client's", leafOf(FileClient::tempNameFor("/h/x")), true},
        {"one for a name of its own", forged("game.nsp"), true},
        {"one for no name", forged(""), true},
        {"one that climbs out of the folder", forged("/../other/x"), false},
        {"one that starts with \"..\"", forged("./x"), false},
        {"one with a folder in it", forged("x/y"), false},
        {"one ending in a slash", forged("x") + "/", false},
        {"one with a NUL byte", leafOf(FileClient::tempNameFor(std::string("/h/a\0b", 6))), false},
        {"one with a NUL byte, forged", forged(std::string("a\0/..", 5)), false},
        {"\".\"", ".", false},
        {"\"..\"", "..", false},
        {"empty", "", false},
        {"a user's look-alike", ".game.tovira-slot01abcdef", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        link.strays = false;
        link.onRequest = [&](size_t i) {
            link.addBytes(i == 0 ? responseFrame(listRecord(kFtTypeFile, 3, c.listed), 0) : responseFrame({}));
        };
        FileClient client(&link);
        std::vector<FtEntry> entries;
        ASSERT_TRUE(client.list("/h", entries)) << client.lastError();
        ASSERT_EQ(entries.size(), 1u);
        ASSERT_EQ(entries[0].name, c.listed);
        client.removeStaleTemps("/h", entries);
        std::vector<std::string> removed;
        for (size_t i = 1; i < link.requests.size(); ++i) {
            const auto& rq = link.requests[i];
            EXPECT_EQ(rq.header.opcode, uint32_t(FtOp::Remove));
            proto::ByteReader r(rq.payload.data(), rq.payload.size());
            FtRemoveRequest remove;
            ASSERT_TRUE(FtRemoveRequest::decode(rq.header, r, remove));
            EXPECT_FALSE(remove.recursive);
            removed.push_back(remove.path);
        }
        EXPECT_EQ(removed, c.removed ? std::vector<std::string>{"/h/" + c.listed} : std::vector<std::string>{});
    }
}

}  // namespace

namespace {

// The name an entry takes between the two Renames of a change of spelling
// is never one the sweep takes: a cut there leaves the entry to the user.
TEST(ClientSweep, ANameBetweenTwoSpellingsIsNeverSwept) {
    for (const std::string& remote : std::vector<std::string>{"/a.txt", "/dir/Save.dat", "/" + std::string(250, 'n')}) {
        SCOPED_TRACE(remote);
        const std::string name = FileClient::renameNameFor(remote);
        const std::string leaf = name.substr(name.rfind('/') + 1);
        EXPECT_EQ(name.substr(0, name.rfind('/') + 1), remote.substr(0, remote.rfind('/') + 1));
        EXPECT_LE(leaf.size(), 255u);
        EXPECT_EQ(leaf[0], '.');
        EXPECT_FALSE(FileClient::isTempName(leaf)) << leaf;
        EXPECT_NE(name, FileClient::renameNameFor(remote));
    }
}

}  // namespace

namespace {

// A kept part waits for the transfer that goes on from it for a week, by
// the time its name carries; then, or at once with dropKept, the sweep
// takes it. A name whose check does not hold is not the tool's and stays.
TEST(ClientSweep, AKeptPartWaitsItsWeek) {
    const int64_t now = int64_t(std::time(nullptr));
    const int64_t day = 24 * 3600;
    std::string altered = leafOf(FileClient::keptNameFor("/h/game.nsp", 77, now));
    altered[altered.size() - 1] = altered[altered.size() - 1] == 'a' ? 'b' : 'a';
    struct Case {
        const char* what;
        std::string listed;
        bool dropKept;
        bool removed;
    } const cases[] = {
        {"made now", leafOf(FileClient::keptNameFor("/h/game.nsp", 77, now)), false, false},
        {"made six days ago", leafOf(FileClient::keptNameFor("/h/game.nsp", 77, now - 6 * day)), false, false},
        {"made eight days ago", leafOf(FileClient::keptNameFor("/h/game.nsp", 77, now - 8 * day)), false, true},
        {"made two days ahead of the clock", leafOf(FileClient::keptNameFor("/h/game.nsp", 77, now + 2 * day)), false,
         true},
        {"made now, dropped at once", leafOf(FileClient::keptNameFor("/h/game.nsp", 77, now)), true, true},
        {"a name too long to carry, made now", leafOf(FileClient::keptNameFor("/h/" + std::string(250, 'n'), 77, now)),
         false, false},
        {"its check altered", altered, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Hidden as every temporary name is (the mount lists none), and read back whole.
        std::string of;
        uint64_t identity = 0;
        int64_t made = 0;
        const bool ours = FileClient::readKeptName(c.listed, of, identity, made);
        EXPECT_EQ(FileClient::isTempName(c.listed), ours);
        EXPECT_LE(c.listed.size(), 255u);
        if (ours) {
            EXPECT_EQ(identity, 77u);
        }
        ScriptedLink link;
        link.strays = false;
        link.onRequest = [&](size_t i) {
            link.addBytes(i == 0 ? responseFrame(listRecord(kFtTypeFile, 3, c.listed), 0) : responseFrame({}));
        };
        FileClient client(&link);
        FileClient::Resume resume;
        resume.keep = true;
        resume.dropKept = c.dropKept;
        client.setResume(resume);
        std::vector<FtEntry> entries;
        ASSERT_TRUE(client.list("/h", entries)) << client.lastError();
        client.removeStaleTemps("/h", entries);
        EXPECT_EQ(link.requests.size(), c.removed ? 2u : 1u);
    }
}

}  // namespace
