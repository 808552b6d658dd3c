// Chunked downloads and uploads: chunk sizes and offsets, progress,
// cancellation, and what is left on the local disk when a download fails.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "client/file_client.h"
#include "proto/records.h"
#include "support/scripted_link.h"
#include "support/test_util.h"

using namespace tovira;

using testutil::patternBytes;
using testutil::responseFrame;
using testutil::ScriptedLink;

namespace {

using Bytes = std::vector<uint8_t>;
using Progress = std::vector<std::pair<uint64_t, uint64_t>>;

// The test_util file helpers take and return std::string, while the patterns are byte vectors.
// Copying by iterator range keeps zero bytes, so whole binary contents can be compared.
std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds the frame that answers a Stat. encode wants a header to work on, but that header is not
// passed on: the frame carries the encoded payload with the default arguments and status of
// responseFrame.
Bytes statAnswer(uint8_t type, uint64_t size) {
    FtStatReply reply;
    reply.type = type;
    reply.size = size;
    Bytes p;
    FtHeader args;
    reply.encode(args, p);
    return responseFrame(p);
}

// Follows symbolic links and keeps the permission bits together with setuid, setgid and sticky. A
// failed stat gives mode_t(-1), which no masked mode can equal, so a missing file fails the
// comparison instead of passing by accident.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs to
// the whole process: a file created by another thread between the two calls would get too wide a
// mode.
mode_t currentUmask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// Tests with one script use these members. The table tests build a ScriptedLink and a FileClient
// of their own for each case, so that answers left over and requests recorded in one case cannot
// reach the next.
class ClientTransfer : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    ScriptedLink link;
    // Holds a pointer to link, so it has to be declared after it: members are destroyed in reverse
    // order, and the link then outlives the client.
    FileClient client{&link};
    Progress progress;
    // Captures this and appends to the fixture's progress, so a test that passes record to several
    // calls sees their reports in one list.
    ProgressFn record = [this](uint64_t done, uint64_t total) { progress.emplace_back(done, total); };
};

// --- downloads -------------------------------------------------------------

struct Answer {
    // On a good answer this is also how far the running offset moves, so the next answer goes on
    // where this one stopped.
    size_t bytes;          // file bytes in the payload, taken from the running offset
    int64_t arg1 = -1;     // response arg1; -1: equal to bytes
    // Anything but 0 is a refusal by the device. The offset then stays where it is, and the client
    // is expected to report the number in its error text.
    uint32_t status = 0;
    // Queues a link failure in place of a frame; the other fields are then ignored.
    bool linkFails = false;
};

// One scripted download. The answers follow the Stat, which the test adds itself from total, so
// they line up one to one with the Reads the client is expected to send.
struct DownloadCase {
    const char* name;
    uint64_t total;
    std::vector<Answer> answers;
    bool ok;
    // The exact text of lastError, empty on success. A device error ends in the status of the
    // refused frame: status 3 gives "设备错误 3".
    const char* error;
    std::vector<std::pair<uint64_t, uint64_t>> reads;  // arg0, arg1 of every Read sent
    // One (done, total) pair for each chunk accepted with bytes in it. The empty chunk of an early
    // end and a rejected chunk report nothing.
    Progress progress;
};

