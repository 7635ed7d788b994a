/*
 * Passes note events, speaker edits and queries about voices to a recognition engine built over
 * one voice store and one set of note names. An operation takes lock_, tests what it depends on
 * (the recognition switch, the folder's owner, whether the note has voice data) and only then
 * calls the engine. Fingerprinting is slow and runs with the lock released; afterwards the switch
 * and generation_ are tested again, as either may have changed. The private helpers expect lock_
 * to be held already, since the mutex is not recursive.
 */
#include "pipeline/voice-recognition-service.hpp"

#include <set>

#include "pipeline/note-writer.hpp"
#include "pipeline/speaker-edit.hpp"
#include "pipeline/voice-log.hpp"
#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/voices/voice-groups.hpp"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using platform::SystemLogType;
using tarnwick::VoiceChange;

// The last argument marks the line as public; ownsVoicesLocked passes false to keep a store key
// private.
void info(const std::string& message) { voiceLog().log(SystemLogType::info, message, true); }

std::string count(std::size_t value) { return std::to_string(value); }

// Sets the owner key on a copy before voices_ is initialised, since that member is const and
// cannot be changed later.
tarnwick::VoiceStore ownedBy(tarnwick::VoiceStore voices, const fs::path& storeRoot) {
    voices.storeKey = tarnwick::VoiceStore::ownerKey(storeRoot);
    return voices;
}

}  // namespace

// Members are initialised in the order the class declares them. storeRoot_ must stay ahead of
// voices_ and notes_, which read the member because the parameter has been moved from by then.
VoiceRecognitionService::VoiceRecognitionService(fs::path storeRoot, tarnwick::VoiceStore voices,
                                                 std::shared_ptr<platform::UserDefaults> defaults,
                                                 VoiceFingerprinter& fingerprinter)
    : storeRoot_(std::move(storeRoot)),
      voices_(ownedBy(std::move(voices), storeRoot_)),
      defaults_(std::move(defaults)),
      fingerprinter_(fingerprinter),
      notes_(storeRoot_) {}

VoiceRecognitionService& VoiceRecognitionService::shared(const fs::path& storeRoot) {
    static std::mutex registryLock;
    static std::map<std::string, std::unique_ptr<VoiceRecognitionService>> registry;
    std::error_code ignored;
    // The key is made absolute and normalised as text, so "/a/./b" and "/a/b" share one service.
    // Symbolic links are not resolved.
    const std::string key = fs::absolute(storeRoot, ignored).lexically_normal().string();
    // Held through construction, so two threads asking for the same root at once get the same
    // service. The map owns it through a pointer, which keeps the returned reference valid as
    // entries are added.
    std::lock_guard guard(registryLock);
    auto& service = registry[key];
    if (!service) {
        service = std::make_unique<VoiceRecognitionService>(
            storeRoot, tarnwick::VoiceStore{tarnwick::VoiceStore::defaultDirectory(), std::nullopt},
            platform::UserDefaults::standard(), VoiceFingerprinter::shared());
    }
    return *service;
}

// Read from the defaults on each call and not guarded by lock_, so the answer can change in the
// middle of an operation.
bool VoiceRecognitionService::isEnabled() const { return tarnwick::VoiceSettings::isEnabled(*defaults_); }

std::int64_t VoiceRecognitionService::generation() const {
    std::lock_guard guard(lock_);
    return generation_;
}

bool VoiceRecognitionService::isScanning() const {
    std::lock_guard guard(lock_);
    return isScanning_;
}

// Call with lock_ held. Messages reported by the engine's effects go to the voice log as errors.
tarnwick::VoiceRecognition VoiceRecognitionService::engine() {
    return tarnwick::VoiceRecognition(voices_, notes_, tarnwick::RecognitionEffects::live([](const std::string& message) {
                                          voiceLog().log(SystemLogType::error, message, true);
                                      }));
}

// For callers outside the lock; code that already holds lock_ must use ownsVoicesLocked or it
// would block on itself.
bool VoiceRecognitionService::ownsVoices() const {
    std::lock_guard guard(lock_);
    return ownsVoicesLocked();
}

bool VoiceRecognitionService::ownsVoicesLocked() const {
    const std::optional<std::string> recorded = voices_.recordedStore();
    // A folder with no recorded owner counts as this store's. A refusal writes a log line, so
    // several callers first test whether the note has voice data at all.
    if (!recorded || *recorded == voices_.storeKey) return true;
    // The other store's key is private: the whole line is kept from public view.
    voiceLog().log(SystemLogType::standard, "voice data belongs to another note store (" + *recorded + "): left alone", false);
    return false;
}

