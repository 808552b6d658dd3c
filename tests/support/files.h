// Folders and files as the tests and the benchmarks make, read and remove
// them. Nothing here needs GoogleTest: tovira-bench links it too.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

// A fresh folder base/<prefix>-XXXXXX, or "" (errno set) when none can be made.
std::string makeTempDir(const std::string& base, const std::string& prefix);

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// Everything left to read from fd, up to its end (or an error).
std::string readAllFrom(int fd);
// Everything written to f so far, from its start (f is flushed first).
std::string readStream(std::FILE* f);
bool exists(const std::string& path);
// True when path is a directory or a symbolic link to one.
bool isDir(const std::string& path);
// The names in dir, sorted, without "." and "..".
std::vector<std::string> namesIn(const std::string& dir);
// Calls visit for everything below root, a directory before what it holds,
// with the path relative to root and what lstat says of it. An entry for
// which visit returns false is not looked into.
void walkTree(const std::string& root, const std::function<bool(const std::string& rel, const struct stat& st)>& visit);
// Names below dir, recursively, relative to it, sorted ("a", "a/b", ...).
std::vector<std::string> listTree(const std::string& dir);
// Removes path and everything below it, whatever the permissions left on it;
// a missing path is fine.
void removeTree(const std::string& path);

}  // namespace testutil