// Plays each script twice, once with no local file and once over an existing one, then compares
// the result, the requests sent, the progress and what is left on disk. The second pass matters
// because a replaced file keeps its mode, and a failed download must leave its contents alone.
TEST_F(ClientTransfer, Downloads) {
    // The most one Read asks for, 524288 bytes. A file of M + 1 bytes therefore takes two Reads,
    // (0, M) and (M, 1), and a short answer of 1000 bytes to the first Read of M makes the next
    // one (1000, M - 1000).
    const uint64_t M = 0x80000;
    const DownloadCase cases[] = {
        {"empty file", 0, {}, true, "", {}, {}},
        {"one full frame", M, {{M}}, true, "", {{0, M}}, {{M, M}}},
        {"one byte more", M + 1, {{M}, {1}}, true, "", {{0, M}, {M, 1}}, {{M, M + 1}, {M + 1, M + 1}}},
        {"two full frames", 2 * M, {{M}, {M}}, true, "", {{0, M}, {M, M}}, {{M, 2 * M}, {2 * M, 2 * M}}},
        {"short chunk asks again from the new offset", M, {{1000}, {M - 1000}}, true, "",
         {{0, M}, {1000, M - 1000}}, {{1000, M}, {M, M}}},
        {"early end keeps what arrived", 10000, {{4096}, {0}}, true, "", {{0, 10000}, {4096, 5904}},
         {{4096, 10000}}},
        {"link fails on the second chunk", M + 10, {{M}, {0, -1, 0, true}}, false, "接收响应时连接断开",
         {{0, M}, {M, 10}}, {{M, M + 10}}},
        {"device error on the second chunk", M + 10, {{M}, {0, -1, 3}}, false, "设备错误 3", {{0, M}, {M, 10}},
         {{M, M + 10}}},
        {"arg1 beyond the payload", 100, {{10, 20}}, false, "响应数据长度不符", {{0, 100}}, {}},
        {"more bytes than asked for", 100, {{200}}, false, "响应数据长度不符", {{0, 100}}, {}},
    };

    for (bool existing : {false, true}) {
        for (const DownloadCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (existing ? ", over an existing file" : ", new file"));
            testutil::TempDir dir;
            const std::string target = dir / "out.bin";
            if (existing) {
                testutil::writeFile(target, "old contents");
                // A mode that a new file would not get under a common umask (022 gives 0644), so
                // finding it afterwards shows that it was taken over from the old file.
                ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
            }
            // The script is laid down completely before the client runs: the Stat first, then the
            // answers in the order of the Reads.
            ScriptedLink l;
            l.addBytes(statAnswer(kFtTypeFile, c.total));
            uint64_t offset = 0;
            for (const Answer& a : c.answers) {
                if (a.linkFails) {
                    l.addFailure();
                    continue;
                }
                // A negative arg1 stands for an honest frame, whose arg1 equals its payload size.
                // The case "arg1 beyond the payload" sends 10 bytes but announces 20, which the
                // client must reject.
                uint64_t arg1 = a.arg1 < 0 ? a.bytes : uint64_t(a.arg1);
                l.addBytes(responseFrame(patternBytes(offset, a.bytes), 0, arg1, a.status));
                // A refused Read delivered nothing, so the pattern does not move on. After an
                // answer of 1000 bytes the next payload starts with pattern byte 1000, and a chunk
                // written at the wrong offset would show in the final comparison.
                if (a.status == 0) offset += a.bytes;
            }
            FileClient cl(&l);
            Progress seen;
            bool ok = cl.readFile("/r/file", target,
                                  [&](uint64_t d, uint64_t t) { seen.emplace_back(d, t); });
            EXPECT_EQ(ok, c.ok);
            EXPECT_EQ(cl.lastError(), c.error);
            EXPECT_EQ(seen, c.progress);

            // The extra request is the Stat that learns the size. This has to be an ASSERT, since
            // the loop below indexes requests by the length of reads.
            ASSERT_EQ(l.requests.size(), c.reads.size() + 1);
            // Opcode 2 is the Stat and 3 a Read. They are written as numbers here, so a change of
            // the enum's values would be noticed.
            EXPECT_EQ(l.requests[0].header.opcode, 2u);
            for (size_t i = 0; i < c.reads.size(); ++i) {
                const ScriptedLink::Request& r = l.requests[i + 1];
                EXPECT_EQ(r.header.opcode, 3u) << i;
                EXPECT_EQ(r.header.arg0, c.reads[i].first) << i;
                EXPECT_EQ(r.header.arg1, c.reads[i].second) << i;
                // The payload of a Read is the packed path alone; offset and length travel in arg0
                // and arg1.
                EXPECT_EQ(r.payload, proto::packPath("/r/file")) << i;
            }

            // Nothing but the target ever stays in the folder.
            EXPECT_EQ(testutil::listTree(dir.path()),
                      (c.ok || existing) ? std::vector<std::string>{"out.bin"} : std::vector<std::string>{});
            if (c.ok) {
                // The bytes expected on disk come from the last progress report, not from total:
                // when the device ends early, 4096 of 10000 bytes count as a success. An empty
                // file reports no progress and must exist with 0 bytes.
                uint64_t got = c.progress.empty() ? 0 : c.progress.back().first;
                EXPECT_TRUE(testutil::readFile(target) == asString(patternBytes(0, size_t(got))));
                EXPECT_EQ(modeOf(target), existing ? 0604u : (0666u & ~currentUmask()));
            } else if (existing) {
                EXPECT_EQ(testutil::readFile(target), "old contents");
                EXPECT_EQ(modeOf(target), 0604u);
            }
        }
    }
}

TEST_F(ClientTransfer, NewFileModeFollowsUmask) {
    link.addBytes(statAnswer(kFtTypeFile, 3));
    link.addBytes(responseFrame({1, 2, 3}, 0, 3));
    // With 027 the expected mode is 0666 & ~027 = 0640. The old umask goes back before the first
    // assertion, because a failed ASSERT leaves the test at once and the mask would stay for the
    // tests after it.
    mode_t old = ::umask(027);
    bool ok = client.readFile("/f", tmp / "f", nullptr);
    ::umask(old);
    ASSERT_TRUE(ok) << client.lastError();
    EXPECT_EQ(modeOf(tmp / "f"), 0640u);
}

