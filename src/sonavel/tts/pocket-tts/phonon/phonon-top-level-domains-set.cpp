/*
 * Tells whether a label is a top-level domain by upper-casing it and looking it up in a hash set,
 * built on first use, whose views point at the snapshot's text.
 */
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-top-level-domains.hpp"

namespace sonavel::PhononTopLevelDomains {

const std::unordered_set<std::string_view>& all() {
    static const std::unordered_set<std::string_view> names(snapshot().begin(), snapshot().end());
    return names;
}

bool contains(std::u32string_view label) {
    const std::string upper = platform::uppercased(platform::fromScalars(label));
    for (unsigned char byte : upper)
        if (byte > 0x7F) return false;
    return all().contains(upper);
}

}  // namespace sonavel::PhononTopLevelDomains
