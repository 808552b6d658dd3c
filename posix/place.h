// A finished file put under its name only where nothing stands there: the
// download's placement that never replaces what came there meanwhile, under
// any spelling the local file system takes for the same name.
#pragma once

namespace tovira {

// The ways of placing, best first; each gives way to the next where the
// system or the file system refuses it.
enum class NoReplaceWay {
    Rename,  // one rename that fails where the name is taken
    Link,    // a hard link made only where the name is free, then the old name removed
    Claim,   // the name claimed with O_EXCL, the file renamed over the claim
};

// Moves from to to, both relative to dirFd, only where nothing stands at to;
// first is the first way tried (the tests take each in turn). False with
// errno on a failure: EEXIST where something stands at to.
bool placeNoReplace(int dirFd, const char* from, const char* to, NoReplaceWay first = NoReplaceWay::Rename);

}  // namespace tovira
