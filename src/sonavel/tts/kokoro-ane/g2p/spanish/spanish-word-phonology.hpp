#pragma once
// One Spanish word to phonemes of the Kokoro voices: letters to segments, vowels and glides
// classified, syllables grouped, stress placed, nuclei written with the voices' falling
// diphthong symbols. Allophones across the phrase are the phrase reader's.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavel::SpanishG2P {

enum class Stress { primary, secondary, none };
enum class SegmentKind { consonant, vowel, glide };

struct Segment {
    std::string phone;  // one phoneme symbol; empty for a silent h inside a word
    SegmentKind kind = SegmentKind::consonant;
    bool accented = false;  // the letter carried a written accent
    bool operator==(const Segment&) const = default;
};

// Indexes into the word's segments; the nucleus is never empty.
struct Syllable {
    std::vector<std::size_t> onset;
    std::vector<std::size_t> nucleus;
    std::vector<std::size_t> coda;
};

std::string phonemizeWord(std::string_view word, Stress stress);

// Spanish letters kept; other letters without their diacritics when that leaves Spanish
// letters, else dropped.
std::string foldForeign(std::string_view word);
std::vector<Segment> segment(const std::vector<std::string_view>& letters);
// May turn glides into vowels; none when the word has no vowel or glide.
std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& segments);
std::size_t stressedSyllable(std::string_view word, const std::vector<Segment>& segments,
                             const std::vector<Syllable>& syllables);
// The nucleus written before and after the stress mark.
std::pair<std::string, std::string> nucleus(const Syllable& syllable, const std::vector<Segment>& segments);

// The vowel letters, accented ones and ü included.
bool isVowelLetter(std::string_view letter);

}  // namespace sonavel::SpanishG2P
