// Path helpers, local directory creation, the progress line and names shown
// on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/paths.h"
#include "cli/progress.h"
#include "cli/terminal.h"
#include "support/cli_texts.h"
#include "support/hostile_names.h"
#include "support/tool_run.h"
#include "support/test_util.h"

using namespace tovira;

namespace {

using testutil::TempDir;
using testutil::isDir;

// One row for any path helper that maps a string to a string; the function pointer lets different
// helpers share a loop. The name identifies the row when a check fails.
struct StringCase {
    const char* name;
    std::string (*fn)(const std::string&);
    std::string in;
    std::string want;
};

// Remote patterns: '*' and '?' in the last component only, '[' an ordinary
// character, a leading '.' matched only by itself, '?' one whole character.
TEST(CliPaths, RemotePatterns) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*", "a.nro", true},
        {"*.nro", "a.nro", true},
        {"*.nro", "a.nro.bak", false},
        {"*.nro", ".hidden.nro", false},
        {".*", ".hidden", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "a中c", true},
        {"?", "中", true},
        {"??", "中", false},
        {"*中*", "文中文", true},
        {"[ab]*", "[ab]x", true},
        {"[ab]*", "a", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"**", "", true},
        {"x", "x", true},
        {"x", "X", false},
    };
    for (const Case& c : cases) EXPECT_EQ(matchesPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    EXPECT_TRUE(hasRemotePattern("/switch/*.nro"));
    EXPECT_TRUE(hasRemotePattern("/a?"));
    // The star sits in a parent folder and the last component is plain, so the path counts as an
    // ordinary one.
    EXPECT_FALSE(hasRemotePattern("/sw*/a.nro"));
    EXPECT_FALSE(hasRemotePattern("/[a]"));
}

