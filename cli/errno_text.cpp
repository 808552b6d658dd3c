/*
 * Looks an errno up in a table of texts, falling back to its number.
 */
#include "cli/errno_text.h"

#include "posix/format.h"
#include "cli/messages.h"

namespace tovira {

std::string errnoText(int err) {
    for (const msg::ErrnoText& t : msg::kErrnoTexts) {
        if (t.err == err) return t.text;
    }
    return formatted(msg::kOtherErrno, err);
}

}  // namespace tovira
