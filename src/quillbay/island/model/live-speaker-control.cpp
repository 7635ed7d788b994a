/*
 * Carries a click on a speaker's name in the live transcript to an open card, and the card's
 * answer back to the session. The card's state lives in the presentation, so opening, stepping and
 * closing all replace one optional value there, and drawing reads it back through a check against
 * the session's edit gate. Session and presentation are held weakly, so each entry point locks
 * what it needs and does without whatever is gone. The name scan runs on another thread and hands
 * its result to the main queue, where it is stored only if the control still exists.
 */
#include "quillbay/island/model/live-speaker-control.hpp"

#include <algorithm>
#include <thread>

#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/thread-priority.hpp"
#include "quillbay/panel/model/panel-actions.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/store/quill-store.hpp"
#include "tarnwick/voices/speaker-names.hpp"

namespace quillbay {

using transcription::LiveBlock;
using transcription::LivePanelRun;

// Every effect left empty is filled in here, so the other methods call them without checking.
LiveSpeakerControl::LiveSpeakerControl(std::shared_ptr<SessionModel> session, std::shared_ptr<Presentation> presentation, Effects effects)
    : session_(session), presentation_(presentation), effects_(std::move(effects)) {
    if (!effects_.mainQueue) effects_.mainQueue = &platform::MainQueue::shared();
    if (!effects_.storeRoot) effects_.storeRoot = [] { return QuillStore::resolve().root; };
    if (!effects_.runInBackground)
        effects_.runInBackground = [](std::function<void()> work) {
            // Being detached, the thread can outlive the control, which is why scanStore guards
            // its result with alive_.
            std::thread([work = std::move(work)] {
                platform::lowerCurrentThreadPriority();
                work();
            }).detach();
        };
    if (!effects_.endTyping) effects_.endTyping = [] { PanelActions::endTyping(); };
    if (!effects_.escapeOwnedByField) effects_.escapeOwnedByField = [](bool owned) { PanelEscape::shared().setOwnedByField(owned); };
}

LiveSpeakerControl::LinkResult LiveSpeakerControl::openSpeakerLink(std::string_view url, const std::vector<LivePanelRun>& runs) {
    const auto index = LivePanelLinks::runIndex(url);
    // Only a URL that yields no run index is left to the system.
    if (!index) return LinkResult::systemAction;
    // A link that names no run of the window, or a run without a speaker, opens nothing and
    // goes nowhere else either.
    if (*index >= 0 && *index < std::int64_t(runs.size()) && runs[std::size_t(*index)].block)
        openSpeakerMenu(*runs[std::size_t(*index)].block);
    return LinkResult::handled;
}

void LiveSpeakerControl::openSpeakerMenu(const LiveBlock& block) {
    auto model = session_.lock();
    auto presentation = presentation_.lock();
    if (!model || !presentation) return;
    // The menu is built from the session's state at this moment, including the recording's number,
    // which shownEditing later compares with the gate.
    const Session& s = model->session();
    if (s.phase.get().kind != Session::Phase::Kind::recording) return;
    LiveSpeakerMenu menu(block, s.panelRuns.get(), s.overrides.get().names, s.liveEdits.get().recording);
    presentation->setTranscriptExpanded(true);
    presentation->setLiveSpeakerEditing(LiveSpeakerEditing{LiveSpeakerEditing::Step::menu, std::move(menu)});
    scanStore();
}

void LiveSpeakerControl::scanStore() {
    // Each opening scans once; nothing cancels an earlier scan, and the last to finish wins.
    const std::filesystem::path root = effects_.storeRoot();
    // Root and queue are copied out first so the worker touches no member; it only passes the this
    // pointer along.
    platform::MainQueue* queue = effects_.mainQueue;
    std::weak_ptr<bool> alive = alive_;
    effects_.runInBackground([this, root, queue, alive] {
        std::vector<Names> found = tarnwick::SpeakerNames::ofNotes(root);
        queue->post([this, alive, found = std::move(found)]() mutable {
            // The token expires with the control, and since both this check and the destruction
            // belong to the main thread, the control cannot vanish between the check and the
            // assignment.
            if (alive.expired()) return;
            otherSpeakers_ = std::move(found);
            notifyChanged();
        });
    });
}

void LiveSpeakerControl::step(std::optional<LiveSpeakerEditing> next) {
    auto presentation = presentation_.lock();
    if (!presentation) return;
    // Both typing flags are taken before the presentation's value is replaced and next is moved
    // from. Typing to menu, or typing to closed, ends typing; typing to typing leaves the keyboard
    // where it is.
    const bool wasTyping = presentation->liveSpeakerEditing() && presentation->liveSpeakerEditing()->isTyping();
    const bool typing = next && next->isTyping();
    presentation->setLiveSpeakerEditing(std::move(next));
    if (wasTyping && !typing) effects_.endTyping();
}

void LiveSpeakerControl::name(std::int64_t recording, const std::string& slot, const std::string& name) {
    // The card closes even when the session is gone and the name has nowhere to go.
    if (auto model = session_.lock()) model->session().nameSpeaker(slot, name, recording);
    finishSpeakerEdit();
}

void LiveSpeakerControl::move(std::int64_t recording, const LiveBlock& block, const transcription::LiveSpeakerOverrides::Target& target) {
    if (auto model = session_.lock()) model->session().moveLine(block, target, recording);
    finishSpeakerEdit();
}

void LiveSpeakerControl::finishSpeakerEdit() { step(std::nullopt); }

void LiveSpeakerControl::cardShown(bool typing) {
    claimsEscape_ = typing;
    effects_.escapeOwnedByField(typing);
}

void LiveSpeakerControl::cardGone() {
    // Without a claim of its own the control stays silent, so it does not clear Escape ownership
    // that it never took.
    if (!claimsEscape_) return;
    claimsEscape_ = false;
    effects_.escapeOwnedByField(false);
}

std::optional<LiveSpeakerEditing> LiveSpeakerControl::shownEditing() const {
    auto model = session_.lock();
    auto presentation = presentation_.lock();
    if (!model || !presentation || !presentation->liveSpeakerEditing()) return std::nullopt;
    const LiveEditGate& gate = model->session().liveEdits.get();
    const LiveSpeakerEditing& editing = *presentation->liveSpeakerEditing();
    // A card left over from an earlier recording is never drawn.
    if (!gate.isRecording || gate.recording != editing.menu.recording) return std::nullopt;
    return editing;
}

std::vector<std::string> LiveSpeakerControl::suggestions(const LiveSpeakerMenu& menu) const {
    // Until a first scan has finished, otherSpeakers_ is empty and the suggestions rest on the
    // menu's names alone.
    return tarnwick::SpeakerNames::suggestions(menu.currentNames, otherSpeakers_);
}

}  // namespace quillbay
