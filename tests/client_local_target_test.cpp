// What a download finds at its local target and what it leaves there: the
// file arrives under a temporary name and is renamed over the target, so a
// read-only file is replaced (its mode kept) and a dangling link becomes the
// file, where writing the target in place would fail or follow the link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/file_client.h"
#include "posix/fd.h"
#include "posix/place.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/scripted_link.h"

using namespace tovira;

using testutil::responseFrame;
using testutil::ScriptedLink;

namespace {

using testutil::Bytes;

Bytes statOfFile(uint64_t size) {
    Bytes p(9, 0);
    p[0] = kFtTypeFile;
    for (int i = 0; i < 8; ++i) p[1 + i] = uint8_t(size >> (8 * i));
    return responseFrame(p);
}

TEST(ClientLocalTarget, WhatTheDownloadReplaces) {
    const std::string content = "new bytes!";
    struct Case {
        const char* name;
        // Sets up what stands at dir/out before the download.
        std::function<void(const std::string& dir)> before;
        mode_t mode;        // of the regular file at dir/out afterwards
        bool stillALink;    // dir/out is the link it was, its target replaced
    };
    const std::vector<Case> cases = {
        {"nothing", [](const std::string&) {}, 0, false},
        {"a read-only file",
         [](const std::string& d) {
             testutil::writeFile(d + "/out", "old");
             ASSERT_EQ(::chmod((d + "/out").c_str(), 0444), 0);
         },
         0444, false},
        {"a dangling link", [](const std::string& d) { ASSERT_EQ(::symlink("gone/file", (d + "/out").c_str()), 0); },
         0, false},
        {"a link to a file",
         [](const std::string& d) {
             testutil::writeFile(d + "/real", "old");
             ASSERT_EQ(::chmod((d + "/real").c_str(), 0640), 0);
             ASSERT_EQ(::symlink("real", (d + "/out").c_str()), 0);
         },
         0640, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        c.before(dir.path());
        if (HasFatalFailure()) return;
        ScriptedLink link;
        link.strays = false;
        link.addBytes(statOfFile(content.size()));
        link.addBytes(responseFrame(Bytes(content.begin(), content.end()), 0, content.size()));
        FileClient client(&link);
        ASSERT_TRUE(client.readFile("/f", dir / "out", nullptr)) << client.lastError();

        struct stat lst;
        ASSERT_EQ(::lstat((dir / "out").c_str(), &lst), 0);
        EXPECT_EQ(S_ISLNK(lst.st_mode), c.stillALink);
        struct stat st;
        ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (c.mode != 0) {
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        }
        EXPECT_EQ(testutil::readFile(dir / "out"), content);
        // Nothing was made where the dangling link pointed, and no temporary file stays.
        EXPECT_FALSE(testutil::exists(dir / "gone"));
        for (const std::string& n : testutil::namesIn(dir.path())) {
            EXPECT_FALSE(FileClient::isTempName(n)) << n;
        }
    }
}

// The placement that never replaces: by each way, a free name takes the
// file and the temporary name goes; a name where anything stands (a file,
// a folder, a link that leads nowhere) is left as it is, the file kept under
// its temporary name, and nothing is made where the link points.
TEST(ClientLocalTarget, PlacementNeverReplaces) {
    struct There {
        const char* name;
        std::function<void(const std::string& at)> make;  // "" leaves the name free
    } const theres[] = {
        {"nothing", nullptr},
        {"a file", [](const std::string& at) { testutil::writeFile(at, "old"); }},
        {"a folder", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); }},
        {"a dangling link", [](const std::string& at) { ASSERT_EQ(::symlink("gone", at.c_str()), 0); }},
    };
    const NoReplaceWay ways[] = {NoReplaceWay::Rename, NoReplaceWay::Link, NoReplaceWay::Claim};
    for (const NoReplaceWay way : ways) {
        for (const There& t : theres) {
            SCOPED_TRACE(std::string(t.name) + ", way " + std::to_string(int(way)));
            testutil::TempDir dir;
            testutil::writeFile(dir / ".tmp", "new");
            if (t.make) t.make(dir / "out");
            const std::vector<std::string> before = testutil::listTree(dir.path());
            Fd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_GE(at.get(), 0);
            errno = 0;
            const bool placed = placeNoReplace(at.get(), ".tmp", "out", way);
            if (!t.make) {
                EXPECT_TRUE(placed) << std::strerror(errno);
                EXPECT_EQ(testutil::readFile(dir / "out"), "new");
                EXPECT_EQ(testutil::listTree(dir.path()), std::vector<std::string>{"out"});
                continue;
            }
            EXPECT_FALSE(placed);
            EXPECT_EQ(errno, EEXIST);
            EXPECT_EQ(testutil::listTree(dir.path()), before);
            EXPECT_EQ(testutil::readFile(dir / ".tmp"), "new");
            struct stat st;
            EXPECT_NE(::lstat((dir / "gone").c_str(), &st), 0);
        }
    }
}

}  // namespace