TEST(CliPaths, SingleArgumentFunctions) {
    // normRemote adds a missing leading '/' and drops the trailing run but leaves inner runs and
    // dots alone: "a//b/" gives "/a//b". baseName ignores trailing slashes, while parentDir simply
    // cuts at the last one, so "a/b/" has the parent "a/b" and not "a". Code that needs a folder
    // and the name inside it must strip trailing slashes before calling parentDir.
    const StringCase cases[] = {
        {"norm empty", normRemote, "", "/"},
        {"norm root", normRemote, "/", "/"},
        {"norm slashes", normRemote, "///", "/"},
        {"norm relative", normRemote, "switch", "/switch"},
        {"norm trailing", normRemote, "switch/", "/switch"},
        {"norm two trailing", normRemote, "/switch//", "/switch"},
        {"norm inner run kept", normRemote, "a//b/", "/a//b"},
        {"norm dot kept", normRemote, "./x", "/./x"},
        {"norm bytes kept", normRemote, std::string("\xE4\xB8\xAD%s", 5), std::string("/\xE4\xB8\xAD%s", 6)},
        {"base abs", baseName, "/switch/app.nro", "app.nro"},
        {"base bare", baseName, "app.nro", "app.nro"},
        {"base trailing", baseName, "./payload/", "payload"},
        {"base trailing run", baseName, "a/b//", "b"},
        {"base root", baseName, "/", ""},
        {"base empty", baseName, "", ""},
        {"base only slashes", baseName, "///", ""},
        {"parent nested", parentDir, "a/b/c", "a/b"},
        {"parent of top", parentDir, "/tmp", "/"},
        {"parent bare", parentDir, "file", "."},
        {"parent trailing kept", parentDir, "a/b/", "a/b"},
        {"parent double slash", parentDir, "a//b", "a/"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.name;
}

// joinRemote adds no second '/' after the root but doubles it after "/switch/", so its base should
// already have been through normRemote. joinLocal copes with a trailing '/', and the two differ on
// an empty base: the remote result is absolute, the local one stays relative.
TEST(CliPaths, Joins) {
    struct Case {
        bool remote;
        std::string base, name, want;
    } cases[] = {
        {true, "/", "a", "/a"},
        {true, "", "a", "/a"},
        {true, "/switch", "a.nro", "/switch/a.nro"},
        {true, "/switch/", "a", "/switch//a"},
        {true, "x", "a", "x/a"},
        {false, "", "a", "a"},
        {false, "./out", "a", "./out/a"},
        {false, "./out/", "a", "./out/a"},
        {false, "/", "a", "/a"},
    };
    for (const auto& c : cases) {
        std::string got = c.remote ? joinRemote(c.base, c.name) : joinLocal(c.base, c.name);
        EXPECT_EQ(got, c.want) << (c.remote ? "remote " : "local ") << c.base << " + " << c.name;
    }
}

// The path is judged by where its components lead, not by its spelling. Empty parts and "." change
// nothing and ".." goes up one level, stopping at the root: "/a/b/../.." climbs from depth 2 to 0
// and is the root, while "/../a" ends at depth 1. "..." is an ordinary name.
TEST(CliPaths, RemoteRootDetection) {
    struct Case {
        std::string path;
        bool root;
    } cases[] = {
        {"/", true},      {"/.", true},      {"/..", true},    {"//./", true},      {"/a/..", true},
        {"/a/b/../..", true}, {"/a", false}, {"/a/.", false},  {"/../a", false},    {"/...", false},
        {"/a/../b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isRemoteRoot(c.path), c.root) << c.path;
}

TEST(CliPaths, UploadNameOfDotPaths) {
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "payload").c_str(), 0755), 0);
    // This folder has to exist for the "payload/sub/.." cases; a ".." behind a missing folder is
    // refused, as the "missing/.." case shows.
    ASSERT_EQ(::mkdir((tmp / "payload/sub").c_str(), 0755), 0);
    struct Case {
        std::string local;
        bool ok;
        std::string name;
    } cases[] = {
        {tmp / "payload", true, "payload"},
        {tmp / "payload/", true, "payload"},
        {tmp / "payload/.", true, "payload"},
        {tmp / "payload/./", true, "payload"},
        {tmp / "payload/sub/..", true, "payload"},
        {tmp / "payload/sub/../", true, "payload"},
        {tmp / "missing/..", false, ""},
        {"/", false, ""},
        {"/.", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string name = "unset";
        EXPECT_EQ(localUploadName(c.local, name), c.ok) << c.local;
        // The name is compared only on success, so what the output argument holds after a refusal
        // is not fixed by this test.
        if (c.ok) {
            EXPECT_EQ(name, c.name) << c.local;
        }
    }
}

TEST(CliPaths, MakeLocalDirs) {
    TempDir tmp;
    EXPECT_TRUE(makeLocalDirs(""));
    EXPECT_TRUE(makeLocalDirs("/"));

    // A chain with nothing of it present is made from the top down.
    EXPECT_TRUE(makeLocalDirs(tmp / "a/b/c"));
    EXPECT_TRUE(isDir(tmp / "a/b/c"));
    // Asking again for a chain that already exists succeeds, so callers need not check first.
    EXPECT_TRUE(makeLocalDirs(tmp / "a/b/c"));

    // A trailing '/': the last mkdir fails on the directory just made.
    EXPECT_TRUE(makeLocalDirs(tmp / "x/y/"));
    EXPECT_TRUE(isDir(tmp / "x/y"));

    // A symbolic link to a directory counts as the directory.
    ASSERT_EQ(::symlink((tmp / "a").c_str(), (tmp / "link").c_str()), 0);
    EXPECT_TRUE(makeLocalDirs(tmp / "link"));
    // The new folder is created through the link and therefore appears under "a", the link's
    // target.
    EXPECT_TRUE(makeLocalDirs(tmp / "link/new"));
    EXPECT_TRUE(isDir(tmp / "a/new"));

    // A regular file in the way, as the path itself or as an ancestor.
    testutil::writeFile(tmp / "file", "data");
    EXPECT_FALSE(makeLocalDirs(tmp / "file"));
    // The obstacle is two levels above the requested path, so a failure at an ancestor has to
    // reach the caller.
    EXPECT_FALSE(makeLocalDirs(tmp / "file/sub/deeper"));
    EXPECT_EQ(testutil::readFile(tmp / "file"), "data");

    // A dangling link in the way is not a directory either.
    ASSERT_EQ(::symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);
    EXPECT_FALSE(makeLocalDirs(tmp / "dangling"));

    // A relative chain below the current directory.
    char cwd[4096];
    // The current directory belongs to the whole process, so it is saved here and restored below.
    // The checks in between are EXPECT and not ASSERT, because leaving early would strand later
    // tests in a temporary folder.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    EXPECT_TRUE(makeLocalDirs("rel/one"));
    EXPECT_TRUE(makeLocalDirs("."));
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_TRUE(isDir(tmp / "rel/one"));
}

TEST(CliPaths, MakeLocalDirsRefusedPermission) {
    // Root can write to a folder of mode 0555, so the refusal tested below would not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "locked").c_str(), 0555), 0);
    EXPECT_FALSE(makeLocalDirs(tmp / "locked/a/b"));
    EXPECT_FALSE(isDir(tmp / "locked/a"));
}

TEST(CliPaths, ProgressLine) {
    struct Case {
        const char* label;
        uint64_t done, total;
        std::string want;
    } cases[] = {
        {"app.nro", 0, 0, ""},
        {"app.nro", 524288, 1048576, "\rapp.nro 524288/1048576 (50%)   "},
        {"a", 999, 1000, "\ra 999/1000 (99%)   "},
        {"a", 1000, 1000, "\ra 1000/1000 (100%)   \n"},
        {"big", 6000000000ull, 12000000000ull, "\rbig 6000000000/12000000000 (50%)   "},
        {"%s%d", 1, 3, "\r%s%d 1/3 (33%)   "},
        // Not a terminal: a label's bytes go out unchanged.
        {"a\x1b[2Jb", 1, 2, "\ra\x1b[2Jb 1/2 (50%)   "},
    };
    for (const auto& c : cases) {
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ProgressLine(f, c.label).draw(c.done, c.total);
        EXPECT_EQ(testutil::readStream(f), c.want) << c.label << " " << c.done << "/" << c.total;
        std::fclose(f);
    }
}

TEST(CliPaths, ControlBytesMaskedOnTerminalOnly) {
    for (const auto& name : testutil::terminalNames()) {
        SCOPED_TRACE(testing::PrintToString(name.raw));
        testutil::Pty pty;
        if (!pty.slave) GTEST_SKIP() << "no pseudo-terminal available";
        ASSERT_TRUE(::isatty(fileno(pty.slave)));
        EXPECT_EQ(shownName(name.raw, pty.slave), name.shown);

        ProgressLine(pty.slave, name.raw).draw(1, 4);
        const std::string want = "\r" + name.shown + " 1/4 (25%)   ";
        EXPECT_EQ(testutil::plainProgress(pty.take(want.size())), want);

        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(shownName(name.raw, f), name.raw);
        std::fclose(f);
    }
}

}  // namespace
