#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace tovira {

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

size_t terminalColumns(FILE* stream) {
    int fd = fileno(stream);
    if (fd < 0 || !isatty(fd)) return 0;
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

}  // namespace tovira
