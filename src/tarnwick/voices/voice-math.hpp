#pragma once
// Arithmetic on 256-value voice vectors and the rule by which unnamed speakers of a note
// are matched against named people. Sums run in double precision in index order. Only
// valid vectors (256 finite values, not all zero) take part; the rest are skipped.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarnwick/voices/voice-files.hpp"

namespace tarnwick {

namespace VoiceMath {

constexpr std::size_t dimensions = 256;

bool isValid(const std::vector<float>& vector);
// Scaled to unit length; unchanged when empty, zero or not finite.
std::vector<float> unit(const std::vector<float>& vector);
// 1 - cosine similarity, kept to [0, 2]; none unless both are valid.
std::optional<double> cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
// Component-wise; none for no vectors or unequal lengths.
std::optional<std::vector<float>> mean(const std::vector<std::vector<float>>& vectors);

}  // namespace VoiceMath

namespace VoiceMatcher {

// Fill a person in at this distance or nearer, when no second person is that close.
constexpr double applyThreshold = 0.4;
// Offer a person as a suggestion at this distance or nearer.
constexpr double suggestThreshold = 0.6;

struct Candidate {
    std::vector<float> embedding;
    bool named = false;  // already named in the note: never decided
    std::set<std::string> rejected;  // people the user said this speaker is not

    bool operator==(const Candidate&) const = default;
};

struct Decision {
    enum class Kind { apply, suggest };
    Kind kind = Kind::suggest;
    std::string person;
    double distance = 0;

    bool operator==(const Decision&) const = default;
};

// The mean of the unit fingerprints of the person's known voices that exist and are valid.
std::optional<std::vector<float>> profile(const Person& person, const std::map<std::string, NoteVoices>& voices);

// Per speaker, the nearest person not rejected (ties by id): applied within applyThreshold
// when no second person is, else suggested within suggestThreshold. One person is applied
// to one speaker of the call at most, the nearest (ties: the lower number); the others
// get it as a suggestion.
std::map<std::int64_t, Decision> decide(const std::map<std::int64_t, Candidate>& speakers,
                                        const std::map<std::string, std::vector<float>>& profiles);

}  // namespace VoiceMatcher
}  // namespace tarnwick
