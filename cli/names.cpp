/*
 * Reduces names to comparison keys and reports why a card would refuse one. A key is made by
 * decoding the name, expanding each code point by table or by the Hangul rule, sorting each run of
 * marks and encoding the result. Case and composition are lost, so a key serves for comparing, not
 * as a path.
 */
#include "cli/names.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

namespace tovira {

namespace {

struct FoldEntry {
    uint32_t cp;
    // Unused slots hold 0, which appendKey skips.
    uint32_t to[4];
};
struct MarkRange {
    uint32_t first, last;
};

#include "cli/name_fold_table.inc"

bool isMark(uint32_t cp) {
    // Finds the first range starting after cp, so only the one before it can contain cp; this
    // needs kMarkRanges sorted and free of overlaps.
    auto it = std::upper_bound(std::begin(kMarkRanges), std::end(kMarkRanges), cp,
                               [](uint32_t c, const MarkRange& r) { return c < r.first; });
    return it != std::begin(kMarkRanges) && cp <= std::prev(it)->last;
}

void appendKey(std::vector<uint32_t>& out, uint32_t cp) {
    // Hangul syllables decompose by rule into their leading consonant,
    // vowel and, when there is one, trailing consonant.
    if (cp >= 0xAC00 && cp <= 0xD7A3) {
        // For U+D55C, s is 10588, which gives 0x1112, 0x1161 and, with remainder 4, 0x11AB.
        const uint32_t s = cp - 0xAC00;
        out.push_back(0x1100 + s / 588);
        out.push_back(0x1161 + (s % 588) / 28);
        if (s % 28 != 0) out.push_back(0x11A7 + s % 28);
        return;
    }
    // The binary search needs kFoldTable sorted by cp; a code point without an entry stands for
    // itself.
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
    std::vector<uint32_t> cps;
    if (!proto::decodeUtf8(name, cps)) {
        std::string s = name;
        for (char& c : s) {
            // An explicit range test, unlike tolower, cannot let the locale alter bytes above
            // 0x7F.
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
    for (uint32_t cp : key) proto::appendUtf8(s, cp);
    return s;
}

CardNameRule cardNameRule(const std::string& name, std::string& what, size_t& units) {
    const proto::CardNameCheck check = proto::checkCardName(name);
    // Set whatever the outcome, whereas what is written only for Forbidden and otherwise keeps the
    // caller's text.
    units = check.units;
    if (check.rule == CardNameRule::Forbidden) {
        if (check.forbidden < 0x20) {
            char shown[8];
            std::snprintf(shown, sizeof shown, "0x%02X", unsigned(check.forbidden));
            what = shown;
        } else {
            what = std::string(1, char(check.forbidden));
        }
    }
    return check.rule;
}

}  // namespace tovira
