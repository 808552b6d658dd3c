// Snapshots of a folder, to compare what a run left on disk with what it
// should have left. Needs no GoogleTest: tovira-bench makes its fixture
// trees with makeTree.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testutil {

// What stands at each path below a folder, relative to it: "dir", "file:"
// and the bytes, "link:" and the target, or "other" (a pipe, a socket).
using Tree = std::map<std::string, std::string>;

struct SnapshotOptions {
    // Files as their size and a hash instead of their bytes, so that a
    // failure message does not carry half a megabyte.
    bool digest = false;
    // Names left out, with everything below them.
    std::function<bool(const std::string& name)> skip;
};

Tree snapshot(const std::string& root, const SnapshotOptions& options = {});

// snapshot and its opposite through descriptors, one folder at a time, for
// trees whose paths pass what the host takes whole (PATH_MAX). makeTree
// makes the "dir", "file:" and "link:" entries of tree below root.
Tree snapshotDeep(const std::string& root);
void makeTree(const std::string& root, const Tree& tree);

// The snapshot entry of a regular file holding these bytes, and of a directory.
std::string fileEntry(const std::string& bytes);
inline std::string dirEntry() { return "dir"; }

// base with changes made: "+path/" adds a directory, "+path=bytes" a file
// holding them, "-path/" or "-path=..." takes the entry out.
Tree changed(Tree base, const std::vector<std::string>& changes);

// Entries as a test writes them below a root: "path=bytes" a file holding
// the bytes, "path/" a folder; entriesIn gives back what root holds so.
void makeEntries(const std::string& root, const std::vector<std::string>& entries);
std::vector<std::string> entriesIn(const std::string& root);

// The entries moved below prefix, which becomes a directory itself.
Tree under(const std::string& prefix, const Tree& tree);

}  // namespace testutil
