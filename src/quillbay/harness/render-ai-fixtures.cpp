#include "quillbay/harness/render-ai-fixtures.hpp"

#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"

namespace quillbay::harness {

namespace ui = platform::ui;

const std::filesystem::path& aiStoreRoot() {
    static const std::filesystem::path root = "/Users/you/quill";
    return root;
}

const std::filesystem::path& kitchenFolder() {
    static const std::filesystem::path folder = aiStoreRoot() / "notes" / "2026-08-15-1432-kitchen-extension-quote" / "";
    return folder;
}

const std::vector<AIApp>& aiCatalogue() {
    static const std::vector<AIApp> catalogue = AIApp::catalogue();
    return catalogue;
}

namespace {

// A mode the catalogue lacks stands alone: named after its id, paste only, no steps.
AIMode modeFor(std::string_view modeID) {
    if (auto found = AskAI::lookup(modeID, aiCatalogue())) return found->mode;
    AIMode mode;
    mode.id = std::string(modeID);
    mode.name = std::string(modeID);
    mode.access = AIAccess::pasteOnly;
    return mode;
}

}  // namespace

AskAI::Copied copiedPrompt(std::string_view modeID, std::optional<std::filesystem::path> folder) {
    return AskAI::Copied{modeFor(modeID), AskAI::Copied::Prompt{folder.value_or(kitchenFolder())}};
}

AskAI::Copied copiedTranscript(std::string_view modeID) {
    return AskAI::Copied{modeFor(modeID),
                         AskAI::Copied::Transcript{kitchenFolder() / "2026-08-15-1432-kitchen-extension-quote.txt"}};
}

AskAI::Copied copiedLegacyTranscript(std::string_view modeID) {
    return AskAI::Copied{modeFor(modeID), AskAI::Copied::Transcript{aiStoreRoot() / "raw" / "2026-06-02-0915-supplier-call.txt"}};
}

std::shared_ptr<const ui::Image> standInIcon(std::string_view appID) {
    constexpr double side = 64.375;
    const ui::View tile = ui::Fill(ui::Shape::roundedRectangle(0.225 * side), Ink::cream)
                              .frame(side, side)
                              .shadow(ui::Color::black(0.35), 1.5, 0, 1);
    const ui::View mark = ui::SymbolImage(AskAI::symbol(appID))
                              .font(ui::Font::system(0.44 * side, ui::FontWeight::semibold))
                              .foregroundColor(AskAI::tint(appID));
    const ui::View content = ui::ZStack({tile, mark}).frame(80, 80).environment(offscreenRender, true);
    ui::Image image = ui::renderView(content, {80, 80}, 2);
    if (image.isEmpty()) return nullptr;
    return std::make_shared<const ui::Image>(std::move(image));
}

std::map<std::string, InstalledAIApp> installedApps(const std::vector<std::string>& ids) {
    std::map<std::string, InstalledAIApp> apps;
    for (const std::string& id : ids)
        apps[id] = InstalledAIApp{std::filesystem::path("/Applications") / (id + ".app"), standInIcon(id)};
    return apps;
}

}  // namespace quillbay::harness
