// Values that must differ between calls and between processes: the random
// part of temporary names, and where a client's sequence numbers start.
#pragma once

#include <cstdint>
#include <string>

namespace tovira {
namespace client {

// splitmix64 finaliser: inputs that differ in any bit give unrelated outputs.
uint64_t mix64(uint64_t x);

// Six letters and digits, new at every call (clock, process and a counter).
std::string randomSuffix();

}  // namespace client
}  // namespace tovira
