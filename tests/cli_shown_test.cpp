// What a terminal is shown of names a device sends, beyond the C0 controls:
// the C1 controls (an 8-bit terminal takes 0x9B for ESC [) and bytes that
// are not UTF-8; and the time left of a copy whose rate has all but stopped.
#include <gtest/gtest.h>
#include <cstring>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "cli/terminal.h"
#include "support/cards.h"
#include "support/cli_texts.h"
#include "support/test_util.h"
#include "support/tool_run.h"

using namespace tovira;

namespace {

using testutil::Pty;

struct Shown {
    std::string raw;
    std::string shown;  // on a terminal
};

const std::vector<Shown>& shownNames() {
    static const std::vector<Shown> names = {
        {"a\x9b" "2Jb", "a?2Jb"},                        // CSI as one byte
        {"a\xc2\x9b" "2Jb", "a?2Jb"},                    // CSI as UTF-8 (U+009B)
        {"\xc2\x85\xc2\x80\xc2\x9f" "x", "???x"},        // NEL, and the ends of the C1 range
        {"\x80\x9f\x90", "???"},                         // C1 bytes alone
        {"\xff\xfe" "a", "??a"},                         // not UTF-8 at all
        {"x\xe4\xb8", "x??"},                            // a sequence cut short
        {"\xe4\xb8" "a", "??a"},                         // a sequence broken off
        {"\xc0\xaf", "??"},                              // an overlong '/'
        {"\xed\xa0\x80", "???"},                         // a surrogate
        {"\xf4\x90\x80\x80", "????"},                    // past U+10FFFF
        {"e\x1b[2J\x07x\x7f", "e?[2J?x?"},               // the C0 controls and DEL, as before
        // Text as it is: the first character past the C1 range, CJK, an
        // accent, an emoji.
        {"\xc2\xa0\xe4\xb8\xad" "e\xcc\x81\xf0\x9f\x98\x80", "\xc2\xa0\xe4\xb8\xad" "e\xcc\x81\xf0\x9f\x98\x80"},
    };
    return names;
}

// On a terminal each such byte or character shows as '?', in names and in
// progress labels, so that nothing a device names can start a sequence
// (no ESC, CSI or bell reaches the terminal). Off a terminal the bytes are
// unchanged.
TEST(CliShown, ControlAndStrayBytesOnATerminal) {
    for (const Shown& name : shownNames()) {
        SCOPED_TRACE(testing::PrintToString(name.raw));
        Pty pty;
        if (!pty.slave) GTEST_SKIP() << "no pseudo-terminal available";
        EXPECT_EQ(shownName(name.raw, pty.slave), name.shown);
        ProgressLine(pty.slave, name.raw).draw(1, 4);
        const std::string want = "\r" + name.shown + " 1/4 (25%)   ";
        EXPECT_EQ(testutil::plainProgress(pty.take(want.size())), want);

        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(shownName(name.raw, f), name.raw);
        std::fclose(f);
    }
    // ls on a terminal, of a card whose names hold them.
    testutil::ServedCard card;
    for (const Shown& name : shownNames()) testutil::writeFile(card / name.raw, "");
    auto r = testutil::runOnTerminal({"ls", "/"}, card.link);
    EXPECT_EQ(r.status, 0);
    for (const Shown& name : shownNames()) {
        const std::string line = "  " + name.shown;
        EXPECT_TRUE(r.out.find(line + "\n") != std::string::npos || r.out.find(line + "\r\n") != std::string::npos)
            << testing::PrintToString(name.raw) << " in " << testing::PrintToString(r.out);
    }
    for (unsigned char c : r.out) {
        EXPECT_FALSE(c == 0x1b || c == 0x9b || c == 0x07) << testing::PrintToString(r.out);
    }
}

// The time left where the rate is next to nothing: the estimate passes
// what an integer holds, and is shown as the most the field takes.
TEST(CliShown, TimeLeftOfAStalledCopy) {
    using Clock = ProgressLine::Clock;
    const Clock::time_point t0 = Clock::now();
    struct Case {
        uint64_t total;
        uint64_t done;
        int ms;
        const char* left;
    } cases[] = {
        {10ull << 20, 2ull << 20, 1000, "0:04"},
        {1ull << 40, 1, 1000, "99:59:59"},
        {1ull << 63, 1, 5000, "99:59:59"},   // 4.6e19 s
        {UINT64_MAX, 1, 5000, "99:59:59"},   // 9.2e19 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        Pty pty;
        if (!pty.slave) GTEST_SKIP() << "no pseudo-terminal available";
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 200;
        ASSERT_EQ(::ioctl(fileno(pty.slave), TIOCSWINSZ, &ws), 0);
        ProgressLine line(pty.slave, "big.bin", t0);
        line.draw(c.done, c.total, t0 + std::chrono::milliseconds(c.ms));
        const double perSecond = double(c.done) / (c.ms / 1000.0);
        const double value = perSecond / 1024 >= 1024 ? perSecond / 1048576 : perSecond / 1024;
        const std::string want =
            "\rbig.bin" +
            testutil::texts::line(" %llu/%llu (%d%%)", static_cast<unsigned long long>(c.done),
                                  static_cast<unsigned long long>(c.total), int(c.done * 100 / c.total)) +
            testutil::texts::line(msg::kProgressRate, value, perSecond / 1024 >= 1024 ? "MiB/s" : "KiB/s") +
            testutil::texts::line(msg::kProgressLeft, c.left) + std::string(8 - std::strlen(c.left), ' ') + "   ";
        EXPECT_EQ(pty.take(want.size()), want);
    }
}

}  // namespace
