// Paths with '/' as the only separator, as the card's are: the folder of a
// path, its last name, a name joined to a folder, and whether a path lies in
// a folder. For paths already in their plain form ("/", "/a", "/a/b").
#pragma once

#include <string>

namespace tovira {

inline std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

inline std::string leafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// "/" and "" join as the root.
inline std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir == "/") return "/" + name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Whether path lies below dir (not dir itself).
inline bool isUnder(const std::string& path, const std::string& dir) {
    if (dir == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace tovira
