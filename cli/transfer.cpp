// What the download and upload walks share: the progress line of a file's
// copy, and how they take what the card says of an entry.
#include "cli/transfer.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "cli/messages.h"
#include "cli/output.h"
#include "cli/walk.h"

namespace tovira {

Side Side::remote(uint8_t type, uint64_t size, bool listed) {
    Side s;
    s.kind = type == kFtTypeDir ? Kind::Dir : type == kFtTypeFile ? Kind::File : Kind::Other;
    s.size = size;
    s.listed = listed;
    return s;
}

std::string reasonOf(const FileClient& client) {
    const std::string text = client.lastError();
    const int err = client.lastLocalError();
    if (err == 0) return text;
    const std::string why = errnoText(err);
    const int n = std::snprintf(nullptr, 0, msg::kLocalReason, text.c_str(), why.c_str());
    std::string line(n > 0 ? size_t(n) + 1 : 1, '\0');
    if (n > 0) std::snprintf(&line[0], line.size(), msg::kLocalReason, text.c_str(), why.c_str());
    line.resize(n > 0 ? size_t(n) : 0);
    return line;
}

Step afterFailure(const FileClient& client) {
    if (client.cancelled()) return Step::Stop;
    const int err = client.lastLocalError();
    if (err == ENOSPC || err == EDQUOT) return Step::Stop;
    return err != 0 || client.lastFailureWasRefusal() ? Step::Failed : Step::Stop;
}

ProgressFn showProgress(const std::string& label, uint64_t& moved) {
    // The line is made as the copy starts: its rate is measured from here.
    auto line = std::make_shared<ProgressLine>(stderr, label);
    return [line, &moved](uint64_t done, uint64_t total) {
        moved = done;
        line->draw(done, total);
    };
}

}  // namespace tovira