// Rekeys fingerprints from diarizer ids to the numbers printed in the transcript. Speakers without
// a number are dropped: fingerprints for A, B and C with numbers A=1 and C=2 give entries 1 and 2.
std::map<std::int64_t, tarnwick::Fingerprint> VoiceRecognitionService::byNumber(
    const VoiceFingerprinter::Fingerprints& fingerprints, const Numbers& numbers) const {
    std::map<std::int64_t, tarnwick::Fingerprint> result;
    for (const auto& [speaker, fingerprint] : fingerprints) {
        if (auto number = numbers.find(speaker); number != numbers.end()) result[number->second] = fingerprint;
    }
    return result;
}

VoiceChange VoiceRecognitionService::noteSaved(const std::string& noteID, const fs::path& audio,
                                               const std::vector<std::vector<SpeakerTurn>>& turnsByChannel,
                                               const Numbers& numbers) {
    // Tested before any audio work; the other overload tests again under the lock, as the switch
    // may have changed.
    if (!isEnabled() || numbers.empty()) return VoiceChange::none();
    if (!fingerprinter_.isAvailable()) {
        info("note " + noteID + " not fingerprinted: the model is not downloaded");
        return VoiceChange::none();
    }
    // The lambda borrows the arguments by reference, which holds because it runs before this call
    // returns.
    return noteSaved(noteID, numbers, [&] { return fingerprinter_.fingerprints(audio, turnsByChannel); });
}

VoiceChange VoiceRecognitionService::noteSaved(const std::string& noteID, const Numbers& numbers, const Compute& compute) {
    Lock guard(lock_);
    if (!isEnabled() || numbers.empty() || !ownsVoicesLocked()) return VoiceChange::none();
    // Copied under the lock and compared after compute. If deleteAll runs meanwhile, 4 becomes 5
    // and the new fingerprints are discarded.
    const std::int64_t remembered = generation_;
    // Other operations, deleteAll among them, can run while compute works.
    guard.unlock();
    const VoiceFingerprinter::Fingerprints fingerprints = compute();
    guard.lock();
    if (!isEnabled() || generation_ != remembered) {
        info("note " + noteID + " not fingerprinted: recognition was switched off or the voice data deleted meanwhile");
        return VoiceChange::none();
    }
    const auto keyed = byNumber(fingerprints, numbers);
    VoiceChange change = engine().noteFingerprinted(noteID, keyed, true);
    // Looks the note up in the voice store again, so the success line is written only if its voice
    // file is really there.
    if (voices_.voices(noteID)) {
        info("note " + noteID + ": " + count(keyed.size()) + " of " + count(numbers.size()) + " speakers fingerprinted, " +
             count(change.recognised.size()) + " recognised");
    } else {
        voiceLog().log(SystemLogType::error, "note " + noteID + ": the voice file was not saved", true);
    }
    return change;
}

std::optional<VoiceRecognitionService::Names> VoiceRecognitionService::noteEnhanced(
    const std::string& noteID, const fs::path& audio, const std::vector<std::vector<SpeakerTurn>>& turnsByChannel,
    const Numbers& numbers, const platform::CancellationToken& token) {
    // No value means the enhance was cancelled; an empty map means it went on and there are no
    // names to carry.
    if (token.isCancelled()) return std::nullopt;
    // Switched off, nothing is fingerprinted, and the note's old voice data must go because its
    // numbers belong to the previous transcript.
    if (!isEnabled()) {
        Lock guard(lock_);
        return forgetRenumbered(noteID);
    }
    // A null compute still takes the call through the engine when the note has voice data, so data
    // under the old numbers is not simply left behind. The same holds below when the model is
    // absent.
    if (numbers.empty()) return noteEnhanced(noteID, numbers, nullptr, token);
    if (!fingerprinter_.isAvailable()) {
        info("note " + noteID + " not refingerprinted: the model is not downloaded");
        return noteEnhanced(noteID, numbers, nullptr, token);
    }
    const Compute compute = [&] { return fingerprinter_.fingerprints(audio, turnsByChannel); };
    return noteEnhanced(noteID, numbers, &compute, token);
}

