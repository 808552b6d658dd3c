// Status numbers a device answers with in a response's status field. They
// carry the Linux errno numbers, so a failure reads the same whatever system
// hosts the card.
#pragma once

#include <cstdint>

namespace tovira {

namespace proto {
namespace status {
constexpr uint32_t kOk = 0;
constexpr uint32_t kNoEntry = 2;       // ENOENT
constexpr uint32_t kIo = 5;            // EIO: any host failure without a closer code
constexpr uint32_t kAccess = 13;       // EACCES: also paths that try to leave the card
constexpr uint32_t kExists = 17;       // EEXIST
constexpr uint32_t kNotDir = 20;       // ENOTDIR
constexpr uint32_t kIsDir = 21;        // EISDIR
constexpr uint32_t kInvalid = 22;      // EINVAL
constexpr uint32_t kNoSpace = 28;      // ENOSPC
constexpr uint32_t kNameTooLong = 36;  // ENAMETOOLONG
constexpr uint32_t kNotEmpty = 39;     // ENOTEMPTY
constexpr uint32_t kProtocol = 71;     // EPROTO: a malformed frame or payload, an unknown opcode
}  // namespace status
}  // namespace proto

}  // namespace tovira
