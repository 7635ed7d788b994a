// The open panel on its library tab: the notes list (hovered, without a notch, searching),
// the store empty, missing, loading and unreadable, the note detail of sample notes (copied,
// named and recognised speakers, a screen recording and a missing one), toasts; then store
// blockers, damaged notes, the inbox, Voice Memos access and the store-action log.

#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/note/model/note-detail.hpp"
#include "quillbay/note/model/note-video.hpp"
#include "quillbay/note/view/library-chips.hpp"

namespace quillbay::harness {

namespace {

using B = Backdrop;

// These ids must match rows of defaultNotes, as the poses name the opened and hovered notes by id
// and not by position.
const std::string kitchenNote = "2026-08-15-1432-kitchen-extension-quote";
const std::string checkoutNote = "2026-08-15-1330-checkout-bug-walkthrough";
const std::string callNote = "2026-08-14-1040-tamsin-q3";

// Opens with the same words as this note's preview in defaultNotes, so list and detail agree. The
// numbers in the labels are the keys 1 and 2 used by noteSpeakers and recognisedSpeaker.
const std::string callTranscript =
    "[0:00] [speaker 1] Thanks for jumping on. Where did we land with the Q3 numbers?\n\n"
    "[0:05] [speaker 2] Revenue is fine. The churn number is not, and I want the cohort split before the board deck goes "
    "out.\n\n"
    "[0:14] [speaker 1] Can you have that by Thursday?\n\n"
    "[0:17] [speaker 2] If finance sends the export tonight, yes. I'll chase them this afternoon.\n\n"
    "[0:25] [speaker 1] Perfect. I'll hold the deck until then.";

// Has no speaker labels, and single newlines divide its lines. The preview in the checkout row is
// the beginning of this text, with a space for the first newline.
const std::string checkoutTranscript =
    "[0:00] Okay, so this is the basket page. If I remove the last item, watch the total up here.\n"
    "[0:09] It stays at forty-eight pounds until I refresh the page, which is exactly the bug Odile flagged on Friday.\n"
    "[0:21] Same thing on the mobile layout, so it isn't the new summary component. It's the basket store not publishing the "
    "change.";

// Speaker 1 recognised as Osric and speaker 2 suggested as Tamsin; confirming Osric
// recognises him in nine notes outside the sample store.
NoteVoicesPose recognisedSpeaker() {
    tarnwick::VoiceChange change;
    change.batch = "batch-posed";
    change.person = tarnwick::Person{"person-osric", "Osric Tolvane", "2026-11-17T09:00:00Z", {}};
    for (int n = 1; n <= 9; ++n) change.recognised.push_back({"posed-" + std::to_string(n), 1});
    NoteVoicesPose voices;
    // Speaker 1 carries a mark and speaker 2 just a suggestion, so the shot built on this gives a
    // name to speaker 1 alone.
    voices.display.marks = {{1, tarnwick::VoiceSource::recognised}};
    voices.display.suggestions = {{2, pipeline::VoiceSuggestion{"person-tamsin", "Tamsin"}}};
    // spoken() supplies the text, so it follows the chip's own wording. The name has to equal the
    // one in change.person and in the shot's noteSpeakers.
    const std::string chip = SpeakerChip{"speaker 1", "Osric Tolvane", SpeakerChip::Mark::recognised}.spoken();
    voices.confirmed = NoteVoicesPose::Confirmed{1, chip, std::move(change)};
    return voices;
}

// The checkout note's screen recording as its card reads it: the poster frame and the facts.
NoteVideoState screenRecording() {
    // The facts are set by hand and not measured from the poster, which is 640 × 416 against the
    // stated 3024 × 1964, both about 1.54 to 1. The poster is null if its drawing failed. The
    // 318.4 seconds fit the 318 of the checkout row.
    NoteVideoFacts facts;
    facts.poster = posterFrame();
    facts.duration = 318.4;
    facts.byteSize = 48734912;
    facts.pixelSize = std::pair<double, double>{3024, 1964};
    return NoteVideoState::ready(std::move(facts));
}

// std::nullopt poses a library that has no document, as the loading and failed shots need.
LibraryPose over(const std::optional<StatusDocument>& document) {
    LibraryPose pose;
    pose.document = document;
    return pose;
}

LibraryPose noteDetail(const StatusDocument& full, const std::string& id) {
    LibraryPose pose = over(full);
    pose.screen = Library::Screen::note;
    pose.openNoteID = id;
    return pose;
}

}  // namespace

std::vector<Shot> libraryShotsA(const StatusDocument& full, const StatusDocument& emptyStore, const StatusDocument& missingStore) {
    std::vector<Shot> list;
    // Returns a reference into list, so a caller can adjust the shot just made. The next add may
    // move the vector's storage and leave that reference dangling, so each one has to be used
    // before adding again.
    auto add = [&list](std::string name, LibraryPose pose, std::vector<Backdrop> backdrops = {B::light, B::dark},
                       bool hasDudid = true) -> Shot& {
        Shot& shot = list.emplace_back(
            panelShot(std::move(name), hasDudid, true, restingPose(Session::Phase::idle()), std::move(pose), std::move(backdrops)));
        shot.mode = Presentation::Mode::library;
        return shot;
    };

    add("30-library-notes", over(full), {B::light, B::dark, B::ramp, B::display});
    LibraryPose hover = over(full);
    hover.lastOpenedNoteID = checkoutNote;
    add("30b-library-notes-hover-selected", hover).hoveredNoteID = kitchenNote;
    add("31-library-notes-nonotch", over(full), {B::light, B::dark}, false);
    LibraryPose hits = over(full);
    hits.query = "kitchen";
    add("32-library-search-hits", hits).searchFocused = true;
    // The word stands in the title and topics of the checkout row, the one sample with video set.
    LibraryPose checkout = over(full);
    checkout.query = "checkout";
    add("32b-library-row-screen-recording", checkout);
    // No sample row contains this word, so the search has nothing to find.
    LibraryPose none = over(full);
    none.query = "zeppelin";
    add("33-library-search-empty", none, {B::light, B::dark, B::ramp});
    add("34-library-no-notes", over(emptyStore));
    // The empty vector matters: std::nullopt would bring in the nine samples. The zero counts, the
    // blocker and "denied" are passed along with it because document derives none of them.
    add("34b-library-no-notes-voice-memos-no-access",
        over(document(std::vector<platform::JsonValue>{}, {fullDiskAccess()}, 0, 0, true, "denied")));
    add("35-library-no-store", over(missingStore));
    // Has neither document nor error; the failed pose below sets an error text in place of
    // loading.
    LibraryPose loading = over(std::nullopt);
    loading.loading = true;
    add("36-library-loading", loading);
    LibraryPose failed = over(std::nullopt);
    failed.loadError = "quill status exited 1: ModuleNotFoundError: No module named 'yaml'";
    add("37-library-read-failed", failed, {B::light, B::dark, B::ramp});
    // A note's screen, reading the transcript given as the one the store keeps.
    auto addNote = [&add](std::string name, LibraryPose pose, std::string transcript,
                          std::vector<Backdrop> backdrops = {B::light, B::dark}) -> Shot& {
        // Passes on the reference from add, so it too lasts only until the next shot is added.
        Shot& shot = add(std::move(name), std::move(pose), std::move(backdrops));
        shot.noteTranscript = std::move(transcript);
        return shot;
    };
    addNote("38-library-note-detail", noteDetail(full, kitchenNote), settledSentence(), {B::light, B::dark, B::ramp, B::display});
    addNote("38b-library-note-detail-copied", noteDetail(full, kitchenNote), settledSentence()).transcriptCopied = true;
    addNote("38c-library-note-detail-call", noteDetail(full, callNote), callTranscript);
    addNote("38c2-library-note-detail-call-named", noteDetail(full, callNote), callTranscript).noteSpeakers =
        std::map<std::int64_t, std::string>{{1, "Osric Tolvane"}, {2, "Tamsin"}};
    // Both assignments through this reference come before the next addNote, which could invalidate
    // it.
    Shot& recognised = addNote("38c3-library-note-detail-call-recognised", noteDetail(full, callNote), callTranscript);
    recognised.noteSpeakers = std::map<std::int64_t, std::string>{{1, "Osric Tolvane"}};
    recognised.noteVoices = recognisedSpeaker();
    addNote("38d-library-note-detail-screen-recording", noteDetail(full, checkoutNote), checkoutTranscript).noteVideo = screenRecording();
    // Uses the same note and transcript as the shot above, so the two pictures differ in the video
    // state.
    addNote("38e-library-note-detail-video-missing", noteDetail(full, checkoutNote), checkoutTranscript).noteVideo =
        NoteVideoState::missing();
    LibraryPose saved = over(full);
    saved.posedToast = Library::ToastMessage{"Deleted", Library::ToastMessage::Kind::success};
    add("39-library-toast-saved", saved);
    LibraryPose failedToast = over(full);
    failedToast.posedToast = Library::ToastMessage{"Could not rename: the disk is full", Library::ToastMessage::Kind::failure};
    add("39b-library-toast-failed", failedToast, {B::dark});
    return list;
}

std::vector<Shot> libraryShotsB(const StatusDocument& full) {
    std::vector<Shot> list;
    // The returned reference is good until the next add, as in libraryShotsA. The notch argument
    // is fixed to true here.
    auto add = [&list](std::string name, LibraryPose pose, std::vector<Backdrop> backdrops = {B::light, B::dark}) -> Shot& {
        Shot& shot = list.emplace_back(
            panelShot(std::move(name), true, true, restingPose(Session::Phase::idle()), std::move(pose), std::move(backdrops)));
        shot.mode = Presentation::Mode::library;
        return shot;
    };
    // Builds a new document per call. Its arguments are those of fullDocument except for the
    // blocker, so that is all the pictures add.
    auto blocked = [] { return document(std::nullopt, {unreadableNotes()}, 258, 4, true, "missing"); };

    add("40-library-blockers", over(blocked()), {B::light, B::dark, B::ramp, B::display});
    LibraryPose open = over(blocked());
    // Must equal the id field of unreadableNotes.
    open.openBlocker = "unreadable-notes";
    add("41-library-blocker-open", open, {B::light, B::dark, B::ramp});
    // Lists seven records while the count stays 258, and passes no blocker, so the damaged notes
    // appear in the list without the notice about them.
    add("43-library-unreadable-notes", over(document(notesWithBrokenOnes(), {}, 258, 4, true, "missing")));
    LibraryPose inbox = over(full);
    inbox.inboxWaiting = 3;
    add("44-library-inbox-waiting", inbox);
    add("44b-library-inbox-empty", over(full));
    // Access is part of the document, so these two shots build their own instead of using full.
    // The denied one also needs its blocker passed by hand.
    add("45-library-voice-memos-ready", over(document(std::nullopt, {}, 258, 4, true, "ok")));
    add("45b-library-voice-memos-no-access", over(document(std::nullopt, {fullDiskAccess()}, 258, 4, true, "denied")));
    LibraryPose running = over(full);
    // screen selects the log and run supplies its lines, so both are set. The failed shot below
    // does the same with a finished run.
    running.screen = Library::Screen::log;
    running.run = runningIngest();
    add("53-log-running", running);
    LibraryPose failedRun = over(full);
    failedRun.screen = Library::Screen::log;
    failedRun.run = failedIngest();
    add("54-log-failed", failedRun);
    return list;
}

}  // namespace quillbay::harness