std::optional<VoiceRecognitionService::Names> VoiceRecognitionService::noteEnhanced(
    const std::string& noteID, const Numbers& numbers, const Compute* compute, const platform::CancellationToken& token) {
    Lock guard(lock_);
    // Tested again because the call may have waited for the lock.
    if (token.isCancelled()) return std::nullopt;
    if (!isEnabled()) return forgetRenumbered(noteID);
    if (!ownsVoicesLocked()) return Names{};
    const std::int64_t remembered = generation_;
    std::map<std::int64_t, tarnwick::Fingerprint> keyed;
    // Without compute the lock is never released and keyed stays empty.
    if (compute) {
        guard.unlock();
        const VoiceFingerprinter::Fingerprints fingerprints = (*compute)();
        guard.lock();
        keyed = byNumber(fingerprints, numbers);
    }
    // Must come before the switch test: forgetRenumbered deletes voice data, and a cancelled
    // enhance has to leave it alone.
    if (token.isCancelled()) {
        info("note " + noteID + ": enhance cancelled, voice data left alone");
        return std::nullopt;
    }
    if (!isEnabled()) return forgetRenumbered(noteID);
    // The data was deleted while the lock was free. Writing now would bring a voice file back
    // after the user removed them.
    if (generation_ != remembered) {
        info("note " + noteID + ": voice data deleted during enhance, nothing written");
        return Names{};
    }
    // Nothing new and nothing stored, so there is nothing to do. With a stored file the engine is
    // called even when keyed is empty.
    if (keyed.empty() && !voices_.voices(noteID)) return Names{};
    Names names = engine().noteRefingerprinted(noteID, keyed);
    info("note " + noteID + " enhanced: " + count(keyed.size()) + " of " + count(numbers.size()) +
         " speakers fingerprinted, " + count(names.size()) + " names carried");
    return names;
}

// Needs lock_ held. The result is empty on both paths, so callers can return it directly as "no
// names to carry".
VoiceRecognitionService::Names VoiceRecognitionService::forgetRenumbered(const std::string& noteID) {
    // Dropping voice data is a write: a store that does not own the folder leaves it alone.
    if (!voices_.voices(noteID) || !ownsVoicesLocked()) return {};
    info("note " + noteID + " enhanced while recognition is off: its voice data is dropped");
    engine().noteDeleted(noteID, false);
    return {};
}

// Works from the note's stored voice data and takes no new fingerprints, so a note without any is
// left as it is.
VoiceChange VoiceRecognitionService::noteRewritten(const std::string& noteID) {
    Lock guard(lock_);
    if (!isEnabled() || !voices_.voices(noteID) || !ownsVoicesLocked()) return VoiceChange::none();
    return engine().matchNote(noteID);
}

// Counterpart of noteRewritten for a failed write: the voice data already uses the new numbers
// while the transcript still has the old ones, so keeping it could tie a voice to the wrong
// speaker.
void VoiceRecognitionService::noteRewriteFailed(const std::string& noteID) {
    Lock guard(lock_);
    if (!voices_.voices(noteID) || !ownsVoicesLocked()) return;
    voiceLog().log(SystemLogType::error, "note " + noteID + ": the enhanced transcript was not written, its voice data is dropped",
                   true);
    engine().noteDeleted(noteID, isEnabled());
}

// Runs with recognition off too, so a deleted note does not leave its voice data behind. The
// engine is told the state of the switch.
void VoiceRecognitionService::noteDeleted(const std::string& noteID) {
    Lock guard(lock_);
    if (!voices_.voices(noteID) || !ownsVoicesLocked()) return;
    engine().noteDeleted(noteID, isEnabled());
}

// Depends neither on the switch nor on the note having voice data; only ownership can stop it.
void VoiceRecognitionService::noteMoved(const std::string& from, const std::string& to) {
    Lock guard(lock_);
    if (!ownsVoicesLocked()) return;
    engine().noteMoved(from, to);
}

// The setting must already read as on when this is called, otherwise nothing is matched.
VoiceChange VoiceRecognitionService::recognitionTurnedOn() {
    Lock guard(lock_);
    if (!isEnabled() || voices_.noteIDs().empty() || !ownsVoicesLocked()) return VoiceChange::none();
    VoiceChange change = engine().rematchAll();
    info("recognition on: " + count(change.recognised.size()) + " recognised, " + count(change.withdrawn.size()) +
         " withdrawn");
    return change;
}

