/*
 * Keeps the people screens' state in step with the voice-recognition service. A change such as a
 * rename goes to the service through inBackground(), and its result comes back on the main queue,
 * where the handler calls refresh(); that reads the lists again and apply() stores them together.
 * Scans run on their own thread and end in finishScan(). The refresh, scan and play tokens go up
 * when newer work starts, so an older result finds a different number and is dropped, while alive_
 * stops results that arrive after the model is gone. VoiceClipPlayer plays the samples that
 * togglePlaying() fetches.
 */
#include "quillbay/library/model/people-model.hpp"

#include <algorithm>

#include "platform/unicode/unicode.hpp"
#include "quillbay/note/model/mono-player.hpp"
#include "quillbay/note/model/note-edits.hpp"
#include "tarnwick/voices/speaker-names.hpp"
#include "tarnwick/voices/voice-store.hpp"

namespace quillbay {

namespace {

// The explicit cast lets a fractional count such as 2.3 be used whatever tick the scheduler counts
// in.
platform::Scheduler::Duration seconds(double value) {
    return std::chrono::duration_cast<platform::Scheduler::Duration>(std::chrono::duration<double>(value));
}

// The store's service, which lives as long as the process.
class StoreService final : public PeopleModel::Service {
public:
    explicit StoreService(pipeline::VoiceRecognitionService& service) : service_(service) {}
    bool isEnabled() const override { return service_.isEnabled(); }
    bool isScanning() const override { return service_.isScanning(); }
    pipeline::VoicePeople people() override { return service_.people(); }
    std::vector<tarnwick::UnknownVoice> unknownVoices() override { return service_.unknownVoices(); }
    std::vector<std::string> notesToScan() override { return service_.notesToScan(); }
    std::optional<pipeline::VoiceClip> clip(const tarnwick::VoiceRef& ref) override { return service_.clip(ref); }
    tarnwick::VoiceChange recognitionTurnedOn() override { return service_.recognitionTurnedOn(); }
    void scan(const pipeline::VoiceRecognitionService::Progress& progress, const platform::CancellationToken& token) override {
        service_.scan(false, progress, token);
    }
    void renamePerson(const std::string& id, const std::string& name) override { service_.renamePerson(id, name); }
    void renameSpeaker(const std::string& noteID, std::int64_t speaker, const std::string& name) override {
        service_.renameSpeaker(noteID, speaker, name);
    }
    void notThem(const std::string& noteID, std::int64_t speaker) override { service_.notThem(noteID, speaker); }
    void deletePerson(const std::string& id, bool clearRecognised) override { service_.deletePerson(id, clearRecognised); }
    void deleteAll() override { service_.deleteAll(); }

private:
    pipeline::VoiceRecognitionService& service_;
};

}  // namespace

// ---- VoiceClipPlayer ---------------------------------------------------------------

VoiceClipPlayer::VoiceClipPlayer(std::shared_ptr<platform::SoundServer> server, platform::MainQueue& queue,
                                 std::shared_ptr<platform::Scheduler> scheduler)
    : server_(std::move(server)), ending_(queue, std::move(scheduler)) {}

VoiceClipPlayer::~VoiceClipPlayer() { stop(); }

// Raising the token disowns an end callback that is already on its way, which invalidating the
// timer alone might not catch. Calling this with nothing playing is harmless: the player is
// checked first.
void VoiceClipPlayer::stop() {
    ++token_;
    ending_.invalidate();
    if (player_) player_->stop();
    player_.reset();
}

// stop() comes first because it raises token_; the number read after it belongs to this clip
// alone. A clip of 0.02 s is asked for as 0.1 s, and a negative start becomes 0. When no player
// can be made, onEnd runs before play() returns, so callers must have their state set by then.
void VoiceClipPlayer::play(const pipeline::VoiceClip& clip, std::function<void()> onEnd) {
    stop();
    const std::uint64_t token = token_;
    player_ = MonoPlayer::make(clip.audio, clip.start > 0 ? clip.start : 0, std::max(clip.length, shortestClip), server_);
    if (!player_) {
        if (onEnd) onEnd();
        return;
    }
    player_->play();
    // The end is timed, not reported by the player: a player lasting 2.0 s is stopped after 2.3 s,
    // so the tail is not cut off.
    ending_.scheduleOnce(seconds(player_->duration() + tailSeconds), [this, token, onEnd = std::move(onEnd)] {
        if (token != token_) return;
        stop();
        if (onEnd) onEnd();
    });
}

// ---- PeopleModel -------------------------------------------------------------------

PeopleModel::PeopleModel(const std::filesystem::path& storeRoot, std::shared_ptr<platform::UserDefaults> defaults)
    : PeopleModel(pipeline::VoiceRecognitionService::shared(storeRoot), std::move(defaults), Effects{}) {}

// Wraps the service so that both public routes to the store end in the constructor below, which
// knows only the Service interface.
PeopleModel::PeopleModel(pipeline::VoiceRecognitionService& service, std::shared_ptr<platform::UserDefaults> defaults, Effects effects)
    : PeopleModel(std::make_shared<StoreService>(service), std::move(defaults), std::move(effects)) {}

// effects_ is declared before queue_, and must stay so, because queue_ is bound from
// effects_.mainQueue during initialisation. alive_ holds a pointer back to the model that
// background work reaches only through a weak_ptr.
PeopleModel::PeopleModel(std::shared_ptr<Service> service, std::shared_ptr<platform::UserDefaults> defaults, Effects effects)
    : service_(std::move(service)),
      defaults_(std::move(defaults)),
      effects_(std::move(effects)),
      queue_(effects_.mainQueue ? *effects_.mainQueue : platform::MainQueue::shared()),
      alive_(std::make_shared<PeopleModel*>(this)) {
    // Only the effects left empty get the shared defaults. This has to happen before the clip
    // player is built, since it takes the sound server and scheduler from here.
    if (!effects_.background) effects_.background = [](std::function<void()> job) { NoteEdits::queue().post(std::move(job)); };
    if (!effects_.scheduler) effects_.scheduler = platform::Scheduler::shared();
    if (!effects_.soundServer) effects_.soundServer = platform::SoundServer::shared();
    clipPlayer_ = std::make_unique<VoiceClipPlayer>(effects_.soundServer, queue_, effects_.scheduler);
    enabled_ = tarnwick::VoiceSettings::isEnabled(*defaults_);
}

// Clearing the pointer first turns results still waiting in the main queue into no-ops. The scan
// is cancelled before the join, because the join lasts until scan() returns.
PeopleModel::~PeopleModel() {
    *alive_ = nullptr;
    if (scanCancel_) scanCancel_->cancel();
    if (scanThread_.joinable()) scanThread_.join();
}

// Runs work on the background queue, then done on the main queue with the model and the result.
// The work must not touch the model, which may be destroyed meanwhile; it should capture copies,
// as the callers do with service_. Only done may change state, and it is skipped when the model is
// gone.
template <class T>
void PeopleModel::inBackground(std::function<T()> work, std::function<void(PeopleModel&, T)> done) {
    std::weak_ptr<PeopleModel*> alive = alive_;
    // The queue is captured by address because the job may outlive the model; the queue itself has
    // to outlive the job.
    platform::MainQueue* queue = &queue_;
    effects_.background([alive, queue, work = std::move(work), done = std::move(done)] {
        T result = work();
        queue->post([alive, done, result = std::move(result)]() mutable {
            if (auto owner = alive.lock(); owner && *owner) done(**owner, std::move(result));
        });
    });
}

// Returns a copy, or nothing when no person is open or the open id is not in the last reading.
// apply() relies on the second case to close a page whose person has gone.
std::optional<tarnwick::PersonSummary> PeopleModel::openPerson() const {
    if (!openPersonID_) return std::nullopt;
    for (const auto& summary : summaries_)
        if (summary.person.id == *openPersonID_) return summary;
    return std::nullopt;
}

// With voices heard in 3, 1 and 2 notes the first and third are shown; with 1 and 1 the filtered
// list would be empty, so both are.
std::vector<tarnwick::UnknownVoice> PeopleModel::shownUnknownVoices() const {
    if (showsAllUnknownVoices_) return unknownVoices_;
    std::vector<tarnwick::UnknownVoice> shown;
    for (const auto& voice : unknownVoices_)
        if (voice.notes.size() >= 2) shown.push_back(voice);
    return shown.empty() ? unknownVoices_ : shown;
}

// Tests the list as shown, so it is false after the fallback to single-note voices. An empty list
// gives true.
bool PeopleModel::listsOnlyVoicesHeardTwice() const {
    const auto shown = shownUnknownVoices();
    return std::all_of(shown.begin(), shown.end(), [](const auto& voice) { return voice.notes.size() >= 2; });
}

std::int64_t PeopleModel::singleNoteUnknownCount() const {
    return std::count_if(unknownVoices_.begin(), unknownVoices_.end(), [](const auto& voice) { return voice.notes.size() < 2; });
}

// With 2 single-note voices out of 5 the filter hides two, so the choice matters. With 0 of 5 or 5
// of 5 the list is the same either way.
bool PeopleModel::offersShowAll() const {
    const auto single = singleNoteUnknownCount();
    return single >= 1 && single < static_cast<std::int64_t>(unknownVoices_.size());
}

// Speaker numbers come back in ascending order, whatever order the service gave; an unknown person
// or note gives an empty list.
std::vector<std::int64_t> PeopleModel::recognisedSpeakers(const std::string& personID, const std::string& noteID) const {
    std::vector<std::int64_t> numbers;
    if (const auto found = recognisedSpeakers_.find(personID); found != recognisedSpeakers_.end())
        for (const auto& ref : found->second)
            if (ref.note == noteID) numbers.push_back(ref.speaker);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// SpeakerNames works on a map of speaker numbers to names, so the name is passed under a made-up
// number 1 and read back from there. If normalising drops the entry, the key is empty.
std::string PeopleModel::nameKey(const std::string& name) {
    const auto normal = tarnwick::SpeakerNames::normalized({{1, name}});
    const auto found = normal.find(1);
    return platform::lowercased(found == normal.end() ? std::string() : found->second);
}

// The switch is read at once on the main thread, the rest in the background. Several calls in a
// row are fine: each raises refreshToken_, so apply() accepts only the reading of the latest one.
void PeopleModel::refresh() {
    assign(enabled_, tarnwick::VoiceSettings::isEnabled(*defaults_));
    const std::uint64_t token = ++refreshToken_;
    auto service = service_;
    inBackground<Reading>(
        [service] {
            Reading reading;
            reading.people = service->people();
            reading.unknown = service->unknownVoices();
            // Notes waiting for a scan are counted only while recognition is on; otherwise the
            // count is 0 without asking for the list.
            reading.pending = service->isEnabled() ? static_cast<std::int64_t>(service->notesToScan().size()) : 0;
            reading.scanning = service->isScanning();
            return reading;
        },
        [token](PeopleModel& self, Reading reading) { self.apply(std::move(reading), token); });
}

void PeopleModel::apply(Reading reading, std::uint64_t token) {
    if (token != refreshToken_) return;
    // The service also reports scanning during this model's own scan. scanCancel_ is set for that
    // whole time, so it tells the two apart.
    const bool others = reading.scanning && !scanCancel_;
    assign(serviceScanning_, others);
    if (others) {
        // A scan this model did not start: read again until it ends.
        if (!reread_) reread_ = std::make_unique<platform::MainQueueTimer>(queue_, effects_.scheduler);
        // The timer fires once, and the refresh it starts comes back to apply(), which sets it
        // again if the scan still runs. The rereading thus ends by itself with the first reading
        // that finds no such scan.
        reread_->scheduleOnce(seconds(serviceScanRereadSeconds), [this] {
            if (serviceScanning_) refresh();
        });
    }
    assign(summaries_, std::move(reading.people.summaries));
    assign(recognisedSpeakers_, std::move(reading.people.recognised));
    assign(pendingScanCount_, reading.pending);
    assign(unknownVoices_, std::move(reading.unknown));
    // Reads the id without a check, so callers must first make sure it is set. It searches the new
    // list and therefore has to run after unknownVoices_ is assigned.
    const auto listed = [&](const std::optional<std::string>& id) {
        return std::any_of(unknownVoices_.begin(), unknownVoices_.end(), [&](const auto& voice) { return voice.id() == *id; });
    };
    // A group can vanish from the list, for instance once it is named; its playback and its
    // no-audio mark go with it.
    if (playingVoiceID_ && !listed(playingVoiceID_)) stopPlaying();
    if (noAudioVoiceID_ && !listed(noAudioVoiceID_)) assign(noAudioVoiceID_, std::optional<std::string>());
    assign(loaded_, true);
    // Must follow the assignment of summaries_, where openPerson() looks the id up.
    if (openPersonID_ && !openPerson()) assign(openPersonID_, std::optional<std::string>());
}

void PeopleModel::notesChanged() {
    if (onNotesChanged_) onNotesChanged_();
}

// Only asks the scan to stop. scanCancel_ stays set until finishScan() runs, so stopping_ can be
// shown and startScan() refuses a second scan in the meantime.
void PeopleModel::cancelScan() {
    if (!scanCancel_) return;
    scanCancel_->cancel();
    assign(stopping_, true);
}

// Turning on changes no setting here: it raises the question, and confirmEnable() does the work
// once the user agrees. Turning off takes effect at once.
void PeopleModel::setEnabled(bool on) {
    if (on) {
        assign(question_, std::optional<Question>(Question::enable()));
        return;
    }
    // Only a pending enable question is withdrawn, as it no longer applies; a rename or delete
    // question stays.
    if (question_ && question_->kind == Question::Kind::enable) assign(question_, std::optional<Question>());
    defaults_->setBool(tarnwick::VoiceSettings::enabledKey, false);
    assign(enabled_, false);
    stopPlaying();
    cancelScan();
    refresh();
}

// Stores the switch first, so the refresh and the service work that follow can see it on. Then
// come two background steps in turn: telling the service, and, from that step's result handler,
// checking whether the speaker model is present and starting its download if not.
void PeopleModel::confirmEnable(transcription::ModelInventory& models) {
    assign(question_, std::optional<Question>());
    defaults_->setBool(tarnwick::VoiceSettings::enabledKey, true);
    assign(enabled_, true);
    refresh();
    auto service = service_;
    auto* inventory = &models;
    inBackground<bool>([service] { return service->recognitionTurnedOn() != tarnwick::VoiceChange::none(); },
                       [inventory](PeopleModel& self, bool changed) {
                           // Without a change the lists read by the refresh above still hold, so
                           // neither the screens nor the notes are told again.
                           if (changed) {
                               self.refresh();
                               self.notesChanged();
                           }
                           // The inventory is the library's and outlives the model. The
                           // download runs on a thread of its own, so that note edits, which
                           // share the background queue, never wait for it.
                           self.inBackground<bool>(
                               [inventory] {
                                   // The inventory is brought up to date before its state is read,
                                   // so the decision to download does not rest on an old state.
                                   inventory->refresh();
                                   return inventory->state(transcription::ModelFeature::speakerRecognition).kind ==
                                          transcription::ModelState::Kind::downloaded;
                               },
                               [inventory](PeopleModel& again, bool present) {
                                   if (present) return;
                                   std::weak_ptr<PeopleModel*> alive = again.alive_;
                                   platform::MainQueue* queue = &again.queue_;
                                   // The completion touches the model only through the main queue
                                   // and alive_, since a download can end long after the screens
                                   // are closed.
                                   inventory->startDownload(transcription::ModelFeature::speakerRecognition, [alive, queue] {
                                       queue->post([alive] {
                                           if (auto owner = alive.lock(); owner && *owner) (*owner)->refresh();
                                       });
                                   });
                               });
                       });
}

// Does nothing when recognition is off, or while a scan by this model or another owner is known to
// run.
void PeopleModel::startScan() {
    if (!enabled_ || scanCancel_ || serviceScanning_) return;
    const std::uint64_t token = ++scanToken_;
    assign(stopping_, false);
    // Gives the screens a progress value before the first report: with 7 notes pending it starts
    // at 0 and 7.
    assign(scan_, std::optional<pipeline::VoiceScanProgress>(pipeline::VoiceScanProgress{0, pendingScanCount_, std::nullopt}));
    // finishScan() is posted from the thread's last step, so an earlier thread may not have quite
    // returned. It has no scanning left to do, and the wait is short.
    if (scanThread_.joinable()) scanThread_.join();
    // The source must exist before the thread is made, because the thread captures its token.
    scanCancel_.emplace();
    std::weak_ptr<PeopleModel*> alive = alive_;
    platform::MainQueue* queue = &queue_;
    auto service = service_;
    scanThread_ = std::jthread([alive, queue, service, token, cancel = scanCancel_->token()] {
        service->scan(
            [alive, queue, token](const pipeline::VoiceScanProgress& progress) {
                queue->post([alive, token, progress] {
                    auto owner = alive.lock();
                    if (!owner || !*owner) return;
                    PeopleModel& self = **owner;
                    // scanToken_ does not change when a scan finishes, so the token alone would
                    // let a late report bring scan_ back; the scanCancel_ check prevents that.
                    if (token == self.scanToken_ && self.scanCancel_)
                        self.assign(self.scan_, std::optional<pipeline::VoiceScanProgress>(progress));
                });
            },
            cancel);
        // Posted whenever scan() returns, cancelled or not, so the running state is cleared in one
        // place.
        queue->post([alive, token] {
            if (auto owner = alive.lock(); owner && *owner) (*owner)->finishScan(token);
        });
    });
}

// Resetting scanCancel_ is what allows the next startScan(). Notes are reported as changed even
// after a cancelled scan, which may have recognised speakers before it stopped.
void PeopleModel::finishScan(std::uint64_t token) {
    if (token != scanToken_) return;
    scanCancel_.reset();
    assign(scan_, std::optional<pipeline::VoiceScanProgress>());
    assign(stopping_, false);
    refresh();
    notesChanged();
}

void PeopleModel::stopScan() { cancelScan(); }

// Decides whether a rename needs a question; the change itself is made by rename(). A name another
// person already has asks about merging, and this goes before the question about the number of
// notes. Blank, unchanged or unknown input is ignored. Since the unchanged test is exact and the
// person's own entry is skipped, correcting "anna" to "Anna" still goes through.
void PeopleModel::requestRename(const std::string& id, const std::string& name) {
    const std::string wanted = platform::trimmingWhitespaceAndNewlines(name);
    const auto person = std::find_if(summaries_.begin(), summaries_.end(), [&](const auto& s) { return s.person.id == id; });
    if (person == summaries_.end() || wanted.empty() || wanted == person->person.name) return;
    const std::string key = nameKey(wanted);
    for (const auto& other : summaries_)
        if (other.person.id != id && nameKey(other.person.name) == key) {
            assign(question_, std::optional<Question>(Question::merge(wanted, other.person.name)));
            return;
        }
    // A set counts each note once: named in A and B and recognised in B and C makes 3 notes, not
    // 4. With one note or none the rename goes ahead unasked.
    std::set<std::string> notes(person->named.begin(), person->named.end());
    notes.insert(person->recognised.begin(), person->recognised.end());
    if (notes.size() > 1) assign(question_, std::optional<Question>(Question::rename(wanted, static_cast<std::int64_t>(notes.size()))));
    else rename(id, wanted);
}

// The service may merge the person into another of the same name, which makes the old id
// disappear. The people are therefore read back in the same job, right after the rename.
void PeopleModel::rename(const std::string& id, const std::string& name) {
    assign(question_, std::optional<Question>());
    auto service = service_;
    inBackground<std::vector<tarnwick::PersonSummary>>(
        [service, id, name] {
            service->renamePerson(id, name);
            return service->people().summaries;
        },
        [id, name](PeopleModel& self, std::vector<tarnwick::PersonSummary> summaries) {
            const bool gone = std::none_of(summaries.begin(), summaries.end(), [&](const auto& s) { return s.person.id == id; });
            // Moves an open page to the person who now carries the name, or closes it if there is
            // none. This comes before refresh(), as apply() would otherwise close the page for its
            // missing id.
            if (gone && self.openPersonID_ == id) {
                std::optional<std::string> carrier;
                for (const auto& summary : summaries)
                    if (nameKey(summary.person.name) == nameKey(name)) {
                        carrier = summary.person.id;
                        break;
                    }
                self.assign(self.openPersonID_, carrier);
            }
            self.refresh();
            self.notesChanged();
        });
}

void PeopleModel::deletePerson(const std::string& id, bool clearRecognised) {
    assign(question_, std::optional<Question>());
    if (openPersonID_ == id) assign(openPersonID_, std::optional<std::string>());
    auto service = service_;
    // inBackground() has to pass some value on, so jobs without a result return true and the
    // handler ignores it.
    inBackground<bool>(
        [service, id, clearRecognised] {
            service->deletePerson(id, clearRecognised);
            return true;
        },
        [](PeopleModel& self, bool) {
            self.refresh();
            self.notesChanged();
        });
}

// Closes the open page and stops playback before the delete is queued, so nothing on screen points
// at a person or voice about to go.
void PeopleModel::deleteAll() {
    assign(question_, std::optional<Question>());
    assign(openPersonID_, std::optional<std::string>());
    stopPlaying();
    cancelScan();
    auto service = service_;
    inBackground<bool>(
        [service] {
            service->deleteAll();
            return true;
        },
        [](PeopleModel& self, bool) { self.refresh(); });
}

void PeopleModel::undo(const std::string& noteID, std::int64_t speaker) {
    auto service = service_;
    inBackground<bool>(
        [service, noteID, speaker] {
            service->notThem(noteID, speaker);
            return true;
        },
        [](PeopleModel& self, bool) {
            self.refresh();
            self.notesChanged();
        });
}

// Names the group through its lead voice. The id stays in namingVoiceIDs_ until the service is
// done, so a second submission for the same group is ignored.
void PeopleModel::nameVoice(const tarnwick::UnknownVoice& voice, const std::string& name) {
    const std::string wanted = platform::trimmingWhitespaceAndNewlines(name);
    if (wanted.empty()) return;
    const std::string id = voice.id();
    if (namingVoiceIDs_.count(id)) return;
    if (playingVoiceID_ == id) stopPlaying();
    // assign() takes a whole new value, so the set is copied, changed and handed over instead of
    // being edited in place.
    auto naming = namingVoiceIDs_;
    naming.insert(id);
    assign(namingVoiceIDs_, std::move(naming));
    auto service = service_;
    const tarnwick::VoiceRef lead = voice.lead;
    inBackground<bool>(
        [service, lead, wanted] {
            service->renameSpeaker(lead.note, lead.speaker, wanted);
            return true;
        },
        [id](PeopleModel& self, bool) {
            auto left = self.namingVoiceIDs_;
            left.erase(id);
            self.assign(self.namingVoiceIDs_, std::move(left));
            self.refresh();
            self.notesChanged();
        });
}

// Pressing the playing voice stops it; pressing another switches to it. wasThis has to be read
// before stopPlaying(), which clears playingVoiceID_.
void PeopleModel::togglePlaying(const tarnwick::UnknownVoice& voice) {
    const std::string id = voice.id();
    const bool wasThis = playingVoiceID_ == id;
    stopPlaying();
    if (wasThis) return;
    // Read after stopPlaying() raised it, so it stands for this request. The voice is marked as
    // playing before its clip arrives, and a second press can thus stop it while it loads.
    const std::uint64_t token = playToken_;
    assign(noAudioVoiceID_, std::optional<std::string>());
    assign(playingVoiceID_, std::optional<std::string>(id));
    auto service = service_;
    const tarnwick::VoiceRef lead = voice.lead;
    inBackground<std::optional<pipeline::VoiceClip>>(
        [service, lead] { return service->clip(lead); },
        [token, id](PeopleModel& self, std::optional<pipeline::VoiceClip> clip) {
            if (token != self.playToken_) return;
            // No clip means there is nothing to hear, which is kept under noAudioVoiceID_ until
            // the next start or until the group leaves the list.
            if (!clip) {
                self.assign(self.playingVoiceID_, std::optional<std::string>());
                self.assign(self.noAudioVoiceID_, std::optional<std::string>(id));
                return;
            }
            std::weak_ptr<PeopleModel*> alive = self.alive_;
            self.clipPlayer_->play(*clip, [alive, token] {
                if (auto owner = alive.lock(); owner && *owner && (*owner)->playToken_ == token)
                    (*owner)->assign((*owner)->playingVoiceID_, std::optional<std::string>());
            });
        });
}

// Raising the token also drops a clip still being fetched, which stopping the player could not do.
void PeopleModel::stopPlaying() {
    ++playToken_;
    clipPlayer_->stop();
    assign(playingVoiceID_, std::optional<std::string>());
}

}  // namespace quillbay
