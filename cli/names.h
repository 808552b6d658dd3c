// Names as the console's card and a Mac's disk take them: which names they
// take for one, and which they cannot hold.
#pragma once

#include <cstddef>
#include <string>

#include "proto/card_names.h"

namespace tovira {

// One key for every spelling of a name that a card or a Mac's disk takes
// for the same name (see proto/card_names.h).
using proto::nameKey;

// Whether the console's card (FAT32 or exFAT) can hold name as one entry's
// name, and if not, which rule it breaks: with Forbidden the character in
// what (a control character as its number), with TooLong the length in
// UTF-16 units in units.
using proto::CardNameRule;
CardNameRule cardNameRule(const std::string& name, std::string& what, size_t& units);

}  // namespace tovira
