#pragma once
// Where the Use-with-AI walk-through stands: the step, what is copied (the scope), the
// outcome of the last copy and the turn that guards against late outcomes, with the inputs
// renders pose in place of the live ones. The view only reads it; the window changes it.
// Main thread only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/state.hpp"
#include "quillbay/ai/model/ask-ai.hpp"
#include "quillbay/ai/model/installed-ai-apps.hpp"

namespace quillbay {

// What a render of the Use-with-AI window poses; every field absent means the live source.
struct UseWithAIPosed {
    std::optional<std::vector<AIApp>> catalogue = {};
    std::optional<InstalledAIApps::Apps> installed = {};
    // The outer absence is "not posed", an inner one "posed as no mode chosen".
    std::optional<std::optional<std::string>> currentModeID = {};
    std::optional<std::filesystem::path> storeRoot = {};
};

class UseWithAIModel : public platform::ui::ObservableObject {
public:
    struct Step {
        enum class Kind { chooseApp, chooseMode, steps };
        Kind kind = Kind::chooseApp;
        std::string id;  // the app's (chooseMode) or the mode's (steps)

        static Step chooseApp() { return {}; }
        static Step chooseMode(std::string appID) { return {Kind::chooseMode, std::move(appID)}; }
        static Step steps(std::string modeID) { return {Kind::steps, std::move(modeID)}; }
        bool operator==(const Step&) const = default;
    };

    struct Result {
        enum class Kind { copied, notReady, none, working };
        Kind kind = Kind::none;
        std::optional<AskAI::Copied> copy;  // copied only
        AINotReady reason;                  // notReady only

        static Result none() { return {}; }
        static Result working() { return {Kind::working, std::nullopt, {}}; }
        static Result copied(AskAI::Copied copy) { return {Kind::copied, std::move(copy), {}}; }
        static Result notReady(AINotReady reason) { return {Kind::notReady, std::nullopt, reason}; }
        bool operator==(const Result&) const = default;
    };

    using Posed = UseWithAIPosed;

    // Unless posed, the installed apps are those of installedApps (none: the shared ones).
    explicit UseWithAIModel(std::optional<AIScope> scope = std::nullopt, Posed posed = {}, InstalledAIApps* installedApps = nullptr);

    const Step& step() const { return step_; }
    const std::optional<AIScope>& scope() const { return scope_; }
    const Result& result() const { return result_; }
    std::int64_t turn() const { return turn_; }
    const Posed& posed() const { return posed_; }
    InstalledAIApps& installedApps() const;

    void setStep(Step step) { assign(step_, std::move(step)); }
    void setResult(Result result) { assign(result_, std::move(result)); }

    // The sources, posed or live: AIApp::catalogue(), installedApps(),
    // AIChoice::shared() and the Ask-AI environment's store root.
    const std::vector<AIApp>& catalogue() const;
    const InstalledAIApps::Apps& installed() const;
    std::optional<std::string> currentModeID() const;
    std::filesystem::path storeRoot() const;

    // The catalogue's installed apps first, then the others, each part in catalogue order.
    std::vector<AIApp> orderedApps() const;
    // What the last copy put forward: a prompt's folder or a transcript's file; none for
    // any other result, and for words without a file.
    std::optional<std::filesystem::path> copiedTarget() const;

    // Back to the list of apps for the scope, with no result; an outcome still on its way
    // is then stale.
    void restart(std::optional<AIScope> scope);
    std::int64_t beginTurn();

private:
    Step step_;
    std::optional<AIScope> scope_;
    Result result_;
    std::int64_t turn_ = 0;
    Posed posed_;
    InstalledAIApps* installedApps_;
};

}  // namespace quillbay
