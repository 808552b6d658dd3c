// The consoles the fuzz targets serve a card as: --variant words, read by
// the service's own parser, so that each choice the device contract leaves
// open (numbering, listing pages and cursors, FAT names, renames, tails) is
// met by some input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "emu/card_service.h"

namespace fuzzing {

constexpr const char* kConsoles[] = {
    "default",
    "fat32",
    "strictest",
    "fat",
    "unnumbered",
    "keep-tail,refuse-rename",
    "opaque-cursors,page-entries=1",
    "page-bytes=64",
    "page-entries=2,result-codes",
    "mkdir-parents,fat,refuse-rename",
    "unnumbered,page-entries=1,keep-tail",
    "fat32,opaque-cursors,page-bytes=100",
};
constexpr size_t kConsoleCount = sizeof kConsoles / sizeof kConsoles[0];

// The console that byte chooses.
inline tovira::emu::CardOptions consoleFor(unsigned byte) {
    tovira::emu::CardOptions options;
    std::string bad;
    if (!tovira::emu::CardOptions::parse(kConsoles[byte % kConsoleCount], options, bad)) {
        std::fprintf(stderr, "fuzz: not a console variant: %s\n", bad.c_str());
        abort();
    }
    return options;
}

}  // namespace fuzzing
