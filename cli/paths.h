// Path helpers of the command-line tool. Paths are byte strings with '/' as
// the only separator; nothing here resolves "." or ".." or converts bytes.
#pragma once

#include <string>

namespace tovira {

// Makes a command-line remote path absolute: a leading '/' is added and
// trailing '/' removed, except for the root "/" itself.
std::string normRemote(const std::string& path);

// Remote path of entry name inside base; an empty base or "/" give "/name".
std::string joinRemote(const std::string& base, const std::string& name);
// Local path of entry name inside base; an empty base leaves name relative.
std::string joinLocal(const std::string& base, const std::string& name);
// Last component, ignoring trailing '/'; empty for "" and for the root.
std::string baseName(const std::string& path);
// The directory holding path: "." without a '/', "/" for "/x".
std::string parentDir(const std::string& path);
// Creates path and its missing parents (mode 0755). True when path is a
// directory on return; prints nothing.
bool makeLocalDirs(const std::string& path);

// True when the remote path denotes the card root once "." and ".." are
// resolved lexically ("/", "/.", "/a/..").
bool isRemoteRoot(const std::string& path);

// The name an upload of local gives its remote counterpart: its base name,
// or, when that is empty, "." or "..", the last component of the directory
// it denotes. False when there is none (the host root, or the path cannot be
// resolved).
bool localUploadName(const std::string& local, std::string& name);

// Finder's litter in a folder copied from a Mac: ".DS_Store", and an
// AppleDouble companion "._name" beside the file "name" it describes. The
// homebrew menu would list a companion of an NRO as a broken entry.
bool isFinderMetadata(int dirFd, const std::string& name);

// True when the last component of a remote path holds '*' or '?', which no
// name on the card can hold: the user meant a pattern.
bool hasRemotePattern(const std::string& path);
// Whether name matches pattern as a shell matches a file name: '*' any run
// of characters, '?' one character (a UTF-8 sequence), every other byte
// itself ('[' included); a name starting with '.' only where the pattern
// does too.
bool matchesPattern(const std::string& pattern, const std::string& name);
}  // namespace tovira
