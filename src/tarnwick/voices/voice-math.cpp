/*
 * Provides the vector arithmetic for voice fingerprints and decides which person each unnamed
 * speaker of a note may be. profile condenses a person's known voices into one vector, and decide
 * measures every open speaker against these profiles with cosineDistance. It first judges each
 * speaker alone, then settles the cases where several speakers claim one person. Everything is
 * computed from the arguments, with no state kept between calls.
 */
#include "tarnwick/voices/voice-math.hpp"

#include <algorithm>
#include <cmath>

namespace tarnwick {

bool VoiceMath::isValid(const std::vector<float>& vector) {
    if (vector.size() != dimensions) return false;
    bool nonZero = false;
    for (float value : vector) {
        if (!std::isfinite(value)) return false;
        if (value != 0) nonZero = true;
    }
    return nonZero;
}

std::vector<float> VoiceMath::unit(const std::vector<float>& vector) {
    if (vector.empty()) return vector;
    double sum = 0;
    for (float value : vector) sum += double(value) * double(value);
    const double length = std::sqrt(sum);
    // The negated test also catches a sum that is not a number. Squares of finite floats fit
    // easily in a double, so finite input cannot overflow here. A vector (3, 4) has length 5 and
    // becomes (0.6, 0.8).
    if (!(sum > 0) || !std::isfinite(length)) return vector;
    std::vector<float> out(vector.size());
    for (std::size_t i = 0; i < vector.size(); ++i) out[i] = static_cast<float>(double(vector[i]) / length);
    return out;
}

std::optional<double> VoiceMath::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (!isValid(a) || !isValid(b)) return std::nullopt;
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < dimensions; ++i) {
        dot += double(a[i]) * double(b[i]);
        na += double(a[i]) * double(a[i]);
        nb += double(b[i]) * double(b[i]);
    }
    double distance = 1 - dot / (std::sqrt(na) * std::sqrt(nb));
    // Rounding can push the result for parallel vectors slightly below 0.
    if (!(distance >= 0)) distance = 0;  // not-a-number too
    return std::min(distance, 2.0);
}

std::optional<std::vector<float>> VoiceMath::mean(const std::vector<std::vector<float>>& vectors) {
    if (vectors.empty()) return std::nullopt;
    const std::size_t length = vectors.front().size();
    std::vector<double> sums(length, 0.0);
    for (const auto& vector : vectors) {
        if (vector.size() != length) return std::nullopt;
        for (std::size_t i = 0; i < length; ++i) sums[i] += double(vector[i]);
    }
    std::vector<float> out(length);
    // The mean of unit vectors is usually shorter than 1: (1, 0) and (0, 1) give (0.5, 0.5).
    // cosineDistance divides by the length, so callers need not rescale it.
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<float>(sums[i] / double(vectors.size()));
    return out;
}

std::optional<std::vector<float>> VoiceMatcher::profile(const Person& person, const std::map<std::string, NoteVoices>& voices) {
    std::vector<std::vector<float>> units;
    for (const VoiceRef& ref : person.voices) {
        auto note = voices.find(ref.note);
        if (note == voices.end()) continue;
        auto speaker = note->second.speakers.find(ref.speaker);
        if (speaker == note->second.speakers.end() || !VoiceMath::isValid(speaker->second.embedding)) continue;
        // Scaling first gives every voice the same weight, whatever the magnitude of its stored
        // vector. A ref listed twice counts twice.
        units.push_back(VoiceMath::unit(speaker->second.embedding));
    }
    if (units.empty()) return std::nullopt;
    return VoiceMath::mean(units);
}

std::map<std::int64_t, VoiceMatcher::Decision> VoiceMatcher::decide(const std::map<std::int64_t, Candidate>& speakers,
                                                                     const std::map<std::string, std::vector<float>>& profiles) {
    std::map<std::int64_t, Decision> out;
    std::map<std::int64_t, Decision> provisional;
    for (const auto& [number, candidate] : speakers) {
        if (candidate.named || !VoiceMath::isValid(candidate.embedding)) continue;
        std::vector<std::pair<double, std::string>> pairs;
        for (const auto& [person, profile] : profiles) {
            if (candidate.rejected.contains(person)) continue;
            if (auto distance = VoiceMath::cosineDistance(candidate.embedding, profile)) pairs.emplace_back(*distance, person);
        }
        if (pairs.empty()) continue;
        // Pairs compare by distance, then by person id, which settles ties.
        std::sort(pairs.begin(), pairs.end());
        const auto& [distance, person] = pairs.front();
        // Distances 0.30 and 0.45 apply the first person. With 0.30 and 0.35 two people are close
        // enough, so the choice is unclear and the nearer one is only suggested below.
        if (distance <= applyThreshold && (pairs.size() == 1 || pairs[1].first > applyThreshold)) {
            provisional[number] = {Decision::Kind::apply, person, distance};
        } else if (distance <= suggestThreshold) {
            out[number] = {Decision::Kind::suggest, person, distance};
        }
    }
    std::map<std::string, std::int64_t> kept;  // person to the speaker it is applied to
    for (const auto& [number, decision] : provisional) {
        auto it = kept.find(decision.person);
        if (it == kept.end()) kept.emplace(decision.person, number);
        else if (decision.distance < provisional.at(it->second).distance) it->second = number;
    }
    // decision is a copy, so provisional stays as it was. If speakers 1 and 2 claim one person at
    // 0.35 and 0.20, speaker 2 keeps the apply and speaker 1 gets a suggestion.
    for (auto [number, decision] : provisional) {
        if (kept.at(decision.person) != number) decision.kind = Decision::Kind::suggest;
        out[number] = decision;
    }
    return out;
}

}  // namespace tarnwick
