/*
 * Supplies tests with repeatable filler text, directories and symbolic links.
 */
#include "support/test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace testutil {

std::string letters(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a short period, so the letter comes from
        // the higher ones.
        s[i] = char('a' + (x >> 16) % 26);
    }
    return s;
}

// ASSERT_EQ returns from this helper only, so the caller carries on after a failure.
void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

void makeLink(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

}  // namespace testutil
