#pragma once
// The pure pieces around the acoustic vocabulary boost: cutting a long recording into
// windows of audio with their token timings, dropping language tags, restoring the
// user's capitalisation of a term, and applying the boost's replacements to the words.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "sonavel/shared/asr-result.hpp"
#include "transcription/segment.hpp"
#include "transcription/vocabulary-aliases.hpp"

namespace transcription::VocabularyRescoring {

// The least similarity between a recognised span and a term the boost accepts.
inline constexpr float minSimilarity = 0.75f;

// Sample indices [lower, upper) of the whole recording.
struct SampleRange {
    std::size_t lower = 0;
    std::size_t upper = 0;

    std::size_t count() const { return upper - lower; }
    bool operator==(const SampleRange&) const = default;
};

// One stretch of the recording handed to the boost.
struct Window {
    SampleRange samples;
    std::vector<sonavel::TokenTiming> timings;  // times relative to the window's first sample
    double start = 0;  // seconds of the window's first sample in the recording

    bool operator==(const Window&) const = default;
};

// The timings without the recogniser's language tags (a whole text "<...>").
std::vector<sonavel::TokenTiming> withoutLanguageTags(std::span<const sonavel::TokenTiming> timings);

// Groups of about `seconds` of speech, never cut inside a word, each with one second of
// audio margin on both sides, so neighbouring windows overlap by up to two seconds. A
// non-finite token time widens its margin to the audio's edge.
std::vector<Window> windows(std::span<const sonavel::TokenTiming> timings, std::size_t sampleCount, double sampleRate,
                            double seconds);

// Each replacement text put back into the first canonical text (a term as the user wrote
// it) it equals ignoring letter case; the rest unchanged.
std::vector<Replacement> canonicalizingCase(std::span<const Replacement> replacements,
                                            std::span<const std::string> canonical);

using Applied = VocabularyAliases::Applied;

// In the given order, each replacement changes the first place its words' keys match in
// the segments as changed so far; unlike the alias rules, one place per replacement.
Applied apply(std::span<const Replacement> replacements, std::span<const Segment> segments);

}  // namespace transcription::VocabularyRescoring
