/*
 * Builds the fixed inputs for pictures of the Use-with-AI window and of other Ask-AI controls. The
 * sample paths and the catalogue are made once and shared; a copied request is put together from a
 * mode looked up in that catalogue and a path under the sample store. The shot list combines these
 * with a step, a scope, a result and a set of installed apps, and a shot makes a window model on
 * request, whose sources answer from the shot's own values.
 */
#include "quillbay/harness/render-ai-fixtures.hpp"

#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/ai/view/use-with-ai-ink.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"

namespace quillbay::harness {

namespace ui = platform::ui;

const std::filesystem::path& aiStoreRoot() {
    static const std::filesystem::path root = "/home/you/quill";
    return root;
}

const std::filesystem::path& kitchenFolder() {
    // The empty last part leaves a trailing slash, so the path reads as a folder; joining a file
    // name to it adds no second slash.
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
    // The file sits directly in raw, while the kitchen transcript lies inside a folder of its
    // note's own.
    return AskAI::Copied{modeFor(modeID), AskAI::Copied::Transcript{aiStoreRoot() / "raw" / "2026-06-02-0915-supplier-call.txt"}};
}

std::shared_ptr<const ui::Image> standInIcon(std::string_view appID) {
    // The other sizes follow from the side: the corner radius is about 14.5 (0.225 × 64.375) and
    // the symbol about 28.3 (0.44 × 64.375). The tile is 15.625 narrower than the 80-point frame
    // around it, which leaves the shadow room inside the picture.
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

UseWithAISources fixedSources(std::vector<AIApp> catalogue, InstalledAIApps::Apps installed, std::optional<std::string> currentModeID,
                              std::filesystem::path storeRoot) {
    struct Answers {
        std::vector<AIApp> catalogue;
        InstalledAIApps::Apps installed;
        std::optional<std::string> currentModeID;
        std::filesystem::path storeRoot;
    };
    // Two of the sources return references, so the answers need a home that outlasts this call.
    // The closures share one constant copy: a returned reference stays valid while a closure
    // holding that copy lives.
    const auto answers = std::make_shared<const Answers>(
        Answers{std::move(catalogue), std::move(installed), std::move(currentModeID), std::move(storeRoot)});
    UseWithAISources sources;
    sources.catalogue = [answers]() -> const std::vector<AIApp>& { return answers->catalogue; };
    sources.installed = [answers]() -> const InstalledAIApps::Apps& { return answers->installed; };
    sources.currentModeID = [answers] { return answers->currentModeID; };
    sources.storeRoot = [answers] { return answers->storeRoot; };
    return sources;
}

std::shared_ptr<UseWithAIModel> UseWithAIShot::model() const {
    // The catalogue, the installed apps and the mode are copied into the sources, so these answers
    // do not depend on the shot staying alive.
    auto made = std::make_shared<UseWithAIModel>(scope, fixedSources(catalogue, installed, currentModeID, aiStoreRoot()));
    made->setStep(step);
    made->setResult(result);
    return made;
}

std::vector<UseWithAIShot> useWithAIShots() {
    using Step = UseWithAIModel::Step;
    using Result = UseWithAIModel::Result;
    using Reason = AINotReady::Reason;
    const InstalledAIApps::Apps two = installedApps({"claude", "chatgpt"});
    const InstalledAIApps::Apps cursor = installedApps({"cursor"});
    const AIScope kitchen = AIScope::recording("2026-08-15-1432-kitchen-extension-quote");
    const std::vector<AIApp>& catalogue = aiCatalogue();
    // Leaving out the last argument poses a window with no mode chosen. The shot gets its own copy
    // of the catalogue, so it can be changed alone.
    auto shot = [&](std::string name, Step step, std::optional<AIScope> scope, Result result, InstalledAIApps::Apps installed,
                    std::optional<std::string> currentModeID = std::nullopt) {
        return UseWithAIShot{std::move(name), std::move(step), std::move(scope), std::move(result),
                             std::move(installed), std::move(currentModeID), catalogue};
    };
    auto notReady = [](Reason reason) { return Result::notReady(AINotReady::of(reason)); };

    std::vector<UseWithAIShot> list;
    list.push_back(shot("ai-01-choose-app", Step::chooseApp(), kitchen, Result::none(), {}));
    list.push_back(shot("ai-01b-choose-app-installed", Step::chooseApp(), kitchen, Result::none(), two, "chatgpt-chat"));
    UseWithAIShot empty = shot("ai-01c-no-apps-listed", Step::chooseApp(), kitchen, Result::none(), {});
    // Clears this shot's copy; the shared catalogue and the other shots keep their apps.
    empty.catalogue.clear();
    list.push_back(std::move(empty));
    list.push_back(shot("ai-02-choose-mode-claude", Step::chooseMode("claude"), kitchen, Result::none(), {}));
    list.push_back(shot("ai-02b-choose-mode-chatgpt-installed", Step::chooseMode("chatgpt"), kitchen, Result::none(), two,
                        "chatgpt-chat"));
    list.push_back(shot("ai-03-claude-code-copied", Step::steps("claude-code"), kitchen,
                        Result::copied(copiedPrompt("claude-code")), two));
    // Same step and result as the shot before, but with no app installed, so the pair shows what
    // that alone changes.
    list.push_back(shot("ai-03b-claude-code-copied-not-installed", Step::steps("claude-code"), kitchen,
                        Result::copied(copiedPrompt("claude-code")), {}));
    list.push_back(shot("ai-03c-chatgpt-chat-copied", Step::steps("chatgpt-chat"), kitchen,
                        Result::copied(copiedTranscript("chatgpt-chat")), two));
    list.push_back(shot("ai-03d-cursor-copied", Step::steps("cursor"), kitchen, Result::copied(copiedPrompt("cursor")), cursor));
    list.push_back(shot("ai-03e-something-else-copied", Step::steps("other"), kitchen, Result::copied(copiedTranscript("other")), {}));
    list.push_back(shot("ai-03f-getting-ready", Step::steps("claude-code"), kitchen, Result::working(), two));
    // The step is that of a mode otherwise posed with a folder prompt, yet the result carries a
    // transcript file from the flat layout.
    list.push_back(shot("ai-03g-old-layout-words-in-a-folder-mode", Step::steps("claude-code"),
                        AIScope::recording("2026-06-02-0915-supplier-call"),
                        Result::copied(copiedLegacyTranscript("claude-code")), two));
    list.push_back(shot("ai-03h-no-transcript", Step::steps("chatgpt-chat"), kitchen, notReady(Reason::noTranscript), {}));
    list.push_back(shot("ai-03h2-ai-folder-no-transcript", Step::steps("claude-code"), AIScope::aiFolder(),
                        notReady(Reason::noTranscript), two));
    list.push_back(shot("ai-03i-library-needs-a-folder-app", Step::steps("claude-chat"), AIScope::library(),
                        notReady(Reason::needsLocalFolderApp), two));
    // Built directly rather than through notReady, since this refusal carries a number with it.
    list.push_back(shot("ai-03j-ai-folder-too-long", Step::steps("chatgpt-chat"), AIScope::aiFolder(),
                        Result::notReady(AINotReady::tooLongToPaste(312480)), {}));
    list.push_back(shot("ai-03k-note-missing", Step::steps("codex"), kitchen, notReady(Reason::noteMissing), {}));
    // No scope and no result: the steps are shown with nothing copied.
    list.push_back(shot("ai-03l-chosen-from-settings", Step::steps("claude-code"), std::nullopt, Result::none(), two));
    return list;
}

}  // namespace quillbay::harness
