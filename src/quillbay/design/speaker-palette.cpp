/*
 * Maps speaker numbers onto a fixed set of colours that repeats, and finds the number at the end
 * of a label.
 */
#include "quillbay/design/speaker-palette.hpp"

#include <charconv>

namespace quillbay::SpeakerPalette {

platform::ui::Color forNumber(std::int64_t number) {
    const std::int64_t speaker = number < 1 ? 1 : number;
    // Speaker 5 gives index 4 and speaker 6 wraps to index 0. Without the clamp above, 0 or a
    // negative number could give a negative remainder and an index far out of range.
    return colors[static_cast<std::size_t>((speaker - 1) % static_cast<std::int64_t>(colors.size()))];
}

std::optional<std::int64_t> labelNumber(std::string_view label) {
    const std::size_t end = label.find_last_not_of(' ');
    if (end == std::string_view::npos) return std::nullopt;
    // For "Speaker 3 " both end and begin are 8, so the trailing space is dropped and the word is
    // "3".
    const std::size_t begin = label.find_last_of(' ', end) + 1;  // npos + 1 is 0
    std::string_view word = label.substr(begin, end + 1 - begin);
    // One sign at most: from_chars reads a minus itself but no plus.
    if (word.starts_with('+')) {
        word.remove_prefix(1);
        // With its plus removed, "+-3" would otherwise be read as -3.
        if (word.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [rest, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word must be digits: "3a" stops at the "a" and yields no number.
    if (error != std::errc() || rest != word.data() + word.size()) return std::nullopt;
    return value;
}

}  // namespace quillbay::SpeakerPalette
