// The tool against a device that lies: names that would climb out of the
// download target or hide in it, Read answers longer than asked, a cursor
// that never ends, absurd sizes, a page packed full of tiny records, and
// names made to drive the user's terminal. Each answer is forged with the
// loopback link's rewrite hook over a real card folder; every case must end
// with its one sound outcome, never with a file outside the target, a hang
// or a crash.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli/tool.h"
#include "client/file_client.h"
#include "emu/card_service.h"
#include "emu/loopback_link.h"
#include "proto/frame.h"
#include "proto/records.h"
#include "support/test_util.h"
#include "support/wire_edit.h"

namespace {

using testutil::TempDir;
using testutil::writeFile;
using Frame = std::vector<uint8_t>;
using Rewrite = std::function<void(uint64_t, const FtHeader&, Frame&)>;

// Path below the root -> "dir" or the file's bytes.
using Tree = std::map<std::string, std::string>;

void scan(const std::string& root, const std::string& rel, Tree& out) {
    DIR* d = opendir((rel.empty() ? root : root + "/" + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[r] = "dir";
            scan(root, r, out);
        } else {
            out[r] = testutil::readFile(root + "/" + r);
        }
    }
    closedir(d);
}

Tree snapshot(const std::string& root) {
    Tree t;
    scan(root, "", t);
    return t;
}

// The same entries moved below prefix.
Tree under(const std::string& prefix, const Tree& t) {
    Tree out{{prefix, "dir"}};
    for (const auto& kv : t) out[prefix + "/" + kv.first] = kv.second;
    return out;
}

// Standard error without the progress redraws.
std::string withoutProgress(const std::string& err) {
    static const std::regex progress("\r[^\r\n]* [0-9]+/[0-9]+ \\([0-9]+%\\)   \n?");
    return std::regex_replace(err, progress, "");
}

struct ToolRun {
    int status = -1;
    std::string out, err;
};

std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return argv;
}