void VoiceRecognitionService::sweep() {
    Lock guard(lock_);
    sweepLocked();
}

// Needs lock_ held. The sweep compares voice data with the ids of the notes that exist, so an
// incomplete list would make live notes look deleted. The tests below give up whenever the list
// cannot be relied on.
void VoiceRecognitionService::sweepLocked() {
    if (voices_.noteIDs().empty() || !ownsVoicesLocked()) return;
    const tarnwick::Store store(storeRoot_);
    std::error_code error;
    // A folder that is absent, for instance on an unmounted volume, would otherwise look like a
    // store whose notes were all deleted.
    if (!fs::is_directory(store.notesDir(), error)) {
        info("sweep skipped: the note folder is not there");
        return;
    }
    std::set<std::string> existing;
    try {
        const tarnwick::NoteListing listing = store.allNotesWithPaths();
        for (const auto& [path, note] : listing.notes) existing.insert(note.id);
        // A note that cannot be read still exists. Its file name without the extension stands in
        // for the id, so "x1.md" counts as x1.
        for (const tarnwick::UnreadableNote& unreadable : listing.skipped) existing.insert(unreadable.path.stem().string());
    } catch (const std::exception& failure) {
        // A notes folder that cannot be listed is no proof that the notes are gone.
        voiceLog().log(SystemLogType::error, std::string("sweep skipped: ") + failure.what(), true);
        return;
    }
    // Voice files exist at this point, so an empty listing is taken as doubtful and not as proof
    // that the notes were deleted.
    if (existing.empty()) {
        voiceLog().log(SystemLogType::standard, "sweep skipped: the store has no notes but voice files exist", true);
        return;
    }
    engine().sweep(existing, isEnabled());
}

void VoiceRecognitionService::deleteAll() {
    Lock guard(lock_);
    // Another store's voice data is never this service's to remove.
    if (!ownsVoicesLocked()) return;
    // Raised under the lock, so a fingerprinting job that is waiting to come back sees a different
    // number and writes nothing. Recognition being off does not prevent the deletion.
    ++generation_;
    engine().deleteAll();
}

std::optional<SpeakerRenamed> VoiceRecognitionService::renameSpeaker(const std::string& noteID, std::int64_t speaker,
                                                                     const std::string& name) {
    Lock guard(lock_);
    tarnwick::SpeakerNames::Map current;
    try {
        if (auto note = tarnwick::Store(storeRoot_).noteById(noteID)) current = note->speakers;
    } catch (const std::exception&) {
    }
    const tarnwick::SpeakerNames::Map updated = SpeakerEdit::rename(current, speaker, name);
    // An unchanged name writes nothing and returns no value, as does a failed write below.
    if (updated == current) return std::nullopt;
    // The note is written first, and the voice data is touched only if that succeeded, so the two
    // do not disagree after a failure.
    if (!NoteWriter::setSpeakers(noteID, storeRoot_, updated)) return std::nullopt;
    SpeakerRenamed renamed{tarnwick::SpeakerNames::normalized(updated), VoiceChange::none()};
    // The rename itself stands without voice data or ownership; change then stays at none.
    if (voices_.voices(noteID) && ownsVoicesLocked()) {
        const auto stored = renamed.speakers.find(speaker);
        // A speaker with no entry in the normalised names is passed on with an empty name.
        renamed.change = engine().nameChanged(noteID, speaker, stored == renamed.speakers.end() ? "" : stored->second,
                                              isEnabled());
    }
    return renamed;
}

// As in notThem and accept, the tests and the engine call share one hold of the lock, so no
// deletion can come between them.
VoiceChange VoiceRecognitionService::confirm(const std::string& noteID, std::int64_t speaker) {
    Lock guard(lock_);
    if (!isEnabled() || !ownsVoicesLocked()) return VoiceChange::none();
    return engine().confirm(noteID, speaker);
}

VoiceChange VoiceRecognitionService::notThem(const std::string& noteID, std::int64_t speaker) {
    Lock guard(lock_);
    if (!isEnabled() || !ownsVoicesLocked()) return VoiceChange::none();
    return engine().notThem(noteID, speaker);
}

// person is an id, as found in VoiceSuggestion, not a display name.
VoiceChange VoiceRecognitionService::accept(const std::string& noteID, std::int64_t speaker, const std::string& person) {
    Lock guard(lock_);
    if (!isEnabled() || !ownsVoicesLocked()) return VoiceChange::none();
    return engine().accept(noteID, speaker, person);
}

