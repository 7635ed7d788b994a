/*
 * Hands out the version and revision fixed at build time, alone or joined into longer texts.
 */
#include "version/build-version.hpp"

// Written at build time by cmake/build-version.cmake: QUILLBAY_VERSION and QUILLBAY_REVISION.
#include "build-version-values.inc"

namespace version {

std::string_view shortVersion() { return QUILLBAY_VERSION; }

std::optional<std::string_view> revision() {
    const std::string_view text = QUILLBAY_REVISION;
    if (text.empty()) return std::nullopt;
    return text;
}

// The compiler joins the adjacent literals, so both macros must expand to string literals. Without
// a revision the space still ends the stamp.
std::string buildStamp() { return QUILLBAY_VERSION " " QUILLBAY_REVISION; }

std::string fullVersion() {
    std::string text(shortVersion());
    if (const auto commit = revision()) text += " (" + std::string(*commit) + ")";
    return text;
}

std::string versionLine(std::string_view program) { return std::string(program) + " " + fullVersion(); }

}  // namespace version
