#pragma once
// One rescoring decision of the vocabulary rescorer: a recognised word or phrase
// and what, if anything, took its place.

#include <optional>
#include <string>

#include "platform/json/json-value.hpp"

namespace sonavel {

struct RescoringResult {
    std::string originalWord;  // the recognised word or phrase
    float originalScore = 0;  // constrained CTC score of the recognised words
    std::optional<std::string> replacementWord;  // the text put in their place
    std::optional<float> replacementScore;  // the term's boosted CTC score
    bool shouldReplace = false;  // whether the replacement was made
    std::string reason;  // a short text saying why

    bool operator==(const RescoringResult&) const = default;

    // Keys in field order; absent optional fields are left out.
    platform::JsonValue toJson() const;
    // Throws platform::JsonError when a required key is missing or of the wrong type.
    static RescoringResult fromJson(const platform::JsonValue& json);
};

}  // namespace sonavel
