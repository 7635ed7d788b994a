#pragma once
// What an enhanced transcription of one channel of a saved recording gives: its words,
// the speaker of each, the vocabulary terms that changed the text and the diarizer's
// turns; and the error value of one that failed.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "transcription/segment.hpp"

namespace transcription {

namespace MultilingualTranscription {

struct Result {
    std::vector<Segment> segments;  // one per word, in time order, after vocabulary corrections
    std::vector<std::optional<std::string>> speakers;  // parallel to segments; absent when no turn fits
    int dropped = 0;  // added up by callers across channels; every result built here carries 0
    std::vector<std::string> applied;  // vocabulary terms that changed the text, each once, by first use
    std::vector<SpeakerTurn> turns;  // the diarizer's turns of the channel

    bool operator==(const Result&) const = default;
};

}  // namespace MultilingualTranscription

struct MultilingualTranscriptionFailure : std::exception {
    std::string reason;  // why the enhanced transcription failed, one sentence

    explicit MultilingualTranscriptionFailure(std::string reason) : reason(std::move(reason)) {}
    const char* what() const noexcept override { return reason.c_str(); }
    bool operator==(const MultilingualTranscriptionFailure& other) const { return reason == other.reason; }
};

}  // namespace transcription
