/*
 * Finds the tag tokens of the vocabulary once, then turns a frame of token scores into
 * probabilities over one group of candidates. Candidates first collects the distinct tags into a
 * sorted map and derives its three lists from it; score() uses a candidate's id as an index into
 * the frame.
 */
#include "sonavel/asr/sensevoice/sensevoice-tag-scoring.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace sonavel::SenseVoiceTagScoring {
namespace {

// A name the vocabulary lacks is skipped, so the result can be shorter than names. The match is
// exact, including case.
template <std::size_t N>
std::vector<Candidate> named(const std::map<std::string, std::int64_t, std::less<>>& tags,
                             const std::array<std::string_view, N>& names) {
    std::vector<Candidate> found;
    for (const auto name : names) {
        const auto tag = tags.find(name);
        if (tag != tags.end()) found.push_back({tag->second, std::string(name)});
    }
    return found;
}

}  // namespace

Candidates::Candidates(const TokenIdMap& vocabulary) {
    std::map<std::string, std::int64_t, std::less<>> tags;
    for (const auto& [id, piece] : vocabulary) {
        // "<|en|>" has six characters and yields "en". The length test drops the empty tag "<||>"
        // and also "<|>", where both markers would share one bar.
        if (piece.size() > 4 && piece.starts_with("<|") && piece.ends_with("|>")) {
            // Of ids repeating a tag the lowest stays, whatever order the table keeps.
            const auto [entry, added] = tags.emplace(piece.substr(2, piece.size() - 4), id);
            if (!added) entry->second = std::min(entry->second, id);
        }
    }
    for (const auto& [tag, id] : tags) {
        const bool lowerCase = std::none_of(tag.begin(), tag.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        if (lowerCase && tag.find("itn") == std::string::npos) language.push_back({id, tag});
    }
    // The map yields tags alphabetically, so the id order has to be restored here.
    std::sort(language.begin(), language.end(), [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
    emotion = named(tags, emotionTags);
    event = named(tags, eventTags);
}

std::vector<SenseVoiceTagScore> score(std::span<const float> frame, const std::vector<Candidate>& candidates) {
    std::vector<std::pair<const Candidate*, float>> kept;
    for (const auto& candidate : candidates) {
        // The sign is tested before the cast, which would turn a negative id into a huge index.
        if (candidate.id < 0 || std::size_t(candidate.id) >= frame.size()) continue;
        const float value = frame[std::size_t(candidate.id)];
        if (std::isfinite(value)) kept.emplace_back(&candidate, value);
    }
    if (kept.empty()) return {};
    float maximum = kept.front().second;
    for (const auto& [candidate, value] : kept) maximum = std::max(maximum, value);
    float sum = 0;
    std::vector<float> weights;
    for (const auto& [candidate, value] : kept) {
        // Subtracting the maximum makes the largest weight exp(0) = 1, so large scores cannot
        // overflow. Scores 1000 and 999 give weights 1 and 0.368, hence probabilities 0.731 and
        // 0.269.
        weights.push_back(std::exp(value - maximum));
        sum += weights.back();
    }
    if (!(sum > 0)) return {};
    std::vector<SenseVoiceTagScore> scores;
    for (std::size_t i = 0; i < kept.size(); ++i) scores.push_back({kept[i].first->tag, weights[i] / sum});
    std::stable_sort(scores.begin(), scores.end(),
                     [](const SenseVoiceTagScore& a, const SenseVoiceTagScore& b) { return a.probability > b.probability; });
    return scores;
}

}  // namespace sonavel::SenseVoiceTagScoring
