/*
 * Fills the temporary folders that tests run against, and reads or forges the traffic of a served
 * card. The constructors use paths already derived from the scratch folder, and EscapeCard adds to
 * the tree that SampleCard's constructor has just built. ServedCard works through its link: ops
 * reads the received requests, and answerList installs a hook for later answers.
 */
#include "support/cards.h"

#include <sys/stat.h>
#include <unistd.h>

#include "support/frames.h"

using namespace tovira;

namespace testutil {

std::vector<FtOp> ServedCard::ops() const {
    std::vector<FtOp> v;
    for (const FtHeader& h : link.requests()) v.push_back(FtOp(h.opcode));
    return v;
}

void ServedCard::answerList(std::vector<FtEntry> entries) {
    // The records are captured by value because the hook runs after this call has returned;
    // answers to other opcodes pass unchanged.
    link.hooks().rewrite = [entries](uint64_t, const FtHeader& rq, std::vector<uint8_t>& frame) {
        if (rq.opcode == uint32_t(FtOp::List)) setResponse(frame, listPage(entries));
    };
}

HostAndCard::HostAndCard() {
    makeDir(card);
    makeDir(host);
}

SampleCard::SampleCard() {
    makeDir(card);
    makeDir(outside);
    writeFile(card + "/a.txt", "hello");
    makeDir(card + "/dir");
    writeFile(card + "/dir/inner.txt", "inner");
    makeDir(card + "/empty");
}

EscapeCard::EscapeCard() {
    writeFile(outside + "/secret.txt", "secret");
    makeDir(outside + "/sub");
    writeFile(outside + "/sub/deep.txt", "deep");
    mkfifo((card + "/fifo").c_str(), 0644);
    makeLink(outside, card + "/linkout");
    makeLink(outside + "/secret.txt", card + "/linkfile");
    makeDir(card + "/holder");
    writeFile(card + "/holder/keep.txt", "keep");
    makeLink(outside, card + "/holder/escape");
}

}  // namespace testutil