std::string slurp(FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// The tool in this process, its two streams redirected into files.
ToolRun runTool(std::vector<std::string> args, Link& link) {
    args.insert(args.begin(), "tovira-cli");
    std::vector<char*> argv = argvOf(args);
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    int savedOut = dup(1), savedErr = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    ToolRun r;
    r.status = ::runTool(int(args.size()), argv.data(), link);
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// The tool in a child whose standard output and error are one raw terminal;
// returns everything the terminal showed.
ToolRun runOnTerminal(std::vector<std::string> args, Link& link) {
    ToolRun r;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return r;
    }
    std::string slaveName = ptsname(master);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int slave = open(slaveName.c_str(), O_RDWR);
        if (slave < 0) _exit(127);
        struct termios tio;
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);  // no "\n" -> "\r\n", so the bytes are the tool's own
        tcsetattr(slave, TCSANOW, &tio);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        args.insert(args.begin(), "tovira-cli");
        std::vector<char*> argv = argvOf(args);
        int status = ::runTool(int(args.size()), argv.data(), link);
        std::fflush(stdout);
        _exit(status);
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            r.out.append(buf, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child's end is closed
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// ---------------------------------------------------------------- forging answers

void setPayload(Frame& frame, const std::vector<uint8_t>& payload) {
    frame.resize(proto::kHeaderSize);
    frame.insert(frame.end(), payload.begin(), payload.end());
    testutil::editHeader(frame, [&](FtHeader& h) { h.payloadLen = uint32_t(payload.size()); });
}

std::vector<uint8_t> record(uint8_t type, uint64_t size, const std::string& name) {
    std::vector<uint8_t> r;
    proto::appendEntry(r, type, size, name);
    return r;
}

void setArg0(Frame& frame, uint64_t v) {
    testutil::editHeader(frame, [=](FtHeader& h) { h.arg0 = v; });
}

void setArg1(Frame& frame, uint64_t v) {
    testutil::editHeader(frame, [=](FtHeader& h) { h.arg1 = v; });
}

// A Stat answer that claims another size.
void setStatSize(Frame& frame, uint64_t size) {
    proto::ByteReader r(frame.data() + proto::kHeaderSize, frame.size() - proto::kHeaderSize);
    FtStatReply st;
    FtStatReply::decode(r, st);
    st.size = size;
    std::vector<uint8_t> payload;
    st.append(payload);
    setPayload(frame, payload);
}

// Runs fn on the nth answer (from 1) to requests with opcode op.
Rewrite onAnswer(FtOp op, int nth, std::function<void(Frame&)> fn) {
    auto seen = std::make_shared<int>(0);
    return [=](uint64_t, const FtHeader& rq, Frame& frame) {
        if (rq.opcode == uint32_t(op) && ++*seen == nth) fn(frame);
    };
}

// Extra records behind the nth listing page's own.
Rewrite injectNames(int nth, const std::vector<std::string>& names) {
    return onAnswer(FtOp::List, nth, [names](Frame& frame) {
        std::vector<uint8_t> page(frame.begin() + proto::kHeaderSize, frame.end());
        for (const auto& n : names) {
            auto r = record(kFtTypeFile, 3, n);
            page.insert(page.end(), r.begin(), r.end());
        }
        setPayload(frame, page);
    });
}

struct Fixture {
    TempDir tmp;
    std::string card = tmp / "card";
    std::string host = tmp / "host";
    Tree cardTree;
    Fixture() {
        mkdir(card.c_str(), 0755);
        mkdir(host.c_str(), 0755);
        mkdir((card + "/tree").c_str(), 0755);
        writeFile(card + "/tree/a.txt", "alpha");
        mkdir((card + "/tree/sub").c_str(), 0755);
        writeFile(card + "/tree/sub/b.txt", "bravo");
        writeFile(card + "/tree/z.txt", "zulu");
        writeFile(host + "/out.txt", "the file that was there");
        cardTree = snapshot(card);
    }
    // Everything in the scratch folder: the card, the host side and
    // whatever might have been written beside them.
    Tree all() const { return snapshot(tmp.path()); }
};

// ---------------------------------------------------------------- names in a listing

TEST(HostileDevice, ListingNamesCannotLeaveOrConfuseTheDownload) {
    const std::string bad = "设备返回了非法文件名 (目录 ";
    struct Case {
        const char* what;
        int page;  // which listing answer gets the names: 1 is /tree, 2 is /tree/sub
        std::vector<std::string> names;
        bool fails;
        const char* dir;  // named in the failure message
    };
    const Case cases[] = {
        {"dot and dot-dot are skipped", 1, {".", ".."}, false, ""},
        {"dot and dot-dot one level down", 2, {"..", "."}, false, ""},
        {"empty name", 1, {""}, true, "/tree"},
        {"name with a slash", 1, {"a/b"}, true, "/tree"},
        {"dot-dot then a name", 1, {"../x"}, true, "/tree"},
        {"dot-dot deeper down", 2, {"../../escaped"}, true, "/tree/sub"},
        {"a lone slash", 1, {"/"}, true, "/tree"},
        {"absolute name", 1, {"/etc"}, true, "/tree"},
        {"NUL inside", 1, {std::string("x\0y", 3)}, true, "/tree"},
        {"only a NUL", 1, {std::string(1, '\0')}, true, "/tree"},
        {"good names around a bad one", 1, {"fine", "a/b", "fine2"}, true, "/tree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        LoopbackLink link(fx.card);
        link.hooks().rewrite = injectNames(c.page, c.names);
        ToolRun r = runTool({"get", "/tree", fx.host + "/dl"}, link);
        Tree host = snapshot(fx.host);
        if (!c.fails) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(withoutProgress(r.err), "");
            Tree want = under("dl", snapshot(fx.card + "/tree"));
            want["out.txt"] = "the file that was there";
            EXPECT_EQ(host, want);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(withoutProgress(r.err), bad + c.dir + ")\n");
            // Nothing of the bad directory is fetched, not even its good
            // entries; what came before stays.
            Tree want{{"out.txt", "the file that was there"}, {"dl", "dir"}};
            if (c.page == 2) {
                want["dl/a.txt"] = "alpha";
                want["dl/sub"] = "dir";
            }
            EXPECT_EQ(host, want);
        }
        EXPECT_EQ(snapshot(fx.card), fx.cardTree);
        // Nothing beside the card and host folders.
        Tree all = fx.all();
        for (const auto& kv : all) {
            EXPECT_TRUE(kv.first.rfind("card", 0) == 0 || kv.first.rfind("host", 0) == 0) << kv.first;
        }
    }
    std::printf("forged listing names: %zu cases\n", sizeof cases / sizeof cases[0]);
}

// ---------------------------------------------------------------- reads, sizes

TEST(HostileDevice, ReadAnswersAndSizesBeyondTheFile) {
    const uint64_t kHuge = ~uint64_t(0);
    struct Case {
        const char* what;
        Rewrite rewrite;
        int status;
        std::string err;
        std::string result;  // of out.txt afterwards
    };
    const Case cases[] = {
        {"Read answers more bytes than asked",
         onAnswer(FtOp::Read, 1,
                  [](Frame& f) {
                      std::vector<uint8_t> more(f.begin() + proto::kHeaderSize, f.end());
                      more.insert(more.end(), 100, 'X');
                      setPayload(f, more);
                      setArg1(f, more.size());
                  }),
         1, "下载失败 /tree/a.txt: 响应数据长度不符\n", "the file that was there"},
        {"Read's arg1 claims more than its payload",
         onAnswer(FtOp::Read, 1, [](Frame& f) { setArg1(f, 4); setPayload(f, {'a', 'l'}); }), 1,
         "下载失败 /tree/a.txt: 响应数据长度不符\n", "the file that was there"},
        {"Read's arg1 of 2^64-1", onAnswer(FtOp::Read, 1, [=](Frame& f) { setArg1(f, kHuge); }), 1,
         "下载失败 /tree/a.txt: 响应数据长度不符\n", "the file that was there"},
        // The file ends where the device stops sending: what it sent is kept
        // and the progress line shows how far it got.
        {"Stat size 2^64-1",
         [=](uint64_t, const FtHeader& rq, Frame& f) {
             if (rq.opcode == uint32_t(FtOp::Stat)) setStatSize(f, kHuge);
         },
         0, "\ra.txt 5/18446744073709551615 (0%)   ", "alpha"},
        {"Stat size 2^64-1, Read answers keep claiming the full chunk",
         [=](uint64_t, const FtHeader& rq, Frame& f) {
             if (rq.opcode == uint32_t(FtOp::Stat)) setStatSize(f, kHuge);
             if (rq.opcode == uint32_t(FtOp::Read)) setArg1(f, rq.arg1);
         },
         1, "下载失败 /tree/a.txt: 响应数据长度不符\n", "the file that was there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        LoopbackLink link(fx.card);
        link.hooks().rewrite = c.rewrite;
        ToolRun r = runTool({"get", "/tree/a.txt", fx.host + "/out.txt"}, link);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(snapshot(fx.host), (Tree{{"out.txt", c.result}}));
    }
    std::printf("forged Read answers and sizes: %zu cases\n", sizeof cases / sizeof cases[0]);
}

// ---------------------------------------------------------------- listings that never end

TEST(HostileDevice, ListingThatNeverEnds) {
    Fixture fx;
    {
        SCOPED_TRACE("the same cursor again and again");
        LoopbackLink link(fx.card);
        link.hooks().rewrite = [](uint64_t, const FtHeader& rq, Frame& f) {
            if (rq.opcode == uint32_t(FtOp::List)) setArg0(f, 7);
        };
        ToolRun r = runTool({"ls", "/tree"}, link);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "列目录失败: 设备列表游标不前进\n");
        EXPECT_EQ(link.requests().size(), 2u);
    }
    {
        SCOPED_TRACE("the same cursor during get");
        LoopbackLink link(fx.card);
        link.hooks().rewrite = [](uint64_t, const FtHeader& rq, Frame& f) {
            if (rq.opcode == uint32_t(FtOp::List)) setArg0(f, 7);
        };
        ToolRun r = runTool({"get", "/tree", fx.host + "/dl"}, link);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "列目录失败 /tree: 设备列表游标不前进\n");
        EXPECT_EQ(snapshot(fx.host), (Tree{{"out.txt", "the file that was there"}, {"dl", "dir"}}));
    }
    {
        // A cursor that moves on for ever cannot be told from a long
        // directory; Ctrl-C ends it at the next page.
        SCOPED_TRACE("a cursor that advances for ever, stopped by SIGINT");
        LoopbackLink link(fx.card);
        link.hooks().rewrite = [](uint64_t n, const FtHeader& rq, Frame& f) {
            if (rq.opcode != uint32_t(FtOp::List)) return;
            setPayload(f, {});
            setArg0(f, n);
            if (n == 500) raise(SIGINT);
        };
        ToolRun r = runTool({"ls", "/tree"}, link);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "列目录失败: 已取消\n");
        EXPECT_EQ(link.requests().size(), 500u);
    }
}

