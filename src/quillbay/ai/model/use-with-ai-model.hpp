#pragma once
// Where the Use-with-AI walk-through stands: the step, what is copied (the scope), the
// outcome of the last copy and the turn that guards against late outcomes, and the sources
// of what it offers. The view only reads it; the window changes it. Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/state.hpp"
#include "quillbay/ai/model/ask-ai.hpp"
#include "quillbay/ai/model/installed-ai-apps.hpp"

namespace quillbay {

// Where the walk-through reads what it offers, each read when asked.
struct UseWithAISources {
    std::function<const std::vector<AIApp>&()> catalogue;
    std::function<const InstalledAIApps::Apps&()> installed;
    std::function<std::optional<std::string>()> currentModeID;
    std::function<std::filesystem::path()> storeRoot;
    // What changes the sources' answers; the walk-through is redrawn when they notify.
    std::function<std::vector<platform::ui::ObservableObject*>()> follows;

    // The project's catalogue, the apps that apps found installed (none: the shared
    // detection), the shared mode choice and the Ask-AI environment's store root.
    static UseWithAISources live(InstalledAIApps* apps = nullptr);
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

    explicit UseWithAIModel(std::optional<AIScope> scope = std::nullopt, UseWithAISources sources = UseWithAISources::live());

    const Step& step() const { return step_; }
    const std::optional<AIScope>& scope() const { return scope_; }
    const Result& result() const { return result_; }
    std::int64_t turn() const { return turn_; }
    const UseWithAISources& sources() const { return sources_; }

    void setStep(Step step) { assign(step_, std::move(step)); }
    void setResult(Result result) { assign(result_, std::move(result)); }

    // What the sources answer now.
    const std::vector<AIApp>& catalogue() const { return sources_.catalogue(); }
    const InstalledAIApps::Apps& installed() const { return sources_.installed(); }
    std::optional<std::string> currentModeID() const { return sources_.currentModeID(); }
    std::filesystem::path storeRoot() const { return sources_.storeRoot(); }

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
    UseWithAISources sources_;
};

}  // namespace quillbay
