#pragma once
// The user's vocabulary applied to a finished dictation, which is about to be typed into
// another application and may be held up only briefly: the alias rules always, the
// acoustic boost only when it answers within a budget.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pipeline/dictation-transcriber.hpp"
#include "pipeline/vocabulary-boost.hpp"
#include "platform/concurrency/scheduler.hpp"

namespace pipeline::DictationVocabulary {

// The most the boost may add to a dictation.
inline constexpr std::chrono::milliseconds boostBudget{300};

struct Corrected {
    std::string text;
    bool boostTimedOut = false;  // the boost was started and the budget ran out first
    std::optional<std::chrono::nanoseconds> boostElapsed;  // waited for the boost; none when not started
    bool operator==(const Corrected&) const = default;
};

// The boost runs on a thread of its own against the budget on the scheduler's clock; past
// the budget it is cancelled and its answer dropped. Never throws.
Corrected correct(const DictationTranscriber::Finished& finished, std::span<const float> samples,
                  const std::vector<tarnwick::VocabularyTerm>& terms,
                  platform::Scheduler::Duration budget = boostBudget,
                  VocabularyBoost::Boost boost = VocabularyBoost::over(),
                  const std::shared_ptr<platform::Scheduler>& scheduler = platform::Scheduler::shared());

}  // namespace pipeline::DictationVocabulary
