#pragma once
// What each scope's Ask-AI control shows right now (working, copied, not ready) and the
// entry point every Ask-AI control calls. A copy shows for 3 seconds and a refusal for 5,
// on the environment's clock; a newer request for a scope takes its feedback over, and the
// older one's result and clearing then leave it alone. Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/ui/environment.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/ai/model/ask-ai.hpp"

namespace quillbay {

class AskAIActivity : public platform::ui::ObservableObject {
public:
    static constexpr double copiedSeconds = 3.0;
    static constexpr double notReadySeconds = 5.0;

    struct Working {
        bool operator==(const Working&) const = default;
    };
    using Feedback = std::variant<AskAI::Copied, AskAI::NotReady, Working>;
    using Done = std::function<void(AskAI::Outcome)>;

    AskAIActivity();
    ~AskAIActivity() override;
    static AskAIActivity& shared();

    // "recording:<id>", "ai-folder" or "library".
    static std::string key(const AIScope& scope);

    // None while the scope rests.
    std::optional<Feedback> feedback(const AIScope& scope) const;
    const std::map<std::string, Feedback>& feedbackByKey() const { return feedback_; }

    // Busy while the scope is working. With a chosen mode the catalogue still has, performs
    // with the folder revealed; otherwise presents the Use-with-AI window and answers
    // Choosing. done runs on the main queue, at once for Busy and Choosing.
    void ask(const AIScope& scope, Done done = {});
    // Takes the scope's next turn, shows working, and when the hand-off lands shows its
    // outcome (unless a newer turn began) and schedules the clearing.
    void perform(const AIScope& scope, const AIMode& mode, bool revealing, Done done = {});

private:
    // Notifies only when the scope's entry changes; none removes it.
    void setFeedback(const std::string& key, std::optional<Feedback> value);
    void scheduleClearing(const std::string& key, std::int64_t turn, double seconds);

    std::map<std::string, Feedback> feedback_;
    std::map<std::string, std::int64_t> turns_;
    // Held weakly by results and clearings: gone with the activity.
    std::shared_ptr<AskAIActivity*> alive_;
};

// Where the Ask-AI controls read what they show, each read as they are drawn: a scope's
// feedback, the catalogue, the chosen mode and media choice, and the store's root.
struct AskAISources {
    std::function<std::optional<AskAIActivity::Feedback>(const AIScope&)> feedback;
    std::function<const std::vector<AIApp>&()> catalogue;
    std::function<std::optional<std::string>()> modeID;
    std::function<bool()> includeMedia;
    std::function<std::filesystem::path()> storeRoot;
    // What changes the answers; the controls are redrawn when they notify.
    std::function<std::vector<platform::ui::ObservableObject*>()> follows;

    // The shared activity and choice, the project's catalogue and the Ask-AI environment's
    // store root.
    static const AskAISources& live();
    // The environment's sources: the live ones where it holds none.
    static const AskAISources& of(const std::shared_ptr<const AskAISources>& given) { return given ? *given : live(); }
};

// The sources of the Ask-AI controls below; none: the live ones. Held shared, so that
// views compare them by identity.
extern const platform::ui::EnvironmentKey<std::shared_ptr<const AskAISources>> askAISources;

}  // namespace quillbay
