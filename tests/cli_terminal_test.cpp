// What a terminal sees of a transfer: the progress label shortened to the
// window's width so that redraws never wrap, the rate and the time left
// where there is room, and one summary line after a tree or several
// sources; anywhere else the bytes stay as they always were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <vector>
#include <string>

#include "cli/progress.h"
#include "cli/terminal.h"
#include "cli/width.h"
#include "support/cards.h"
#include "support/cli_texts.h"
#include "support/frames.h"
#include "support/test_util.h"
#include "support/tool_run.h"

using namespace tovira;

namespace {

using Card = testutil::ServedCard;
using testutil::progress;
using testutil::Pty;
using testutil::TempDir;

bool setColumns(const Pty& pty, unsigned short columns) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = columns;
    return ::ioctl(fileno(pty.slave), TIOCSWINSZ, &ws) == 0;
}

TEST(CliTerminal, DisplayWidth) {
    struct Case {
        std::string text;
        size_t width;
    } cases[] = {
        {"", 0},
        {"app.nro", 7},
        {"中文", 4},                  // wide
        {"e\xCC\x81", 1},             // e and a combining acute accent
        {"\xEF\xBD\xB1", 1},          // halfwidth katakana
        {"\xEF\xBC\xA1", 2},          // fullwidth A
        {"\xF0\x9F\x98\x80", 2},      // an emoji
        {"\xFF\xFE" "a", 3},          // invalid bytes, one column each
        {"\xE4\xB8", 2},              // a sequence cut short
    };
    for (const Case& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
}

TEST(CliTerminal, FitWidthKeepsTheStartAndTheExtension) {
    struct Case {
        std::string text;
        size_t columns;
        std::string want;
    } cases[] = {
        {"short.nro", 20, "short.nro"},
        {"short.nro", 9, "short.nro"},
        {"abcdefghij.nro", 10, "abcde….nro"},
        {"abcdefghijklmnop", 10, "abcdef…nop"},
        {"中文文件名字.nro", 10, "中文….nro"},        // a wide character never split
        {"x.averylongextension", 10, "x.aver…ion"},   // an extension too long to keep whole
        {"\xFF\xFE" "abcdefgh", 6, "\xFF\xFE" "ab…h"},
        {"abc", 1, "…"},
        {"abc", 0, ""},
    };
    for (const Case& c : cases) {
        std::string got = fitWidth(c.text, c.columns);
        EXPECT_EQ(got, c.want) << c.text << " in " << c.columns;
        EXPECT_LE(displayWidth(got), c.columns) << c.text;
    }
}

// Files of a series shortened to one width stay apart: the number the
// ellipsis would cut into is kept whole.
TEST(CliTerminal, FitWidthKeepsTheNumberOfASeries) {
    struct Case {
        std::string text;
        size_t columns;
        std::string want;
    } cases[] = {
        {"file number 1 of a very long series.bin", 20, "file number 1…es.bin"},
        {"holiday photos from the trip 17 edited.bin", 26, "holiday phot…17 edited.bin"},
        {"file number 10 of a very long series.bin", 20, "file numbe…10…es.bin"},
        {"file number 10 of a very long series.bin", 30, "file number 10 of a …eries.bin"},  // in the head
        {"IMG_20240501_123456_long_name.jpg", 16, "I…20240501…e.jpg"},
        {"report 7 final version.txt", 12, "repor…7….txt"},
        {"report 7 final version.txt", 16, "report 7 f…n.txt"},  // already in the head
    };
    for (const Case& c : cases) {
        const std::string got = fitWidth(c.text, c.columns);
        EXPECT_EQ(got, c.want) << c.text << " in " << c.columns;
        EXPECT_LE(displayWidth(got), c.columns) << c.text;
    }
    for (size_t columns : {12, 16, 20, 26, 30}) {
        std::set<std::string> seen;
        for (int n : {1, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 100}) {
            const std::string name = "file number " + std::to_string(n) + " of a very long series [v2].bin";
            const std::string got = fitWidth(name, columns);
            EXPECT_LE(displayWidth(got), columns) << name;
            EXPECT_TRUE(seen.insert(got).second) << got << " twice, in " << columns;
        }
    }
}

// A terminal that says no width: COLUMNS, else 80, as ls takes them.
TEST(CliTerminal, WidthOfATerminalThatSaysNone) {
    struct Case {
        const char* columnsVariable;  // null: unset
        unsigned short told;         // what the terminal says
        size_t want;
    } cases[] = {
        {nullptr, 0, 80}, {"132", 0, 132}, {"abc", 0, 80}, {"0", 0, 80},   {"-5", 0, 80},
        {"12x", 0, 80},   {"", 0, 80},     {"99", 40, 40}, {"70000", 0, 80},
    };
    const char* before = std::getenv("COLUMNS");
    const std::string saved = before ? before : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columnsVariable ? c.columnsVariable : "(unset)");
        Pty pty;
        if (!pty.slave) GTEST_SKIP() << "no pseudo-terminal available";
        ASSERT_TRUE(setColumns(pty, c.told));
        if (c.columnsVariable) {
            ::setenv("COLUMNS", c.columnsVariable, 1);
        } else {
            ::unsetenv("COLUMNS");
        }
        EXPECT_EQ(terminalColumns(pty.slave), c.want);
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(terminalColumns(f), 0u);  // not a terminal, whatever COLUMNS says
        std::fclose(f);
    }
    if (before) {
        ::setenv("COLUMNS", saved.c_str(), 1);
    } else {
        ::unsetenv("COLUMNS");
    }
}

