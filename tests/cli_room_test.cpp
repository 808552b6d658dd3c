// The card's free space before a large upload, and the leftovers of an
// upload cut short, which hold room until the next upload into their folder
// sweeps them.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/file_client.h"
#include "support/cards.h"
#include "support/cli_texts.h"
#include "support/frames.h"

using namespace tovira;

namespace {

using Card = testutil::ServedCard;
using testutil::TempDir;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kBig = 17 * kMiB;  // past the size from which the free space is asked

// The bytes of every file below root, by their sizes.
uint64_t usage(const std::string& root) {
    uint64_t sum = 0;
    testutil::walkTree(root, [&sum](const std::string&, const struct stat& st) {
        if (S_ISREG(st.st_mode)) sum += uint64_t(st.st_size);
        return true;
    });
    return sum;
}

// A sparse file of size bytes.
void makeSized(const std::string& path, uint64_t size) {
    testutil::writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), off_t(size)), 0) << path;
}

// The payload of a StatFs answer.
std::vector<uint8_t> statFsAnswer(uint64_t total, uint64_t free) {
    std::vector<uint8_t> p;
    for (uint64_t v : {total, free}) {
        for (int i = 0; i < 8; ++i) p.push_back(uint8_t(v >> (8 * i)));
    }
    return p;
}

// A temporary name the client would make beside remote: an upload's
// leftover, its check included.
std::string leftoverFor(const std::string& remote) {
    const std::string temp = FileClient::tempNameFor(remote);
    return temp.substr(1);  // below the card's folder
}

// A put of a large file after one cut short: the cut one's partial
// temporary file still takes up room on the card, which the sweep before
// the upload gives back. So it is swept before the card's free space is
// asked, and a tree's walk asks again before it refuses a file for want of
// room that a sweep since has given back. What is not the tool's own (a
// look-alike) stays, and counts.
TEST(CliRoom, ARetryFindsTheRoomItsLeftoverHeld) {
    struct Case {
        const char* what;
        std::vector<std::string> local;   // "path=MiB" sparse files below the local folder, "path/" folders
        std::vector<std::string> card;    // the same on the card; "@path" the leftover of an upload to /path
        uint64_t capacity;                // in MiB: the card's free space is this less what it holds
        std::vector<std::string> args;    // "L/..." local paths
        int status;
        std::string refused;              // the local path refused for want of room ("" none)
        uint64_t freeTold;                // the free MiB that line gives
        std::vector<std::string> after;   // the card's names afterwards
    } cases[] = {
        // 13 MiB free with the leftover, 21 without.
        {"over its leftover, to its full path", {"big.bin=17"}, {"@big.bin=8"}, 17 + 8 - 4,
         {"put", "L/big.bin", "/big.bin"}, 0, "", 0, {"big.bin"}},
        {"into its folder", {"big.bin=17"}, {"dst/", "@dst/big.bin=8"}, 17 + 8 - 4, {"put", "L/big.bin", "/dst"}, 0,
         "", 0, {"dst", "dst/big.bin"}},
        {"another file's leftover in its folder", {"big.bin=17"}, {"dst/", "@dst/other.bin=8"}, 17 + 8 - 4,
         {"put", "L/big.bin", "/dst/"}, 0, "", 0, {"dst", "dst/big.bin"}},
        {"a tree over its folder's leftover", {"t/", "t/big.bin=17"}, {"t/", "@t/big.bin=8"}, 17 + 8 - 4,
         {"put", "L/t", "/"}, 0, "", 0, {"t", "t/big.bin"}},
        // Whichever folder the walk enters first, the free space is asked
        // with the other's leftover still there (30 MiB), and the second
        // file finds 13 MiB counted but 21 MiB once that leftover is gone.
        {"a tree whose leftover is in a later folder", {"t/", "t/a/", "t/a/one.bin=17", "t/b/", "t/b/two.bin=17"},
         {"t/", "t/a/", "t/b/", "@t/a/one.bin=8", "@t/b/two.bin=8"}, 17 + 17 + 4, {"put", "L/t", "/"}, 0, "", 0,
         {"t", "t/a", "t/a/one.bin", "t/b", "t/b/two.bin"}},
        // What the sweep leaves.
        {"a user's look-alike", {"big.bin=17"}, {".big.bin.tovira-slot01=8"}, 17 + 8 - 4,
         {"put", "L/big.bin", "/big.bin"}, 1, "big.bin", 13, {".big.bin.tovira-slot01"}},
        {"no leftover, no room", {"big.bin=17"}, {"other=8"}, 17 + 8 - 4, {"put", "L/big.bin", "/big.bin"}, 1,
         "big.bin", 13, {"other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card;
        TempDir local;
        auto make = [](const std::string& root, const std::vector<std::string>& entries) {
            for (const std::string& e : entries) {
                if (e.back() == '/') {
                    testutil::makeDir(root + "/" + e.substr(0, e.size() - 1));
                    continue;
                }
                const size_t eq = e.find('=');
                std::string rel = e.substr(0, eq);
                if (rel[0] == '@') rel = leftoverFor("/" + rel.substr(1));
                makeSized(root + "/" + rel, std::stoull(e.substr(eq + 1)) * kMiB);
            }
        };
        make(local.path(), c.local);
        make(card.dir.path(), c.card);
        const uint64_t capacity = c.capacity * kMiB;
        const std::string root = card.dir.path();
        card.link.hooks().rewrite = [capacity, root](uint64_t, const FtHeader& rq, std::vector<uint8_t>& frame) {
            if (rq.opcode != uint32_t(FtOp::StatFs)) return;
            const uint64_t used = usage(root);
            testutil::setResponse(frame, statFsAnswer(1ull << 30, used < capacity ? capacity - used : 0));
        };
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a.rfind("L/", 0) == 0 ? local.path() + a.substr(1) : a);
        auto r = card.run(args);
        EXPECT_EQ(r.status, c.status);
        const std::string want =
            c.refused.empty() ? ""
                              : testutil::texts::line(msg::kNoRoom, (local / c.refused).c_str(),
                                                      static_cast<unsigned long long>(kBig),
                                                      static_cast<unsigned long long>(c.freeTold * kMiB));
        EXPECT_EQ(testutil::withoutProgress(r.err), want);
        EXPECT_EQ(testutil::listTree(card.dir.path()), c.after);
    }
}

}  // namespace
