/*
 * Renders printf-style arguments into a string by formatting twice, once to measure and once to
 * fill.
 */
#include "posix/format.h"

#include <cstdio>

namespace tovira {

std::string vformatted(const char* format, va_list args) {
    va_list again;
    // Measuring uses up a va_list, so the filling pass needs its own.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n <= 0) return std::string();
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(size_t(n));
    return text;
}

std::string formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformatted(format, args);
    va_end(args);
    return text;
}

}  // namespace tovira
