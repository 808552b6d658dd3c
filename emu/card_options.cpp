// The choices the device contract leaves to the console, as --variant words.
#include "emu/card_service.h"

#include <string>

namespace tovira {

namespace emu {

// Builds CardOptions values, either from presets or from option text. The parser takes "strictest"
// and "default" only as the whole text; otherwise each word changes a local copy of the defaults.
// The caller's out is assigned only once every word is accepted, so a refused text leaves it
// untouched.
const char* const kCardOptionsHelp =
    "default | strictest | 以逗号分隔的下列各项: keep-tail, refuse-rename,\n"
    "mkdir-parents, opaque-cursors, result-codes, unnumbered, fat, fat32,\n"
    "page-entries=N, page-bytes=N";

CardOptions CardOptions::strictest() {
    CardOptions o;
    o.writeTruncates = false;
    o.renameReplaces = false;
    o.mkdirMakesParents = true;
    o.opaqueCursors = true;
    o.resultCodes = true;
    // The smallest page possible: a client must follow the cursor after each entry.
    o.pageEntries = 1;
    return o;
}

CardOptions CardOptions::fat() {
    CardOptions o;
    o.fatNames = true;
    return o;
}

CardOptions CardOptions::fat32() {
    CardOptions o = fat();
    o.maxFileSize = kFat32MaxFileSize;
    return o;
}

bool CardOptions::parse(const std::string& text, CardOptions& out, std::string& error) {
    CardOptions o;
    if (text == "strictest") {
        out = strictest();
        return true;
    }
    if (text == "default") {
        out = o;
        return true;
    }
    size_t i = 0;
    // With <= an empty last word is still seen: "fat," has size 4 and i reaches 4, so it is
    // refused, as is an empty text.
    while (i <= text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string::npos) j = text.size();
        const std::string word = text.substr(i, j - i);
        const size_t eq = word.find('=');
        const std::string key = word.substr(0, eq);
        size_t* number = key == "page-entries" ? &o.pageEntries : key == "page-bytes" ? &o.pageBytes : nullptr;
        // At most nine digits, so stoul cannot overflow; "page-bytes=" and a bare "page-bytes"
        // fall through to the refusal.
        if (number && eq != std::string::npos && eq + 1 < word.size() &&
            word.find_first_not_of("0123456789", eq + 1) == std::string::npos && word.size() - eq - 1 <= 9) {
            *number = size_t(std::stoul(word.substr(eq + 1)));
        } else if (word == "keep-tail") {
            o.writeTruncates = false;
        } else if (word == "refuse-rename") {
            o.renameReplaces = false;
        } else if (word == "mkdir-parents") {
            o.mkdirMakesParents = true;
        } else if (word == "opaque-cursors") {
            o.opaqueCursors = true;
        } else if (word == "result-codes") {
            o.resultCodes = true;
        } else if (word == "unnumbered") {
            o.numbersAnswers = false;
        } else if (word == "fat") {
            // Leaves maxFileSize alone, so "fat32,fat" keeps the size limit.
            o.fatNames = true;
        } else if (word == "fat32") {
            o.fatNames = true;
            o.maxFileSize = kFat32MaxFileSize;
        } else {
            error = word;
            return false;
        }
        i = j + 1;
    }
    out = o;
    return true;
}

}  // namespace emu

}  // namespace tovira
