// Values that must differ between calls and between processes: the random
// part of temporary names, and where a client's sequence numbers start.
#pragma once

#include <cstdint>
#include <string>

namespace tovira {
namespace client {

// splitmix64 finaliser: inputs that differ in any bit give unrelated outputs.
// Inline: the temporary names' check runs it for every byte of a name.
inline uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Six letters and digits, new at every call (clock, process and a counter).
std::string randomSuffix();

}  // namespace client
}  // namespace tovira
