// Display columns of text on a terminal, and text shortened to a number of
// them.
#pragma once

#include <cstddef>
#include <string>

namespace tovira {

// Display columns of text: UTF-8 decoded, East Asian wide and fullwidth
// characters 2, combining marks 0, anything else (an invalid byte included)
// 1.
size_t displayWidth(const std::string& text);
// text shortened in the middle to at most columns display columns, keeping
// its start and its extension, joined by "…"; text itself when it fits.
std::string fitWidth(const std::string& text, size_t columns);
// The longest start of text within columns, never splitting a character.
std::string headWithin(const std::string& text, size_t columns);

}  // namespace tovira
