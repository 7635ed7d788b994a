/*
 * Joins segment texts into one running text and hashes segments so that they can be keys of
 * unordered containers.
 */
#include "transcription/segment.hpp"

#include "platform/unicode/unicode.hpp"

namespace transcription {

std::string flatText(std::span<const Segment> segments) {
    std::string out;
    for (const Segment& segment : segments) {
        std::string_view text = platform::trimmedView(segment.text, platform::isWhitespaceOrNewline);
        if (text.empty()) continue;
        // Testing the output rather than the position keeps a skipped blank segment from leaving a
        // double or leading blank.
        if (!out.empty()) out.push_back(' ');
        out += text;
    }
    return out;
}

}  // namespace transcription

std::size_t std::hash<transcription::Segment>::operator()(const transcription::Segment& segment) const noexcept {
    std::size_t seed = std::hash<std::string>{}(segment.text);
    // Each step mixes in the running seed, so the order of the two times counts.
    for (double time : {segment.start, segment.end}) seed ^= std::hash<double>{}(time) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
