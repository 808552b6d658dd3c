#include "cli/walk.h"

#include <cerrno>
#include <memory>

#include "cli/errno_text.h"
#include "posix/format.h"
#include "cli/messages.h"
#include "cli/progress.h"
#include "cli/streams.h"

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
    return formatted(msg::kLocalReason, text.c_str(), errnoText(err).c_str());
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

void printKept(const FileClient& client) {
    if (const uint64_t kept = client.lastKeptBytes()) printError(msg::kKeptPart, static_cast<unsigned long long>(kept));
}

ProgressFn showProgress(const std::string& label, uint64_t& moved, const FileClient& client) {
    // The line and whether it has been drawn, in one allocation: a tree
    // makes one for every file.
    struct Drawn {
        explicit Drawn(const std::string& label) : line(stderr, label) {}
        ProgressLine line;
        bool first = true;
    };
    auto drawn = std::make_shared<Drawn>(label);
    return [drawn, &moved, &client](uint64_t done, uint64_t total) {
        if (drawn->first) drawn->line.continuedFrom(client.lastContinuedFrom());
        drawn->first = false;
        moved = done;
        drawn->line.draw(done, total);
    };
}

}  // namespace tovira
