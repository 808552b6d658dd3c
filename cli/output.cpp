#include "cli/output.h"

#include <unistd.h>

#include <cstdarg>

namespace {

const char kUsage[] =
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
    "  tovira-cli get /switch/logs ./logs";

}  // namespace

void printUsage() {
    std::fputs(kUsage, stdout);
    std::fputc('\n', stdout);
}

void printError(const char* format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    if (!isatty(fileno(stderr))) {
        std::vfprintf(stderr, format, args);
        va_end(args);
        return;
    }
    // Failure lines name device paths, and a device must not drive the
    // terminal through them any more than through ls: on a terminal, control
    // bytes show as '?' like names do; the line's own closing newlines stay.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string text(n > 0 ? size_t(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(&text[0], text.size(), format, args);
    va_end(args);
    text.resize(n > 0 ? size_t(n) : 0);
    size_t end = text.find_last_not_of('\n') + 1;  // 0 when the text is only newlines
    std::string shown = shownName(text.substr(0, end), stderr) + text.substr(end);
    std::fwrite(shown.data(), 1, shown.size(), stderr);
}

std::string shownName(const std::string& name, FILE* stream) {
    if (!isatty(fileno(stream))) return name;
    std::string shown = name;
    for (char& c : shown) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = '?';
    }
    return shown;
}

void writeName(const std::string& name, FILE* stream) {
    std::string shown = shownName(name, stream);
    std::fwrite(shown.data(), 1, shown.size(), stream);
}
