// Where the sources of get, put and nro land: the words that name a folder,
// the names copies take inside one, the folders they need, and the sources
// that would land on one another. Each failure is reported here.
#pragma once

#include <string>
#include <vector>

namespace tovira {

class FileClient;

// A destination typed with a trailing '/' names a folder, as it does for cp.
bool namesFolder(const std::string& word);

// A local destination written as a folder: ".", "..", or ending in '/',
// "/." or "/..". A source goes inside it under its own name, as cp -R puts
// it; any other word is the copy itself.
bool namesLocalFolder(const std::string& word);

// The remote name of an upload of local; reports a path that has none.
bool uploadName(const std::string& local, std::string& name);

// The name a download of remote takes inside a local folder; "." and ".."
// would write beside the folder instead of into it, and are reported.
bool downloadName(const std::string& remote, std::string& name);

// A destination the user meant as a remote folder: it has to be one already.
bool isRemoteFolder(FileClient& client, const std::string& dir);

// A destination the user meant as a local folder: made with its parents
// when missing, refused when something else stands there.
bool makeLocalFolder(const std::string& dir);

// Two sources of one name would land on the same destination, the second
// over the first: refused before anything is copied. So are two names the
// destination may take for one (nameKey: case, NFC and NFD), whether or not
// it does. Sources without a name (empty) are left to the copy, which
// reports them.
bool namesClash(const std::vector<std::string>& names, const std::string& dest);

}  // namespace tovira
