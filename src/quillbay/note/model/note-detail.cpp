/*
 * Holds the state behind one note's detail view, such as transcript, speaker names, voice marks
 * and title edit, and carries out what the user does with them. appear, setInputs and
 * labellerChanged decide when to load; load reads the transcript and names at once and leaves the
 * voice marks to a background job. Speaker edits go through inBackground: the work runs with
 * copied values only, and its result returns to the main queue, where it is dropped if the object
 * is gone and not shown if another note has taken its place. Names and marks are then read again
 * from the store.
 */
#include "quillbay/note/model/note-detail.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/ui/announcer.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/unicode/unicode.hpp"
#include "pipeline/note-writer.hpp"
#include "quillbay/store/library-dates.hpp"
#include "quillbay/note/model/note-edits.hpp"
#include "quillbay/note/model/note-files.hpp"
#include "quillbay/note/model/note-player.hpp"
#include "quillbay/panel/model/panel-actions.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/voices/speaker-names.hpp"
#include "tarnwick/voices/voice-people-copy.hpp"
#include "tarnwick/voices/voice-store.hpp"

namespace quillbay {

namespace fs = std::filesystem;
using tarnwick::SpeakerNames;
using tarnwick::VoiceChange;
using transcription::TimedBlock;

namespace {

// Blocks without a time are left out, so the result can be shorter than the transcript and its
// positions are not block numbers.
std::vector<double> startsOf(const std::vector<TimedBlock>& blocks) {
    std::vector<double> starts;
    for (const auto& block : blocks)
        if (block.start) starts.push_back(*block.start);
    return starts;
}

NoteDetail::Names speakersOf(const fs::path& root, const std::string& id) {
    const auto note = tarnwick::Store(root).noteById(id);
    return note ? note->speakers : NoteDetail::Names{};
}

// The number of a "speaker N" label.
std::optional<std::int64_t> labelNumber(const std::optional<std::string>& label) {
    constexpr std::string_view prefix = "speaker ";
    if (!label || label->size() <= prefix.size() || label->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string digits = label->substr(prefix.size());
    // Eighteen digits at most, because the largest such number still fits a 64-bit integer and
    // std::stoll then cannot throw; "speaker 12" gives 12, while "speaker 1a" gives nothing.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) || digits.size() > 18) return std::nullopt;
    return std::stoll(digits);
}

// Both paths are made canonical first, which resolves links and ".." and fails for what does not
// exist, so a link in the folder that leads outside counts as outside. Comparing whole components
// keeps "/notes-old/a.md" out of "/notes", which a text prefix would let in. The root itself is
// not inside: the last line needs a component to be left over.
bool inside(const fs::path& file, const fs::path& root) {
    std::error_code error;
    const fs::path base = fs::canonical(root, error);
    if (error) return false;
    const fs::path real = fs::canonical(file, error);
    if (error) return false;
    auto b = base.begin(), f = real.begin();
    for (; b != base.end(); ++b, ++f)
        if (f == real.end() || *b != *f) return false;
    return f != real.end();
}

// The store's service, which outlives the screens that ask it.
class StoreVoices final : public NoteDetail::Voices {
public:
    explicit StoreVoices(pipeline::VoiceRecognitionService& service) : service_(service) {}
    std::optional<pipeline::SpeakerRenamed> renameSpeaker(const std::string& noteID, std::int64_t speaker, const std::string& name) override {
        return service_.renameSpeaker(noteID, speaker, name);
    }
    void blockMoved(const std::string& noteID, const std::vector<std::int64_t>& speakers) override { service_.blockMoved(noteID, speakers); }
    VoiceChange confirm(const std::string& noteID, std::int64_t speaker) override { return service_.confirm(noteID, speaker); }
    VoiceChange notThem(const std::string& noteID, std::int64_t speaker) override { return service_.notThem(noteID, speaker); }
    VoiceChange accept(const std::string& noteID, std::int64_t speaker, const std::string& person) override {
        return service_.accept(noteID, speaker, person);
    }
    void undo(const std::string& batch) override { service_.undo(batch); }
    pipeline::VoiceDisplay display(const std::string& noteID) override { return service_.display(noteID); }

private:
    pipeline::VoiceRecognitionService& service_;
};

}  // namespace

std::shared_ptr<NoteDetail::Voices> NoteDetail::storeVoices(pipeline::VoiceRecognitionService& service) {
    return std::make_shared<StoreVoices>(service);
}

NoteDetail::Effects NoteDetail::Effects::live() {
    Effects effects;
    effects.background = [](std::function<void()> job) { NoteEdits::queue().post(std::move(job)); };
    effects.voices = [](const fs::path& root) { return storeVoices(pipeline::VoiceRecognitionService::shared(root)); };
    effects.transcript = NoteFiles::readTranscript;
    effects.speakers = speakersOf;
    effects.videoState = [](const fs::path& video) { return NoteVideoPosters::shared().state(video); };
    effects.openFile = [](const fs::path& path) { return platform::ui::openFile(path); };
    effects.revealFile = [](const fs::path& path) { return platform::ui::revealFile(path); };
    effects.announce = [](const std::string& text) { platform::ui::Announcer::shared().announce(text); };
    effects.now = [] { return Clock::now(); };
    effects.recognitionEnabled = [] { return tarnwick::VoiceSettings::isEnabled(*platform::UserDefaults::standard()); };
    return effects;
}

NoteDetail::NoteDetail(Inputs inputs, fs::path storeRoot, Effects effects)
    : inputs_(std::move(inputs)),
      storeRoot_(std::move(storeRoot)),
      effects_(std::move(effects)),
      queue_(effects_.mainQueue ? *effects_.mainQueue : platform::MainQueue::shared()),
      alive_(std::make_shared<NoteDetail*>(this)) {
    // The live set is built only when one of the effects tested here is missing. Each gap is
    // filled alone, which lets a caller replace one effect and keep the rest.
    Effects live;
    if (!effects_.background || !effects_.voices || !effects_.transcript || !effects_.speakers || !effects_.videoState || !effects_.openFile || !effects_.revealFile ||
        !effects_.announce || !effects_.now || !effects_.recognitionEnabled)
        live = Effects::live();
    if (!effects_.background) effects_.background = live.background;
    if (!effects_.voices) effects_.voices = live.voices;
    if (!effects_.transcript) effects_.transcript = live.transcript;
    if (!effects_.speakers) effects_.speakers = live.speakers;
    // Built from effects_.voices, so it must follow the line that fills that one in; earlier it
    // could copy an empty function. A replaced voices effect is thereby used for the marks too.
    if (!effects_.voiceDisplay)
        effects_.voiceDisplay = [voices = effects_.voices](const fs::path& root, const std::string& id) { return voices(root)->display(id); };
    if (!effects_.videoState) effects_.videoState = live.videoState;
    if (!effects_.openFile) effects_.openFile = live.openFile;
    if (!effects_.revealFile) effects_.revealFile = live.revealFile;
    if (!effects_.announce) effects_.announce = live.announce;
    if (!effects_.now) effects_.now = live.now;
    if (!effects_.recognitionEnabled) effects_.recognitionEnabled = live.recognitionEnabled;
    if (!effects_.pasteboard) effects_.pasteboard = platform::ui::Pasteboard::general();
    if (!effects_.scheduler) effects_.scheduler = platform::Scheduler::shared();

    const Inputs& in = inputs_;
    shownNoteID_ = in.row.note.id;
    if (in.labeller) labellerSubscription_ = in.labeller->subscribe([this] { labellerChanged(); });
}

// Clearing the shared pointer turns any result still on its way into a no-op, and unsubscribing
// stops the labeller from calling a dead object. The claim on PanelEscape is given back only if a
// title edit was open.
NoteDetail::~NoteDetail() {
    *alive_ = nullptr;
    if (inputs_.labeller) inputs_.labeller->unsubscribe(labellerSubscription_);
    if (editingTitle_) PanelEscape::shared().setOwnedByField(false);
}

// Runs work through the background effect and done on the main queue. work gets no reference to
// this object and may run after it has gone, so callers capture copies of the id, the root and the
// effects they need. done gets the object as its argument, after a check that it still exists; it
// should use that and not a captured this.
template <class T>
void NoteDetail::inBackground(std::function<T()> work, std::function<void(NoteDetail&, T)> done) {
    std::weak_ptr<NoteDetail*> alive = alive_;
    platform::MainQueue* queue = &queue_;
    effects_.background([alive, queue, work = std::move(work), done = std::move(done)] {
        T result = work();
        queue->post([alive, done, result = std::move(result)]() mutable {
            if (auto owner = alive.lock(); owner && *owner) done(**owner, std::move(result));
        });
    });
}

std::string NoteDetail::loadingKey() const {
    const std::string& id = inputs_.row.note.id;
    // Joins the note's id with a word for the labeller's outcome on it, so the key can change with
    // either. Comparing it with loadedKey_ is what keeps the transcript from being read again for
    // every notice.
    return id + "#" + std::string(keyWord(inputs_.labeller ? inputs_.labeller->outcome(id) : std::nullopt));
}

void NoteDetail::appear() {
    if (shown_) return;
    shown_ = true;
    load();
    loadVideo();
}

void NoteDetail::disappear() {
    shown_ = false;
    if (PanelEscape::shared().ownedByField()) PanelEscape::shared().setOwnedByField(false);
}

void NoteDetail::setInputs(Inputs inputs) {
    // The comparisons need the old inputs, and the old labeller must be unsubscribed with its own
    // subscription before that is overwritten, so all this precedes the move.
    const bool otherNote = inputs.row.note.id != inputs_.row.note.id;
    const bool otherVideo = inputs.row.note.video != inputs_.row.note.video;
    if (inputs.labeller != inputs_.labeller) {
        if (inputs_.labeller) inputs_.labeller->unsubscribe(labellerSubscription_);
        if (inputs.labeller) labellerSubscription_ = inputs.labeller->subscribe([this] { labellerChanged(); });
    }
    inputs_ = std::move(inputs);
    if (otherNote) noteChanged();
    notifyChanged();
    if (!shown_) return;
    if (loadingKey() != loadedKey_) load();
    if (otherVideo) loadVideo();
}

void NoteDetail::noteChanged() {
    shownNoteID_ = inputs_.row.note.id;
    // The change, marks and suggestions belong to the former note and would show against the new
    // one until its own arrive. The transcript is not cleared, as load replaces it directly when
    // the view is shown.
    voiceChange_ = VoiceChange::none();
    voiceMarks_.clear();
    voiceSuggestions_.clear();
}

void NoteDetail::labellerChanged() {
    // Listeners are told each time because editable and aiReadiness depend on the running job; the
    // files are read again only when the loading key differs.
    notifyChanged();
    if (shown_ && loadingKey() != loadedKey_) load();
}

void NoteDetail::load() {
    // Set before the reading and the notification, so a call to setInputs or labellerChanged that
    // comes from inside them sees the key as loaded and does not start over.
    loadedKey_ = loadingKey();
    const NoteSummary& note = inputs_.row.note;
    const std::string text = effects_.transcript(note, storeRoot_);
    transcript_ = text;
    speakers_ = effects_.speakers(storeRoot_, note.id);
    loadedBlocks_ = transcription::TranscriptTimecodes::parse(text);
    if (inputs_.player) inputs_.player->setBlockStarts(startsOf(loadedBlocks_));
    notifyChanged();
    refreshVoiceDisplay(note.id);
}

void NoteDetail::loadVideo() {
    const auto video = NoteFiles::video(inputs_.row.note, storeRoot_);
    // A note without a video leaves videoState_ as it was; shownVideoState covers that by looking
    // for the file itself.
    if (!video) return;
    assign(videoState_, NoteVideoState::loading());
    // The turn drops an answer overtaken by a later request, such as when the view goes from one
    // video to another and back. The path is compared as well because a change to a note without a
    // video returns early and takes no new turn.
    const std::uint64_t turn = ++videoTurn_;
    const std::optional<std::string> asked = inputs_.row.note.video;
    auto state = effects_.videoState;
    inBackground<NoteVideoState>([state, file = *video] { return state(file); },
                                 [turn, asked](NoteDetail& self, NoteVideoState result) {
                                     // Stored only while the note's video path is the one asked for.
                                     if (turn != self.videoTurn_ || self.inputs_.row.note.video != asked) return;
                                     self.assign(self.videoState_, std::move(result));
                                 });
}

// The title.

void NoteDetail::beginRename() {
    assign(draftTitle_, inputs_.row.note.title);
    if (assign(editingTitle_, true)) PanelEscape::shared().setOwnedByField(true);
}

void NoteDetail::cancelRename() {
    if (assign(editingTitle_, false)) PanelEscape::shared().setOwnedByField(false);
    assign(draftTitle_, std::string());
}

void NoteDetail::commitTitle() {
    // A second commit, or one after cancelRename, finds editingTitle_ cleared and does nothing, so
    // a title is sent at most once per edit.
    if (!editingTitle_) return;
    assign(editingTitle_, false);
    PanelEscape::shared().setOwnedByField(false);
    const std::string title = platform::trimmingWhitespaceAndNewlines(draftTitle_);
    assign(draftTitle_, std::string());
    // A draft of blanks only, or one equal to the present title once trimmed, ends the edit
    // without a call. The row is not changed here; the new title shows when setInputs brings it.
    if (!title.empty() && title != inputs_.row.note.title && inputs_.onRetitle) inputs_.onRetitle(inputs_.row.note.id, title);
}

// Derived texts.

std::string NoteDetail::subtitle() const {
    std::vector<std::string> parts;
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(effects_.now());
    if (inputs_.row.captured) parts.push_back(LibraryDates::current().longDate(*inputs_.row.captured, LibraryDates::Time(now.time_since_epoch())));
    if (inputs_.row.duration && !inputs_.row.duration->empty()) parts.push_back(*inputs_.row.duration);
    return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

std::string NoteDetail::spokenSubtitle() const {
    std::vector<std::string> parts{std::string(label(inputs_.row.origin))};
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(effects_.now());
    if (inputs_.row.captured) parts.push_back(LibraryDates::current().longDate(*inputs_.row.captured, LibraryDates::Time(now.time_since_epoch())));
    if (const auto spoken = LibraryDates::spokenDuration(inputs_.row.note.durationSec)) parts.push_back(*spoken);
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::vector<LibraryChip> NoteDetail::detailChips() const {
    std::vector<LibraryChip> chips;
    const NoteSummary& note = inputs_.row.note;
    for (const auto& person : note.people) chips.push_back({LibraryChip::Kind::person, person});
    for (const auto& project : note.projects) chips.push_back({LibraryChip::Kind::project, project});
    for (const auto& topic : note.topics) chips.push_back({LibraryChip::Kind::topic, topic});
    return chips;
}

bool NoteDetail::hasSummaryCard() const {
    const NoteSummary& note = inputs_.row.note;
    return !note.summary.empty() || !detailChips().empty() || !note.actionItems.empty();
}

std::int64_t NoteDetail::speakerCount() const {
    std::set<std::string> labels;
    // The set counts distinct labels as they stand in the transcript, so three blocks by "speaker
    // 1", "speaker 2" and "speaker 1" give 2. Two labels given the same name still count as two,
    // and unlabelled blocks add nothing.
    for (const auto& block : loadedBlocks_)
        if (block.speaker) labels.insert(*block.speaker);
    return static_cast<std::int64_t>(labels.size());
}

std::optional<std::string> NoteDetail::bannerText() const { return tarnwick::VoiceBanner::text(voiceChange_, inputs_.row.note.id); }

std::vector<std::string> NoteDetail::suggestions() const { return SpeakerNames::suggestions(speakers_, otherSpeakers_); }

bool NoteDetail::editable() const {
    const auto* labeller = inputs_.labeller;
    // Locked only while a job runs on this very note, whose transcript that job is to replace. A
    // job on another note does not matter.
    return !(labeller && labeller->running() && labeller->running()->note == inputs_.row.note.id);
}

std::string NoteDetail::cleanText() const {
    if (loadedBlocks_.empty()) return inputs_.row.note.summary;
    return SpeakerNames::substitute(transcription::TranscriptTimecodes::plainText(loadedBlocks_), speakers_);
}

std::string NoteDetail::stampedText() const {
    if (!transcript_ || transcript_->empty()) return inputs_.row.note.summary;
    return SpeakerNames::substitute(*transcript_, speakers_);
}

// Parsed blocks are never empty, and substituting names never empties a text.
bool NoteDetail::hasCleanText() const { return !loadedBlocks_.empty() || !inputs_.row.note.summary.empty(); }

bool NoteDetail::hasStampedText() const {
    return (transcript_ && !transcript_->empty()) || !inputs_.row.note.summary.empty();
}

std::string NoteDetail::revealTarget() const {
    if (inputs_.row.note.transcript)
        if (const auto file = NoteFiles::resolve(*inputs_.row.note.transcript, storeRoot_)) {
            std::error_code error;
            if (fs::exists(*file, error)) return file->string();
        }
    return inputs_.row.note.path;
}

NoteDetail::Readiness NoteDetail::aiReadiness() const {
    const auto* labeller = inputs_.labeller;
    if (labeller && labeller->running() && labeller->running()->note == inputs_.row.note.id) return Readiness::transcribing;
    // No value means load has not run yet; an empty text means it ran and there was nothing to
    // read. A text that is there still gives unknown, as this method knows only what rules an
    // answer out.
    if (!transcript_) return Readiness::unknown;
    return transcript_->empty() ? Readiness::noTranscript : Readiness::unknown;
}

NoteVideoState NoteDetail::shownVideoState() const {
    // Without this test a state kept from an earlier video would show for a note that has none.
    if (!NoteFiles::video(inputs_.row.note, storeRoot_)) return NoteVideoState::missing();
    return videoState_;
}

std::string NoteDetail::replaceMessage() const {
    std::string message =
        "This re-transcribes the recording with automatic language detection. The current transcript will be replaced.";
    if (!speakers_.empty())
        message += effects_.recognitionEnabled() ? " Speaker names are kept where the voice can be matched." : " Speaker names will be cleared.";
    return message;
}

std::string NoteDetail::deleteQuestion() const {
    return inputs_.inAIFolder ? "Delete this recording, its transcript, its audio and its AI folder copy?"
                              : "Delete this recording, its transcript and its audio?";
}

std::string NoteDetail::describe(const SpeakerLabelling& outcome) {
    const auto missing = [](std::int64_t dropped) -> std::string {
        // Added to the outcome's own sentence, hence the leading blank: unchanged with 3 speakers
        // and 2 dropped gives "No labels earned. 2 spans could not be transcribed and are
        // missing."
        if (dropped < 1) return "";
        if (dropped == 1) return " 1 span could not be transcribed and is missing.";
        return fmt::format(" {} spans could not be transcribed and are missing.", dropped);
    };
    using Kind = SpeakerLabelling::Kind;
    switch (outcome.kind) {
        case Kind::notNeeded: return outcome.message;
        case Kind::unchanged: return (outcome.speakers > 1 ? "No labels earned." : "One voice \u2014 left unlabelled.") + missing(outcome.dropped);
        case Kind::labelled:
            return (outcome.speakers == 1 ? std::string("Labelled 1 speaker.") : fmt::format("Labelled {} speakers.", outcome.speakers)) +
                   missing(outcome.dropped);
        case Kind::failed: return "Could not label: " + outcome.message;
        case Kind::running: return "Labelling\u2026";
        case Kind::cancelled: return "Stopped.";
    }
    return "";
}

std::string NoteDetail::elapsed(Clock::time_point since, Clock::time_point now) {
    // A start in the future (the clock was set back) reads as no time yet.
    const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
    // Minutes are not folded into hours: 125 seconds read "2:05" and 3725 read "62:05".
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// Speaker edits.

void NoteDetail::renameSpeaker(std::int64_t speaker, const std::string& name) {
    const std::string id = inputs_.row.note.id;
    auto voices = effects_.voices;
    const fs::path root = storeRoot_;
    inBackground<std::optional<pipeline::SpeakerRenamed>>(
        [voices, root, id, speaker, name] { return voices(root)->renameSpeaker(id, speaker, name); },
        [id](NoteDetail& self, std::optional<pipeline::SpeakerRenamed> renamed) {
            if (!renamed || self.shownNoteID_ != id) return;
            self.speakers_ = renamed->speakers;
            self.voiceChange_ = renamed->change;
            self.notifyChanged();
            // When the service reports a change, the names are read again before the marks, so
            // both come from the store as it stands after that change.
            if (self.voiceChange_ == VoiceChange::none()) self.refreshVoiceDisplay(id);
            else self.reloadSpeakers(id, [id](NoteDetail& again) { again.refreshVoiceDisplay(id); });
        });
}

// Runs in the background and checks the request against the store as it is now, since the file may
// differ from what the view showed. speaker and text are the block as the user saw it: if block 4
// no longer holds them, the answer is stale and the view reloads. Declined means the move or the
// write was not made, and the view stays as it is.
NoteDetail::ReassignOutcome NoteDetail::reassignInStore(const NoteSummary& note, const fs::path& root, std::int64_t block,
                                                        const std::optional<std::string>& speaker, const std::string& text,
                                                        const pipeline::SpeakerEdit::Target& target) {
    const auto stored = tarnwick::Store(root).noteById(note.id);
    if (!stored) return {ReassignKind::stale, {}};
    const auto transcript = NoteFiles::readRawTranscript(note, root);
    if (!transcript) return {ReassignKind::stale, {}};
    if (!pipeline::SpeakerEdit::blockMatches(*transcript, block, speaker, text)) return {ReassignKind::stale, {}};
    const auto moved = pipeline::SpeakerEdit::reassign(*transcript, stored->speakers, block, target);
    if (!moved) return {ReassignKind::declined, {}};
    if (!pipeline::NoteWriter::rewriteTranscript(note.id, root, moved->transcript, std::nullopt, std::nullopt, std::nullopt, moved->speakers))
        return {ReassignKind::declined, {}};
    // Gathers the label numbers of the block before and after the move, each once: from "speaker
    // 1" to "speaker 3" gives 1 and 3. The index is tested against both texts, as nothing here
    // promises that they have equally many blocks.
    std::vector<std::int64_t> numbers;
    for (const std::string* text : {&*transcript, &moved->transcript}) {
        const auto blocks = transcription::TranscriptTimecodes::parse(*text);
        if (block >= static_cast<std::int64_t>(blocks.size())) continue;
        if (const auto number = labelNumber(blocks[static_cast<std::size_t>(block)].speaker))
            if (std::find(numbers.begin(), numbers.end(), *number) == numbers.end()) numbers.push_back(*number);
    }
    return {ReassignKind::wrote, numbers};
}

void NoteDetail::reassign(std::int64_t block, const pipeline::SpeakerEdit::Target& target) {
    if (block < 0 || block >= static_cast<std::int64_t>(loadedBlocks_.size())) return;
    // Copied now, on the main queue, because loadedBlocks_ may be replaced before the job runs;
    // the copy is what blockMatches compares with the file.
    const TimedBlock copy = loadedBlocks_[static_cast<std::size_t>(block)];
    const NoteSummary note = inputs_.row.note;
    const fs::path root = storeRoot_;
    auto voices = effects_.voices;
    inBackground<ReassignOutcome>(
        [note, root, block, copy, target] { return reassignInStore(note, root, block, copy.speaker, copy.text, target); },
        [note, root, voices](NoteDetail& self, ReassignOutcome outcome) {
            const std::string id = note.id;
            if (outcome.kind == ReassignKind::declined) return;
            if (outcome.kind == ReassignKind::stale) {
                self.reloadFromDisk(note, id);
                return;
            }
            // The order matters: show the rewritten text, tell the voice service which speakers
            // the block left and joined, read the names again, then refresh the marks.
            // reloadFromDisk calls on even when another note is shown, so while this object lives
            // blockMoved is still told.
            self.reloadFromDisk(note, id, [voices, root, id, numbers = outcome.speakers](NoteDetail& again) {
                again.inBackground<bool>(
                    [voices, root, id, numbers] {
                        voices(root)->blockMoved(id, numbers);
                        return true;
                    },
                    [id](NoteDetail& last, bool) { last.reloadSpeakers(id, [id](NoteDetail& end) { end.refreshVoiceDisplay(id); }); });
            });
        });
}

// confirm, notThem and accept share this path: the action runs in the background, its change is
// shown, then names and marks are read again. The Voices reference is good only during the call,
// because the shared pointer behind it is a temporary; an action must not keep it.
void NoteDetail::voiceAction(std::function<VoiceChange(Voices&, const std::string&)> action) {
    const std::string id = inputs_.row.note.id;
    auto voices = effects_.voices;
    const fs::path root = storeRoot_;
    inBackground<VoiceChange>([voices, root, id, action] { return action(*voices(root), id); },
                              [id](NoteDetail& self, VoiceChange change) {
                                  if (self.shownNoteID_ != id) return;
                                  self.assign(self.voiceChange_, std::move(change));
                                  self.reloadSpeakers(id, [id](NoteDetail& again) { again.refreshVoiceDisplay(id); });
                              });
}

void NoteDetail::confirm(std::int64_t speaker) {
    voiceAction([speaker](Voices& service, const std::string& id) { return service.confirm(id, speaker); });
}

void NoteDetail::notThem(std::int64_t speaker) {
    voiceAction([speaker](Voices& service, const std::string& id) { return service.notThem(id, speaker); });
}

void NoteDetail::accept(std::int64_t speaker, const std::string& person) {
    voiceAction([speaker, person](Voices& service, const std::string& id) {
        return service.accept(id, speaker, person);
    });
}

void NoteDetail::undoVoiceBatch() {
    if (!voiceChange_.batch) return;
    // Copied before the change is reset, which would take the batch with it. Resetting at once
    // also makes a second press find no batch and return.
    const std::string batch = *voiceChange_.batch;
    assign(voiceChange_, VoiceChange::none());
    const std::string id = inputs_.row.note.id;
    auto voices = effects_.voices;
    const fs::path root = storeRoot_;
    inBackground<bool>(
        [voices, root, batch] {
            voices(root)->undo(batch);
            return true;
        },
        [id](NoteDetail& self, bool) { self.reloadSpeakers(id, [id](NoteDetail& again) { again.refreshVoiceDisplay(id); }); });
}

void NoteDetail::reloadSpeakers(const std::string& id, std::function<void(NoteDetail&)> then) {
    const fs::path root = storeRoot_;
    inBackground<Names>([speakers = effects_.speakers, root, id] { return speakers(root, id); },
                        [id, then](NoteDetail& self, Names names) {
                            if (self.shownNoteID_ == id) self.assign(self.speakers_, SpeakerNames::normalized(names));
                            // Called whether or not the names were used, so a follow-up has to
                            // check the note for itself, as refreshVoiceDisplay does.
                            if (then) then(self);
                        });
}

void NoteDetail::refreshVoiceDisplay(const std::string& id) {
    auto display = effects_.voiceDisplay;
    const fs::path root = storeRoot_;
    inBackground<pipeline::VoiceDisplay>([display, root, id] { return display(root, id); },
                                         [id](NoteDetail& self, pipeline::VoiceDisplay display) {
                                             if (self.shownNoteID_ != id) return;
                                             self.voiceMarks_ = std::move(display.marks);
                                             self.voiceSuggestions_ = std::move(display.suggestions);
                                             self.notifyChanged();
                                         });
}

void NoteDetail::reloadFromDisk(const NoteSummary& note, const std::string& id, std::function<void(NoteDetail&)> then) {
    const fs::path root = storeRoot_;
    using Read = std::pair<std::string, Names>;
    // Text and names are read in one job and set by one apply, so the view does not show the new
    // text with the old names in between.
    inBackground<Read>([transcript = effects_.transcript, speakers = effects_.speakers, note, root, id] {
                           return Read{transcript(note, root), speakers(root, id)};
                       },
                       [id, then](NoteDetail& self, Read read) {
                           if (self.shownNoteID_ == id) self.apply(read.first, SpeakerNames::normalized(read.second));
                           if (then) then(self);
                       });
}

void NoteDetail::apply(const std::string& text, Names names) {
    transcript_ = text;
    loadedBlocks_ = transcription::TranscriptTimecodes::parse(text);
    if (inputs_.player) inputs_.player->setBlockStarts(startsOf(loadedBlocks_));
    speakers_ = std::move(names);
    notifyChanged();
}

void NoteDetail::loadOtherSpeakers() {
    const fs::path root = storeRoot_;
    const std::string id = inputs_.row.note.id;
    inBackground<std::vector<Names>>(
        [root, id] { return SpeakerNames::ofNotes(root, id); },
        [](NoteDetail& self, std::vector<Names> maps) { self.assign(self.otherSpeakers_, std::move(maps)); });
}

// Actions.

void NoteDetail::copy(const std::string& text) {
    if (text.empty()) return;
    effects_.pasteboard->setString(text);
    // Announced only when the mark was off; copying again while it is on refreshes it silently.
    if (assign(copied_, true)) effects_.announce("Transcript copied");
    // Each copy takes a new turn, so a timer armed by an earlier one cannot clear the mark too
    // soon.
    const std::uint64_t turn = ++copyTurn_;
    if (!copyTimer_) copyTimer_ = std::make_unique<platform::MainQueueTimer>(queue_, effects_.scheduler);
    std::weak_ptr<NoteDetail*> alive = alive_;
    copyTimer_->scheduleOnce(std::chrono::duration_cast<platform::Scheduler::Duration>(std::chrono::duration<double>(copiedSeconds)),
                             [alive, turn] {
                                 if (auto owner = alive.lock(); owner && *owner && (*owner)->copyTurn_ == turn)
                                     (*owner)->assign((*owner)->copied_, false);
                             });
}

void NoteDetail::confirmDelete() {
    assign(confirmingDelete_, false);
    // Playback ends before the callback, which may remove the audio being played.
    if (inputs_.player) inputs_.player->stop();
    if (inputs_.onDelete) inputs_.onDelete(inputs_.row.note.id);
}

void NoteDetail::replaceTranscript() {
    assign(confirmingEnhanced_, false);
    if (inputs_.labeller) inputs_.labeller->start(inputs_.row.note, storeRoot_);
}

// Limits what is handed to the desktop to plain documents of the store: inside its folder, a
// regular file, no execute bit for anyone and no ".desktop" ending in any letter case, since the
// desktop could start a program or launcher instead of showing it. Mode 0644 passes, 0755 does
// not; "Note.DESKTOP" is lowered and refused.
bool NoteDetail::safeToOpen(const fs::path& file, const fs::path& storeRoot) {
    if (!inside(file, storeRoot)) return false;
    struct stat facts {};
    if (::stat(file.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return false;
    if ((facts.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return false;
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension != ".desktop";
}

void NoteDetail::openNote() {
    const fs::path file = inputs_.row.note.path;
    if (safeToOpen(file, storeRoot_)) effects_.openFile(file);
}

void NoteDetail::openFolder() {
    const fs::path folder = fs::path(inputs_.row.note.path).parent_path();
    std::error_code error;
    // The error_code form does not throw for a folder that cannot be looked at; it counts as none,
    // and nothing is opened.
    if (!folder.empty() && fs::is_directory(folder, error)) effects_.openFile(folder);
}

void NoteDetail::openVideo() {
    const auto video = NoteFiles::video(inputs_.row.note, storeRoot_);
    if (video && safeToOpen(*video, storeRoot_)) effects_.openFile(*video);
}

void NoteDetail::revealVideo() {
    if (const auto video = NoteFiles::video(inputs_.row.note, storeRoot_)) effects_.revealFile(*video);
}

void NoteDetail::revealTranscript() { effects_.revealFile(revealTarget()); }

}  // namespace quillbay
