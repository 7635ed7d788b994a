/*
 * Draws three cards, for the chosen AI app, the AI folder and the whole library, from the sources
 * found in the view context. A copy button only starts a request through the shared AskAIActivity;
 * the answer comes back as feedback for its scope, and the button and the hint with that scope
 * both read it. The media switch writes to AIChoice and then has the library refresh its folder.
 * Actions run after the draw that made them, so they carry their own values, hold the library
 * weakly and test each environment hook before calling it.
 */
#include "quillbay/settings/view/use-with-ai-section.hpp"

#include <optional>
#include <string>

#include "platform/ui/announcer.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/ai/model/ai-choice.hpp"
#include "quillbay/ai/model/ask-ai-activity.hpp"
#include "quillbay/ai/model/ask-ai-words.hpp"
#include "quillbay/ai/view/ask-ai-controls.hpp"
#include "quillbay/design/accent-badge.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/switch-track.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/settings/model/settings-texts.hpp"
#include "quillbay/design/settings-blocks.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"

namespace quillbay::settings {

using namespace platform::ui;

namespace {

// Remembers the last sentence a hint showed, without redrawing when it is noted.
struct SpokenSentence {
    // Set by the first draw and never cleared: it tells an answer that was already there when the
    // hint appeared from one that came later.
    bool shown = false;
    // Overwritten on each draw, also with nothing, so the same sentence counts as new again after
    // a draw without one.
    std::optional<std::string> sentence;
};

}  // namespace

// An empty folder gets its own text without the suffix; 1 gives "1 recording" and 3 gives "3
// recordings", each followed by the suffix.
std::string aiFolderSubtitle(std::size_t members) {
    if (members == 0) return texts::aiFolderEmpty;
    const std::string count = members == 1 ? "1 recording" : std::to_string(members) + " recordings";
    return count + texts::aiFolderCopiedSuffix;
}

// The scope's feedback picks one of three looks. Copied replaces the whole button with the badge,
// so there is nothing to press while it shows; Working dims it; no feedback, or a refusal, leaves
// the plain button, so the user can ask again.
View CopyPromptButton::body() const {
    return Component<CopyPromptButton>("CopyPromptButton", *this, [](const CopyPromptButton& button, ViewContext& context) {
        const auto feedback = askAISourcesOf(context).feedback(button.scope);
        if (feedback && std::holds_alternative<AskAI::Copied>(*feedback)) return View(CopiedBadge{texts::copied, Ink::honey});
        const bool working = feedback && std::holds_alternative<AskAIActivity::Working>(*feedback);
        View label = HStack({SymbolImage("doc.on.doc").accessibilityHidden(), Text(texts::copyPrompt)}, VerticalAlignment::center, 4)
                         .frame(std::nullopt, 16);
        // The action copies the scope, since it runs after this draw and must not refer to the
        // button it was drawn from.
        View view = Button([scope = button.scope] { AskAIActivity::shared().ask(scope); }, label,
                           PillButton{false, Ink::honey, false, PillButton::PressTreatment::darken})
                        .help(texts::copyPromptHelp);
        // Disabled while the request works: dimmed and deaf to clicks.
        return working ? view.allowsHitTesting(false).opacity(0.5) : view;
    });
}

// Turns the scope's feedback into a caption. With no feedback, or while a request works, both the
// sentence and the view stay empty, so the hint shows nothing.
View SettingsAIHint::body() const {
    return Component<SettingsAIHint>("SettingsAIHint", *this, [](const SettingsAIHint& hint, ViewContext& context) {
        const auto feedback = askAISourcesOf(context).feedback(hint.scope);
        std::optional<std::string> sentence;
        View shown;
        if (feedback) {
            if (const auto* copied = std::get_if<AskAI::Copied>(&*feedback)) {
                sentence = AskAIWords::copied(*copied);
                shown = Caption{*sentence, Ink::secondary};
            } else if (const auto* notReady = std::get_if<AskAI::NotReady>(&*feedback)) {
                sentence = AskAIWords::sentence(notReady->reason, notReady->mode, hint.scope, hint.catalogue);
                std::vector<View> row{Caption{*sentence, Ink::honey}};
                using Reason = AINotReady::Reason;
                // Only these two reasons add the "Change app" pill; for the others the sentence
                // stands alone.
                const Reason reason = notReady->reason.reason;
                if (reason == Reason::tooLongToPaste || reason == Reason::needsLocalFolderApp)
                    row.push_back(settingsPill(texts::changeApp, [scope = hint.scope] {
                        // Hands over the hint's scope, where the app card's own button passes
                        // none.
                        if (auto& present = AskAI::environment().presentUseWithAI) present(scope);
                    }));
                shown = HStack(std::move(row), VerticalAlignment::top, 6);
            }
        }
        // The state holds a pointer, so the writes below change the object in place and the state
        // itself is never set during the draw.
        auto spoken = context.state("spoken", std::make_shared<SpokenSentence>());
        SpokenSentence& last = *spoken.get();
        // Speaks only a sentence that differs from the previous draw's. A hint first drawn with
        // "A" stays silent, a redraw with "A" too, and a change to "B" is announced once.
        if (last.shown && sentence && sentence != last.sentence && !context.environment(offscreenRender))
            Announcer::shared().announce(*sentence);
        // Noted on each draw, announced or not, so the next one compares with what was last shown.
        last.shown = true;
        last.sentence = sentence;
        return shown;
    });
}

View UseWithAISection::body() const {
    return Component<UseWithAISection>("UseWithAISection", *this, [](const UseWithAISection& section, ViewContext& context) {
        Library& library = *section.library;
        context.observe(library);
        const AskAISources& sources = askAISourcesOf(context);
        auto confirmingState = context.state("confirmingEmpty", false);

        const std::optional<std::string> modeID = sources.modeID();
        const std::vector<AIApp>& catalogue = sources.catalogue();
        std::optional<AIMode> mode;
        // A stored ID that the catalogue doesn't have leaves the mode empty, and the card then
        // reads as if no app were chosen.
        if (modeID)
            if (auto found = AskAI::lookup(*modeID, catalogue)) mode = found->mode;
        const std::filesystem::path root = sources.storeRoot();
        const bool confirming = confirmingState.get();
        const bool includeMedia = sources.includeMedia();
        const std::size_t members = library.aiFolderMembers().size();
        std::weak_ptr<Library> weak = section.library;

        // The app card.
        std::string appSubtitle = texts::aiAppNotChosen;
        if (mode) appSubtitle = mode->name + ". " + (mode->access == AIAccess::localFolder ? texts::aiOpensFolder : texts::aiTakesPaste);
        View chooseButton = settingsPill(mode ? texts::change : texts::choose, [] {
                                if (auto& present = AskAI::environment().presentUseWithAI) present(std::nullopt);
                            }).accessibilityLabel(mode ? texts::changeLabel : texts::chooseLabel);
        // The mode may be empty here: the guide can be opened before an app is chosen.
        View guide = Button([mode] { if (auto& open = AskAI::environment().openURL) open(AskAI::guideURL(mode)); }, outwardLabel(texts::fullGuide),
                            PillButton{false, std::nullopt, true, PillButton::PressTreatment::darken})
                         .help(std::string(texts::fullGuideHelpPrefix) + WebsiteLink::label())
                         .accessibilityLabel(texts::fullGuideLabel);
        View appCard = PlateCard{"sparkles", PlateTone::accent(Ink::lilac), texts::aiApp, appSubtitle, chooseButton, guide};

        // The folder card.
        std::vector<View> folderDetail;
        // With no members there is nothing to copy or empty, so the media row is the card's only
        // detail.
        if (members > 0) {
            if (confirming) {
                folderDetail.push_back(VStack({Caption{texts::emptyQuestion, Ink::honey},
                                               HStack({settingsPill(texts::emptyTheFolder,
                                                            [confirmingState, weak] {
                                                                // Closes the question before emptying, so the card
                                                                // goes back to its buttons even if the library is
                                                                // gone.
                                                                confirmingState.set(false);
                                                                if (auto l = weak.lock()) l->emptyAIFolder();
                                                            },
                                                            Ink::honey),
                                                       settingsPill(texts::cancel, [confirmingState] { confirmingState.set(false); })},
                                                      VerticalAlignment::center, 6)},
                                              HorizontalAlignment::leading, 6));
            } else {
                folderDetail.push_back(VStack({HStack({CopyPromptButton{AIScope::aiFolder()},
                                                       settingsPill(texts::emptyTheFolderEllipsis, [confirmingState] { confirmingState.set(true); })},
                                                      VerticalAlignment::center, 6),
                                               SettingsAIHint{AIScope::aiFolder(), catalogue}},
                                              HorizontalAlignment::leading, 6));
            }
        }
        // Sets the opposite of the value this draw shows. The choice is stored first, so that the
        // refresh runs with the new one in place.
        auto flipMedia = [includeMedia, weak] {
            AIChoice::shared().setIncludeMedia(!includeMedia);
            if (auto l = weak.lock()) l->refreshAIFolder();
        };
        const char* mediaCaption = includeMedia ? texts::includeMediaOn : texts::includeMediaOff;
        View mediaLabel = HStack({VStack({Text(texts::includeMedia).font(Font{TypeScale::rowBody.size, FontWeight::medium, TypeScale::rowBody.design, false}).foregroundColor(Ink::primary),
                                          Caption{mediaCaption, Ink::tertiary}},
                                         HorizontalAlignment::leading, 2)
                                      .layoutPriority(1),
                                  Spacer(4), SwitchTrack{includeMedia, Ink::sage}},
                                 VerticalAlignment::center, 6)
                              .contentShape(Shape::rectangle());
        // Assistive tools meet the row as one check box, "1" for on and "0" for off, and its press
        // action is the same as a click's.
        View mediaRow = Button(flipMedia, mediaLabel)
                            .accessibilityElement(AccessibilityChildren::ignore)
                            .accessibilityRole(AccessibilityRole::checkBox)
                            .accessibilityLabel(texts::includeMedia)
                            .accessibilityHint(mediaCaption)
                            .accessibilityValue(includeMedia ? "1" : "0")
                            .accessibilityAction("press", flipMedia);
        // Alone in the card, the row brings its own 4 points above; otherwise the stack's spacing
        // of 12 sets it apart.
        folderDetail.push_back(members == 0 ? mediaRow.padding(EdgeInsets{4, 0, 0, 0}) : mediaRow);
        // Stays an empty view while the folder has no members, so the card then offers nothing to
        // show.
        View reveal;
        if (members > 0)
            reveal = settingsPill(texts::showInFileManager, [root] {
                         if (auto& show = AskAI::environment().reveal) show(root / tarnwick::AIFolder::directoryName);
                     }).help(texts::showInFileManagerHelp);
        View folderCard = PlateCard{"folder.fill", PlateTone::accent(Ink::lilac), texts::aiFolder, aiFolderSubtitle(members), reveal,
                                    VStack(std::move(folderDetail), HorizontalAlignment::leading, 12)};

        // The library card.
        View libraryCard = PlateCard{"books.vertical.fill", PlateTone::accent(Ink::lilac), texts::wholeLibrary, texts::wholeLibrarySubtitle,
                                     CopyPromptButton{AIScope::library()},
                                     VStack({Caption{texts::wholeLibraryWarning, Ink::honey}, SettingsAIHint{AIScope::library(), catalogue}},
                                            HorizontalAlignment::leading, 6)};

        return VStack({SectionHeader{texts::useWithAI}, appCard, folderCard, libraryCard,
                       View(Caption{texts::aiFootnote, Ink::tertiary}).padding(EdgeInsets{0, 8, 0, 8})},
                      HorizontalAlignment::leading, 6);
    });
}

}  // namespace quillbay::settings