// An empty list returns before the voice store is read. The switch does not block the call but is
// passed on to the engine.
void VoiceRecognitionService::blockMoved(const std::string& noteID, const std::vector<std::int64_t>& speakers) {
    Lock guard(lock_);
    if (speakers.empty() || !voices_.voices(noteID) || !ownsVoicesLocked()) return;
    engine().speakersInvalidated(noteID, speakers, isEnabled());
}

// Refused while recognition is off, without any sign to the caller.
void VoiceRecognitionService::undo(const std::string& batch) {
    Lock guard(lock_);
    if (!isEnabled() || !ownsVoicesLocked()) return;
    engine().undo(batch);
}

// Reads without an ownership test, so a service on another store root also lists the folder's
// people.
VoicePeople VoiceRecognitionService::people() {
    Lock guard(lock_);
    if (!isEnabled()) return {};
    VoicePeople result;
    for (const auto& [note, voices] : voices_.allVoices()) {
        for (const auto& [number, voice] : voices.speakers) {
            // Voices from any other source, or without a person, are left out. If speaker 2 of
            // note n was recognised as p, the entry under p gains {n, 2}.
            if (voice.source == tarnwick::VoiceSource::recognised && voice.person) {
                result.recognised[*voice.person].push_back({note, number});
            }
        }
    }
    result.summaries = engine().summaries();
    return result;
}

// Unlike people(), this gives nothing when the folder belongs to another store.
std::vector<tarnwick::UnknownVoice> VoiceRecognitionService::unknownVoices() {
    Lock guard(lock_);
    if (!isEnabled() || !ownsVoicesLocked()) return {};
    return engine().unknownVoices();
}

// Finds a stretch of the note's audio in which the given speaker talks, going by the block starts
// of the transcript. It uses neither the switch nor the voice store, and a failure at any step
// gives no clip.
std::optional<VoiceClip> VoiceRecognitionService::clip(const tarnwick::VoiceRef& ref) {
    Lock guard(lock_);
    std::optional<tarnwick::Note> note;
    try {
        note = tarnwick::Store(storeRoot_).noteById(ref.note);
    } catch (const std::exception&) {
    }
    if (!note) return std::nullopt;
    std::error_code error;
    const auto audio = VoiceScan::inStore(storeRoot_, note->media);
    // A note can name a recording that has since been removed, so the file is looked for before
    // the transcript is read.
    if (!audio || !fs::exists(*audio, error)) return std::nullopt;
    const auto transcript = VoiceScan::inStore(storeRoot_, note->transcript);
    if (!transcript) return std::nullopt;
    std::string text;
    try {
        text = platform::readFileContents(*transcript);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Tested before the text is searched for block starts, so that step only receives valid UTF-8.
    if (!platform::isValidUtf8(text)) return std::nullopt;
    const auto pick = tarnwick::VoiceClipPicker::pick(transcription::VoiceScanMapping::blockStarts(text), ref.speaker);
    if (!pick) return std::nullopt;
    return VoiceClip{*audio, pick->start, pick->length};
}

// Returns 0 when refused, so a caller cannot tell that from an engine result of 0.
std::int64_t VoiceRecognitionService::renamePerson(const std::string& id, const std::string& name) {
    Lock guard(lock_);
    if (!isEnabled() || !ownsVoicesLocked()) return 0;
    return engine().renamePerson(id, name);
}

// clearRecognised goes to the engine unchanged; while recognition is off the person stays.
void VoiceRecognitionService::deletePerson(const std::string& id, bool clearRecognised) {
    Lock guard(lock_);
    if (!isEnabled() || !ownsVoicesLocked()) return;
    engine().deletePerson(id, clearRecognised);
}

VoiceDisplay VoiceRecognitionService::display(const std::string& noteID) {
    Lock guard(lock_);
    if (!isEnabled()) return {};
    // One engine under one hold of the lock serves both queries, so the marks and the suggestions
    // describe the same state.
    tarnwick::VoiceRecognition recognition = engine();
    VoiceDisplay result{recognition.marks(noteID), {}};
    for (const auto& [number, suggestion] : recognition.suggestions(noteID)) {
        // Copies out only the person's id and name, keyed by the printed speaker number.
        result.suggestions[number] = {suggestion.person.id, suggestion.person.name};
    }
    return result;
}

}  // namespace pipeline
