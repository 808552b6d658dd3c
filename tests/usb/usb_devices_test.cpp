// Several consoles on one bus, through the tool's frame over the real link
// and the fake libusb: which console a run takes, the line it refuses with,
// the devices list, and that no console but the chosen one is claimed.
#include <gtest/gtest.h>
#include <libusb.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/tool.h"
#include "fake_libusb.h"
#include "fake_usb_fixture.h"
#include "link/link.h"
#include "support/capture.h"

using namespace tovira;

namespace {

using Ports = std::vector<std::string>;

// The bus stays at the default 1, so ports {3, 4} make the console "1-3.4" in the records and
// messages. Speed, open and claim results keep their defaults too; a case that wants others sets
// them on s.more afterwards.
fakeusb::Console console(std::string serial, std::vector<uint8_t> ports) {
    fakeusb::Console c;
    c.serial = std::move(serial);
    c.ports = std::move(ports);
    return c;
}

// The first console as serial at 1-1, then the others.
void attach(fakeusb::State& s, std::string serial, std::vector<fakeusb::Console> more) {
    // The first console's port is not set here: it is the {1} that reset() restores, so call
    // reset() first. The list of others is replaced, not added to, and s.more[0] can be touched
    // only after this has filled it.
    s.serial = std::move(serial);
    s.more = std::move(more);
}

// Ends the one-line refusal, newline included, so a case that joins it to the list of consoles can
// compare standard error whole.
const char kChoose[] = ";请用 -s <名称> 或环境变量 TOVIRA_DEVICE 选一台(名称见 tovira-cli devices)\n";
// Last line of the not-found hint, without its newline, because in some cases more lines follow
// it. Cases match the first line and the end, and leave the lines between to the link's own tests.
const char kLastCheck[] = "  4) 若 Tovira.app 正在运行,先退出它(USB 接口独占)";

// Each run goes through runTool() with the fixture's link, so the whole way from the words to the
// claims is covered. The fixture's link is shared by the runs of a table, and each run must
// therefore leave it closed.
class UsbDevicesTest : public FakeUsbTest {
protected:
    // The environment belongs to the whole process: a value left by the last case would choose a
    // console for whatever test runs next. It is cleared before the base checks.
    void TearDown() override {
        unsetenv(kDeviceVariable);
        FakeUsbTest::TearDown();
    }

