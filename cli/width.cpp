#include "cli/width.h"

#include <vector>

namespace tovira {

namespace {

struct Range {
    char32_t first, last;
};

// Combining marks and zero-width characters.
const Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0x3099, 0x309A},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

// East Asian wide and fullwidth characters, and the common emoji blocks.
const Range kWide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t N>
bool inRanges(const Range (&ranges)[N], char32_t c) {
    for (const Range& r : ranges) {
        if (c >= r.first && c <= r.last) return true;
    }
    return false;
}

size_t codePointWidth(char32_t c) {
    if (inRanges(kZeroWidth, c)) return 0;
    return inRanges(kWide, c) ? 2 : 1;
}

// Length in bytes of the UTF-8 sequence at text[i], its code point in cp; an
// invalid byte is a sequence of its own, which a terminal shows as one column.
size_t nextCodePoint(const std::string& text, size_t i, char32_t& cp) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
        cp = 0xFFFD;
        return 1;
    }
    cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

// The longest end of text within columns, starting on a character boundary.
std::string tailWithin(const std::string& text, size_t columns) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size();) {
        starts.push_back(i);
        char32_t cp;
        i += nextCodePoint(text, i, cp);
    }
    size_t used = 0;
    size_t from = text.size();
    for (size_t k = starts.size(); k-- > 0;) {
        char32_t cp;
        nextCodePoint(text, starts[k], cp);
        size_t w = codePointWidth(cp);
        if (used + w > columns) break;
        used += w;
        from = starts[k];
    }
    return text.substr(from);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string headWithin(const std::string& text, size_t columns) {
    size_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        size_t len = nextCodePoint(text, i, cp);
        size_t w = codePointWidth(cp);
        if (used + w > columns) break;
        used += w;
        i += len;
    }
    return text.substr(0, i);
}

size_t displayWidth(const std::string& text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        i += nextCodePoint(text, i, cp);
        width += codePointWidth(cp);
    }
    return width;
}

std::string fitWidth(const std::string& text, size_t columns) {
    if (displayWidth(text) <= columns) return text;
    const std::string ellipsis = "…";
    if (columns == 0) return "";
    const size_t room = columns - 1;
    // The extension tells what kind of file it is; it stays when it can
    // take up to half the room, and the end gets a third at least.
    size_t tailWidth = room / 3;
    size_t dot = text.rfind('.');
    if (dot == 0) dot = std::string::npos;
    if (dot != std::string::npos) {
        size_t extWidth = displayWidth(text.substr(dot));
        if (extWidth <= room / 2 && extWidth > tailWidth) tailWidth = extWidth;
    }
    std::string tail = tailWithin(text, tailWidth);
    std::string head = headWithin(text, room - displayWidth(tail));
    // The files of a series differ in a number, most often in the middle of
    // the name: the first one the ellipsis would cut into stays whole.
    const size_t stemEnd = dot == std::string::npos ? text.size() : dot;
    const size_t tailFrom = text.size() - tail.size();
    size_t run = 0, runEnd = 0;
    bool cut = false;
    for (size_t i = 0; i < stemEnd && !cut; i = runEnd) {
        while (i < stemEnd && !isDigit(text[i])) ++i;
        runEnd = i;
        while (runEnd < stemEnd && isDigit(text[runEnd])) ++runEnd;
        if (i == runEnd || i >= tailFrom) break;
        run = i;
        cut = runEnd > head.size();
    }
    if (!cut) return head + ellipsis + tail;
    // All from the number on, where it leaves the head a column at least.
    const std::string rest = text.substr(run);
    if (displayWidth(rest) < room) return headWithin(text, room - displayWidth(rest)) + ellipsis + rest;
    // Else the number between two ellipses, then the end.
    const std::string number = text.substr(run, runEnd - run);
    if (columns < number.size() + 4) return head + ellipsis + tail;
    const size_t room2 = columns - 2 - number.size();
    const std::string end = tailWithin(text.substr(runEnd), std::min(tailWidth, room2 - 1));
    return headWithin(text, room2 - displayWidth(end)) + ellipsis + number + ellipsis + end;
}

}  // namespace tovira
