/*
 * Turns a pose into Ask-AI sources, a saved-card slot and the presses that reach it. Sources and
 * slot begin as the live ones, and only the functions the pose speaks for are replaced. Each
 * replacement captures its own copy of the value, so the pose may go once the call returns.
 */
#include "quillbay/harness/posed-ask-ai.hpp"

#include "quillbay/settings/model/settings-texts.hpp"

namespace quillbay::harness {

std::shared_ptr<const AskAISources> askAISourcesIn(const AskAIPose& pose) {
    const AskAISources& live = AskAISources::live();
    AskAISources sources = live;
    if (pose.feedback)
        sources.feedback = [table = *pose.feedback](const AIScope& scope) -> std::optional<AskAIActivity::Feedback> {
            const auto found = table.find(AskAIActivity::key(scope));
            if (found == table.end()) return std::nullopt;
            return found->second;
        };
    // The function returns a reference, so the vector sits behind a shared pointer: copies of the
    // function share it, and it stays put when the sources are moved.
    if (pose.catalogue)
        sources.catalogue = [catalogue = std::make_shared<const std::vector<AIApp>>(*pose.catalogue)]() -> const std::vector<AIApp>& {
            return *catalogue;
        };
    // One dereference leaves the inner optional, so a pose of no chosen mode answers nullopt
    // instead of falling back to the live choice.
    if (pose.modeID) sources.modeID = [id = *pose.modeID] { return id; };
    if (pose.includeMedia) sources.includeMedia = [on = *pose.includeMedia] { return on; };
    if (pose.storeRoot) sources.storeRoot = [root = *pose.storeRoot] { return root; };
    // The activity changes the feedback, the choice the mode and the media choice.
    const bool activityRead = !pose.feedback, choiceRead = !pose.modeID || !pose.includeMedia;
    // One live answer among the three is enough to follow everything live() lists; catalogue and
    // storeRoot have no say.
    sources.follows = [activityRead, choiceRead, live = live.follows] {
        std::vector<platform::ui::ObservableObject*> followed;
        if (activityRead || choiceRead) followed = live();
        return followed;
    };
    return std::make_shared<const AskAISources>(std::move(sources));
}

AskAISlot savedCardAskAI(const AskAIPose& pose) {
    AskAISlot slot = quillbay::savedCardAskAI();
    if (!pose.transcribingNoteIDs) return slot;
    slot.pill = [pill = slot.pill, notes = *pose.transcribingNoteIDs](const AIScope& scope, AskAIReadiness readiness,
                                                                      std::function<void()> onAsk, std::function<void()> onOpenNote) {
        // Other scopes, and recordings outside the set, keep the readiness they came with.
        if (scope.kind == AIScope::Kind::recording && notes.contains(scope.noteId)) readiness = AskAIReadiness::transcribing;
        return pill(scope, readiness, std::move(onAsk), std::move(onOpenNote));
    };
    return slot;
}

std::vector<InputTarget> askAIPresses(const AskAIPose& pose) {
    if (pose.confirmingEmpty.value_or(false)) return {settings::texts::emptyTheFolderEllipsis};
    return {};
}

}  // namespace quillbay::harness
