// The Ask-AI controls of the open panel: the pill on the saved card, the library's notes
// list with its AI folder marks and hand-off toasts, the note detail's Ask-AI parts, and the
// settings' Use-with-AI section. Each shot has a session, a library and an Ask-AI pose of
// its own.

#include "quillbay/ai/model/ask-ai-words.hpp"
#include "quillbay/harness/render-ai-fixtures.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-shot-lists.hpp"

namespace quillbay::harness {

namespace {

using B = Backdrop;

// The same id as the folder name in kitchenFolder(), so the session, the feedback key, the folder
// marks and the copied paths all speak of one note.
const std::string kitchenNote = "2026-08-15-1432-kitchen-extension-quote";

std::set<std::string> aiFolderOfThree() {
    return {kitchenNote, "2026-08-15-0910-onboarding-email", "2026-08-14-1040-tamsin-q3"};
}

// The key comes from AskAIActivity itself, by way of the scope, so the shots do not depend on how
// a key is spelled.
std::string recordingKey(const std::string& noteID) { return AskAIActivity::key(AIScope::recording(noteID)); }

}  // namespace

// Three sessions serve all the shots: a saved recording with words, a saved one given none, and an
// idle one for the library and settings screens. The add helper appends a shot with the common
// parts filled in, and the caller then sets what is special to it through the returned reference.
std::vector<Shot> askAIShots(const StatusDocument& full) {
    using Phase = Session::Phase;
    using Toast = Library::ToastMessage;
    const Phase kitchenSaved = savedNotePhase(kitchenNote);
    SessionPose saved = restingPose(kitchenSaved);
    saved.elapsed = 128;
    saved.settled = settledSentence();
    SessionPose savedSilent = restingPose(kitchenSaved);
    savedSilent.elapsed = 12;
    const SessionPose idle = restingPose(Phase::idle());

    std::vector<Shot> list;
    // The returned reference points into the list, so it is good only until the next add, which
    // may move the shots to new storage. Finish one shot before adding another.
    auto add = [&](std::string name, Presentation::Mode mode, const SessionPose& session, LibraryPose library,
                   std::vector<Backdrop> backdrops) -> Shot& {
        // The full document replaces whatever the caller's pose holds; the pose is taken by value,
        // so one used again stays as it was.
        library.document = full;
        Shot& shot = list.emplace_back(panelShot(std::move(name), true, true, session, std::move(library), std::move(backdrops)));
        shot.mode = mode;
        shot.posedSettings.emplace();
        // Comes after emplace because it reads the posed settings, whose default has the whole
        // model inventory downloaded.
        putModelsInState(*shot.library, *shot.posedSettings);
        return shot;
    };
    auto feedback = [](std::string key, AskAIActivity::Feedback value) {
        return std::map<std::string, AskAIActivity::Feedback>{{std::move(key), std::move(value)}};
    };
    // The id must be one the catalogue has: there is no fallback here as there is in copiedPrompt.
    auto modeNamed = [](const std::string& id) { return AskAI::lookup(id, aiCatalogue())->mode; };
    auto members = [](std::set<std::string> ids) {
        LibraryPose pose;
        pose.aiFolderMembers = std::move(ids);
        return pose;
    };
    auto noteScreen = [](std::string id) {
        LibraryPose pose;
        pose.screen = Library::Screen::note;
        pose.openNoteID = std::move(id);
        return pose;
    };
    const AskAI::Copied forClaudeCode = copiedPrompt("claude-code");

    {
        Shot& shot = add("19g-saved-ask-ai-copied", Presentation::Mode::recorder, saved, {}, {B::light, B::dark});
        shot.askAIPose.feedback = feedback(recordingKey(kitchenNote), forClaudeCode);
        shot.askAIPose.modeID = std::optional<std::string>("claude-code");
    }
    {
        Shot& shot = add("19h-saved-ask-ai-transcribing", Presentation::Mode::recorder, saved, {}, {B::dark});
        shot.askAIPose.modeID = std::optional<std::string>("claude-code");
        shot.askAIPose.transcribingNoteIDs = std::set<std::string>{kitchenNote};
    }
    add("19i-saved-ask-ai-no-transcript", Presentation::Mode::recorder, savedSilent, {}, {B::light, B::dark});

    {
        LibraryPose copied = noteScreen(kitchenNote);
        // The toast's sentence and the feedback below come from the same copied value, so the two
        // cannot disagree.
        copied.posedToast = Toast{AskAIWords::copied(forClaudeCode), Toast::Kind::success};
        Shot& shot = add("38f-library-note-detail-ask-ai-copied", Presentation::Mode::library, idle, copied, {B::light, B::dark});
        shot.noteTranscript = settledSentence();
        shot.askAIPose.feedback = feedback(recordingKey(kitchenNote), forClaudeCode);
        shot.askAIPose.modeID = std::optional<std::string>("claude-code");
        add("38g-library-note-detail-no-transcript", Presentation::Mode::library, idle, noteScreen("2026-06-14-1210-untitled"),
            {B::light, B::dark})
            .noteTranscript = "";
        LibraryPose inFolder = noteScreen(kitchenNote);
        inFolder.aiFolderMembers = {kitchenNote};
        add("38h-library-note-detail-in-ai-folder", Presentation::Mode::library, idle, inFolder, {B::light, B::dark}).noteTranscript =
            settledSentence();
    }

    add("30c-library-notes-ai-folder", Presentation::Mode::library, idle, members(aiFolderOfThree()), {B::light, B::dark});
    LibraryPose hover = members(aiFolderOfThree());
    // The last opened note and the hovered one differ, and both are in the AI folder, so one
    // picture covers both row states.
    hover.lastOpenedNoteID = "2026-08-14-1040-tamsin-q3";
    add("30d-library-notes-ai-folder-hover", Presentation::Mode::library, idle, hover, {B::dark}).hoveredNoteID = kitchenNote;
    LibraryPose refused;
    // The sentence is made from the reason, mode and scope by AskAIWords, so the picture follows
    // when the wording changes.
    refused.posedToast = Toast{AskAIWords::sentence(AINotReady::of(AINotReady::Reason::noTranscript), modeNamed("claude-code"),
                                                    AIScope::recording(kitchenNote), aiCatalogue()),
                               Toast::Kind::failure};
    add("39c-library-toast-ask-ai-not-ready", Presentation::Mode::library, idle, refused, {B::dark});
    LibraryPose legacy;
    legacy.posedToast = Toast{AskAIWords::copied(copiedLegacyTranscript("claude-code")), Toast::Kind::success};
    add("39d-library-toast-ask-ai-old-layout-words", Presentation::Mode::library, idle, legacy, {B::dark});

    add("80-settings-use-with-ai", Presentation::Mode::settings, idle, {}, {B::dark});
    add("80b-settings-use-with-ai-chosen", Presentation::Mode::settings, idle, members(aiFolderOfThree()), {B::dark})
        .askAIPose.modeID = std::optional<std::string>("claude-code");
    {
        Shot& shot =
            add("80c-settings-use-with-ai-copied-media-on", Presentation::Mode::settings, idle, members(aiFolderOfThree()), {B::dark});
        // Passing a folder replaces the default kitchen folder, so the prompt points at
        // /home/you/quill/for-ai; the key is that of the AI folder scope to match.
        shot.askAIPose.feedback = feedback(AskAIActivity::key(AIScope::aiFolder()), copiedPrompt("claude-code", aiStoreRoot() / "for-ai"));
        shot.askAIPose.modeID = std::optional<std::string>("claude-code");
        shot.askAIPose.includeMedia = true;
    }
    {
        Shot& shot =
            add("80d-settings-use-with-ai-confirm-empty", Presentation::Mode::settings, idle, members(aiFolderOfThree()), {B::dark});
        shot.askAIPose.modeID = std::optional<std::string>("claude-code");
        shot.askAIPose.confirmingEmpty = true;
    }
    {
        Shot& shot = add("80e-settings-use-with-ai-library-needs-folder-app", Presentation::Mode::settings, idle,
                         members(aiFolderOfThree()), {B::dark});
        // The refusal is filed under the library scope, not under a recording, and its mode is the
        // same claude-chat that is set as chosen below.
        shot.askAIPose.feedback = feedback(AskAIActivity::key(AIScope::library()),
                                           AskAI::NotReady{AINotReady::of(AINotReady::Reason::needsLocalFolderApp), modeNamed("claude-chat")});
        shot.askAIPose.modeID = std::optional<std::string>("claude-chat");
    }
    return list;
}

}  // namespace quillbay::harness
