#include "quillbay/ai/model/use-with-ai-model.hpp"

#include "quillbay/ai/model/ai-choice.hpp"

namespace quillbay {

UseWithAIModel::UseWithAIModel(std::optional<AIScope> scope, Posed posed, InstalledAIApps* installedApps)
    : scope_(std::move(scope)), posed_(std::move(posed)), installedApps_(installedApps) {}

InstalledAIApps& UseWithAIModel::installedApps() const { return installedApps_ ? *installedApps_ : InstalledAIApps::shared(); }

const std::vector<AIApp>& UseWithAIModel::catalogue() const {
    return posed_.catalogue ? *posed_.catalogue : AIApp::catalogue();
}

const InstalledAIApps::Apps& UseWithAIModel::installed() const {
    return posed_.installed ? *posed_.installed : installedApps().apps();
}

std::optional<std::string> UseWithAIModel::currentModeID() const {
    return posed_.currentModeID ? *posed_.currentModeID : AIChoice::shared().modeID();
}

std::filesystem::path UseWithAIModel::storeRoot() const {
    return posed_.storeRoot ? *posed_.storeRoot : AskAI::environment().storeRoot();
}

std::vector<AIApp> UseWithAIModel::orderedApps() const {
    const auto& installedApps = installed();
    std::vector<AIApp> first, rest;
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
    ++turn_;
    notifyChanged();
    return turn_;
}

}  // namespace quillbay
