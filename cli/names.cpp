/*
 * Turns the shared card name check into a rule, a length and a printable form of the forbidden
 * character.
 */
#include "cli/names.h"

#include <cstdint>
#include <cstdio>

namespace tovira {

CardNameRule cardNameRule(const std::string& name, std::string& what, size_t& units) {
    const proto::CardNameCheck check = proto::checkCardName(name);
    units = check.units;
    if (check.rule == CardNameRule::Forbidden) {
        // Tab, for one, becomes "0x09"; under other rules what keeps the caller's value.
        if (check.forbidden < 0x20) {
            char shown[8];
            std::snprintf(shown, sizeof shown, "0x%02X", unsigned(check.forbidden));
            what = shown;
        } else {
            what = std::string(1, char(check.forbidden));
        }
    }
    return check.rule;
}

}  // namespace tovira
