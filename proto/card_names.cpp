#include "proto/card_names.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace tovira {

namespace proto {

bool decodeUtf8(const std::string& text, std::vector<uint32_t>& out) {
    out.clear();
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // C0 and C1 could only start overlong forms, F5 to FF values past
        // U+10FFFF.
        const size_t len = b < 0x80                 ? 1
                           : b >= 0xC2 && b <= 0xDF ? 2
                           : b >= 0xE0 && b <= 0xEF ? 3
                           : b >= 0xF0 && b <= 0xF4 ? 4
                                                    : 0;
        // On failure out keeps the code points decoded so far.
        if (len == 0 || i + len > text.size()) return false;
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
        // E4 B8 AD gives 0x4, then 0x138, then 0x4E2D.
        uint32_t cp = len == 1 ? b : b & (0x7Fu >> len);
        for (size_t k = 1; k < len; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        // Two-byte forms need no check here, since the lowest lead, C2, already gives 0x80.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        out.push_back(cp);
        i += len;
    }
    return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

CardNameCheck checkCardName(const std::string& name) {
    CardNameCheck check;
    std::vector<uint32_t> cps;
    if (!decodeUtf8(name, cps)) {
        check.rule = CardNameRule::NotUtf8;
        return check;
    }
    for (uint32_t cp : cps) {
        // strchr compares as char, so without the bound U+012A would be cut to 0x2A and refused as
        // an asterisk.
        if (cp < 0x20 || (cp < 0x80 && std::strchr("\"*/:<>?\\|", int(cp)) != nullptr)) {
            check.rule = CardNameRule::Forbidden;
            check.forbidden = cp;
            return check;
        }
        // Past U+FFFF a code point takes a surrogate pair, so U+1F600 counts as 2.
        check.units += cp >= 0x10000 ? 2 : 1;
    }
    // FAT drivers drop a trailing dot or space ("x." would reach "x"); of an
    // empty name, as of ".", nothing is left.
    if (cps.empty() || cps.back() == '.' || cps.back() == ' ') {
        check.rule = CardNameRule::TrailingDotOrSpace;
    } else if (check.units > kMaxCardNameUnits) {
        check.rule = CardNameRule::TooLong;
    }
    return check;
}

namespace {

struct FoldEntry {
    uint32_t cp;
    uint32_t to[4];
};
struct MarkRange {
    uint32_t first, last;
};

#include "proto/name_fold_table.inc"

bool isMark(uint32_t cp) {
    auto it = std::upper_bound(std::begin(kMarkRanges), std::end(kMarkRanges), cp,
                               [](uint32_t c, const MarkRange& r) { return c < r.first; });
    return it != std::begin(kMarkRanges) && cp <= std::prev(it)->last;
}

void appendKey(std::vector<uint32_t>& out, uint32_t cp) {
    // Hangul syllables decompose by rule into their leading consonant,
    // vowel and, when there is one, trailing consonant.
    if (cp >= 0xAC00 && cp <= 0xD7A3) {
        const uint32_t s = cp - 0xAC00;
        out.push_back(0x1100 + s / 588);
        out.push_back(0x1161 + (s % 588) / 28);
        if (s % 28 != 0) out.push_back(0x11A7 + s % 28);
        return;
    }
    auto it = std::lower_bound(std::begin(kFoldTable), std::end(kFoldTable), cp,
                               [](const FoldEntry& e, uint32_t c) { return e.cp < c; });
    if (it == std::end(kFoldTable) || it->cp != cp) {
        out.push_back(cp);
        return;
    }
    for (uint32_t t : it->to) {
        if (t != 0) out.push_back(t);
    }
}

}  // namespace

std::string nameKey(const std::string& name) {
    // Below 0x80 the fold table holds only A to Z, and no mark: a name of
    // ASCII alone folds byte by byte.
    std::string ascii = name;
    bool onlyAscii = true;
    for (char& c : ascii) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            onlyAscii = false;
            break;
        }
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    if (onlyAscii) return ascii;
    std::vector<uint32_t> cps;
    if (!decodeUtf8(name, cps)) {
        std::string s = name;
        for (char& c : s) {
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        }
        return s;
    }
    std::vector<uint32_t> key;
    key.reserve(cps.size());
    for (uint32_t cp : cps) appendKey(key, cp);
    // The marks on one letter in one order: NFD orders them by class, and
    // any order of a run stands for the same name here.
    for (size_t i = 0; i < key.size();) {
        if (!isMark(key[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < key.size() && isMark(key[j])) ++j;
        std::sort(key.begin() + long(i), key.begin() + long(j));
        i = j;
    }
    std::string s;
    s.reserve(name.size());
    for (uint32_t cp : key) appendUtf8(s, cp);
    return s;
}


}  // namespace proto

}  // namespace tovira
