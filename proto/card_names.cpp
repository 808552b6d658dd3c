/*
 * Turns UTF-8 into code points and back, and decides whether the card can hold a name.
 * checkCardName decodes the whole name first, then tests each character while adding up UTF-16
 * units, and looks at the ending and the length last. That order makes the reported rule the first
 * one broken.
 */
#include "proto/card_names.h"

#include <cstring>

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

}  // namespace proto

}  // namespace tovira