// A caller that says nothing stands at the target gets the file there with
// the mode of a new file; when it was wrong about a directory, the download
// fails at the end and leaves the directory as it was, with no stray file.
TEST_F(ClientTransfer, TargetKnownToBeAbsent) {
    ASSERT_EQ(::mkdir((tmp / "adir").c_str(), 0755), 0);
    // Gives the directory contents, so the listing at the end can show that they survived too.
    testutil::writeFile(tmp / "adir/inside", "x");
    struct Case {
        std::string target;
        bool ok;
    } cases[] = {{tmp / "new", true}, {tmp / "adir", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        ScriptedLink l;
        FileClient cl(&l);
        l.addBytes(statAnswer(kFtTypeFile, 3));
        l.addBytes(responseFrame({'a', 'b', 'c'}, 0, 3));
        // The caller's word takes the place of a look at the target, so the wrong claim about adir
        // shows only after the data has arrived. Both the Stat and the Read are scripted for that
        // reason.
        EXPECT_EQ(cl.readFile("/f", c.target, nullptr, FileClient::LocalPath::Absent), c.ok) << cl.lastError();
    }
    EXPECT_EQ(testutil::readFile(tmp / "new"), "abc");
    EXPECT_EQ(modeOf(tmp / "new"), 0666u & ~currentUmask());
    EXPECT_EQ(testutil::listTree(tmp.path()), (std::vector<std::string>{"adir", "adir/inside", "new"}));
}

TEST_F(ClientTransfer, DownloadThroughSymbolicLinkReplacesItsTarget) {
    testutil::writeFile(tmp / "real", "old");
    // The link text is relative and resolves from the folder the link is in. Renaming a finished
    // file onto the link's own name would turn the link into a plain file and leave "real" old, so
    // the client has to work on the file behind it.
    ASSERT_EQ(::symlink("real", (tmp / "link").c_str()), 0);
    link.addBytes(statAnswer(kFtTypeFile, 3));
    link.addBytes(responseFrame({'n', 'e', 'w'}, 0, 3));
    ASSERT_TRUE(client.readFile("/f", tmp / "link", nullptr)) << client.lastError();
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the regular file.
    ASSERT_EQ(::lstat((tmp / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(testutil::readFile(tmp / "real"), "new");
    EXPECT_EQ(testutil::listTree(tmp.path()), (std::vector<std::string>{"link", "real"}));
}

TEST_F(ClientTransfer, RemoteThatIsNotAFileTouchesNothingLocal) {
    testutil::writeFile(tmp / "keep", "mine");
    // One answer for two downloads: the first is turned away by the type in the Stat, and the
    // second finds the script empty, which looks like a broken link. Neither may create or change
    // a local file.
    link.addBytes(statAnswer(kFtTypeDir, 0));
    EXPECT_FALSE(client.readFile("/dir", tmp / "keep", record));
    EXPECT_EQ(client.lastError(), "不是文件");
    EXPECT_FALSE(client.readFile("/dir", tmp / "new", record));  // script used up: the stat fails
    EXPECT_EQ(client.lastError(), "接收响应时连接断开");
    // One Stat for each call and no Read.
    EXPECT_EQ(link.requests.size(), 2u);
    EXPECT_EQ(testutil::readFile(tmp / "keep"), "mine");
    EXPECT_EQ(testutil::listTree(tmp.path()), std::vector<std::string>{"keep"});
    EXPECT_TRUE(progress.empty());
}

// A target that cannot be created has to be found after the Stat but before any data is fetched.
// Each row makes creation fail in a different way, and all of them end in the same error.
TEST_F(ClientTransfer, UnwritableTargetFailsBeforeAnyRead) {
    ASSERT_EQ(::mkdir((tmp / "adir").c_str(), 0755), 0);
    testutil::writeFile(tmp / "adir/inside", "x");
    ASSERT_EQ(::mkdir((tmp / "locked").c_str(), 0555), 0);
    struct Case {
        const char* name;
        std::string target;
        // Root is not held back by permission bits, so this row would succeed there and is
        // skipped.
        bool needsNonRoot;
    } cases[] = {
        {"parent missing", tmp / "missing/out", false},
        {"target is a directory", tmp / "adir", false},
        {"trailing slash", tmp / "nodir/", false},
        {"parent is a file", tmp / "adir/inside/out", false},
        {"directory not writable", tmp / "locked/out", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && ::geteuid() == 0) continue;  // root writes anywhere
        ScriptedLink l;
        l.addBytes(statAnswer(kFtTypeFile, 10));
        // A good Read answer waits in the script, so a failure can come only from the local side
        // and not from a script that ran out.
        l.addBytes(responseFrame(Bytes(10, 1), 0, 10));
        FileClient cl(&l);
        EXPECT_FALSE(cl.readFile("/f", c.target, nullptr));
        EXPECT_EQ(cl.lastError(), "无法创建本地文件");
        EXPECT_EQ(l.requests.size(), 1u);  // the Stat only
    }
    // Neither "missing" nor "nodir" has appeared: the client does not create folders on the way to
    // its target.
    EXPECT_EQ(testutil::listTree(tmp.path()), (std::vector<std::string>{"adir", "adir/inside", "locked"}));
}

// A file the user may write, in a folder the user may not: no temporary
// file can stand beside it, so it is written in place, and truncated only
// once the whole file is there.
TEST_F(ClientTransfer, WritableFileInALockedFolder) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere; run as a user";
    ASSERT_EQ(::mkdir((tmp / "locked").c_str(), 0755), 0);
    // Longer than the new contents on purpose. If the file were written over without being cut,
    // the tail of this text would remain behind "new".
    testutil::writeFile(tmp / "locked/f", "the old, longer contents");
    // The folder is locked after the file is made, since nothing can be created in it from here
    // on.
    ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0555), 0);
    struct stat before;
    ASSERT_EQ(::stat((tmp / "locked/f").c_str(), &before), 0);
    {
        // The first Read fails: nothing has been written over.
        ScriptedLink l;
        l.addBytes(statAnswer(kFtTypeFile, 3));
        // Status 5 refuses the Read. The file was already found writable by then, so this shows
        // that opening it does not cut it.
        l.addBytes(responseFrame({}, 0, 0, 5));
        FileClient cl(&l);
        EXPECT_FALSE(cl.readFile("/f", tmp / "locked/f", nullptr));
        EXPECT_EQ(testutil::readFile(tmp / "locked/f"), "the old, longer contents");
    }
    link.addBytes(statAnswer(kFtTypeFile, 3));
    link.addBytes(responseFrame({'n', 'e', 'w'}, 0, 3));
    EXPECT_TRUE(client.readFile("/f", tmp / "locked/f", nullptr)) << client.lastError();
    EXPECT_EQ(testutil::readFile(tmp / "locked/f"), "new");
    struct stat after;
    ASSERT_EQ(::stat((tmp / "locked/f").c_str(), &after), 0);
    // The same inode means the old file itself was written. A temporary file renamed over it would
    // have brought an inode of its own.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(testutil::listTree(tmp / "locked"), std::vector<std::string>{"f"});
    ::chmod((tmp / "locked").c_str(), 0755);
}

// Run as root over another user's file, the new file keeps that owner.
TEST_F(ClientTransfer, ReplacedFileKeepsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    testutil::writeFile(tmp / "theirs", "old");
    // A file created by root would belong to root, so another owner here tells a kept owner from a
    // default one. The mode 0640 below does the same for the permissions under the common umask
    // 022.
    ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((tmp / "theirs").c_str(), 0640), 0);
    link.addBytes(statAnswer(kFtTypeFile, 3));
    link.addBytes(responseFrame({'n', 'e', 'w'}, 0, 3));
    ASSERT_TRUE(client.readFile("/f", tmp / "theirs", nullptr)) << client.lastError();
    struct stat st;
    ASSERT_EQ(::stat((tmp / "theirs").c_str(), &st), 0);
    EXPECT_EQ(testutil::readFile(tmp / "theirs"), "new");
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ClientTransfer, CancelledDownloadLeavesNothing) {
    testutil::writeFile(tmp / "out", "before");
    std::atomic<bool> flag{false};
    // The client keeps the pointer and looks at the flag while it works, so the flag has to
    // outlive the calls made through the client.
    client.setCancelFlag(&flag);
    // 0x100000 bytes make two chunks of 0x80000. Both are scripted, so when the second Read is not
    // sent, the flag is the reason and not an exhausted script.
    link.addBytes(statAnswer(kFtTypeFile, 0x100000));
    link.addBytes(responseFrame(patternBytes(0, 0x80000), 0, 0x80000));
    link.addBytes(responseFrame(patternBytes(0x80000, 0x80000), 0, 0x80000));
    EXPECT_FALSE(client.readFile("/f", tmp / "out", [&](uint64_t d, uint64_t t) {
        record(d, t);
        // Raised from inside the progress call for the first chunk, the flag must be seen before
        // the next Read goes out.
        flag = true;
    }));
    EXPECT_EQ(client.lastError(), "已取消");
    EXPECT_EQ(link.requests.size(), 2u);  // Stat and the first Read
    EXPECT_EQ(progress, (Progress{{0x80000, 0x100000}}));
    EXPECT_EQ(testutil::readFile(tmp / "out"), "before");
    EXPECT_EQ(testutil::listTree(tmp.path()), std::vector<std::string>{"out"});

    // A flag set before the call stops the first chunk; a file of 0 bytes is never cancelled.
    ScriptedLink l;
    // The flag is still set from above. Both files get their Stat, but the one of 5 bytes stops
    // before its first Read, while the empty one has no chunk to stop and is created. The two
    // requests counted below are the two Stats.
    l.addBytes(statAnswer(kFtTypeFile, 5));
    l.addBytes(statAnswer(kFtTypeFile, 0));
    FileClient cl(&l);
    cl.setCancelFlag(&flag);
    EXPECT_FALSE(cl.readFile("/f", tmp / "five", nullptr));
    EXPECT_EQ(cl.lastError(), "已取消");
    EXPECT_TRUE(cl.readFile("/f", tmp / "zero", nullptr));
    EXPECT_EQ(l.requests.size(), 2u);
    EXPECT_EQ(testutil::listTree(tmp.path()), (std::vector<std::string>{"out", "zero"}));
}