// One unit rule for the progress line and the summary.
TEST(CliTerminal, RateUnits) {
    struct Case {
        double bytesPerSecond;
        std::string shown;  // as "%.1f %s" prints it
    } cases[] = {
        {0, "0.0 KiB/s"},
        {1024, "1.0 KiB/s"},
        {1048576 - 52, "1023.9 KiB/s"},
        {1048576 - 51, "1.0 MiB/s"},  // never "1024.0 KiB/s"
        {3.5 * 1048576, "3.5 MiB/s"},
        {2.0 * 1073741824, "2.0 GiB/s"},
    };
    for (const Case& c : cases) {
        const RateText r = rateInUnits(c.bytesPerSecond);
        EXPECT_EQ(testutil::texts::line("%.1f %s", r.value, r.unit), c.shown) << c.bytesPerSecond;
    }
}

// A progress line as a terminal shows it, with the rate of a finished file
// and the blank field of the time left: "\r<label> <done>/<total> (<pct>%)
// <rate> <blanks>   \n".
std::regex finishedOnTerminal(const std::string& label, uint64_t size) {
    const std::string n = std::to_string(size);
    return std::regex("\r" + label + " " + n + "/" + n + " \\(100%\\) +[0-9]+\\.[0-9] [KMG]iB/s {14}   \n");
}

// Each redraw of a long name stays within the window, its last column free;
// where there is room, the rate is on the line too.
TEST(CliTerminal, ProgressLabelFitsTheWindow) {
    const std::string name = "a_very_long_file_name_for_testing_purposes.nro";
    struct Case {
        unsigned short columns;
        std::string label;  // as the terminal shows it
        bool rate;
        std::string line;  // without the rate: all of it
    } cases[] = {
        // The counts' closing blanks end at the last column but one.
        {40, "a_very_long_file_n…poses.nro", false, "\ra_very_long_file_n…poses.nro 5/5 (100%)\n"},
        {200, name, true, ""},
        {10, "", false, progress("", 5)},  // no room at all beside the counts
    };
    for (const Case& c : cases) {
        Pty pty;
        if (!pty.slave) GTEST_SKIP() << "no pseudo-terminal available";
        ASSERT_TRUE(setColumns(pty, c.columns));
        Card card;
        testutil::writeFile(card / name, "12345");
        TempDir local;
        auto r = testutil::runCaptured({"get", "/" + name, local / "x.nro"}, card.link, -1, fileno(pty.slave));
        EXPECT_EQ(r.status, 0) << c.columns;
        if (!c.rate) {
            EXPECT_EQ(pty.take(c.line.size()), c.line) << c.columns;
            continue;
        }
        const std::string seen = pty.take(progress(c.label, 5).size() + 27);
        EXPECT_TRUE(std::regex_match(seen, finishedOnTerminal(c.label, 5))) << seen;
        EXPECT_LT(displayWidth(seen.substr(1, seen.size() - 2)), c.columns);
    }
}

