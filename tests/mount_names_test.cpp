// What the mounted card answers before and after the console does: the names
// it refuses itself, and the errno each refusal of a console becomes, in
// every numbering of the consoles' statuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "emu/card_service.h"
#include "mount/card_fs.h"
#include "proto/status.h"

using namespace tovira;

namespace {

TEST(MountNames, ErrnoOfEveryRefusalOfEitherNumbering) {
    namespace st = proto::status;
    struct Case {
        uint32_t status;
        int err;
    } const cases[] = {
        {st::kNoEntry, ENOENT},      {st::kExists, EEXIST},    {st::kNotDir, ENOTDIR},
        {st::kIsDir, EISDIR},        {st::kInvalid, EINVAL},   {st::kNoSpace, ENOSPC},
        {st::kNameTooLong, ENAMETOOLONG}, {st::kNotEmpty, ENOTEMPTY}, {st::kAccess, EACCES},
        {st::kIo, EIO},              {st::kProtocol, EIO},     {1234, EIO},
    };
    emu::CardOptions codes;
    std::string bad;
    ASSERT_TRUE(emu::CardOptions::parse("result-codes", codes, bad));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(mount::errnoFromStatus(emu::CardOptions().wireStatus(c.status)), c.err);
        EXPECT_EQ(mount::errnoFromStatus(codes.wireStatus(c.status)), c.err);
    }
    // The console system's own file-system results, and another module's.
    EXPECT_EQ(mount::errnoFromStatus(0x202), ENOENT);
    EXPECT_EQ(mount::errnoFromStatus(0x402), EEXIST);
    EXPECT_EQ(mount::errnoFromStatus(0x203), EIO);
}

TEST(MountNames, WhatTheCardCannotHold) {
    const std::string cjk100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "\xe5\x90\x8d";  // 名: 3 bytes, 1 UTF-16 unit
        return s;
    }();
    std::string emoji128;
    for (int i = 0; i < 128; ++i) emoji128 += "\xf0\x9f\x98\x80";  // 2 UTF-16 units each
    struct Case {
        std::string name;
        int result;
    } const cases[] = {
        {"hbmenu.nro", 0},
        {"名前 with space.txt", 0},
        {".hidden", 0},
        {cjk100, 0},  // 300 bytes, 100 units
        {std::string(255, 'a'), 0},
        {std::string(256, 'a'), -ENAMETOOLONG},
        {emoji128, -ENAMETOOLONG},  // 256 units
        {"a:b", -EINVAL},
        {"a*b", -EINVAL},
        {"a?", -EINVAL},
        {"a\"b", -EINVAL},
        {"<x>", -EINVAL},
        {"a\\b", -EINVAL},
        {"a|b", -EINVAL},
        {"tab\there", -EINVAL},
        {"x.", -EINVAL},
        {"y ", -EINVAL},
        {".", -EINVAL},
        {"..", -EINVAL},
        {"", -EINVAL},
        {"\xff\xfe", -EINVAL},       // not UTF-8
        {"\xc0\xaf", -EINVAL},       // an overlong '/'
        {"\xe5\x90", -EINVAL},       // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mount::cardNameErrno(c.name), c.result);
    }
}

}  // namespace
