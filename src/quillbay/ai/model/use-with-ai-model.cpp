/*
 * Holds the state of the walk-through and answers questions about it from replaceable sources.
 * Each source is a function called when needed, so installed apps, the chosen mode and the store
 * root are current at every read. restart() resets step and result and moves the turn on, which
 * lets an outcome of an earlier turn be recognised.
 */
#include "quillbay/ai/model/use-with-ai-model.hpp"

#include "quillbay/ai/model/ai-choice.hpp"

namespace quillbay {

// The pointer is captured as it is, so a detection passed in must outlive the sources.
UseWithAISources UseWithAISources::live(InstalledAIApps* apps) {
    // Resolved when asked: the shared objects are made on first use.
    const auto found = [apps]() -> InstalledAIApps& { return apps ? *apps : InstalledAIApps::shared(); };
    UseWithAISources sources;
    sources.catalogue = []() -> const std::vector<AIApp>& { return AIApp::catalogue(); };
    sources.installed = [found]() -> const InstalledAIApps::Apps& { return found().apps(); };
    sources.currentModeID = [] { return AIChoice::shared().modeID(); };
    sources.storeRoot = [] { return AskAI::environment().storeRoot(); };
    // These are the objects that installed and currentModeID read from.
    sources.follows = [found] { return std::vector<platform::ui::ObservableObject*>{&found(), &AIChoice::shared()}; };
    return sources;
}

UseWithAIModel::UseWithAIModel(std::optional<AIScope> scope, UseWithAISources sources)
    : scope_(std::move(scope)), sources_(std::move(sources)) {}

std::vector<AIApp> UseWithAIModel::orderedApps() const {
    const auto& installedApps = installed();
    std::vector<AIApp> first, rest;
    // Splitting into two lists keeps the catalogue order within each: with A, B, C, D and only B
    // and D installed, the result is B, D, A, C.
    for (const AIApp& app : catalogue()) (installedApps.contains(app.id) ? first : rest).push_back(app);
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

std::optional<std::filesystem::path> UseWithAIModel::copiedTarget() const {
    if (result_.kind != Result::Kind::copied || !result_.copy) return std::nullopt;
    if (const auto* prompt = std::get_if<AskAI::Copied::Prompt>(&result_.copy->kind)) return prompt->folder;
    return std::get<AskAI::Copied::Transcript>(result_.copy->kind).file;
}

void UseWithAIModel::restart(std::optional<AIScope> scope) {
    assign(scope_, std::move(scope));
    setStep(Step::chooseApp());
    setResult(Result::none());
    beginTurn();
}

std::int64_t UseWithAIModel::beginTurn() {
    // A copy begun at turn 3 is stale once a restart makes it 4; whoever receives the outcome has
    // to compare its number with turn().
    ++turn_;
    notifyChanged();
    return turn_;
}

}  // namespace quillbay