// ---------------------------------------------------------------- a page packed full

// 0x80000 bytes: 43690 records of one-byte names, then 8 stray bytes.
std::vector<uint8_t> fullPage(std::function<std::string(size_t)> nameOf, size_t& count) {
    std::vector<uint8_t> page;
    count = 0;
    while (page.size() + proto::kEntryFixedSize + 1 <= proto::kMaxPayload) {
        auto r = record(kFtTypeFile, count, nameOf(count));
        page.insert(page.end(), r.begin(), r.end());
        ++count;
    }
    page.resize(proto::kMaxPayload, 0xFF);
    return page;
}

TEST(HostileDevice, PageOfTinyRecords) {
    Fixture fx;
    {
        SCOPED_TRACE("ls prints every record");
        size_t count = 0;
        std::vector<uint8_t> page = fullPage([](size_t i) { return std::string(1, char('a' + i % 26)); }, count);
        EXPECT_EQ(count, 43690u);
        LoopbackLink link(fx.card);
        link.hooks().rewrite = onAnswer(FtOp::List, 1, [&](Frame& f) { setPayload(f, page); });
        ToolRun r = runTool({"ls", "/tree"}, link);
        std::string want = "/tree:\n";
        char line[64];
        for (size_t i = 0; i < count; ++i) {
            std::snprintf(line, sizeof line, "  %12zu  %c\n", i, char('a' + i % 26));
            want += line;
        }
        want += "共 43690 项\n";
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == want) << "output differs from the 43690 expected lines";
        EXPECT_EQ(r.err, "");
    }
    {
        SCOPED_TRACE("get of a page of dots fetches nothing and loops nowhere");
        size_t count = 0;
        std::vector<uint8_t> page = fullPage([](size_t) { return std::string("."); }, count);
        LoopbackLink link(fx.card);
        link.hooks().rewrite = onAnswer(FtOp::List, 1, [&](Frame& f) { setPayload(f, page); });
        ToolRun r = runTool({"get", "/tree", fx.host + "/dl"}, link);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(snapshot(fx.host), (Tree{{"out.txt", "the file that was there"}, {"dl", "dir"}}));
        EXPECT_EQ(link.requests().size(), 2u);  // Stat and the one page
    }
    {
        SCOPED_TRACE("get of a page of slashes fails before it fetches anything");
        size_t count = 0;
        std::vector<uint8_t> page = fullPage([](size_t i) { return std::string(1, i % 2 ? '/' : 'a'); }, count);
        LoopbackLink link(fx.card);
        link.hooks().rewrite = onAnswer(FtOp::List, 1, [&](Frame& f) { setPayload(f, page); });
        ToolRun r = runTool({"get", "/tree", fx.host + "/dl2"}, link);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "设备返回了非法文件名 (目录 /tree)\n");
        EXPECT_EQ(link.requests().size(), 2u);
    }
}

