// Edits of a response frame in place, for tests that play a faulty device.
#pragma once

#include <cstdint>
#include <vector>

#include "proto/frame.h"

using namespace tovira;

namespace testutil {

// Decodes the header at the front of frame, lets change alter it, encodes it back.
template <class Change>
void editHeader(std::vector<uint8_t>& frame, Change change) {
    FtHeader h = FtHeader::decode(frame.data());
    change(h);
    h.encode(frame.data());
}

}  // namespace testutil