// A target that is a device is written in place: never replaced, never removed.
TEST_F(ClientTransfer, DeviceTargetsWrittenInPlace) {
    link.addBytes(statAnswer(kFtTypeFile, 4));
    link.addBytes(responseFrame({1, 2, 3, 4}, 0, 4));
    ASSERT_TRUE(client.readFile("/f", "/dev/null", nullptr)) << client.lastError();
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    // Still a character device. A rename over the path, which root could do, would have left a
    // regular file there.
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // Writing to /dev/full fails with "no space left", which makes a local write error without
    // filling a disk. The skip marks the whole test as skipped, although the part on /dev/null has
    // run by then.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    link.addBytes(statAnswer(kFtTypeFile, 4));
    link.addBytes(responseFrame({1, 2, 3, 4}, 0, 4));
    EXPECT_FALSE(client.readFile("/f", "/dev/full", nullptr));
    EXPECT_EQ(client.lastError(), "写入本地文件失败");
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A full disk, made with a file size limit in a child process so that the
// limit cannot reach the other tests. Chunks are written while the next one
// is received, so a failed write stops the download at most one Read later;
// the child tells how many Reads went out through its exit code.
TEST_F(ClientTransfer, LocalWriteFailureLeavesNothing) {
    struct Case {
        const char* what;
        // With 0x80000 + 4096 the first chunk fits and the second breaks after 4096 bytes; with
        // 0x100000 + 5 only half of the last 10 bytes fit.
        rlim_t limit;         // bytes the local file may hold
        // A bound and not an exact count, because it depends on timing whether the failed write is
        // noticed before or after the next Read goes out. When the first chunk fails, that allows
        // two Reads at most; for the last chunk no fourth Read exists.
        size_t readsAtMost;   // Reads sent before the failure showed
        bool secondRefused;   // the device refuses the second Read
    };
    const Case cases[] = {
        {"first of three chunks", 4096, 2, false},
        {"middle chunk", 0x80000 + 4096, 3, false},
        {"last chunk", 0x100000 + 5, 3, false},
        // The write failed first, whatever the Read behind it met.
        {"first chunk, the next Read refused", 4096, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir dir;
        testutil::writeFile(dir / "out", "keep me");
        ScriptedLink l;
        // The 10 bytes over 0x100000 give three Reads: 0x80000, 0x80000 and 10.
        l.addBytes(statAnswer(kFtTypeFile, 0x100000 + 10));
        l.addBytes(responseFrame(patternBytes(0, 0x80000), 0, 0x80000));
        if (c.secondRefused) {
            // A refusal to compete with the write error. The child still demands the text of the
            // write failure and that lastFailureWasRefusal is false, so the earlier cause must
            // win.
            l.addBytes(responseFrame({}, 0, 0, 6));
        } else {
            l.addBytes(responseFrame(patternBytes(0x80000, 0x80000), 0, 0x80000));
        }
        l.addBytes(responseFrame(patternBytes(0x100000, 10), 0, 10));
        FileClient cl(&l);
        const std::string target = dir / "out";
        // Runs in the child that EXPECT_EXIT starts. What it does to cl and l stays in that
        // process, so the parent's copies show no requests and the verdict has to travel through
        // the exit code. Files on disk are shared, and the parent checks those afterwards.
        auto downloadUnderLimit = [&] {
            struct rlimit lim;
            // Going over RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process. It is
            // ignored here so that write returns an error the client can handle.
            lim.rlim_cur = lim.rlim_max = c.limit;
            ::signal(SIGXFSZ, SIG_IGN);
            ::setrlimit(RLIMIT_FSIZE, &lim);
            bool ok = cl.readFile("/f", target, nullptr);
            const size_t reads = l.requests.size() - 1;  // less the Stat
            // Ends the child without running exit handlers or static destructors that belong to
            // the parent's test run. Code 0 means that every condition held.
            std::_Exit(!ok && cl.lastError() == "写入本地文件失败" && !cl.lastFailureWasRefusal() &&
                               reads <= c.readsAtMost
                           ? 0
                           : 1);
        };
        EXPECT_EXIT(downloadUnderLimit(), ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(testutil::readFile(dir / "out"), "keep me");
        EXPECT_EQ(testutil::listTree(dir.path()), std::vector<std::string>{"out"});
    }
}

// --- uploads ---------------------------------------------------------------

// The first packed path of a request's payload.
std::string firstPath(const ScriptedLink::Request& r) {
    // What follows the first path stays unread: the file data in a Write, the second name in a
    // Rename. That lets one helper serve all the requests of an upload.
    proto::ByteReader in(r.payload);
    std::string path;
    proto::takePath(in, path);
    return path;
}

// A temporary name of writeFile beside remote ("/dir/x" -> "/dir/.x.tovira-XXXXXXXXXXXX").
bool isTempFor(const std::string& path, const std::string& remote) {
    // For "/dir/x" the slash is at 4 and the prefix "/dir/.x.tovira-" has 15 characters, so a
    // matching path has 27: six random and six check characters follow.
    const size_t slash = remote.rfind('/');
    const std::string prefix = remote.substr(0, slash + 1) + "." + remote.substr(slash + 1) + ".tovira-";
    // The size is compared first, which also guarantees that the substr below starts inside path.
    // isTempName judges a bare name, so the folder is cut off before the call.
    return path.size() == prefix.size() + 12 && path.compare(0, prefix.size(), prefix) == 0 &&
           FileClient::isTempName(path.substr(slash + 1));
}

TEST_F(ClientTransfer, UploadChunksFillTheFrame) {
    const std::vector<uint8_t> data = patternBytes(0, 0x100000);
    testutil::writeFile(tmp / "big", asString(data));
    // The same success answers each request, however many there are, so the count below is the
    // client's own doing.
    link.setAutoAnswer(responseFrame({}));
    ASSERT_TRUE(client.writeFile(tmp / "big", "/a", record)) << client.lastError();

    // Three Writes to the temporary name, ascending without gaps, each frame
    // filled after the packed path; then the rename over the target.
    ASSERT_EQ(link.requests.size(), 4u);
    const std::string temp = firstPath(link.requests[0]);
    EXPECT_TRUE(isTempFor(temp, "/a")) << temp;
    const Bytes packed = proto::packPath(temp);
    // Path and data share one frame of 0x80000 bytes. If the packed path takes P bytes, two Writes
    // carry 0x80000 - P each and the third the remaining 2P, which is why a file of exactly two
    // frames needs three Writes.
    const uint64_t room = 0x80000 - packed.size();
    const std::vector<std::pair<uint64_t, uint64_t>> chunks = {{0, room}, {room, room}, {2 * room, 0x100000 - 2 * room}};
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        const ScriptedLink::Request& r = link.requests[i];
        EXPECT_EQ(r.header.opcode, 4u);
        EXPECT_EQ(r.header.arg0, chunks[i].first);
        EXPECT_EQ(r.header.arg1, chunks[i].second);
        EXPECT_LE(r.payload.size(), 0x80000u);
        Bytes expect = packed;
        expect.insert(expect.end(), data.begin() + std::ptrdiff_t(chunks[i].first),
                      data.begin() + std::ptrdiff_t(chunks[i].first + chunks[i].second));
        EXPECT_TRUE(r.payload == expect);
    }
    EXPECT_EQ(link.requests[3].header.opcode, uint32_t(FtOp::Rename));
    // A Rename carries two packed paths back to back, the old name first and then the new one.
    Bytes names = packed;
    const Bytes to = proto::packPath("/a");
    names.insert(names.end(), to.begin(), to.end());
    EXPECT_EQ(link.requests[3].payload, names);
    EXPECT_EQ(progress, (Progress{{room, 0x100000}, {2 * room, 0x100000}, {0x100000, 0x100000}}));
}

// Only a file that is known to be new and fits one Write goes straight to
// its name: anything else could leave an old file's tail behind, or half a
// file under the real name.
TEST_F(ClientTransfer, UploadGoesStraightOnlyWhereNothingStands) {
    using RP = FileClient::RemotePath;
    struct Case {
        const char* name;
        // "/d/f" packs into 8 bytes, so 0x80000 - 8 bytes of data just fill one frame. A file of
        // 0x80000 bytes needs a second Write and then goes by a temporary name, even where the
        // target is known to be absent.
        size_t size;
        RP known;
        // The requests expected, in order. An empty file still needs one Write, as that is what
        // creates it.
        std::vector<FtOp> ops;
        bool straight;  // the Writes name the target itself
    } cases[] = {
        {"new file of one Write", 3, RP::Absent, {FtOp::Write}, true},
        {"new empty file", 0, RP::Absent, {FtOp::Write}, true},
        {"small file where one may stand", 3, RP::Unknown, {FtOp::Write, FtOp::Rename}, false},
        {"empty file where one may stand", 0, RP::Unknown, {FtOp::Write, FtOp::Rename}, false},
        {"new file of two Writes", 0x80000, RP::Absent, {FtOp::Write, FtOp::Write, FtOp::Rename}, false},
        {"the longest file of one Write", 0x80000 - 8, RP::Absent, {FtOp::Write}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::writeFile(tmp / "src", asString(patternBytes(0, c.size)));
        ScriptedLink l;
        l.setAutoAnswer(responseFrame({}));
        FileClient cl(&l);
        Progress seen;
        ASSERT_TRUE(cl.writeFile(tmp / "src", "/d/f", [&](uint64_t d, uint64_t t) { seen.emplace_back(d, t); },
                                 c.known))
            << cl.lastError();
        ASSERT_EQ(l.requests.size(), c.ops.size());
        for (size_t i = 0; i < c.ops.size(); ++i) {
            EXPECT_EQ(l.requests[i].header.opcode, uint32_t(c.ops[i])) << i;
            if (c.ops[i] != FtOp::Write) continue;
            if (c.straight) {
                EXPECT_EQ(firstPath(l.requests[i]), "/d/f");
            } else {
                EXPECT_TRUE(isTempFor(firstPath(l.requests[i]), "/d/f")) << firstPath(l.requests[i]);
            }
        }
        EXPECT_EQ(l.requests[0].header.arg0, 0u);
        if (c.straight) {
            // The single Write covers the whole file from offset 0; for the empty file its length
            // is 0.
            EXPECT_EQ(l.requests[0].header.arg1, c.size);
        }
        // An empty upload reports no progress, and back() on an empty list would be undefined,
        // hence the two branches.
        if (c.size == 0) {
            EXPECT_TRUE(seen.empty());
        } else {
            EXPECT_EQ(seen.back(), (std::pair<uint64_t, uint64_t>{c.size, c.size}));
        }
    }
}

// A failed upload leaves the old file as it was, and no temporary file
// where the link still allows its removal.
TEST_F(ClientTransfer, UploadStopsAtFirstFailure) {
    enum Step { Ok, Refused, LinkDown };
    struct Case {
        const char* name;
        // One answer per expected request. A failure met on the way is followed by a Remove of the
        // temporary name, which takes an answer too, except after LinkDown, where nothing further
        // is sent.
        std::vector<Step> answers;  // for the requests in turn
        const char* error;
        std::vector<FtOp> ops;
    } cases[] = {
        {"local file shrinks", {Ok, Ok}, "读取本地文件失败", {FtOp::Write, FtOp::Remove}},
        {"device refuses the second chunk", {Ok, Refused, Ok}, "设备错误 6", {FtOp::Write, FtOp::Write, FtOp::Remove}},
        {"device refuses the first chunk", {Refused, Ok}, "设备错误 6", {FtOp::Write, FtOp::Remove}},
        {"cancelled after the first chunk", {Ok, Ok}, "已取消", {FtOp::Write, FtOp::Remove}},
        // Nothing more is tried over a link that has failed.
        {"link breaks at the second chunk", {Ok, LinkDown}, "接收响应时连接断开", {FtOp::Write, FtOp::Write}},
        {"device refuses the removal too", {Ok, Refused, Refused}, "设备错误 6",
         {FtOp::Write, FtOp::Write, FtOp::Remove}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = tmp / "src";
        // Large enough for three Writes, so a failure at the second one comes in the middle of the
        // file.
        testutil::writeFile(local, asString(patternBytes(0, 0x100000)));
        // The progress callback picks its action by this name, so a row renamed in the table but
        // not below would lose its action. A std::string is used because == on two char pointers
        // would compare addresses.
        std::string kind = c.name;
        ScriptedLink l;
        for (Step s : c.answers) {
            if (s == LinkDown) l.addFailure();
            else l.addBytes(responseFrame({}, 0, 0, s == Refused ? 6 : 0));
        }
        std::atomic<bool> flag{false};
        FileClient cl(&l);
        cl.setCancelFlag(&flag);
        Progress seen;
        EXPECT_FALSE(cl.writeFile(local, "/a", [&](uint64_t d, uint64_t t) {
            seen.emplace_back(d, t);
            if (kind == "local file shrinks") {
                // The first chunk has been sent by now. With 100 bytes left, the next read starts
                // far past the end of the file and comes up short, which must count as a failure
                // and not as the end of the upload.
                ASSERT_EQ(::truncate(local.c_str(), 100), 0);
            }
            if (kind == "cancelled after the first chunk") flag = true;
        }));
        EXPECT_EQ(cl.lastError(), c.error);
        ASSERT_EQ(l.requests.size(), c.ops.size());
        const std::string temp = firstPath(l.requests[0]);
        EXPECT_TRUE(isTempFor(temp, "/a")) << temp;
        for (size_t i = 0; i < c.ops.size(); ++i) {
            EXPECT_EQ(l.requests[i].header.opcode, uint32_t(c.ops[i])) << i;
            EXPECT_EQ(firstPath(l.requests[i]), temp) << i;  // the target itself is never touched
        }
        const uint64_t room = 0x80000 - proto::packPath(temp).size();
        // A refused first chunk is left out of this check. In the other cases exactly one chunk
        // got through, and its size is the room left beside the packed path.
        if (kind != "device refuses the first chunk") {
            EXPECT_EQ(seen, (Progress{{room, 0x100000}}));
        }
    }
}

// The complete file is renamed over the target. A console that will not
// rename onto an existing name has the old file removed first, but only a
// file; whatever else fails, the temporary file goes and the reason stays.
TEST_F(ClientTransfer, UploadRenameOverTheTarget) {
    // The last three answer a Stat. Missing is a refusal with status 2, while Refused has status
    // 6, so an expected "设备错误 6" proves that the first refusal is reported and not a later Stat
    // that found nothing.
    enum Step { Ok, Refused, LinkDown, IsFile, IsDir, Missing };
    struct Case {
        const char* name;
        // Lines up with ops. In "rename refuses an existing file" the Write passes and the Rename
        // is refused; one Stat finds the temporary file still there, another finds a file at the
        // target; that file is removed and the second Rename succeeds. If the temporary file is
        // missing, the target is neither looked at nor removed.
        std::vector<Step> answers;
        bool ok;
        const char* error;
        std::vector<std::pair<FtOp, const char*>> ops;  // "T" the temporary name, "/d/f" the target
    } cases[] = {
        {"rename replaces", {Ok, Ok}, true, "", {{FtOp::Write, "T"}, {FtOp::Rename, "T"}}},
        {"rename refuses an existing file", {Ok, Refused, IsFile, IsFile, Ok, Ok}, true, "",
         {{FtOp::Write, "T"}, {FtOp::Rename, "T"}, {FtOp::Stat, "T"}, {FtOp::Stat, "/d/f"}, {FtOp::Remove, "/d/f"},
          {FtOp::Rename, "T"}}},
        {"a directory stands there", {Ok, Refused, IsFile, IsDir, Ok}, false, "设备错误 6",
         {{FtOp::Write, "T"}, {FtOp::Rename, "T"}, {FtOp::Stat, "T"}, {FtOp::Stat, "/d/f"}, {FtOp::Remove, "T"}}},
        {"nothing stands there", {Ok, Refused, IsFile, Missing, Ok}, false, "设备错误 6",
         {{FtOp::Write, "T"}, {FtOp::Rename, "T"}, {FtOp::Stat, "T"}, {FtOp::Stat, "/d/f"}, {FtOp::Remove, "T"}}},
        // A refusal after all the work was done: nothing more is touched.
        {"the temporary file is gone", {Ok, Refused, Missing, Missing}, false, "设备错误 6",
         {{FtOp::Write, "T"}, {FtOp::Rename, "T"}, {FtOp::Stat, "T"}, {FtOp::Remove, "T"}}},
        {"the second rename fails", {Ok, Refused, IsFile, IsFile, Ok, Refused, Ok}, false, "设备错误 6",
         {{FtOp::Write, "T"}, {FtOp::Rename, "T"}, {FtOp::Stat, "T"}, {FtOp::Stat, "/d/f"}, {FtOp::Remove, "/d/f"},
          {FtOp::Rename, "T"}, {FtOp::Remove, "T"}}},
        {"the old file cannot be removed", {Ok, Refused, IsFile, IsFile, Refused, Ok}, false, "设备错误 6",
         {{FtOp::Write, "T"}, {FtOp::Rename, "T"}, {FtOp::Stat, "T"}, {FtOp::Stat, "/d/f"}, {FtOp::Remove, "/d/f"},
          {FtOp::Remove, "T"}}},
        {"link breaks at the rename", {Ok, LinkDown}, false, "接收响应时连接断开",
         {{FtOp::Write, "T"}, {FtOp::Rename, "T"}}},
        {"link breaks at a Stat", {Ok, Refused, IsFile, LinkDown}, false, "接收响应时连接断开",
         {{FtOp::Write, "T"}, {FtOp::Rename, "T"}, {FtOp::Stat, "T"}, {FtOp::Stat, "/d/f"}}},
    };
    // Three bytes would fit one Write, but no RemotePath is passed below, so the client cannot
    // count on a free name and takes the way over a temporary file.
    testutil::writeFile(tmp / "src", "new");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink l;
        for (Step s : c.answers) {
            switch (s) {
                case Ok: l.addBytes(responseFrame({})); break;
                case Refused: l.addBytes(responseFrame({}, 0, 0, 6)); break;
                case LinkDown: l.addFailure(); break;
                case IsFile: l.addBytes(statAnswer(kFtTypeFile, 9)); break;
                case IsDir: l.addBytes(statAnswer(kFtTypeDir, 0)); break;
                case Missing: l.addBytes(responseFrame({}, 0, 0, 2)); break;
            }
        }
        FileClient cl(&l);
        EXPECT_EQ(cl.writeFile(tmp / "src", "/d/f", nullptr), c.ok);
        // The text is compared only after a failure; what lastError holds after a success that met
        // a refusal on the way is left open here.
        if (!c.ok) {
            EXPECT_EQ(cl.lastError(), c.error);
        }
        ASSERT_EQ(l.requests.size(), c.ops.size());
        const std::string temp = firstPath(l.requests[0]);
        EXPECT_TRUE(isTempFor(temp, "/d/f")) << temp;
        for (size_t i = 0; i < c.ops.size(); ++i) {
            EXPECT_EQ(l.requests[i].header.opcode, uint32_t(c.ops[i].first)) << i;
            // The temporary name differs on each run, so "T" is replaced by the path seen in the
            // first Write. For a Rename the first path is the name being renamed, which is why
            // those rows say "T" and not the target.
            EXPECT_EQ(firstPath(l.requests[i]), std::string(c.ops[i].second) == "T" ? temp : c.ops[i].second) << i;
        }
    }
}

TEST_F(ClientTransfer, UploadLocalFailuresSendNothing) {
    testutil::writeFile(tmp / "file", "x");
    // Opening a fifo for reading normally blocks until a writer comes. The client has to return
    // with an error here; if it blocked, this test would hang.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string local;
        const char* error;
    } cases[] = {
        {"missing", tmp / "nothing", "无法打开本地文件"},
        {"fifo without a writer", tmp / "fifo", "无法读取本地文件大小"},
        {"directory", tmp / "dir", "无法读取本地文件大小"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink l;
        FileClient cl(&l);
        EXPECT_FALSE(cl.writeFile(c.local, "/r", record));
        EXPECT_EQ(cl.lastError(), c.error);
        // Looks at what was written to the link and not just at parsed requests, so even part of a
        // frame would be noticed.
        EXPECT_TRUE(l.writes.empty());
    }
    EXPECT_TRUE(progress.empty());
}

// Only a name the client made passes, its check included: one that merely
// looks like it is a user's file, and the sweep must leave it.
TEST_F(ClientTransfer, TempNamesAreOnlyTheClientsOwn) {
    // For "a" the name is ".a.tovira-" and 12 characters, 22 in all. An empty name drops the
    // leading "." part, which leaves ".tovira-" and the same 12.
    const std::string own = FileClient::tempNameFor("a");
    const std::string ownLong = FileClient::tempNameFor("long name.bin");
    const std::string ownShort = FileClient::tempNameFor("");
    ASSERT_EQ(own.size(), std::string(".a.tovira-").size() + 12) << own;
    ASSERT_EQ(ownShort.size(), std::string(".tovira-").size() + 12) << ownShort;
    // The same tail under another name, and the tail with one character changed.
    const std::string moved = ".b" + own.substr(2);
    // Changes the last check character. The swap between 'a' and 'b' makes sure that the result
    // differs from the original whatever stood there.
    std::string touched = own;
    touched.back() = touched.back() == 'a' ? 'b' : 'a';
    // Position size - 12 is the first random character. The check is computed over the random
    // characters as well, so changing one must break it even though the check itself is untouched.
    std::string random = own;
    random[own.size() - 12] = random[own.size() - 12] == 'a' ? 'b' : 'a';
    // Some rows keep a genuine tail and spoil one thing around it: the leading dot, the length,
    // the name the check was made for, or the case of the marker. In the last row substr(9) starts
    // at the '-' after ".a.tovira", so only the marker's letters differ.
    struct Case {
        std::string name;
        bool temp;
    } cases[] = {
        {own, true},
        {ownLong, true},
        {ownShort, true},
        {moved, false},
        {touched, false},
        {random, false},
        {".game.tovira-slot01", false},
        {".game.nro.tovira-slot01slot01", false},
        {".a.tovira-Ab3xY9", false},  // the shape of names without a check
        {".tovira-000000000000", false},
        {"a" + own.substr(1), false},
        {own.substr(0, own.size() - 1), false},
        {own + "z", false},
        {"." + own, false},
        {".a.tovira-Ab3-Y9Ab3xY9", false},
        {"..tovira-Ab3xY9Ab3xY9", false},
        {".a.tovira-", false},
        {"", false},
        {".a.TOVIRA" + own.substr(9), false},
    };
    for (const Case& c : cases) EXPECT_EQ(FileClient::isTempName(c.name), c.temp) << c.name;
    EXPECT_NE(FileClient::tempNameFor("a"), own) << "every name is new";
}

}  // namespace