    testutil::RunResult run(std::vector<std::string> words) {
        words.insert(words.begin(), "tovira-cli");
        // The pointers lead into the strings of words, so words must not grow or change after this
        // loop. The null at the end follows the convention for argv and is not counted in the size
        // handed to runTool().
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        // Capturing starts before the tool runs and ends before anything is checked, so a failed
        // expectation prints to the real output. finish() gives the texts; the status is filled in
        // from runTool().
        testutil::Capture capture;
        const int status = runTool(int(words.size()), argv.data(), link, &link);
        testutil::RunResult r = capture.finish();
        r.status = status;
        return r;
    }
};

// mkdir with no name opens the console and then stops at its usage, having
// sent nothing: where it gets to shows which console the run took.
TEST_F(UsbDevicesTest, ARunTakesOnlyTheConsoleChosenOrTheOnlyOne) {
    // The same text is expected on standard output for a bare mkdir, with status 1, and for
    // --help, with status 0. Seeing it with status 1 means that the console was opened and
    // accepted first.
    const std::string usage = std::string(msg::kUsage) + "\n";
    struct Case {
        const char* name;
        std::function<void(fakeusb::State&)> bus;
        std::vector<std::string> words;
        const char* variable;  // TOVIRA_DEVICE, or null for unset
        int status;
        std::string out;
        std::string err;  // the whole line, or with errEnd its beginning
        std::string errEnd;
        // Consoles opened for any purpose, including just to read a serial, in bus order. The
        // difference from claimed is the point: looking at a console is allowed, taking it is not.
        Ports opened;
        // One entry for each interface claim, so {"1-2", "1-2"} is interfaces 0 and 1 of one
        // console, and a single "1-2" is a claim that stopped at interface 0.
        Ports claimed;
    };
    // A serial can be read only from an open device, a port path comes from the list. So with SW-A
    // at 1-1 and SW-B at 1-2, choosing "SW-B" opens both and claims 1-2, while choosing "1-2"
    // opens that one alone. Consoles without a serial are not opened to tell them apart, and a
    // serial that two share cannot choose: both are then named by port.
    const Case cases[] = {
        {"no console", [](fakeusb::State& s) { s.devicePresent = false; }, {"mkdir"}, nullptr, 1, "",
         "连接 Switch 失败: 未找到 Switch 设备 16C0:27DA\n", std::string(kLastCheck) + "\n", {}, {}},
        {"one console, none chosen: as ever", [](fakeusb::State&) {}, {"mkdir"}, nullptr, 1, usage, "", "",
         {"1-1"}, {"1-1", "1-1"}},
        {"one console, chosen by its port", [](fakeusb::State&) {}, {"-s", "1-1", "mkdir"}, nullptr, 1, usage, "",
         "", {"1-1"}, {"1-1", "1-1"}},
        {"two with serials, none chosen",
         [](fakeusb::State& s) { attach(s, "SW-A", {console("SW-B", {2})}); }, {"mkdir"}, nullptr, 1, "",
         std::string("连接 Switch 失败: 找到 2 台 Switch 设备 16C0:27DA: SW-A (1-1), SW-B (1-2)") + kChoose, "",
         {"1-1", "1-2"}, {}},
        {"two without serials, none chosen", [](fakeusb::State& s) { attach(s, "", {console("", {2})}); },
         {"mkdir"}, nullptr, 1, "", std::string("连接 Switch 失败: 找到 2 台 Switch 设备 16C0:27DA: 1-1, 1-2") + kChoose,
         "", {}, {}},
        {"two sharing a serial, chosen by it: told by their ports",
         [](fakeusb::State& s) { attach(s, "SAME", {console("SAME", {2})}); }, {"-s", "SAME", "mkdir"}, nullptr, 1,
         "", std::string("连接 Switch 失败: 找到 2 台 Switch 设备 16C0:27DA: 1-1, 1-2") + kChoose, "",
         {"1-1", "1-2"}, {}},
        {"two, chosen by serial",
         [](fakeusb::State& s) { attach(s, "SW-A", {console("SW-B", {2})}); }, {"--serial", "SW-B", "mkdir"},
         nullptr, 1, usage, "", "", {"1-1", "1-2"}, {"1-2", "1-2"}},
        {"two, chosen by port: no other opened",
         [](fakeusb::State& s) { attach(s, "SW-A", {console("SW-B", {2})}); }, {"-s", "1-2", "mkdir"}, nullptr, 1,
         usage, "", "", {"1-2"}, {"1-2", "1-2"}},
        {"two, chosen by the environment",
         [](fakeusb::State& s) { attach(s, "SW-A", {console("SW-B", {2})}); }, {"mkdir"}, "SW-A", 1, usage, "", "",
         {"1-1", "1-2"}, {"1-1", "1-1"}},
        {"-s wins over the environment", [](fakeusb::State& s) { attach(s, "", {console("", {2})}); },
         {"-s", "1-2", "mkdir"}, "1-1", 1, usage, "", "", {"1-2"}, {"1-2", "1-2"}},
        {"an empty environment chooses nothing", [](fakeusb::State& s) { attach(s, "", {console("", {2})}); },
         {"mkdir"}, "", 1, "", std::string("连接 Switch 失败: 找到 2 台 Switch 设备 16C0:27DA: 1-1, 1-2") + kChoose,
         "", {}, {}},
        {"chosen one missing: the hint and those present",
         [](fakeusb::State& s) { attach(s, "SW-A", {console("", {3, 4})}); }, {"-s", "SW-C", "mkdir"}, nullptr, 1,
         "", "连接 Switch 失败: 未找到 Switch 设备 SW-C (16C0:27DA)\n",
         std::string(kLastCheck) + "\n  已连接的 Switch 设备: SW-A (1-1), 1-3.4\n", {"1-1"}, {}},
        {"chosen one missing, none present", [](fakeusb::State& s) { s.devicePresent = false; },
         {"-s", "1-1", "mkdir"}, nullptr, 1, "", "连接 Switch 失败: 未找到 Switch 设备 1-1 (16C0:27DA)\n",
         std::string(kLastCheck) + "\n  没有连接任何 Switch 设备\n", {}, {}},
        {"chosen one present among three",
         [](fakeusb::State& s) { attach(s, "SW-A", {console("SW-B", {2}), console("SW-C", {3, 1})}); },
         {"-s", "SW-C", "mkdir"}, nullptr, 1, usage, "", "", {"1-1", "1-2", "1-3.1"}, {"1-3.1", "1-3.1"}},
        {"chosen one busy: the busy hint, the others untouched",
         [](fakeusb::State& s) {
             // The refusal is at interface 0, so interface 1 is not tried and claimed holds "1-2"
             // once. Console 1-1 appears in neither record.
             attach(s, "", {console("", {2})});
             s.more[0].claimRc[0] = LIBUSB_ERROR_BUSY;
         },
         {"-s", "1-2", "mkdir"}, nullptr, 1, "", "连接 Switch 失败: Switch 设备 16C0:27DA 的 USB 接口已被另一个程序占用\n",
         "  2) 若另一个 tovira-cli 正在运行,等它结束后再试\n", {"1-2"}, {"1-2"}},
        {"-s with no name: nothing opened", [](fakeusb::State&) {}, {"-s"}, nullptr, 1, "",
         "-s 后面要跟一台 Switch 的名称(见 tovira-cli devices)\n", "", {}, {}},
        {"help after -s needs no console", [](fakeusb::State& s) { attach(s, "", {console("", {2})}); },
         {"-s", "1-9", "--help"}, nullptr, 0, usage, "", "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts script and record back before the case changes the bus; the other way round would
        // wipe the case's own setup.
        fakeusb::reset();
        c.bus(fakeusb::state());
        if (c.variable) {
            setenv(kDeviceVariable, c.variable, 1);
        } else {
            // Unset and empty are different inputs: the case with "" sets the variable to nothing
            // and must still be told to choose. Without this a case would also inherit the value
            // of the one before.
            unsetenv(kDeviceVariable);
        }
        const testutil::RunResult r = run(c.words);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.errEnd.empty()) {
            EXPECT_EQ(r.err, c.err);
        } else {
            // The hint is longer than what the case spells out, so only its beginning and end are
            // compared. The size is asserted first because the subtraction below is unsigned and
            // would wrap if err were shorter than errEnd.
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
            ASSERT_GE(r.err.size(), c.errEnd.size());
            EXPECT_EQ(r.err.substr(r.err.size() - c.errEnd.size()), c.errEnd);
            // c.err ends in its own newline, at index size() - 1. If the first newline of the real
            // text is there as well, nothing was added to the first line.
            EXPECT_EQ(r.err.find('\n'), c.err.size() - 1) << "the first line is the one expected";
        }
        EXPECT_EQ(fakeusb::state().opened, c.opened);
        EXPECT_EQ(fakeusb::state().claimed, c.claimed);
        EXPECT_FALSE(fakeusb::anyHandleLive());
        // Leaves room for the one read with which open() empties the file channel. With no reply
        // scripted that read brings nothing and is not repeated, so a second transfer would be a
        // request.
        EXPECT_TRUE(fakeusb::state().transfers.size() <= 1u) << "a request went out";
    }
}

// With no filter set, open() takes the first console it can open, as it
// always did; found() tells the embedder whether that was a choice.
TEST_F(UsbDevicesTest, WithoutAFilterOpenTakesTheFirstThatOpensAndSaysHowManyThereWere) {
    struct Case {
        const char* name;
        std::function<void(fakeusb::State&)> bus;
        bool opens;
        UsbLink::Found found;
        Ports claimed;
    };
    // found() counts the consoles on the bus, not those that opened: with the first refused the
    // second is taken, and the answer is still several.
    const Case cases[] = {
        {"none", [](fakeusb::State& s) { s.devicePresent = false; }, false, UsbLink::Found::none, {}},
        {"one", [](fakeusb::State&) {}, true, UsbLink::Found::one, {"1-1", "1-1"}},
        {"two: the first", [](fakeusb::State& s) { attach(s, "SW-A", {console("SW-B", {2})}); }, true,
         UsbLink::Found::several, {"1-1", "1-1"}},
        {"two, the first refused: the second",
         [](fakeusb::State& s) {
             attach(s, "", {console("", {2})});
             // This is the first console's result; the one in s.more keeps its 0, so open() has
             // somewhere to go on to.
             s.openRc = LIBUSB_ERROR_ACCESS;
         },
         true, UsbLink::Found::several, {"1-2", "1-2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeusb::reset();
        c.bus(fakeusb::state());
        // A link of its own for each case, so no filter or earlier result can be carried over.
        UsbLink l;
        EXPECT_EQ(l.open(), c.opens) << l.lastError();
        EXPECT_EQ(l.found(), c.found);
        EXPECT_EQ(fakeusb::state().claimed, c.claimed);
        for (const std::string& call : fakeusb::state().calls) {
            EXPECT_NE(call, "get_string_descriptor") << "a serial read with nothing to choose by";
        }
        l.close();
    }
}

// The columns are name, port path, speed and state, with tabs between them. The state is found by
// claiming both interfaces and letting go again, and the status is 0 even when nothing is attached
// or a console cannot be used.
TEST_F(UsbDevicesTest, DevicesListsEveryConsoleAndWhetherItOpens) {
    struct Case {
        const char* name;
        std::function<void(fakeusb::State&)> bus;
        std::string out;
        std::string err;
        Ports claimed;
    };
    // The name is the serial where it is readable and not shared, else the port path. A tab or
    // newline inside a serial would break the columns or the row, so "A\tB\n" is printed as
    // "A?B?".
    const Case cases[] = {
        {"none attached: said on standard error, status 0", [](fakeusb::State& s) { s.devicePresent = false; }, "",
         "未找到 Switch 设备 16C0:27DA\n", {}},
        {"one", [](fakeusb::State&) {}, "1-1\t1-1\t高速\t可用\n", "", {"1-1", "1-1"}},
        {"two with serials, at two speeds",
         [](fakeusb::State& s) {
             attach(s, "SW-A", {console("SW-B", {2, 7})});
             s.more[0].speed = LIBUSB_SPEED_SUPER;
         },
         "SW-A\t1-1\t高速\t可用\nSW-B\t1-2.7\t超高速\t可用\n", "", {"1-1", "1-1", "1-2.7", "1-2.7"}},
        {"a shared serial names both by port", [](fakeusb::State& s) { attach(s, "SAME", {console("SAME", {2})}); },
         "1-1\t1-1\t高速\t可用\n1-2\t1-2\t高速\t可用\n", "", {"1-1", "1-1", "1-2", "1-2"}},
        {"one busy, told without disturbing it",
         [](fakeusb::State& s) {
             attach(s, "SW-A", {console("SW-B", {2})});
             // Interface 0 is claimed and interface 1 refused, so both claims of 1-1 are in the
             // record, and the listing still goes on to 1-2.
             s.claimRc[1] = LIBUSB_ERROR_BUSY;
         },
         "SW-A\t1-1\t高速\t被占用(另一个程序正在用它)\nSW-B\t1-2\t高速\t可用\n", "", {"1-1", "1-1", "1-2", "1-2"}},
        {"one without permission: named by its port",
         [](fakeusb::State& s) {
             attach(s, "SW-A", {console("SW-B", {2})});
             // A console that cannot be opened gives no serial, hence its port path in the first
             // column, and there is nothing to claim on it.
             s.more[0].openRc = LIBUSB_ERROR_ACCESS;
         },
         "SW-A\t1-1\t高速\t可用\n1-2\t1-2\t高速\t无权限(见 udev 规则 packaging/60-tovira.rules)\n", "", {"1-1", "1-1"}},
        {"one that fails otherwise",
         [](fakeusb::State& s) { s.openRc = LIBUSB_ERROR_IO; },
         "1-1\t1-1\t高速\t无法打开: " + fakeusb::errorText(LIBUSB_ERROR_IO) + "\n", "", {}},
        {"a serial with control bytes", [](fakeusb::State& s) { s.serial = "A\tB\n"; }, "A?B?\t1-1\t高速\t可用\n", "",
         {"1-1", "1-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeusb::reset();
        c.bus(fakeusb::state());
        const testutil::RunResult r = run({"devices"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(fakeusb::state().claimed, c.claimed);
        EXPECT_FALSE(fakeusb::anyHandleLive());
        EXPECT_FALSE(fakeusb::state().contextLive);
        // Stricter than for a run that opens a console: even the read that empties the file
        // channel would count here, and would take bytes from whoever uses the console next.
        EXPECT_TRUE(fakeusb::state().transfers.empty()) << "devices moved bytes";
    }
}

}  // namespace
