// Card folders as the tests set them up: one served over a loopback link to
// the tool run in this process, and sample cards with folders beside them
// that no request may reach.
#pragma once

#include <string>
#include <vector>

#include "client/file_client.h"
#include "emu/loopback_link.h"
#include "support/links.h"
#include "support/test_util.h"
#include "support/tool_run.h"

using namespace tovira;

namespace testutil {

// A card folder served over a loopback link. run() goes through a
// recording link, so a test that fails while the card lives shows the
// frames of its runs.
struct ServedCard {
    ServedCard() = default;
    // A card that makes the console's choices as options says (a FAT card,
    // for one).
    explicit ServedCard(const emu::CardOptions& options) : link(dir.path(), options) {}
    TempDir dir;
    LoopbackLink link{dir.path()};
    RecordingLink frames{link};
    std::string operator/(const std::string& name) const { return dir / name; }
    RunResult run(const std::vector<std::string>& args) { return runCaptured(args, frames); }
    // The opcodes of the requests the device has received, in order.
    std::vector<FtOp> ops() const;
    // Every List request is answered with these records, cursor 0.
    void answerList(std::vector<FtEntry> entries);
};

// A scratch folder holding a card folder and a host folder beside it.
struct HostAndCard {
    HostAndCard();
    TempDir base;
    std::string card = base / "card";
    std::string host = base / "host";
};

// card/a.txt ("hello"), card/dir/inner.txt ("inner"), card/empty/, and an
// empty outside/ beside the card.
struct SampleCard {
    SampleCard();
    TempDir base;
    std::string card = base / "card";
    std::string outside = base / "outside";
};

// A SampleCard with ways out of it:
//   outside/secret.txt, outside/sub/deep.txt, card/fifo,
//   card/linkout -> outside, card/linkfile -> outside/secret.txt,
//   card/holder/ with holder/keep.txt and holder/escape -> outside
struct EscapeCard : SampleCard {
    EscapeCard();
};

}  // namespace testutil
