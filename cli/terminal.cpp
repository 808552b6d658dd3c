#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace tovira {

namespace {

// The length of the UTF-8 sequence at the start of s (n bytes), or 0 when
// it is none: a stray or cut-short sequence, an overlong form, a surrogate,
// past U+10FFFF. cp gets its code point.
size_t sequenceAt(const unsigned char* s, size_t n, uint32_t& cp) {
    const unsigned char b = s[0];
    size_t len = 0;
    uint32_t min = 0;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// What standard output (1) and standard error (2) are, -1 while not asked
// yet; used only while a run holds a TerminalsKnown, which starts it afresh.
std::atomic<int> gIsTerminal[3] = {{-1}, {-1}, {-1}};
std::atomic<bool> gRemember{false};

void forgetTerminals(bool remember) {
    gIsTerminal[1] = gIsTerminal[2] = -1;
    gRemember = remember;
}

}  // namespace

TerminalsKnown::TerminalsKnown() { forgetTerminals(true); }
TerminalsKnown::~TerminalsKnown() { forgetTerminals(false); }

bool isTerminal(FILE* stream) {
    const int fd = fileno(stream);
    if (fd < 0) return false;
    if (!gRemember || (fd != 1 && fd != 2)) return isatty(fd) != 0;
    int known = gIsTerminal[fd].load(std::memory_order_relaxed);
    if (known < 0) {
        known = isatty(fd) != 0 ? 1 : 0;
        gIsTerminal[fd].store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

std::string shownName(const std::string& name, FILE* stream) {
    if (!isTerminal(stream)) return name;
    // A terminal acts on C0 controls, DEL and the C1 controls, which an
    // 8-bit terminal also takes as single bytes (0x9B opens a sequence as
    // ESC [ does): each of them, and every byte that is not UTF-8, is shown
    // as '?'.
    std::string shown;
    shown.reserve(name.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    for (size_t i = 0; i < name.size();) {
        uint32_t cp = 0;
        const size_t len = sequenceAt(bytes + i, name.size() - i, cp);
        if (len == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
            shown += '?';
            i += len == 0 ? 1 : len;
            continue;
        }
        shown.append(name, i, len);
        i += len;
    }
    return shown;
}

void writeName(const std::string& name, FILE* stream) {
    std::string shown = shownName(name, stream);
    std::fwrite(shown.data(), 1, shown.size(), stream);
}

size_t columnsFromEnvironment(const char* value) {
    // A positive decimal number and nothing else, as ls takes it.
    if (!value || *value < '1' || *value > '9') return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(value, &end, 10);
    if (errno != 0 || *end != '\0' || n > 0xFFFF) return 0;
    return n;
}

size_t terminalColumns(FILE* stream) {
    int fd = fileno(stream);
    if (fd < 0 || !isTerminal(stream)) return 0;
    // script, a serial line or an editor's shell give a terminal of 0
    // columns: COLUMNS, else 80, as ls does.
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    if (const size_t columns = columnsFromEnvironment(std::getenv("COLUMNS"))) return columns;
    return 80;
}

}  // namespace tovira
