// Small helpers shared by the tests.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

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

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs a program with the given arguments (argv[0] is the program path),
// optionally in a working directory, and captures both output streams.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& cwd = "");

#ifdef TOVIRA_EMU_PATH
// The emulated console as a separate process: tovira-emu <card> <args...>.
inline RunResult runEmu(const std::string& card, const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv{TOVIRA_EMU_PATH, card};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, cwd);
}
#endif

// n pseudo-random lower-case letters, the same for the same seed. No file
// made of them holds the frame magic "TVRF", on which the emulated device
// resynchronises after a broken request.
std::string letters(size_t n, unsigned seed);

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// Everything left to read from fd, up to its end (or an error).
std::string readAllFrom(int fd);
// Everything written to f so far, from its start (f is flushed first).
std::string readStream(std::FILE* f);
bool exists(const std::string& path);
// Calls visit for everything below root, a directory before what it holds,
// with the path relative to root and what lstat says of it. An entry for
// which visit returns false is not looked into.
void walkTree(const std::string& root, const std::function<bool(const std::string& rel, const struct stat& st)>& visit);
// Names below dir, recursively, relative to it, sorted ("a", "a/b", ...).
std::vector<std::string> listTree(const std::string& dir);
// Removes path and everything below it, whatever the permissions left on it.
void removeTree(const std::string& path);
// Makes the directory (mode 0755), failing the test when it cannot.
void makeDir(const std::string& path);
// Makes path a symbolic link to target, failing the test when it cannot.
void makeLink(const std::string& target, const std::string& path);
// True when path is a directory or a symbolic link to one.
bool isDir(const std::string& path);

}  // namespace testutil

namespace testutil {

// The usage text and its newline, as standard output shows it.
inline const std::string& usage() {
    static const std::string text =
        "用法: tovira-cli <命令> [参数]\n"
        "\n"
        "  ls    [路径]                 列出 SD 卡目录(默认 /)\n"
        "  get   <远端> <本地>          下载文件;远端为目录时递归下载到本地目录\n"
        "  put   <本地> [远端目录或路径] 上传文件或目录(递归);目标是已存在目录则拼文件名,否则作为完整路径\n"
        "  nro   <本地.nro> [远端路径]  写入 NRO,默认 switch/<文件名>\n"
        "  mkdir <远端目录>\n"
        "  rm    <远端> [--dir]         删除文件或目录(递归)\n"
        "  mv    <远端旧> <远端新>\n"
        "  df                            显示 SD 卡容量\n"
        "\n"
        "示例:\n"
        "  tovira-cli ls /switch\n"
        "  tovira-cli nro ./hbmenu.nro\n"
        "  tovira-cli put ./payload /switch\n"
        "  tovira-cli get /switch/logs ./logs\n";
    return text;
}

}  // namespace testutil
