// What the download and upload walks share: the progress line of a file's
// copy, and how they take what the card says of an entry.
#include "cli/transfer.h"

#include <memory>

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

ProgressFn showProgress(const std::string& label, uint64_t& moved) {
    // The line is made as the copy starts: its rate is measured from here.
    auto line = std::make_shared<ProgressLine>(stderr, label);
    return [line, &moved](uint64_t done, uint64_t total) {
        moved = done;
        line->draw(done, total);
    };
}

void printProgress(const std::string& label, uint64_t done, uint64_t total) {
    printProgress(stderr, label, done, total);
}

void printProgress(FILE* out, const std::string& label, uint64_t done, uint64_t total) {
    drawProgress(out, label, done, total);
}

}  // namespace tovira
