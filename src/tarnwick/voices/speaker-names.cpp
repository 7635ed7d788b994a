#include "tarnwick/voices/speaker-names.hpp"

#include "platform/unicode/unicode.hpp"

namespace tarnwick {
namespace {

bool isWhitespaceOrNewline(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    auto category = platform::generalCategory(c);
    return category == platform::GeneralCategory::spaceSeparator || category == platform::GeneralCategory::lineSeparator ||
           category == platform::GeneralCategory::paragraphSeparator;
}

std::string trimmed(const std::string& text) {
    std::u32string scalars = platform::toScalars(text);
    std::size_t first = 0;
    std::size_t last = scalars.size();
    while (first < last && isWhitespaceOrNewline(scalars[first])) ++first;
    while (last > first && isWhitespaceOrNewline(scalars[last - 1])) --last;
    return platform::fromScalars(std::u32string_view(scalars).substr(first, last - first));
}

}  // namespace

SpeakerNames::Map SpeakerNames::normalized(const Map& names) {
    Map out;
    for (const auto& [number, name] : names) {
        if (number < 1) continue;
        std::string kept = trimmed(name);
        if (!kept.empty()) out.emplace(number, std::move(kept));
    }
    return out;
}

}  // namespace tarnwick
