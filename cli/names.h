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

}  // namespace tovira
