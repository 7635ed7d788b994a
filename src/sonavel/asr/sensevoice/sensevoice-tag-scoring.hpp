#pragma once
// The tags SenseVoice answers in its first output frames (language, emotion, audio event):
// the candidates of each question found once in the vocabulary, and one frame of token
// scores turned into a probability per candidate, normalised over that question's
// candidates only.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/shared/token-id-map.hpp"

namespace sonavel {

struct SenseVoiceTagScore {
    std::string tag;
    float probability = 0;
    bool operator==(const SenseVoiceTagScore&) const = default;
};

// Each list by falling probability.
struct SenseVoiceTagScores {
    std::vector<SenseVoiceTagScore> language;
    std::vector<SenseVoiceTagScore> emotion;
    std::vector<SenseVoiceTagScore> event;
    static SenseVoiceTagScores empty() { return {}; }
    bool operator==(const SenseVoiceTagScores&) const = default;
};

namespace SenseVoiceTagScoring {

inline constexpr std::array<std::string_view, 9> emotionTags = {"HAPPY",   "SAD",       "ANGRY",     "NEUTRAL",
                                                                 "FEARFUL", "DISGUSTED", "SURPRISED", "OTHER",
                                                                 "EMO_UNKNOWN"};
inline constexpr std::array<std::string_view, 11> eventTags = {"Speech", "BGM",   "Laughter", "Applause",
                                                               "Cry",    "Sneeze", "Breath",  "Cough",
                                                               "Sing",   "Speech_Noise", "Event_UNK"};

struct Candidate {
    std::int64_t id;
    std::string tag;  // without its "<|" and "|>"
    bool operator==(const Candidate&) const = default;
};

struct Candidates {
    std::vector<Candidate> language;  // lower-case tags without "itn", by ascending id
    std::vector<Candidate> emotion;  // in the order of emotionTags
    std::vector<Candidate> event;  // in the order of eventTags

    explicit Candidates(const TokenIdMap& vocabulary);
};

// The candidates with a valid id and a finite score, softmax-normalised among themselves and
// sorted by falling probability (equal ones keep candidate order); empty when none is left.
std::vector<SenseVoiceTagScore> score(std::span<const float> frame, const std::vector<Candidate>& candidates);

}  // namespace SenseVoiceTagScoring
}  // namespace sonavel
