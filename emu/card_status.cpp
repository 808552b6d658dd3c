// Status numbers: from the host's errno values, and as a failure goes out
// under the options.
#include "emu/card_service.h"

#include <cerrno>

namespace tovira {

namespace emu {

uint32_t CardOptions::wireStatus(uint32_t code) const {
    // The console system's result layout: the module (2, the file system) in
    // the low 9 bits, the description above them.
    if (!resultCodes || code == status::kOk) return code;
    return 2u | ((1000u + code) << 9);
}

uint32_t statusFromErrno(int err) {
    switch (err) {
        case ENOENT: return status::kNoEntry;
        case EEXIST: return status::kExists;
        case ENOTDIR: return status::kNotDir;
        case EISDIR: return status::kIsDir;
        case EINVAL: return status::kInvalid;
        case ENAMETOOLONG: return status::kNameTooLong;
        case ENOTEMPTY: return status::kNotEmpty;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return status::kNoSpace;
        // ELOOP and EMLINK are what O_NOFOLLOW gives on a symbolic link.
        case EACCES:
        case EPERM:
        case EROFS:
        case ELOOP:
        case EMLINK:
        case EBUSY:
        case EXDEV:
        case ETXTBSY: return status::kAccess;
        default: return status::kIo;
    }
}

}  // namespace emu

}  // namespace tovira
