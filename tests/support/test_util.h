// Small helpers shared by the tests, over those of files.h and capture.h.
#pragma once

#include <string>
#include <vector>

#include "support/capture.h"
#include "support/files.h"

namespace testutil {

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

// Makes the directory (mode 0755), failing the test when it cannot.
void makeDir(const std::string& path);
// Makes path a symbolic link to target, failing the test when it cannot.
void makeLink(const std::string& target, const std::string& path);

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
