// printf into a std::string, for the lines that are put together before
// they are written.
#pragma once

#include <cstdarg>
#include <string>

namespace tovira {

// format filled in with its arguments, whole; empty when it cannot be.
std::string formatted(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
std::string vformatted(const char* format, va_list args);

}  // namespace tovira