// ---------------------------------------------------------------- names on a terminal

TEST(HostileDevice, ControlBytesInNamesNeverReachTheTerminal) {
    const std::string esc = "e\x1b[2J\x07x\x7f";  // clear screen, bell, DEL
    const std::string shown = "e?[2J?x?";
    Fixture fx;
    writeFile(fx.card + "/tree/" + esc, "12345");
    {
        SCOPED_TRACE("ls on a terminal");
        LoopbackLink link(fx.card);
        ToolRun r = runOnTerminal({"ls", "/tree"}, link);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "/tree:\n"
                         "             5  a.txt\n"
                         "             5  " + shown + "\n"
                         "  [目录] sub\n"
                         "             4  z.txt\n"
                         "共 4 项\n");
    }
    {
        SCOPED_TRACE("ls into a file keeps the bytes");
        LoopbackLink link(fx.card);
        ToolRun r = runTool({"ls", "/tree"}, link);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("  " + esc + "\n"), std::string::npos);
    }
    {
        SCOPED_TRACE("the progress label on a terminal; the local name keeps the bytes");
        LoopbackLink link(fx.card);
        mkdir((fx.host + "/dl").c_str(), 0755);
        ToolRun r = runOnTerminal({"get", "/tree/" + esc, fx.host + "/dl"}, link);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "\r" + shown + " 5/5 (100%)   \n");
        EXPECT_EQ(testutil::readFile(fx.host + "/dl/" + esc), "12345");
    }
    {
        // A failure line names the device's path; the device must not be
        // able to drive the terminal through it either.
        SCOPED_TRACE("a failure line naming a forged entry, on a terminal");
        LoopbackLink link(fx.card);
        link.hooks().rewrite = injectNames(1, {"\x1b]0;owned\x07"});
        ToolRun r = runOnTerminal({"get", "/tree", fx.host + "/dl3"}, link);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("读取 /tree/?]0;owned? 失败: 设备错误 2\n"), std::string::npos) << r.out;
    }
}

}  // namespace
