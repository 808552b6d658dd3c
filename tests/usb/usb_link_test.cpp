// UsbLink against the fake libusb: opening, endpoint discovery, closing and
// the transfer loops, with no hardware.
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fake_libusb.h"
#include "fake_usb_fixture.h"
#include "link/link.h"

using namespace tovira;

namespace {

using fakeusb::AltSetting;
using fakeusb::Config;
using fakeusb::kBulk;
using fakeusb::kInterrupt;
using fakeusb::kIsochronous;
using Calls = std::vector<std::string>;

// Lines are separated by newlines with none at the end, because the caller adds its own. Tests
// compare the text whole, so a change of wording in the link has to be made here too.
const char kHint[] =
    "未找到 Switch 设备 16C0:27DA\n"
    "  1) 确认用的是数据线(不是充电线),且 Switch 已开机\n"
    "  2) 确认已安装 Tovira sysmodule:SD:/atmosphere/contents/0100F2C9A76E3B14/ 下需有 exefs.nsp、toolbox.json、flags/boot2.flag\n"
    "  3) 装好后重启主机,或在 Tesla 菜单的 Sysmodules 里启用 Tovira\n"
    "  安装包: https://github.com/tovira-project/tovira-sysmodule/releases/latest (解压到 SD 卡根目录即可)\n"
    "  4) 若 Tovira.app 正在运行,先退出它(USB 接口独占)";

#ifdef __linux__
// udev rules exist on Linux, so the advice is compiled in there; elsewhere the message is its
// first line alone.
const char kNoPermission[] =
    "找到 Switch 设备 16C0:27DA,但没有权限打开它\n"
    "  1) 安装 udev 规则(源码里的 packaging/60-tovira.rules;deb 包已自带):\n"
    "     sudo cp packaging/60-tovira.rules /etc/udev/rules.d/\n"
    "     sudo udevadm control --reload-rules && sudo udevadm trigger\n"
    "  2) 拔下数据线重新插上后再试\n"
    "  3) 该规则只放行在本机桌面登录的用户;通过 ssh 登录时需用 sudo 运行";
#else
const char kNoPermission[] = "找到 Switch 设备 16C0:27DA,但没有权限打开它";
#endif

// Expected for a claim that is busy and for one that is denied, since both mean that another
// program holds the interface.
const char kHeld[] =
    "Switch 设备 16C0:27DA 的 USB 接口已被另一个程序占用\n"
    "  1) 若 Tovira.app 正在运行,先退出它(USB 接口独占)\n"
    "  2) 若另一个 tovira-cli 正在运行,等它结束后再试";

// The order matters to several tests. The device list is freed once the device is open, which is
// allowed because the handle keeps its own reference. The descriptor is freed before the claims,
// so no later failure can leak it. The claim of interface 1 must stay last: the test of a busy
// interface 0 cuts off the last element. The read that follows the claims is kept apart in
// kDrainCalls, as some opens end before it.
const Calls kOpenCalls = {
    "init", "get_device_list", "open", "free_device_list", "get_device", "get_active_config_descriptor",
    "free_config_descriptor", "kernel_driver_active 0", "kernel_driver_active 1", "claim_interface 0",
    "claim_interface 1",
};
// The same four calls are expected after a failure that left the handle open, even if an interface
// was not claimed yet. The handle is closed before the context, as libusb requires.
const Calls kCloseCalls = {"release_interface 0", "release_interface 1", "close", "exit"};
// After the claims, a short read finds the file channel empty.
const Calls kDrainCalls = {"bulk_transfer"};

// Joins call lists in the order given, so an expectation reads as open, drain, close.
Calls concat(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

using UsbLinkTest = FakeUsbTest;

TEST_F(UsbLinkTest, NewLinkIsClosedWithEmptyErrorAndNoUsbWork) {
    {
        // The inner block ends the link's life before the record is checked, so the destructor is
        // covered along with the two calls of close().
        UsbLink fresh;
        EXPECT_FALSE(fresh.isOpen());
        // Whether files can be moved is a property of this kind of link, not of the connection, so
        // it holds before open().
        EXPECT_TRUE(fresh.supportsFileTransfer());
        EXPECT_STREQ(fresh.lastError(), "");
        EXPECT_EQ(fresh.streamInEndpoint(), 0);
        EXPECT_EQ(fresh.streamOutEndpoint(), 0);
        EXPECT_EQ(fresh.fileInEndpoint(), 0);
        EXPECT_EQ(fresh.fileOutEndpoint(), 0);
        fresh.close();
        fresh.close();
    }
    EXPECT_EQ(calls(), Calls{});
}

TEST_F(UsbLinkTest, OpenTakesDeviceAndInterfacesInOrder) {
    struct Case {
        const char* name;
        bool driverActive[2];
        Calls expected;
    };
    // Both interfaces are asked about, and a driver found is detached, before the first claim,
    // because a claim fails while a kernel driver is bound. Each detach comes straight after its
    // own question: with a driver on interface 1 alone, "detach_kernel_driver 1" stands between
    // "kernel_driver_active 1" and "claim_interface 0".
    const Case cases[] = {
        {"no kernel driver", {false, false}, concat({kOpenCalls, kDrainCalls})},
        {"driver on interface 1 detached",
         {false, true},
         {"init", "get_device_list", "open", "free_device_list", "get_device", "get_active_config_descriptor",
          "free_config_descriptor", "kernel_driver_active 0", "kernel_driver_active 1", "detach_kernel_driver 1",
          "claim_interface 0", "claim_interface 1", "bulk_transfer"}},
        {"drivers on both detached",
         {true, true},
         {"init", "get_device_list", "open", "free_device_list", "get_device", "get_active_config_descriptor",
          "free_config_descriptor", "kernel_driver_active 0", "detach_kernel_driver 0", "kernel_driver_active 1",
          "detach_kernel_driver 1", "claim_interface 0", "claim_interface 1", "bulk_transfer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeusb::reset();
        fakeusb::state().kernelDriverActive[0] = c.driverActive[0];
        fakeusb::state().kernelDriverActive[1] = c.driverActive[1];
        // A local link, so each case begins with one that was never opened. The fixture's own link
        // stays unused and its close() at the end makes no call.
        UsbLink l;
        ASSERT_TRUE(l.open()) << l.lastError();
        EXPECT_TRUE(l.isOpen());
        EXPECT_STREQ(l.lastError(), "");
        EXPECT_EQ(calls(), c.expected);
        l.close();
        EXPECT_FALSE(l.isOpen());
        // calls() still holds the opening calls, so the expected list is the whole life of the
        // link. Closing makes the same calls whether or not a driver was detached.
        EXPECT_EQ(calls(), concat({c.expected, kCloseCalls}));
    }
}

// What an earlier run left on the file channel is read away before open()
// returns, in short reads that stop at the first that brings nothing; the
// stream channel is not touched. The link then says whether more of the
// kind may follow (a client waits behind an unnumbered answer only then).
TEST_F(UsbLinkTest, OpenReadsAwayWhatAnEarlierRunLeft) {
    struct Case {
        const char* name;
        std::vector<fakeusb::Reply> waiting;
        // Includes the last read, the one that brings nothing and so ends the drain.
        size_t reads;
        bool strays;
    } cases[] = {
        {"nothing waiting", {}, 1, false},
        {"the rest of an answer", {fakeusb::bytes(std::vector<uint8_t>(300, 0xAB))}, 2, true},
        {"a large answer over several reads, then a timeout after some bytes",
         {fakeusb::accept(), fakeusb::accept(), fakeusb::timeout(100)}, 4, true},
        {"a read that fails ends it", {fakeusb::error(LIBUSB_ERROR_PIPE)}, 1, false},
    };
    // Traced for 300 waiting bytes: the first read takes them, the second finds no reply and times
    // out empty, so 2 reads and strays is true. In the third case timeout(100) still brought
    // bytes, so it does not end the drain and a fourth read is needed. A failed read ends it at
    // once and counts as having found nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeusb::reset();
        script(c.waiting);
        UsbLink l;
        // Emptying the channel is no condition for opening: the case whose read fails must open as
        // well.
        ASSERT_TRUE(l.open()) << l.lastError();
        EXPECT_TRUE(fakeusb::state().replies.empty());
        ASSERT_EQ(transfers().size(), c.reads);
        for (const fakeusb::Transfer& t : transfers()) {
            EXPECT_EQ(t.endpoint, 0x82);
            EXPECT_EQ(t.timeoutMs, UsbLink::kDrainReadMs);
            // 1024 bytes is the bulk packet size at SuperSpeed and a multiple of the 512 at high
            // speed, so such a length is whole packets at either speed.
            EXPECT_EQ(t.length % 1024, 0) << "a read that is not whole packets may overflow";
        }
        EXPECT_EQ(l.mayHoldStrayAnswers(), c.strays);
        l.close();
    }
}

// Told not to, open() reads nothing of the file channel and says that
// leftovers may be waiting; readUntilQuiet() then reads them away as open()
// would have.
TEST_F(UsbLinkTest, QuietReadLeftToTheCaller) {
    struct Case {
        const char* name;
        std::vector<fakeusb::Reply> waiting;
        size_t reads;
        // What readUntilQuiet() is to return: whether any read brought bytes.
        bool found;
    } cases[] = {
        {"nothing waiting", {}, 1, false},
        {"the rest of an answer", {fakeusb::bytes(std::vector<uint8_t>(300, 0xAB))}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeusb::reset();
        script(c.waiting);
        UsbLink l;
        // Has to come before open(), which is where the drain would happen.
        l.setQuietAtOpen(false);
        ASSERT_TRUE(l.open()) << l.lastError();
        // The list ends with the claims: no "bulk_transfer" follows, so the waiting bytes are
        // still there for the caller.
        EXPECT_EQ(calls(), kOpenCalls);
        EXPECT_TRUE(l.quietLeftToCaller());
        // Nobody has looked yet, so the careful answer is yes. After the quiet read the answer is
        // what was found, as checked below.
        EXPECT_TRUE(l.mayHoldStrayAnswers());
        EXPECT_EQ(l.readUntilQuiet(), c.found);
        EXPECT_TRUE(fakeusb::state().replies.empty());
        ASSERT_EQ(transfers().size(), c.reads);
        for (const fakeusb::Transfer& t : transfers()) {
            EXPECT_EQ(t.endpoint, 0x82);
            EXPECT_EQ(t.timeoutMs, UsbLink::kDrainReadMs);
        }
        // The duty is discharged by one readUntilQuiet(), whether or not it found anything.
        EXPECT_FALSE(l.quietLeftToCaller());
        EXPECT_EQ(l.mayHoldStrayAnswers(), c.found);
        l.close();
        // Opened again with the default, the drain is open()'s once more.
        fakeusb::reset();
        // The same link is used again, so the choice made above must be taken back before it
        // opens.
        l.setQuietAtOpen(true);
        ASSERT_TRUE(l.open()) << l.lastError();
        EXPECT_EQ(calls(), concat({kOpenCalls, kDrainCalls}));
        EXPECT_FALSE(l.quietLeftToCaller());
    }
}

TEST_F(UsbLinkTest, DestructorReleasesEverything) {
    {
        UsbLink l;
        ASSERT_TRUE(l.open());
        // Drops the opening calls inside the block, so what is recorded afterwards was done by the
        // destructor.
        forget();
    }
    EXPECT_EQ(calls(), kCloseCalls);
    EXPECT_FALSE(fakeusb::state().handleLive);
    EXPECT_FALSE(fakeusb::state().contextLive);
}

TEST_F(UsbLinkTest, EndpointDiscovery) {
    struct Case {
        const char* name;
        Config config;
        bool ok;
        // Checked for failed opens too: what was found before the link gave up is still reported,
        // with 0 for each endpoint that is lacking.
        uint8_t streamIn, streamOut, fileIn, fileOut;
    };
    // The braces nest as interface entries, their alternate settings, then number and endpoints.
    // An entry is matched by its interface number, not its place in the list, and only its first
    // alternate setting counts. Of the bulk endpoints in one direction the last wins: 0x82, 0x02,
    // 0x83 on interface 1 gives file IN 0x83. Interface 0 is the stream and 1 the files, so pairs
    // on 1 and 2 leave the stream at 0, 0 and make 0x81/0x01 the file pair.
    const Case cases[] = {
        {"plain device", fakeusb::goodConfig(), true, 0x81, 0x01, 0x82, 0x02},
        {"interrupt and isochronous endpoints ignored",
         {{{0, {{0x83, kInterrupt}, {0x81, kBulk}, {0x84, kIsochronous}, {0x01, kBulk}, {0x03, kInterrupt}}}},
          {{1, {{0x82, kBulk}, {0x85, kInterrupt}, {0x02, kBulk}}}}},
         true, 0x81, 0x01, 0x82, 0x02},
        {"interfaces listed out of order",
         {{{1, {{0x82, kBulk}, {0x02, kBulk}}}}, {{0, {{0x81, kBulk}, {0x01, kBulk}}}}},
         true, 0x81, 0x01, 0x82, 0x02},
        {"last bulk IN of interface 1 wins",
         {{{0, {{0x81, kBulk}, {0x01, kBulk}}}}, {{1, {{0x82, kBulk}, {0x02, kBulk}, {0x83, kBulk}}}}},
         true, 0x81, 0x01, 0x83, 0x02},
        {"last bulk OUT of interface 0 wins",
         {{{0, {{0x03, kBulk}, {0x81, kBulk}, {0x01, kBulk}}}}, {{1, {{0x82, kBulk}, {0x02, kBulk}}}}},
         true, 0x81, 0x01, 0x82, 0x02},
        {"entry without alternate settings skipped",
         {{}, {{0, {{0x81, kBulk}, {0x01, kBulk}}}}, {{1, {{0x82, kBulk}, {0x02, kBulk}}}}},
         true, 0x81, 0x01, 0x82, 0x02},
        {"interface 2 ignored",
         {{{0, {{0x81, kBulk}, {0x01, kBulk}}}}, {{2, {{0x83, kBulk}, {0x03, kBulk}}}}, {{1, {{0x82, kBulk}, {0x02, kBulk}}}}},
         true, 0x81, 0x01, 0x82, 0x02},
        {"interrupt IN on interface 0 is missing",
         {{{0, {{0x81, kInterrupt}, {0x01, kBulk}}}}, {{1, {{0x82, kBulk}, {0x02, kBulk}}}}},
         false, 0, 0x01, 0x82, 0x02},
        {"pairs on interfaces 1 and 2 leave interface 0 empty",
         {{{1, {{0x81, kBulk}, {0x01, kBulk}}}}, {{2, {{0x82, kBulk}, {0x02, kBulk}}}}},
         false, 0, 0, 0x81, 0x01},
        {"bulk endpoints only in a second alternate setting",
         {{{0, {}}, {0, {{0x81, kBulk}, {0x01, kBulk}}}}, {{1, {{0x82, kBulk}, {0x02, kBulk}}}}},
         false, 0, 0, 0x82, 0x02},
        {"no OUT on interface 1",
         {{{0, {{0x81, kBulk}, {0x01, kBulk}}}}, {{1, {{0x82, kBulk}, {0x83, kBulk}}}}},
         false, 0x81, 0x01, 0x83, 0},
        {"no interfaces", {}, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeusb::reset();
        fakeusb::state().config = c.config;
        // Destroyed at the end of each round, so a link that did open is closed before the next
        // reset() clears the fake.
        UsbLink l;
        EXPECT_EQ(l.open(), c.ok);
        EXPECT_EQ(l.isOpen(), c.ok);
        EXPECT_EQ(l.streamInEndpoint(), c.streamIn);
        EXPECT_EQ(l.streamOutEndpoint(), c.streamOut);
        EXPECT_EQ(l.fileInEndpoint(), c.fileIn);
        EXPECT_EQ(l.fileOutEndpoint(), c.fileOut);
        // Checked while a successful link is still open: the descriptor is needed for the search
        // alone and is not held until close().
        EXPECT_EQ(fakeusb::state().configsOutstanding, 0);
        if (!c.ok) {
            EXPECT_STREQ(l.lastError(), "端点不全 (设备固件异常)");
            // The search comes before the kernel drivers and the claims, so a device with the
            // wrong endpoints is given up without detaching anything.
            EXPECT_EQ(calls(), concat({{"init", "get_device_list", "open", "free_device_list", "get_device",
                                        "get_active_config_descriptor", "free_config_descriptor"},
                                       kCloseCalls}));
        }
    }
}

TEST_F(UsbLinkTest, OpenFailuresLeaveTheirTextAndTheLinkClosed) {
    struct Case {
        const char* name;
        std::function<void(fakeusb::State&)> setup;
        std::string text;
        // The complete record of the failed open(), its own cleaning up included; close() is not
        // called until after the comparison.
        Calls expected;
    };
    const std::string io = fakeusb::errorText(LIBUSB_ERROR_IO);
    // Each case fails one step further on, and the cleaning up grows with it: nothing after a
    // failed init, "exit" once the context exists, kCloseCalls once the device is open. An open
    // refused with NO_DEVICE gets the not-found hint, since the console has gone. For allocFailsAt
    // = 5 five transfers exist when the sixth fails; allocations are not in calls(), so it shows
    // as an open that releases after the claims without the drain read.
    const Case cases[] = {
        {"libusb_init fails", [](fakeusb::State& s) { s.initRc = LIBUSB_ERROR_NO_MEM; },
         "libusb_init: " + fakeusb::errorText(LIBUSB_ERROR_NO_MEM), {"init"}},
        // The lookup finds nothing: the device list tells an absent console
        // from one that is there but refused.
        {"no device", [](fakeusb::State& s) { s.devicePresent = false; }, kHint,
         {"init", "get_device_list", "free_device_list", "exit"}},
        {"present, no permission to open", [](fakeusb::State& s) { s.openRc = LIBUSB_ERROR_ACCESS; }, kNoPermission,
         {"init", "get_device_list", "open", "free_device_list", "exit"}},
        {"present, open fails otherwise", [](fakeusb::State& s) { s.openRc = LIBUSB_ERROR_IO; },
         "找到 Switch 设备 16C0:27DA,但无法打开: " + io,
         {"init", "get_device_list", "open", "free_device_list", "exit"}},
        {"present, gone before it is opened", [](fakeusb::State& s) { s.openRc = LIBUSB_ERROR_NO_DEVICE; }, kHint,
         {"init", "get_device_list", "open", "free_device_list", "exit"}},
        {"configuration unreadable", [](fakeusb::State& s) { s.configRc = LIBUSB_ERROR_IO; },
         "get_active_config: " + io,
         concat({{"init", "get_device_list", "open", "free_device_list", "get_device", "get_active_config_descriptor"},
                 kCloseCalls})},
        // Another program holds the interfaces: Linux says busy, macOS access denied.
        {"claim of interface 0 busy", [](fakeusb::State& s) { s.claimRc[0] = LIBUSB_ERROR_BUSY; }, kHeld,
         concat({Calls(kOpenCalls.begin(), kOpenCalls.end() - 1), kCloseCalls})},
        {"claim of interface 1 denied, both released", [](fakeusb::State& s) { s.claimRc[1] = LIBUSB_ERROR_ACCESS; },
         kHeld, concat({kOpenCalls, kCloseCalls})},
        {"claim fails otherwise", [](fakeusb::State& s) { s.claimRc[1] = LIBUSB_ERROR_IO; }, "claim_interface: " + io,
         concat({kOpenCalls, kCloseCalls})},
        // Out of memory while the transfers are made: a failure told, not a
        // throw, and the ones made already are freed.
        {"a transfer cannot be made", [](fakeusb::State& s) { s.allocFailsAt = 5; },
         "alloc_transfer: " + fakeusb::errorText(LIBUSB_ERROR_NO_MEM), concat({kOpenCalls, kCloseCalls})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeusb::reset();
        c.setup(fakeusb::state());
        UsbLink l;
        EXPECT_FALSE(l.open());
        EXPECT_FALSE(l.isOpen());
        // Compared as strings, so a difference is shown as text and not as two addresses.
        EXPECT_EQ(std::string(l.lastError()), c.text);
        EXPECT_EQ(calls(), c.expected);
        EXPECT_FALSE(fakeusb::state().handleLive);
        EXPECT_FALSE(fakeusb::state().contextLive);
        // The transfers made before the failing allocation must be freed by open() itself, not
        // left for close() or the destructor.
        EXPECT_EQ(fakeusb::state().transfersLive, 0);

        // Clears the record so that the next check sees what close() does alone: after a failed
        // open() there is nothing left to release, and a second release would act on a dead
        // handle.
        forget();
        l.close();
        EXPECT_EQ(calls(), Calls{}) << "close() after a failed open";
    }
}

TEST_F(UsbLinkTest, NotFoundHintHasSixLinesStoredWhole) {
    fakeusb::state().devicePresent = false;
    ASSERT_FALSE(link.open());
    // Copied into a string, so the lines can be cut out of it without depending on the link's
    // storage.
    std::string hint = link.lastError();
    std::vector<std::string> lines;
    size_t start = 0;
    // Each pass takes the text up to a newline and steps over it. The text does not end in one, so
    // the last line is added after the loop: five newlines make six lines.
    for (size_t nl; (nl = hint.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(hint.substr(start, nl - start));
    }
    lines.push_back(hint.substr(start));
    // Stops the test here if lines are missing, as lines[5] would otherwise be read past the end.
    ASSERT_EQ(lines.size(), 6u) << hint;
    EXPECT_EQ(lines[0], "未找到 Switch 设备 16C0:27DA");
    EXPECT_EQ(lines[5], "  4) 若 Tovira.app 正在运行,先退出它(USB 接口独占)");
}

TEST_F(UsbLinkTest, FailedOpenKeepsTextThroughALaterSuccess) {
    fakeusb::state().claimRc[1] = LIBUSB_ERROR_ACCESS;
    ASSERT_FALSE(link.open());
    const std::string text = link.lastError();
    // Changes the script without a reset, so the same link meets the same device, which now lets
    // itself be claimed.
    fakeusb::state().claimRc[1] = 0;
    ASSERT_TRUE(link.open());
    // A success does not clear the text, so a caller must go by what open() returns and read
    // lastError() only after a failure.
    EXPECT_EQ(link.lastError(), text);
}

TEST_F(UsbLinkTest, ReopenAfterCloseRediscoversEndpoints) {
    openLink();
    link.close();
    // The new configuration has no bulk OUT on interface 1. close() keeps the addresses, so if
    // open() did not clear them first, the 0x02 of the earlier opening would fill the gap and the
    // device would pass as complete.
    fakeusb::state().config = {{{0, {{0x81, kBulk}, {0x01, kBulk}}}}, {{1, {{0x82, kBulk}}}}};
    EXPECT_FALSE(link.open());
    EXPECT_STREQ(link.lastError(), "端点不全 (设备固件异常)");
    EXPECT_EQ(link.fileOutEndpoint(), 0);
}

TEST_F(UsbLinkTest, SecondCloseMakesNoCall) {
    openLink();
    link.close();
    // Nothing comes before the release: close() does not read or write on the channels on its way
    // out.
    EXPECT_EQ(calls(), kCloseCalls);
    forget();
    link.close();
    EXPECT_EQ(calls(), Calls{});
    // close() keeps the addresses.
    EXPECT_EQ(link.fileOutEndpoint(), 0x02);
}

TEST_F(UsbLinkTest, TransfersOnClosedLinkFailWithoutUsb) {
    // Both states must act alike although the addresses differ: a link closed after use still
    // reports its endpoints, so the transfers must be stopped by the absent handle and not by an
    // address of 0.
    for (bool wasOpen : {false, true}) {
        SCOPED_TRACE(wasOpen ? "closed after open" : "never opened");
        fakeusb::reset();
        UsbLink l;
        if (wasOpen) {
            ASSERT_TRUE(l.open());
            l.close();
        }
        forget();
        uint8_t buf[64] = {};
        EXPECT_FALSE(l.fileWrite(buf, 10, 100));
        // Nothing to move is a success even without a device, because the length is looked at
        // before the handle.
        EXPECT_TRUE(l.fileWrite(buf, 0, 100));
        EXPECT_FALSE(l.fileRead(buf, 10, 100));
        EXPECT_FALSE(l.streamRead(buf, 10, 100));
        // The single reads return -1 for a failure, which keeps it apart from 0, a timeout with
        // nothing received.
        EXPECT_EQ(l.fileReadSome(buf, 10, 100), -1);
        EXPECT_EQ(l.streamReadSome(buf, 10, 100), -1);
        EXPECT_FALSE(l.handshake(true, false, 7, 50));
        // The closed link is reported as a failed HELLO read with the text for no device, not as a
        // HELLO that did not come in time.
        EXPECT_EQ(std::string(l.lastError()), "接收 HELLO 失败: " + fakeusb::errorText(LIBUSB_ERROR_NO_DEVICE));
        EXPECT_EQ(calls(), Calls{});
    }
}

enum class Op { FileWrite, FileRead, StreamRead };

TEST_F(UsbLinkTest, WholeBufferLoops) {
    struct Case {
        const char* name;
        Op op;
        int len;
        // Used in the order in which transfers start, so for a queued write the second reply
        // belongs to the second piece, even though the pieces were handed over together.
        std::vector<fakeusb::Reply> replies;
        bool ok;
        // Lengths asked for by the transfers that started. One cancelled in the queue before its
        // turn is not listed, so the count shows how far the bus got.
        std::vector<int> lengths;
        // open() submits nothing, as its drain is a synchronous read. The fake's count is
        // therefore still 0 when the call under test begins.
        int refuseSubmit = -1;  // the call's submission that libusb refuses, from 0
    };
    using fakeusb::accept;
    using fakeusb::error;
    using fakeusb::later;
    using fakeusb::timeout;
    // Each timeout case waits this long for real: the link keeps the clock.
    constexpr unsigned kTimeoutMs = 40;
    // A piece is at most 32768 bytes: 100000 = 3 * 32768 + 1696. After a short transfer the rest
    // is cut anew: a 40000 byte stream read gets 5, then 7, then 32768, leaving 7220. A timeout
    // after 1000 bytes of the second queued piece resumes at 33768, and the remaining 66232 become
    // 32768, 32768, 696. A timeout that moved nothing fails the call, as does any other error,
    // even after some bytes. With the device gone the second piece starts when the first ends, but
    // the newest are cancelled first, so the third and fourth do not.
    const Case cases[] = {
        {"100000 bytes out in pieces", Op::FileWrite, 100000, {accept(), accept(), accept(), accept()}, true,
         {32768, 32768, 32768, 1696}},
        {"100000 bytes in in pieces", Op::FileRead, 100000, {accept(), accept(), accept(), accept()}, true,
         {32768, 32768, 32768, 1696}},
        {"write timeout after 1000 bytes goes on", Op::FileWrite, 32768, {timeout(1000), accept()}, true,
         {32768, 31768}},
        {"read timeout after 1000 bytes goes on", Op::FileRead, 32768, {timeout(1000), accept()}, true,
         {32768, 31768}},
        {"stream read short pieces", Op::StreamRead, 40000, {accept(5), timeout(7), accept(), accept()}, true,
         {32768, 32768, 32768, 7220}},
        {"success with nothing is retried", Op::FileWrite, 10, {accept(0), accept()}, true, {10, 10}},
        {"write timeout with nothing fails", Op::FileWrite, 100, {timeout(0)}, false, {100}},
        {"read timeout with nothing fails", Op::FileRead, 100, {timeout(0)}, false, {100}},
        {"write timeout with nothing after progress fails", Op::FileWrite, 40000, {accept(), timeout(0)}, false,
         {32768, 7232}},
        {"other error after some bytes fails", Op::FileWrite, 1000, {error(LIBUSB_ERROR_IO, 500)}, false, {1000}},
        {"read pipe error fails", Op::FileRead, 1000, {accept(10), error(LIBUSB_ERROR_PIPE, 0)}, false, {1000, 990}},
        // Four transfers queued at once: a timeout of the second after 1000
        // bytes cancels the two behind it before they start, and the write
        // goes on from its byte 33768.
        {"queued write: a timeout after some bytes goes on from the first byte not moved", Op::FileWrite, 100000,
         {accept(), timeout(1000), accept(), accept(), accept()}, true, {32768, 32768, 32768, 32768, 696}},
        {"queued write: a timeout with nothing behind a whole transfer fails", Op::FileWrite, 100000,
         {accept(), timeout(0)}, false, {32768, 32768}},
        // The controller starts the third when the second fails; it is
        // cancelled with nothing moved.
        {"queued write: an error behind a whole transfer fails", Op::FileWrite, 100000,
         {accept(), error(LIBUSB_ERROR_IO, 100)}, false, {32768, 32768, 32768}},
        {"queued write: the device gone", Op::FileWrite, 100000, {error(LIBUSB_ERROR_NO_DEVICE)}, false,
         {32768, 32768}},
        // The second comes short and the controller has already sent the
        // third and fourth: going on from the gap would send those bytes
        // twice, so the write fails.
        {"queued write: bytes moved behind a short transfer fail the write", Op::FileWrite, 100000,
         {accept(), accept(1000), accept(), accept()}, false, {32768, 32768, 32768, 1696}},
        // The first ends only after its timeout, but had moved everything:
        // the write goes on behind it, each byte once.
        {"queued write: a transfer cancelled at its timeout with all moved goes on", Op::FileWrite, 100000,
         {later(100, accept()), accept(), accept(), accept()}, true, {32768, 32768, 32768, 1696}},
        // libusb refuses the third submission: the call waits for the two in
        // flight before it returns, the first of them cancelled mid-way.
        {"queued write: a refused submission fails once those in flight have ended", Op::FileWrite, 100000,
         {later(100, accept())}, false, {32768}, 2},
        {"queued write: the first submission refused", Op::FileWrite, 100000, {}, false, {}, 0},
        {"write of 0 bytes", Op::FileWrite, 0, {}, true, {}},
        {"write of negative length", Op::FileWrite, -5, {}, true, {}},
        {"read of 0 bytes", Op::FileRead, 0, {}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeusb::reset();
        UsbLink l;
        ASSERT_TRUE(l.open());
        forget();
        script(c.replies);
        // Set after open(), next to the replies, and put back to -1 by the reset() of the next
        // case.
        fakeusb::state().refuseSubmitAt = c.refuseSubmit;

        // At least one byte, so that data() is a real address for the lengths 0 and -5 as well.
        std::vector<uint8_t> buf(size_t(c.len > 0 ? c.len : 1));
        if (c.op == Op::FileWrite) {
            // Each byte depends on its position, so a piece sent twice, left out or out of order
            // shows in the comparison below.
            for (size_t i = 0; i < buf.size(); ++i) buf[i] = fakeusb::patternByte(i);
        }
        bool ok = false;
        uint8_t ep = 0;
        switch (c.op) {
            case Op::FileWrite: ok = l.fileWrite(buf.data(), c.len, kTimeoutMs); ep = 0x02; break;
            case Op::FileRead: ok = l.fileRead(buf.data(), c.len, kTimeoutMs); ep = 0x82; break;
            case Op::StreamRead: ok = l.streamRead(buf.data(), c.len, kTimeoutMs); ep = 0x81; break;
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(transferLengths(), c.lengths);
        EXPECT_TRUE(fakeusb::state().replies.empty()) << "replies left unused";
        // A transfer still in flight would go on using the caller's buffer after the call has
        // returned, so even a failing call must wait for each one to end.
        EXPECT_EQ(fakeusb::state().inFlight, 0u) << "returned with a transfer in flight";
        for (const fakeusb::Transfer& t : transfers()) {
            EXPECT_EQ(t.endpoint, ep);
            EXPECT_TRUE(t.submitted);
            EXPECT_EQ(t.timeoutMs, 0u) << "libusb would start the clock of a queued transfer too early";
        }
        // The whole-buffer calls tell a failure by their return value alone and leave the text as
        // it was.
        EXPECT_STREQ(l.lastError(), "");

        // Every byte went or came in order, each exactly once.
        if (c.ok && c.op == Op::FileWrite) {
            std::vector<uint8_t> sent;
            // Joins what each transfer took, not what it was asked to take. A transfer cut short
            // and the one that resumes behind it must fit together without gap or overlap.
            for (const fakeusb::Transfer& t : transfers()) sent.insert(sent.end(), t.sent.begin(), t.sent.end());
            EXPECT_EQ(sent.size(), size_t(c.len > 0 ? c.len : 0));
            EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buf.begin()));
        }
        if (c.ok && c.op != Op::FileWrite && c.len > 0) {
            // forget() set this count to 0 after the opening, so the first byte delivered is
            // patternByte(0) and buf[i] must be patternByte(i).
            EXPECT_EQ(fakeusb::state().inBytesDelivered, size_t(c.len));
            size_t wrong = 0;
            // Counts the wrong bytes, so a shifted buffer gives one failure and not one for each
            // of its thousands of bytes.
            for (size_t i = 0; i < buf.size(); ++i) wrong += buf[i] != fakeusb::patternByte(i);
            EXPECT_EQ(wrong, 0u);
        }
    }
}

TEST_F(UsbLinkTest, WholeBufferLoopTakesTheGivenEndpoint) {
    openLink();
    script({fakeusb::accept(), fakeusb::accept()});
    uint8_t buf[16] = {};
    // Neither 0x85 nor 0x05 is in the device's configuration, so a link that put its own
    // discovered endpoints in their place would be caught.
    EXPECT_TRUE(link.readExact(0x85, buf, 16, 0));
    EXPECT_TRUE(link.writeExact(0x05, buf, 16, 123));
    ASSERT_EQ(transfers().size(), 2u);
    EXPECT_EQ(transfers()[0].endpoint, 0x85);
    EXPECT_EQ(transfers()[1].endpoint, 0x05);
}

// Each transfer has the whole timeout from the moment the ones before it
// ended, however long the call takes in all; 0 waits without limit.
TEST_F(UsbLinkTest, EachTransferGetsTheWholeTimeoutFromItsTurn) {
    using fakeusb::accept;
    using fakeusb::later;
    struct Case {
        const char* name;
        int len;
        unsigned timeoutMs;
        std::vector<fakeusb::Reply> replies;
        bool ok;
        // A lower limit only: how much longer it takes depends on the machine.
        int atLeastMs;
    };
    // Four transfers of 40 ms take 160 ms in all, beyond the 60 ms timeout, yet each is in time
    // for itself. In the second case the first piece of 32768 ends at 80 ms and the silent second
    // has 100 ms from then, so the call fails at 180 ms or later. A clock started at submission
    // would give up at 100.
    const Case cases[] = {
        {"four transfers, each in time, longer than one timeout in all", 4 * 32768, 60,
         {later(40, accept()), later(40, accept()), later(40, accept()), later(40, accept())}, true, 160},
        {"a silent second transfer fails a whole timeout after the first ended", 40000, 100,
         {later(80, accept())}, false, 180},
        {"no limit", 100, 0, {later(50, accept())}, true, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeusb::reset();
        UsbLink l;
        ASSERT_TRUE(l.open());
        forget();
        script(c.replies);
        std::vector<uint8_t> buf(size_t(c.len));
        // Started after the link is open, so the time of the drain read is not counted.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(l.fileWrite(buf.data(), c.len, c.timeoutMs), c.ok);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.atLeastMs));
        EXPECT_TRUE(fakeusb::state().replies.empty());
    }
}

// A whole frame's payload in flight at once, from transfers made when the
// link opened; reads one transfer at a time.
TEST_F(UsbLinkTest, WritesKeepTransfersQueuedWithoutAllocating) {
    openLink();
    // Taken after the opening, in which the transfers are made; any allocation while data moves
    // would raise the count checked at the end.
    const int allocated = fakeusb::state().transfersAllocated;
    // 1 << 20 bytes are exactly 32 pieces of 32768, which is why 32 answers are scripted and 32
    // equal lengths expected.
    std::vector<uint8_t> buf(1 << 20);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = fakeusb::patternByte(i);
    script(std::vector<fakeusb::Reply>(32, fakeusb::accept()));
    EXPECT_TRUE(link.fileWrite(buf.data(), int(buf.size()), 10000));
    // Equality checks both sides: the queue is filled to its depth and not beyond it.
    EXPECT_EQ(fakeusb::state().mostInFlight, size_t(UsbLink::kQueueDepth));
    EXPECT_EQ(transferLengths(), std::vector<int>(32, 32768));
    std::vector<uint8_t> sent;
    for (const fakeusb::Transfer& t : transfers()) sent.insert(sent.end(), t.sent.begin(), t.sent.end());
    EXPECT_EQ(sent, buf);

    // The highest count must be started over, or the reads would be measured by the write before
    // them.
    fakeusb::state().mostInFlight = 0;
    // 100000 bytes take four reads, and there are two such calls, one on each IN endpoint.
    script(std::vector<fakeusb::Reply>(8, fakeusb::accept()));
    EXPECT_TRUE(link.fileRead(buf.data(), 100000, 10000));
    EXPECT_TRUE(link.streamRead(buf.data(), 100000, 10000));
    EXPECT_EQ(fakeusb::state().mostInFlight, 1u);
    EXPECT_EQ(fakeusb::state().transfersAllocated, allocated);
}

TEST_F(UsbLinkTest, SingleReads) {
    struct Case {
        const char* name;
        bool stream;
        fakeusb::Reply reply;
        // The number of bytes received, 0 for a timeout with nothing, or -1 for an error. Bytes
        // that came with an error are not reported: an overflow after 20 bytes is -1.
        int expected;
    };
    const Case cases[] = {
        {"file timeout with nothing", false, fakeusb::timeout(0), 0},
        {"file timeout after some bytes", false, fakeusb::timeout(300), 300},
        {"file partial success", false, fakeusb::accept(50), 50},
        {"file full success", false, fakeusb::accept(), 524328},
        {"file I/O error", false, fakeusb::error(LIBUSB_ERROR_IO), -1},
        {"file error after bytes", false, fakeusb::error(LIBUSB_ERROR_OVERFLOW, 20), -1},
        {"stream timeout with nothing", true, fakeusb::timeout(0), 0},
        {"stream partial", true, fakeusb::timeout(12), 12},
        {"stream device gone", true, fakeusb::error(LIBUSB_ERROR_NO_DEVICE), -1},
    };
    // 524328 is 16 * 32768 + 40, well over the piece size of the whole-buffer loops, so a read cut
    // to that size could not go unnoticed.
    std::vector<uint8_t> buf(524328);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeusb::reset();
        UsbLink l;
        ASSERT_TRUE(l.open());
        forget();
        script({c.reply});
        int got = c.stream ? l.streamReadSome(buf.data(), int(buf.size()), 250)
                           : l.fileReadSome(buf.data(), int(buf.size()), 250);
        EXPECT_EQ(got, c.expected);
        // One call is one transfer, even when it comes back short or empty; going on is left to
        // the caller.
        ASSERT_EQ(transfers().size(), 1u);
        // One transfer with the whole length: no 32768 cap here.
        EXPECT_EQ(transfers()[0].length, 524328);
        EXPECT_EQ(transfers()[0].endpoint, c.stream ? 0x81 : 0x82);
        // Here libusb is given the timeout itself, unlike in the whole-buffer loops, because a
        // single transfer has no others to wait behind.
        EXPECT_EQ(transfers()[0].timeoutMs, 250u);
        EXPECT_STREQ(l.lastError(), "");
    }
}

}  // namespace
