// What a terminal sees of a transfer: the progress label shortened to the
// window's width so that redraws never wrap, and one summary line after a
// tree; anywhere else the bytes stay as they always were.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <vector>
#include <string>

#include "cli/output.h"
#include "support/cards.h"
#include "support/cli_texts.h"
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

// Each redraw of a long name stays within the window, its last column free.
TEST(CliTerminal, ProgressLabelFitsTheWindow) {
    const std::string name = "a_very_long_file_name_for_testing_purposes.nro";
    struct Case {
        unsigned short columns;
        std::string label;  // as the terminal shows it
    } cases[] = {
        {40, "a_very_long_file…oses.nro"},
        {200, name},
        {10, ""},  // no room at all beside the counts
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
        std::string want = progress(c.label, 5);
        EXPECT_EQ(pty.take(want.size()), want) << c.columns;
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
    // Counts " 524289/524289 (100%)   " take 24 columns and the last one
    // stays free: nine columns for the label.
    const std::string want = "\r超长….nro 524288/524289 (99%)   \r超长….nro 524289/524289 (100%)   \n";
    EXPECT_EQ(pty.take(want.size()), want);
}

TEST(CliTerminal, SummaryAfterATree) {
    const std::regex summary("已传输 2 个文件,共 7 字节,用时 [0-9]+\\.[0-9] 秒,[0-9]+\\.[0-9] MiB/s\n");
    struct Case {
        const char* what;
        // Fills the card or the local folder and gives the words to run.
        std::function<std::vector<std::string>(const Card&, const TempDir&)> setUp;
        std::string lines;  // the progress lines
        bool summary;
    } cases[] = {
        {"get",
         [](const Card& card, const TempDir& local) {
             testutil::makeDir(card / "d");
             testutil::writeFile(card / "d/f1", "123");
             testutil::writeFile(card / "d/f2", "4567");
             return std::vector<std::string>{"get", "/d", local / "d"};
         },
         progress("f1", 3) + progress("f2", 4), true},
        {"put of several files",
         [](const Card&, const TempDir& local) {
             testutil::writeFile(local / "f1", "123");
             testutil::writeFile(local / "f2", "4567");
             return std::vector<std::string>{"put", local / "f1", local / "f2", "/"};
         },
         progress("f1", 3) + progress("f2", 4), true},
        {"a single file has no summary",
         [](const Card&, const TempDir& local) {
             testutil::writeFile(local / "f1", "123");
             return std::vector<std::string>{"put", local / "f1", "/"};
         },
         progress("f1", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        if (!pty.slave) GTEST_SKIP() << "no pseudo-terminal available";
        ASSERT_TRUE(setColumns(pty, 80));
        Card card;
        TempDir local;
        auto r = testutil::runCaptured(c.setUp(card, local), card.link, -1, fileno(pty.slave));
        EXPECT_EQ(r.status, 0);
        std::string seen = pty.take(c.lines.size() + 60);
        if (!c.summary) {
            EXPECT_EQ(seen, c.lines);
            continue;
        }
        ASSERT_EQ(seen.substr(0, c.lines.size()), c.lines);
        EXPECT_TRUE(std::regex_match(seen.substr(c.lines.size()), summary)) << seen;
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

}  // namespace
