// Names as the console's card and a Mac's disk take them: which names they
// take for one, and which they cannot hold.
#pragma once

#include <string>

namespace tovira {

// One key for every spelling of a name that a case-folding, normalising
// file system (a FAT32 or exFAT card, a Mac's disk) takes for the same
// name: case folded, and NFC and NFD alike. Bytes that are not UTF-8 stay
// as they are (ASCII letters folded). Generous on purpose: two names that
// any such system may take for one get one key.
std::string nameKey(const std::string& name);

// Whether the console's card (FAT32 or exFAT) can hold name as one entry's
// name, and if not, which rule it breaks.
enum class CardNameRule {
    Ok,
    NotUtf8,        // the card keeps names in UTF-16
    Forbidden,      // holds one of " * / : < > ? \ | or a control character (in what)
    TrailingDotOrSpace,
    TooLong,        // more than 255 UTF-16 units (their count in units)
};
CardNameRule cardNameRule(const std::string& name, std::string& what, size_t& units);

}  // namespace tovira
