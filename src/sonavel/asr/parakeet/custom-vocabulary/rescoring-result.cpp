/*
 * Turns one rescoring decision into a JSON object and back; both directions spell out the same six
 * keys, so a key renamed in one must be renamed in the other.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/rescoring-result.hpp"

namespace sonavel {

using platform::JsonValue;

JsonValue RescoringResult::toJson() const {
    JsonValue::Object members = {
        {"originalWord", JsonValue::string(originalWord)},
        {"originalScore", JsonValue::number(originalScore)},
    };
    if (replacementWord) members.emplace_back("replacementWord", JsonValue::string(*replacementWord));
    if (replacementScore) members.emplace_back("replacementScore", JsonValue::number(*replacementScore));
    members.emplace_back("shouldReplace", JsonValue::boolean(shouldReplace));
    members.emplace_back("reason", JsonValue::string(reason));
    return JsonValue::object(std::move(members));
}

RescoringResult RescoringResult::fromJson(const JsonValue& json) {
    RescoringResult result;
    result.originalWord = json.at("originalWord").asString();
    result.originalScore = json.at("originalScore").asFloat();
    // The optional fields are looked up with findPresent instead of at, so a missing key leaves
    // the field unset, which matches how toJson writes an unset one.
    if (auto* word = json.findPresent("replacementWord")) result.replacementWord = word->asString();
    if (auto* score = json.findPresent("replacementScore")) result.replacementScore = score->asFloat();
    result.shouldReplace = json.at("shouldReplace").asBool();
    result.reason = json.at("reason").asString();
    return result;
}

}  // namespace sonavel