TEST(CliTerminal, WideNamesCountTwoColumns) {
    const std::string name = "超长的中文文件名字用于测试终端宽度.nro";
    Pty pty;
    if (!pty.slave) GTEST_SKIP() << "no pseudo-terminal available";
    ASSERT_TRUE(setColumns(pty, 34));
    Card card;
    testutil::writeFile(card / name, std::string(0x80000 + 1, 'w'));
    TempDir local;
    auto r = testutil::runCaptured({"get", "/" + name, local / "x"}, card.link, -1, fileno(pty.slave));
    EXPECT_EQ(r.status, 0);
    // Counts " 524289/524289 (100%)" take 21 columns and the last one stays
    // free: twelve columns for the label (eleven, a wide character is not
    // split), none for the rate, and the closing blanks end at column 33.
    const std::string want = "\r超长的….nro 524288/524289 (99%)  \r超长的….nro 524289/524289 (100%) \n";
    EXPECT_EQ(pty.take(want.size()), want);
}

// The rate over the last few seconds and the time left, on a clock the test
// sets; the ending line shows the file's average. What does not fit goes,
// the time left first; off a terminal the line is as it always was.
TEST(CliTerminal, RateAndTimeLeft) {
    using Clock = ProgressLine::Clock;
    const uint64_t mib = 1048576;
    const Clock::time_point t0 = Clock::now();
    auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
    const std::string blanks27(27, ' ');
    struct Draw {
        int ms;
        uint64_t done;
        std::string want;
    };
    struct Case {
        unsigned short columns;  // 0: not a terminal
        std::vector<Draw> draws;
        uint64_t from = 0;  // the copy went on from this offset
    } cases[] = {
        {200,
         {
             // Too soon to tell: the fields stay blank.
             {100, 1 * mib, "\rbig.bin 1048576/10485760 (10%)" + blanks27 + "   "},
             // 2 MiB in the first second; 8 MiB left at that rate.
             {1000, 2 * mib, "\rbig.bin 2097152/10485760 (20%)    2.0 MiB/s 剩余 0:04       "},
             // The last five seconds only: 6 MiB in 6 s since the draw at 1 s.
             {7000, 8 * mib, "\rbig.bin 8388608/10485760 (80%)    1.0 MiB/s 剩余 0:02       "},
             // The average of the whole file, and the time left blank.
             {10000, 10 * mib, "\rbig.bin 10485760/10485760 (100%)    1.0 MiB/s" + std::string(14, ' ') + "   \n"},
         }},
        // The time left shows wherever its text fits, the blanks after it
        // ending at the last column but one.
        {60,
         {
             {1000, 2 * mib, "\rbig.bin 2097152/10485760 (20%)    2.0 MiB/s 剩余 0:04      "},
             {10000, 10 * mib, "\rbig.bin 10485760/10485760 (100%)    1.0 MiB/s" + std::string(14, ' ') + "\n"},
         }},
        {54,
         {
             {1000, 2 * mib, "\rbig.bin 2097152/10485760 (20%)    2.0 MiB/s 剩余 0:04"},
             {10000, 10 * mib, "\rbig.bin 10485760/10485760 (100%)    1.0 MiB/s" + std::string(8, ' ') + "\n"},
         }},
        {53,
         {
             {1000, 2 * mib, "\rbig.bin 2097152/10485760 (20%)    2.0 MiB/s" + std::string(9, ' ')},
         }},
        {40,
         {
             {1000, 2 * mib, "\rbig.bin 2097152/10485760 (20%)   "},
             {10000, 10 * mib, "\rbig.bin 10485760/10485760 (100%)   \n"},
         }},
        {20,
         {
             {1000, 2 * mib, "\r 2097152/10485760 (20%)   "},
         }},
        {0,
         {
             {1000, 2 * mib, "\rbig.bin 2097152/10485760 (20%)   "},
             {10000, 10 * mib, "\rbig.bin 10485760/10485760 (100%)   \n"},
         }},
        // Gone on from 4 MiB: said after the counts, and the rates count
        // only the bytes moved since.
        {200,
         {
             {100, 5 * mib, "\rbig.bin 5242880/10485760 (50%) 续传 4194304 起" + blanks27 + "   "},
             {1000, 6 * mib, "\rbig.bin 6291456/10485760 (60%) 续传 4194304 起    2.0 MiB/s 剩余 0:02       "},
             {4000, 10 * mib, "\rbig.bin 10485760/10485760 (100%) 续传 4194304 起    1.5 MiB/s" + std::string(14, ' ') + "   \n"},
         },
         4 * mib},
        {0,
         {
             {1000, 6 * mib, "\rbig.bin 6291456/10485760 (60%)   "},
         },
         4 * mib},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        if (c.columns == 0) {
            FILE* f = std::tmpfile();
            ASSERT_NE(f, nullptr);
            ProgressLine line(f, "big.bin", t0);
            if (c.from) line.continuedFrom(c.from);
            std::string want;
            for (const Draw& d : c.draws) {
                line.draw(d.done, 10 * mib, at(d.ms));
                want += d.want;
            }
            EXPECT_EQ(testutil::readStream(f), want);
            std::fclose(f);
            continue;
        }
        Pty pty;
        if (!pty.slave) GTEST_SKIP() << "no pseudo-terminal available";
        ASSERT_TRUE(setColumns(pty, c.columns));
        ProgressLine line(pty.slave, "big.bin", t0);
        if (c.from) line.continuedFrom(c.from);
        for (const Draw& d : c.draws) {
            line.draw(d.done, 10 * mib, at(d.ms));
            EXPECT_EQ(pty.take(d.want.size()), d.want) << d.ms;
            // At 20 columns the counts alone are wider, as they always were.
            if (c.columns > 20) {
                const std::string line = d.want.substr(1, d.want.find('\n') - 1);
                EXPECT_LT(displayWidth(line), c.columns) << d.ms;
            }
        }
    }
}

