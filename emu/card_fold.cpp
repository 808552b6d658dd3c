// Names as a FAT card takes them: its case folding and the names it refuses.
//
// This fold models one card, and stays apart from proto::nameKey on purpose.
// The key is the tool's and generous (full case folding, NFC and NFD alike),
// so that the tool never keeps apart two names that some card or a Mac takes
// for one; a card folds less, as exFAT's up-case table does, and the tool
// must not rely on knowing how much. One table for both would test the
// tool's handling of names against itself.
#include "emu/card_service.h"

#include <cstdint>
#include <string>
#include <vector>

#include "proto/card_names.h"

namespace tovira {

namespace emu {
namespace {

// The lower-case partner of an upper-case letter (Unicode's simple case
// folding) for the scripts a card's names are mostly written in: Latin with
// its extensions, Greek, Cyrillic, Armenian, and the full-width, circled and
// Roman-numeral letters. exFAT compares names through the upper-case table
// stored on the volume, which pairs the same letters; the few letters whose
// folding and upper case disagree (dotless i, dotted I, Kelvin sign) are left
// alone, so that no two names compare alike here that a card keeps apart.
uint32_t foldCodePoint(uint32_t c) {
    // Upper case at even code points, lower case right after.
    auto evenPair = [c] { return (c & 1) ? c : c + 1; };
    auto oddPair = [c] { return (c & 1) ? c + 1 : c; };
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
    if (c < 0x100) return c >= 0xC0 && c <= 0xDE && c != 0xD7 ? c + 0x20 : c;
    if (c <= 0x17F) {
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149) return c;
        if (c == 0x178) return 0xFF;
        if (c == 0x17F) return 's';
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return oddPair();
        return evenPair();
    }
    if (c >= 0x1C4 && c <= 0x1CC) return c <= 0x1C6 ? 0x1C6 : c <= 0x1C9 ? 0x1C9 : 0x1CC;
    if (c == 0x1F1 || c == 0x1F2) return 0x1F3;
    if (c >= 0x1CD && c <= 0x1DC) return oddPair();
    if ((c >= 0x1DE && c <= 0x1EF) || c == 0x1F4 || c == 0x1F5 || (c >= 0x1F8 && c <= 0x21F) ||
        (c >= 0x222 && c <= 0x233) || (c >= 0x246 && c <= 0x24F))
        return evenPair();
    if (c >= 0x370 && c <= 0x3FF) {
        if (c == 0x386) return 0x3AC;
        if (c >= 0x388 && c <= 0x38A) return c + 37;
        if (c == 0x38C) return 0x3CC;
        if (c == 0x38E || c == 0x38F) return c + 63;
        if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
        if (c == 0x3C2) return 0x3C3;
        if (c >= 0x3D8 && c <= 0x3EF) return evenPair();
        return c;
    }
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) return evenPair();
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return oddPair();
    if (c >= 0x531 && c <= 0x556) return c + 0x30;
    if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return evenPair();
    if (c == 0x1E9E) return 0xDF;
    if (c >= 0x2160 && c <= 0x216F) return c + 0x10;
    if (c >= 0x24B6 && c <= 0x24CF) return c + 26;
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
    return c;
}

}  // namespace

std::string foldName(const std::string& name) {
    std::vector<uint32_t> cps;
    if (!proto::decodeUtf8(name, cps)) {
        std::string s = name;
        for (char& ch : s)
            if (ch >= 'A' && ch <= 'Z') ch = char(ch + 0x20);
        return s;
    }
    std::string s;
    s.reserve(name.size());
    for (uint32_t c : cps) proto::appendUtf8(s, foldCodePoint(c));
    return s;
}

uint32_t fatNameStatus(const std::string& name) {
    const proto::CardNameRule rule = proto::checkCardName(name).rule;
    if (rule == proto::CardNameRule::Ok) return status::kOk;
    return rule == proto::CardNameRule::TooLong ? status::kNameTooLong : status::kInvalid;
}

}  // namespace emu

}  // namespace tovira
