// What the download and upload walks share: what a walk knows of each side
// of one item before it copies it, how a step ended, and the progress line
// of a file's copy.
#pragma once

#include <cstdint>
#include <string>

#include "client/file_client.h"

namespace tovira {

// What a walk knows of one side (the card's or the host's) of an item.
struct Side {
    enum class Kind : uint8_t {
        Unknown,  // nothing: looked at where it matters
        Absent,   // nothing stands there
        Dir,
        File,
        Other,    // something else (on the card: a type the walk does not know)
    };
    Kind kind = Kind::Unknown;
    uint64_t size = 0;    // a file's size as the walk was told it
    bool listed = false;  // told by a listing, which may be stale by the item's turn

    // A remote entry of the given type and size as a Stat or a listing gave it.
    static Side remote(uint8_t type, uint64_t size, bool listed);
};

// One item of a walk: its remote and its local path, and what the walk
// knows of each side.
struct WalkItem {
    std::string remote;
    std::string local;
    // Inside a tree, the local folder that holds the item, open as a
    // descriptor, and the item's name in it: the local side is reached
    // through these, as a deep tree's paths may pass what the host takes
    // whole. -1 for the command's own path, which is used as it is.
    int localDir = -1;
    std::string localName;
    Side remoteSide;
    Side localSide;
    // The command's own path, as the user gave it (not an entry of a tree).
    bool top = false;
    // Of the command's own path: its local side is a folder's path and a
    // name the walk gave it (the remote's own), not a path the user typed.
    bool ownName = false;
};

// How one step of a walk ended. A failure is reported once, where it is met.
enum class Step {
    Done,    // copied, or left out with a word
    Failed,  // this item could not be copied
    Stop,    // nothing further can be copied: the walk ends
};

// The client's reason for its most recent failure as the tool shows it: a
// failure of the host's carries why (" (设备上没有空间)").
std::string reasonOf(const FileClient& client);

// How a step that the client failed ends: the walk goes on after the
// device refusing an entry or a local file that could not be read or made;
// it ends when the link failed, the user cancelled, or the local disk is
// full.
Step afterFailure(const FileClient& client);

// Whether a command of several names stops at a failure that ended in r:
// a failed exchange (a broken link, no answer, Ctrl-C) would fail every
// further name the same way, as it ends a walk; a refusal or a local
// failure belongs to its name alone.
inline bool endsCommand(const Result& r) { return r.kind() == Result::Kind::Failed; }

// After the failure line of a file: what the client kept of it for the
// next run, when it kept anything.
void printKept(const FileClient& client);

// The progress function of one file's copy: draws the line labelled label
// and keeps in moved the count it last showed.
ProgressFn showProgress(const std::string& label, uint64_t& moved);
// The same for a copy by client, whose line tells when the copy went on
// from a kept part (FileClient::lastContinuedFrom, asked at the first draw).
ProgressFn showProgress(const std::string& label, uint64_t& moved, const FileClient& client);

}  // namespace tovira
