// tovira-cli df: the card's total and free space.
#include <cstdio>

#include "cli/handlers.h"
#include "cli/messages.h"
#include "cli/streams.h"
#include "client/file_client.h"

namespace tovira {

bool cmdDf(const CommandArgs&, FileClient& client) {
    uint64_t total = 0;
    uint64_t free = 0;
    // One request fills both counts, and the capacity line is printed only once it succeeds.
    if (!client.statFs("/", total, free)) {
        printError(msg::kStatFsFailed, client.lastError().c_str());
        return false;
    }
    // Bytes in 2^30 units: 32212254720 bytes print from 30.0. Dividing as doubles keeps the
    // fraction.
    const double gib = 1073741824.0;
    std::printf(msg::kCapacity, static_cast<double>(total) / gib, static_cast<double>(free) / gib);
    return true;
}

}  // namespace tovira
