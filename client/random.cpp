#include "client/random.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

namespace tovira {
namespace client {

std::string randomSuffix() {
    static std::atomic<uint64_t> counter{0};
    // Asked once: a tree download makes a name for every file. A forked child
    // keeps the parent's value, which only costs an O_EXCL retry at worst.
    static const uint64_t pid = uint64_t(getpid());
    // Mixed, so that consecutive calls differ in every character.
    uint64_t x = mix64(uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (pid << 32) ^
                       (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull));
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    for (int i = 0; i < 6; ++i) {
        s += chars[x % 62];
        x /= 62;
    }
    return s;
}

}  // namespace client
}  // namespace tovira
