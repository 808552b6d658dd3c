// The names a FAT32 or exFAT card holds, as the tool, the emulated card and
// the mount all judge them: the edges where hand-written UTF-8 walks and
// character lists most easily part ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/card_names.h"

using namespace tovira;

namespace {

std::string times(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ProtoNames, Utf8AtItsEdges) {
    struct Edge {
        uint32_t cp;
        size_t bytes;
    } const edges[] = {
        {0x00, 1},   {0x7F, 1},   {0x80, 2},    {0x7FF, 2},    {0x800, 3},
        {0xD7FF, 3}, {0xE000, 3}, {0xFFFF, 3},  {0x10000, 4},  {0x10FFFF, 4},
    };
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.cp);
        std::string s = "x";
        proto::appendUtf8(s, e.cp);
        EXPECT_EQ(s.size(), 1 + e.bytes);
        std::vector<uint32_t> cps{1, 2, 3};  // what was there goes
        ASSERT_TRUE(proto::decodeUtf8(s, cps));
        EXPECT_EQ(cps, (std::vector<uint32_t>{'x', e.cp}));
    }
    const char* const notUtf8[] = {
        "\x80",              // a stray continuation byte
        "\xe5\x90",          // cut short
        "\xe5\x90x",         // cut by a letter
        "\xc0\x80",          // NUL, overlong
        "\xe0\x9f\xbf",      // U+07FF in three bytes
        "\xf0\x8f\xbf\xbf",  // U+FFFF in four
        "\xed\xa0\x80",      // a high surrogate
        "\xed\xbf\xbf",      // a low one
        "\xf4\x90\x80\x80",  // past U+10FFFF
        "\xf5\x80\x80\x80",
        "\xff",
    };
    for (const char* s : notUtf8) {
        SCOPED_TRACE(testing::PrintToString(std::string(s)));
        std::vector<uint32_t> cps;
        EXPECT_FALSE(proto::decodeUtf8(s, cps));
    }
}

TEST(ProtoNames, TheFirstRuleANameBreaks) {
    using R = proto::CardNameRule;
    const std::string emoji = "\xf0\x9f\x98\x80";  // two UTF-16 units
    struct Case {
        std::string name;
        R rule;
        uint32_t forbidden;  // Forbidden only
        size_t units;        // Ok and TooLong only
    } const cases[] = {
        {"a.txt", R::Ok, 0, 5},
        {"del\x7f", R::Ok, 0, 4},                  // DEL is no control character to FAT
        {"\xc2\x85nel", R::Ok, 0, 4},              // nor are the C1 controls
        {"\xef\xbc\x9a", R::Ok, 0, 1},             // a full-width colon is not ':'
        {"tab\there", R::Forbidden, '\t', 0},
        {std::string("nul\0x", 5), R::Forbidden, 0, 0},
        {"a\x1f:b", R::Forbidden, 0x1F, 0},        // the first one
        {"a:b*", R::Forbidden, ':', 0},
        {"sub/dir", R::Forbidden, '/', 0},
        {"bad:.", R::Forbidden, ':', 0},           // characters before the ending
        {"\xff:", R::NotUtf8, 0, 0},               // UTF-8 before characters
        {"\xed\xa0\x80", R::NotUtf8, 0, 0},
        {"x.", R::TrailingDotOrSpace, 0, 0},
        {"y ", R::TrailingDotOrSpace, 0, 0},
        {".", R::TrailingDotOrSpace, 0, 0},
        {"..", R::TrailingDotOrSpace, 0, 0},
        {"", R::TrailingDotOrSpace, 0, 0},
        {times("x", 300) + ".", R::TrailingDotOrSpace, 0, 0},  // the ending before the length
        {times(emoji, 127) + "x", R::Ok, 0, 255},
        {times(emoji, 128), R::TooLong, 0, 256},
        {times("\xe5\x90\x8d", 256), R::TooLong, 0, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name.substr(0, 12)));
        const proto::CardNameCheck check = proto::checkCardName(c.name);
        EXPECT_EQ(check.rule, c.rule);
        if (c.rule == R::Forbidden) {
            EXPECT_EQ(check.forbidden, c.forbidden);
        }
        if (c.rule == R::Ok || c.rule == R::TooLong) {
            EXPECT_EQ(check.units, c.units);
        }
    }
}

// One key for the spellings a folding card takes for one name, and apart
// keys for the rest: a name of ASCII alone folds A to Z and nothing else,
// and a name with one byte past ASCII anywhere goes the whole way.
TEST(ProtoNames, NameKeys) {
    std::string everyAscii;
    for (int c = 1; c < 0x80; ++c) everyAscii += char(c);
    std::string everyFolded = everyAscii;
    for (char& c : everyFolded) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    struct Row {
        std::string a, b;
        bool same;
    } const rows[] = {
        {"Game.NRO", "game.nro", true},
        {everyAscii, everyFolded, true},
        {std::string("A\0B", 3), std::string("a\0b", 3), true},
        // The neighbours of A to Z and of a to z stay themselves.
        {"@", "`", false},
        {"[", "{", false},
        {"Z", "z", true},
        {"A", "a", true},
        // Beyond ASCII at the end, and at the start: case and NFC/NFD alike.
        {"Ab\xC3\x89", "ab\xC3\xA9", true},
        {"Ab\xC3\x89", "abE\xCC\x81", true},
        {"\xC3\x89" "ab", "e\xCC\x81" "AB", true},
        {"Ab\xC3\x89", "abe", false},
        // Not UTF-8: the ASCII letters folded, the other bytes as they are.
        {"ZZ\xFF", "zz\xFF", true},
        {"ZZ\xFF", "zz\xFE", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.a) + " " + testing::PrintToString(r.b));
        EXPECT_EQ(proto::nameKey(r.a) == proto::nameKey(r.b), r.same);
    }
    // The ASCII key is the name with A to Z folded, byte for byte.
    EXPECT_EQ(proto::nameKey(everyAscii), everyFolded);
}

}  // namespace
