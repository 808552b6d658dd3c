// The card service's recursive Remove of trees deeper than the descriptors a
// process may hold: it keeps a bounded number open whatever the depth, still
// removes links rather than follow them, and never leaves the card.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "emu/card_service.h"
#include "proto/frame.h"
#include "support/files.h"
#include "support/frames.h"

using namespace tovira;

namespace {

using testutil::Bytes;

// The descriptors this process has open.
size_t openFds() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    } else {
        for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    }
    return n;
}

// The soft limit of open descriptors lowered for its lifetime.
class FdLimit {
public:
    explicit FdLimit(rlim_t soft) {
        ok = getrlimit(RLIMIT_NOFILE, &old) == 0;
        struct rlimit lower = old;
        lower.rlim_cur = soft;
        ok = ok && setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~FdLimit() {
        if (ok) setrlimit(RLIMIT_NOFILE, &old);
    }
    bool ok = false;

private:
    struct rlimit old {};
};

// A chain of depth folders named "d" below dir/top, each holding files
// files and, at the bottom, link (when not empty) as a symbolic link named
// "out". Made a level at a time, one folder open at once.
void makeChain(const std::string& top, size_t depth, size_t files, const std::string& link) {
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0) << std::strerror(errno);
    int cur = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(cur, 0);
    for (size_t level = 0; level < depth; ++level) {
        for (size_t f = 0; f < files; ++f) {
            int fd = openat(cur, ("f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ASSERT_EQ(write(fd, "x", 1), 1);
            close(fd);
        }
        ASSERT_EQ(mkdirat(cur, "d", 0755), 0) << std::strerror(errno);
        int next = openat(cur, "d", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        close(cur);
        cur = next;
    }
    if (!link.empty()) {
        ASSERT_EQ(symlinkat(link.c_str(), cur, "out"), 0);
    }
    close(cur);
}

// Folders side by side below top, each with two files.
void makeWide(const std::string& top, size_t width) {
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    for (size_t i = 0; i < width; ++i) {
        const std::string sub = top + "/s" + std::to_string(i);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        testutil::writeFile(sub + "/a", "a");
        testutil::writeFile(sub + "/b", "b");
    }
}

uint32_t removeRequest(emu::CardService& svc, const std::string& path) {
    const Bytes payload = testutil::packed(path);
    const Bytes request = testutil::frameOf(testutil::requestHeader(FtOp::Remove, 9, 1, 0, payload.size()), payload);
    Bytes out;
    svc.handleFrame(request.data(), request.size(), out);
    EXPECT_GE(out.size(), proto::kHeaderSize);
    if (out.size() < proto::kHeaderSize) return ~0u;
    return FtHeader::decode(out.data()).status;
}

TEST(EmuRemove, DeepTreesUnderALowDescriptorLimit) {
    struct Case {
        const char* name;
        size_t depth;  // folders in the chain (0: a wide folder instead)
        size_t files;  // files in each folder of the chain
        bool linkOut;  // a link out of the card at the bottom
        size_t width;  // folders side by side, for depth 0
    };
    const Case cases[] = {
        {"a chain of 1,500 folders", 1500, 0, false, 0},
        {"a chain of 1,500 folders, a file in each", 1500, 1, false, 0},
        {"a chain of 1,500 folders, a link out at the bottom", 1500, 0, true, 0},
        {"a few levels with files", 5, 3, true, 0},
        {"500 folders side by side", 0, 0, false, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir base;
        const std::string card = base / "card";
        const std::string outside = base / "outside";
        ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        testutil::writeFile(outside + "/keep.txt", "outside the card");
        testutil::writeFile(card + "/beside.txt", "beside the tree");
        if (c.depth > 0) {
            makeChain(card + "/top", c.depth, c.files, c.linkOut ? outside : "");
        } else {
            makeWide(card + "/top", c.width);
        }
        if (HasFatalFailure()) return;

        emu::CardService svc(card);
        ASSERT_TRUE(svc.valid());
        const size_t before = openFds();
        uint32_t status = 0;
        {
            // Far fewer than the tree's depth, and few beyond what is open.
            FdLimit limit(before + 16);
            ASSERT_TRUE(limit.ok) << std::strerror(errno);
            status = removeRequest(svc, "/top");
        }
        EXPECT_EQ(status, 0u);
        struct stat st;
        EXPECT_NE(lstat((card + "/top").c_str(), &st), 0) << "the tree is still there";
        EXPECT_EQ(testutil::readFile(card + "/beside.txt"), "beside the tree");
        EXPECT_EQ(testutil::readFile(outside + "/keep.txt"), "outside the card");
        EXPECT_EQ(testutil::namesIn(outside), std::vector<std::string>{"keep.txt"});
        EXPECT_EQ(openFds(), before) << "descriptors left open";
    }
}

}  // namespace