// After a tree or several sources, on a terminal: one summary line, also
// after a failure, which it counts; it fits the window.
TEST(CliTerminal, Summary) {
    const std::regex redraw("\r[^\r\n]* [0-9]+/[0-9]+ \\([0-9]+%\\)[^\r\n]*\n?");
    // A few bytes in a few milliseconds: KiB/s, as on the files' lines.
    const std::string full = "已传输 2 个文件,共 7 字节,用时 [0-9]+\\.[0-9] 秒,[0-9]+\\.[0-9] KiB/s\n";
    const std::string failed = "已传输 1 个文件,失败 1 个,共 3 字节,用时 [0-9]+\\.[0-9] 秒,[0-9]+\\.[0-9] KiB/s\n";
    auto tree = [](const Card& card, const TempDir& local) {
        testutil::makeDir(card / "d");
        testutil::writeFile(card / "d/f1", "123");
        testutil::writeFile(card / "d/f2", "4567");
        return std::vector<std::string>{"get", "/d", local / "d"};
    };
    auto oneMissing = [](const Card& card, const TempDir& local) {
        testutil::writeFile(card / "f1", "123");
        return std::vector<std::string>{"get", "/f1", "/nope", local / "out"};
    };
    struct Case {
        const char* what;
        // Fills the card or the local folder and gives the words to run.
        std::function<std::vector<std::string>(const Card&, const TempDir&)> setUp;
        unsigned short columns;
        int status;
        std::string lines;  // what is left with the progress lines taken out: a pattern
    } cases[] = {
        {"get", tree, 200, 0, full},
        {"put of several files",
         [](const Card&, const TempDir& local) {
             testutil::writeFile(local / "f1", "123");
             testutil::writeFile(local / "f2", "4567");
             return std::vector<std::string>{"put", local / "f1", local / "f2", "/"};
         },
         200, 0, full},
        {"a single file has no summary",
         [](const Card&, const TempDir& local) {
             testutil::writeFile(local / "f1", "123");
             return std::vector<std::string>{"put", local / "f1", "/"};
         },
         200, 0, ""},
        {"a single file that fails has none either",
         [](const Card&, const TempDir& local) { return std::vector<std::string>{"get", "/nope", local / "x"}; }, 200,
         1, "读取 /nope 失败: 设备错误 2\n"},
        {"after a failure", oneMissing, 200, 1, "读取 /nope 失败: 设备错误 2\n" + failed},
        // At 40 columns the rate goes, then the time; at 20 the count of
        // failures stays, shortened.
        {"after a failure, 40 columns", oneMissing, 40, 1, "读取 /nope 失败: 设备错误 2\n已传输 1 个文件,失败 1 个,共 3 字节\n"},
        {"after a failure, 20 columns", oneMissing, 20, 1, "读取 /nope 失败: 设备错误 2\n已传输 1 个文件,失…\n"},
        {"a tree, 20 columns", tree, 20, 0, "已传输 2 个文件\n"},
        {"a tree whose large file went on from a cut",
         [](const Card& card, const TempDir& local) {
             testutil::makeDir(card / "d");
             testutil::writeFile(card / "d/f1", "123");
             testutil::writeFile(card / "d/huge", testutil::letters((16u << 20) + 4, 1));
             const std::vector<std::string> words{"get", "/d", local / "d"};
             LoopbackLink cut(card.dir.path());
             cut.hooks().cutAfterExchanges = 20;
             EXPECT_EQ(testutil::runCaptured(words, cut).status, 1);
             return words;
         },
         200, 0, "已传输 2 个文件,续传 1 个,共 16777223 字节,用时 [0-9]+\\.[0-9] 秒,[0-9]+\\.[0-9] [KMG]iB/s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        if (!pty.slave) GTEST_SKIP() << "no pseudo-terminal available";
        ASSERT_TRUE(setColumns(pty, c.columns));
        Card card;
        TempDir local;
        auto r = testutil::runCaptured(c.setUp(card, local), card.link, -1, fileno(pty.slave));
        EXPECT_EQ(r.status, c.status);
        const std::string seen = pty.takeWritten();
        const std::string rest = std::regex_replace(seen, redraw, "");
        EXPECT_TRUE(std::regex_match(rest, std::regex(c.lines))) << seen;
        // The summary, the last line, within the window.
        if (rest.size() > 1) {
            const size_t from = rest.rfind('\n', rest.size() - 2) + 1;  // npos + 1 is 0
            EXPECT_LT(displayWidth(rest.substr(from, rest.size() - 1 - from)), c.columns) << rest;
        }
    }
}

// A walk that stops (Ctrl-C, a cut cable) says in its summary how many
// entries it never came to: those left in the listings it had read, and
// the sources after it.
TEST(CliTerminal, SummaryAfterAStopCountsWhatWasNeverTried) {
    const std::regex redraw("\r[^\r\n]* [0-9]+/[0-9]+ \\([0-9]+%\\)[^\r\n]*\n?");
    const std::string tail = ",共 [0-9]+ 字节,用时 [0-9]+\\.[0-9] 秒,[0-9]+\\.[0-9] [KMG]iB/s\n";
    const std::string big(3 * 0x80000, 'b');
    struct Case {
        const char* what;
        std::vector<std::string> words;  // "L/" stands for the local folder
        uint64_t signalAt;               // SIGINT while the device answers this exchange (0: none)
        uint64_t cutAfter;               // the cable cut after this many exchanges (0: never)
        std::string lines;               // with the progress lines taken out: a pattern
    } cases[] = {
        // Stat, List, the Read of a, the first Read of big: big is cut,
        // c and e are never asked for.
        {"get of a tree, cut in a file", {"get", "/d", "L/d"}, 4, 0,
         "下载失败 /d/big: 已取消\n已传输 1 个文件,失败 1 个,未处理 2 个" + tail},
        // Stat, List, the Read of a: big, c and e are never asked for.
        {"get of a tree, between two files", {"get", "/d", "L/d"}, 3, 0,
         "读取 /d/big 失败: 已取消\n已传输 1 个文件,未处理 3 个" + tail},
        // The cable goes at big's first Read: the second source is never tried.
        {"get of two sources, the cable cut", {"get", "/d", "/x", "L/out"}, 0, 3,
         "下载失败 /d/big: [^\n]*\n已传输 1 个文件,失败 1 个,未处理 3 个" + tail},
        // The target's two Stats and its Mkdir: the first file's line says
        // it is cancelled, and none of the three is sent.
        {"put of a tree", {"put", "L/up", "/up"}, 3, 0, "上传失败 [^\n]*: 已取消\n已传输 0 个文件,未处理 3 个" + tail},
        // Nothing stopped: nothing to count.
        {"get of a tree, whole", {"get", "/d", "L/d"}, 0, 0, "已传输 4 个文件" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        if (!pty.slave) GTEST_SKIP() << "no pseudo-terminal available";
        ASSERT_TRUE(setColumns(pty, 200));
        Card card;
        testutil::makeDir(card / "d");
        testutil::writeFile(card / "d/a", "a");
        testutil::writeFile(card / "d/big", big);
        testutil::writeFile(card / "d/c", "c");
        testutil::writeFile(card / "d/e", "e");
        testutil::writeFile(card / "x", "x");
        TempDir local;
        testutil::makeDir(local / "up");
        for (const char* n : {"a", "b", "c"}) testutil::writeFile(local / (std::string("up/") + n), n);
        // The listing in a fixed order.
        card.link.hooks().rewrite = [&c, &big](uint64_t exchange, const FtHeader& rq, std::vector<uint8_t>& frame) {
            if (rq.opcode == uint32_t(FtOp::List)) {
                testutil::setResponse(
                    frame, testutil::listPage({{2, 1, "a"}, {2, big.size(), "big"}, {2, 1, "c"}, {2, 1, "e"}}));
            }
            if (exchange == c.signalAt) ::raise(SIGINT);
        };
        card.link.hooks().cutAfterExchanges = c.cutAfter;
        std::vector<std::string> words = c.words;
        for (std::string& w : words) {
            if (w.rfind("L/", 0) == 0) w = local / w.substr(2);
        }
        auto r = testutil::runCaptured(words, card.link, -1, fileno(pty.slave));
        EXPECT_EQ(r.status, c.signalAt || c.cutAfter ? 1 : 0);
        const std::string seen = pty.takeWritten();
        const std::string rest = std::regex_replace(seen, redraw, "");
        EXPECT_TRUE(std::regex_match(rest, std::regex(c.lines))) << seen;
    }
}

// Off a terminal: the whole label, and no summary line.
TEST(CliTerminal, ByteExactWithoutATerminal) {
    const std::string name = "a_very_long_file_name_for_testing_purposes_and_more_than_eighty_columns.nro";
    Card card;
    ASSERT_EQ(::mkdir((card / "d").c_str(), 0755), 0);
    testutil::writeFile(card / ("d/" + name), "12345");
    testutil::writeFile(card / "d/z", "1");
    TempDir local;
    auto r = card.run({"get", "/d", local / "d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, progress(name, 5) + progress("z", 1));
}

// Within a run of the tool its standard error is asked once; the next run
// asks again, as a program that runs the tool twice may have moved it.
TEST(CliTerminal, StreamsAskedOnceARun) {
    Pty pty;
    if (!pty.slave) GTEST_SKIP() << "no pseudo-terminal available";
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fflush(stderr);
    const int saved = ::dup(2);
    struct Run {
        std::FILE* err;    // standard error as the run starts
        std::FILE* moved;  // where it is moved to within the run
        bool terminal;
    } const runs[] = {{pty.slave, file, true}, {file, pty.slave, false}, {pty.slave, file, true}};
    for (const Run& r : runs) {
        SCOPED_TRACE(r.terminal ? "on a terminal" : "into a file");
        ::dup2(fileno(r.err), 2);
        const TerminalsKnown run;
        EXPECT_EQ(isTerminal(stderr), r.terminal);
        ::dup2(fileno(r.moved), 2);
        EXPECT_EQ(isTerminal(stderr), r.terminal);
    }
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(file);
    // Outside a run every question is answered afresh.
    EXPECT_EQ(isTerminal(pty.slave), true);
}

}  // namespace
