/*
 * Runs Ask-AI requests and keeps, per scope key, the feedback to show and a turn counter. A
 * request goes from ask to perform, which shows Working and hands over to AskAI::perform; the
 * callback then stores or removes the feedback and may schedule a delayed clearing. Callback and
 * clearing both compare their turn with the scope's latest before they change anything, so late
 * ones do no harm to a newer request.
 */
#include "quillbay/ai/model/ask-ai-activity.hpp"

#include "platform/concurrency/main-queue.hpp"
#include "quillbay/ai/model/ai-choice.hpp"

namespace quillbay {

const platform::ui::EnvironmentKey<std::shared_ptr<const AskAISources>> askAISources{"askAISources", nullptr};

AskAIActivity::AskAIActivity() : alive_(std::make_shared<AskAIActivity*>(this)) {}

AskAIActivity::~AskAIActivity() = default;

AskAIActivity& AskAIActivity::shared() {
    static AskAIActivity* activity = new AskAIActivity;
    return *activity;
}

// The prefix keeps recordings apart from the fixed keys: a noteId of "library" gives
// "recording:library", not "library".
std::string AskAIActivity::key(const AIScope& scope) {
    switch (scope.kind) {
        case AIScope::Kind::recording: return "recording:" + scope.noteId;
        case AIScope::Kind::aiFolder: return "ai-folder";
        case AIScope::Kind::library: break;
    }
    return "library";
}

std::optional<AskAIActivity::Feedback> AskAIActivity::feedback(const AIScope& scope) const {
    auto found = feedback_.find(key(scope));
    if (found == feedback_.end()) return std::nullopt;
    return found->second;
}

void AskAIActivity::ask(const AIScope& scope, Done done) {
    auto answer = [&](AskAI::Outcome outcome) {
        if (done) done(std::move(outcome));
    };
    const auto current = feedback(scope);
    // Returns before a turn is taken, so the running request stays the latest and its result still
    // shows. perform has no such check: calling it directly replaces a running request.
    if (current && std::holds_alternative<Working>(*current)) return answer(AskAI::Busy{});
    const auto& chosen = AIChoice::shared().modeID();
    if (chosen) {
        if (auto found = AskAI::lookup(*chosen, AIApp::catalogue())) {
            return perform(scope, found->mode, /*revealing=*/true, std::move(done));
        }
    }
    // No choice, or one the catalogue no longer has.
    AskAI::environment().presentUseWithAI(scope);
    answer(AskAI::Choosing{});
}

void AskAIActivity::perform(const AIScope& scope, const AIMode& mode, bool revealing, Done done) {
    const std::string scopeKey = key(scope);
    // A scope's count starts at 0, so its first turn is 1. If perform runs again before turn 1
    // lands, the count is 2, and turn 1's result leaves the feedback alone.
    const std::int64_t turn = ++turns_[scopeKey];
    setFeedback(scopeKey, Working{});
    AskAI::perform(scope, mode, revealing,
                   [alive = std::weak_ptr<AskAIActivity*>(alive_), scopeKey, turn, done = std::move(done)](
                       AskAI::Outcome outcome) {
                       auto activity = alive.lock();
                       if (activity && (*activity)->turns_[scopeKey] == turn) {
                           AskAIActivity& self = **activity;
                           if (auto* copied = std::get_if<AskAI::Copied>(&outcome)) {
                               // Stored as a copy, because outcome is still passed on to done
                               // below.
                               self.setFeedback(scopeKey, *copied);
                               self.scheduleClearing(scopeKey, turn, copiedSeconds);
                           } else if (auto* refused = std::get_if<AskAI::NotReady>(&outcome)) {
                               self.setFeedback(scopeKey, *refused);
                               self.scheduleClearing(scopeKey, turn, notReadySeconds);
                           } else {
                               // Any other outcome must remove Working too, or ask would keep
                               // answering Busy for this scope.
                               self.setFeedback(scopeKey, std::nullopt);
                           }
                       }
                       // Outside the check: the caller gets its outcome even when a newer turn has
                       // begun or the activity is gone.
                       if (done) done(std::move(outcome));
                   });
}

void AskAIActivity::scheduleClearing(const std::string& scopeKey, std::int64_t turn, double seconds) {
    const AskAI::Environment& environment = AskAI::environment();
    environment.queue().postAfter(
        platform::Scheduler::seconds(seconds),
        [alive = std::weak_ptr<AskAIActivity*>(alive_), scopeKey, turn] {
            auto activity = alive.lock();
            // A later request keeps its own feedback for its full time.
            if (!activity || (*activity)->turns_[scopeKey] != turn) return;
            (*activity)->setFeedback(scopeKey, std::nullopt);
        },
        environment.clock());
}

// Observers are notified last, once the map holds the new state, and not at all when an absent
// entry is removed or an equal value is set.
void AskAIActivity::setFeedback(const std::string& scopeKey, std::optional<Feedback> value) {
    auto found = feedback_.find(scopeKey);
    if (!value) {
        if (found == feedback_.end()) return;
        feedback_.erase(found);
    } else if (found == feedback_.end()) {
        feedback_.emplace(scopeKey, std::move(*value));
    } else if (found->second == *value) {
        return;
    } else {
        found->second = std::move(*value);
    }
    notifyChanged();
}

const AskAISources& AskAISources::live() {
    // The functions capture nothing and look up the shared objects on each call, so this one
    // constant instance keeps giving current values.
    static const AskAISources sources{
        [](const AIScope& scope) { return AskAIActivity::shared().feedback(scope); },
        []() -> const std::vector<AIApp>& { return AIApp::catalogue(); },
        [] { return AIChoice::shared().modeID(); },
        [] { return AIChoice::shared().includeMedia(); },
        [] { return AskAI::environment().storeRoot(); },
        [] { return std::vector<platform::ui::ObservableObject*>{&AskAIActivity::shared(), &AIChoice::shared()}; },
    };
    return sources;
}

}  // namespace quillbay
