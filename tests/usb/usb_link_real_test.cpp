// UsbLink over the real libusb on a machine where no console is attached.
#include <gtest/gtest.h>

#include <string>

#include "link/link.h"

using namespace tovira;

namespace {

// Opens the link through the real libusb and expects the full not-found text, so it holds only
// where no 16C0:27DA device is attached; the ASSERT ends the test if one is. Closing after the
// failed open must leave the link closed.
TEST(UsbLinkRealTest, OpenWithoutDeviceFailsWithHint) {
    UsbLink link;
    ASSERT_FALSE(link.open()) << "a device 16C0:27DA is attached; this test needs none";
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(std::string(link.lastError()),
              "未找到 Switch 设备 16C0:27DA\n"
              "  1) 确认用的是数据线(不是充电线),且 Switch 已开机\n"
              "  2) 确认已安装 Tovira sysmodule:SD:/atmosphere/contents/0100F2C9A76E3B14/ 下需有 exefs.nsp、toolbox.json、flags/boot2.flag\n"
              "  3) 装好后重启主机,或在 Tesla 菜单的 Sysmodules 里启用 Tovira\n"
              "  安装包: https://github.com/tovira-project/tovira-sysmodule/releases/latest (解压到 SD 卡根目录即可)\n"
              "  4) 若 Tovira.app 正在运行,先退出它(USB 接口独占)");
    link.close();
    EXPECT_FALSE(link.isOpen());
}

}  // namespace
