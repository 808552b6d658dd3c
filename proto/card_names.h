// Names on the console's card, a FAT32 or exFAT file system that keeps them
// in UTF-16: the UTF-8 they travel in, which names the card can hold, and
// which names may stand for one entry. Both ends use it, so the tool refuses
// up front exactly what a card refuses.
//
// Two names stand for one entry at one of two levels:
//   - exactly, byte for byte: a card (or disk) that keeps case;
//   - by nameKey(): case folded and NFC and NFD alike, the most any card or
//     a Mac's disk may take for one. The tool's walks and the mount use this
//     level, and where it says "alike" on the card, one Stat decides.
// The emulated console folds with a table of its own (emu/card_fold.cpp):
// it models one card's rule, which the tool must not rely on knowing.
// Each room answers checkCardName() in its own terms: the tool with a text
// (cli/names.h cardNameRule), the mount with an errno (cardNameErrno), the
// emulated console with a status (fatNameStatus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovira {

namespace proto {

// The code points of text into out (replacing what it held); false for bytes
// that are not UTF-8: a stray or cut-short sequence, an overlong form, a
// surrogate, a value past U+10FFFF.
bool decodeUtf8(const std::string& text, std::vector<uint32_t>& out);
// Appends cp, a code point decodeUtf8 can give, to out in UTF-8.
void appendUtf8(std::string& out, uint32_t cp);

// The most UTF-16 units one name on the card may take.
constexpr size_t kMaxCardNameUnits = 255;

// The first rule a name breaks, in this order.
enum class CardNameRule {
    Ok,
    NotUtf8,             // the card keeps names in UTF-16
    Forbidden,           // one of " * / : < > ? \ | or a control character (U+0000 to U+001F)
    TrailingDotOrSpace,  // also an empty name ("." and ".." end in a dot)
    TooLong,             // more than kMaxCardNameUnits UTF-16 units
};

struct CardNameCheck {
    CardNameRule rule = CardNameRule::Ok;
    uint32_t forbidden = 0;  // Forbidden: the first code point the card refuses
    size_t units = 0;        // the name's length in UTF-16 units (Ok, TrailingDotOrSpace, TooLong)
};

// Whether the card can hold name as one entry's name. DEL (U+007F) and the
// C1 controls are ordinary characters to FAT and exFAT.
CardNameCheck checkCardName(const std::string& name);

// One key for every spelling of a name that a case-folding, normalising
// file system (a FAT32 or exFAT card, a Mac's disk) takes for the same
// name: case folded, and NFC and NFD alike. Bytes that are not UTF-8 stay
// as they are (ASCII letters folded). Generous on purpose: two names that
// any such system may take for one get one key.
std::string nameKey(const std::string& name);

}  // namespace proto

}  // namespace tovira
