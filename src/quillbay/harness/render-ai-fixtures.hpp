#pragma once
// The fixed values the harnesses pose the AI hand-off with: a sample store and note
// folder, the catalogue of AI apps, what an Ask-AI request copied, and fake installed apps
// with stand-in icons. Nothing here touches the disk, the defaults or the pasteboard.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillbay/ai/model/ask-ai.hpp"
#include "quillbay/ai/model/installed-ai-apps.hpp"
#include "quillbay/ai/model/use-with-ai-model.hpp"

namespace platform::ui {
class Image;
}

namespace quillbay::harness {

// "/home/you/quill", and the kitchen note's folder inside it; made once.
const std::filesystem::path& aiStoreRoot();
const std::filesystem::path& kitchenFolder();
// The built-in catalogue, copied once.
const std::vector<AIApp>& aiCatalogue();

// As after a copy for a folder mode: a prompt pointing at the folder (the kitchen folder
// when none is given).
AskAI::Copied copiedPrompt(std::string_view modeID, std::optional<std::filesystem::path> folder = std::nullopt);
// The words, with the kitchen note's transcript file to attach instead.
AskAI::Copied copiedTranscript(std::string_view modeID);
// The words, with a transcript file of the older flat layout.
AskAI::Copied copiedLegacyTranscript(std::string_view modeID);

// The app's placeholder icon: its symbol on a cream tile, 160 × 160 pixels; none when
// nothing rendered.
std::shared_ptr<const platform::ui::Image> standInIcon(std::string_view appID);
// "/Applications/<id>.app" with a stand-in icon for each distinct id.
std::map<std::string, InstalledAIApp> installedApps(const std::vector<std::string>& ids);

// One posed state of the Use-with-AI window.
// Sources that answer these and never change.
UseWithAISources fixedSources(std::vector<AIApp> catalogue, InstalledAIApps::Apps installed, std::optional<std::string> currentModeID,
                              std::filesystem::path storeRoot);

struct UseWithAIShot {
    std::string name;
    UseWithAIModel::Step step;
    std::optional<AIScope> scope;  // none: opened without a scope
    UseWithAIModel::Result result;
    InstalledAIApps::Apps installed;
    std::optional<std::string> currentModeID;  // none: posed as no mode chosen
    std::vector<AIApp> catalogue;

    // A new window model in the shot's state, reading nothing live.
    std::shared_ptr<UseWithAIModel> model() const;
};
// The window's posed states, in render order; new values on every call.
std::vector<UseWithAIShot> useWithAIShots();

}  // namespace quillbay::harness
