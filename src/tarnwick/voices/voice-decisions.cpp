/*
 * Turns what is done to a speaker's name, such as typing, confirming, refusing, accepting or
 * undoing it, into edits of one recognition session. Each handler opens its own session and looks
 * up the voice record, and those that find nothing to act on return before finish(), so nothing is
 * saved. Where a person's links change, the order matters: edit the record and links, set the
 * lead, call rematch() so other notes follow, then finish().
 */
#include <algorithm>

#include "tarnwick/voices/voice-recognition.hpp"

namespace tarnwick {
namespace {

// Points into the session's voices, so it is valid until that entry is erased. Null when the note
// or speaker has no voice.
SpeakerVoice* voiceOf(RecognitionSession& session, const VoiceRef& ref) {
    auto note = session.voices.find(ref.note);
    if (note == session.voices.end()) return nullptr;
    auto speaker = note->second.speakers.find(ref.speaker);
    return speaker == note->second.speakers.end() ? nullptr : &speaker->second;
}

void addOnce(std::vector<std::string>& ids, const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

// Updates the voice record after a name was entered or emptied; it does not write this speaker's
// name to the note itself. A blank name leaves the voice without source or person.
VoiceChange VoiceRecognition::nameChanged(const std::string& noteID, std::int64_t speaker, const std::string& name,
                                          bool matching) {
    RecognitionSession session = open();
    const VoiceRef ref{noteID, speaker};
    SpeakerVoice* voice = voiceOf(session, ref);
    if (!voice) return VoiceChange::none();
    const std::optional<std::string> oldPerson = voice->person;
    // With matching off, the old attribution is removed but nobody is created, linked or rejected,
    // and no other note is touched.
    if (!matching) {
        session.disown(ref);
        return session.finish();
    }
    std::set<std::string> changed = session.unlink(ref);
    std::optional<std::string> newPerson;
    auto normalized = SpeakerNames::normalized({{1, name}});
    if (normalized.contains(1)) newPerson = session.personID(normalized.at(1));
    voice = voiceOf(session, ref);  // personID may have grown the people list, never the voices
    voice->source = newPerson ? std::optional(VoiceSource::typed) : std::nullopt;
    voice->person = newPerson;
    voice->distance.reset();
    voice->at.reset();
    // Replacing or emptying a name counts as refusing the former person, so changing Ann to Bob
    // puts Ann among the rejected. Typing a person's name again lifts an earlier rejection of
    // them.
    if (oldPerson && oldPerson != newPerson) addOnce(voice->rejected, *oldPerson);
    if (newPerson) std::erase(voice->rejected, *newPerson);
    session.dirty.insert(noteID);
    if (newPerson) {
        session.link(*newPerson, ref);
        changed.insert(*newPerson);
    }
    session.lead = newPerson ? newPerson : oldPerson;
    // The set holds both those who lost this voice and the one who gained it, so recognitions of
    // either are checked again.
    session.rematch(changed, std::nullopt);
    return session.finish();
}

VoiceChange VoiceRecognition::confirm(const std::string& noteID, std::int64_t speaker) {
    RecognitionSession session = open();
    const VoiceRef ref{noteID, speaker};
    const SpeakerVoice* voice = voiceOf(session, ref);
    if (!voice || voice->source != VoiceSource::recognised || !voice->person || !session.person(*voice->person)) {
        return VoiceChange::none();
    }
    const std::string person = *voice->person;
    // The note may have been renamed since the recognition. Then there is nothing to confirm: the
    // attribution is dropped and saved, and no change is reported.
    if (session.shows(noteID, speaker, person)) {
        session.update(ref, RecognitionSession::Edit::confirm);
        session.link(person, ref);
        session.lead = person;
        session.rematch({person}, std::nullopt);
        return session.finish();
    }
    session.disown(ref);
    session.finish();
    return VoiceChange::none();
}

VoiceChange VoiceRecognition::notThem(const std::string& noteID, std::int64_t speaker) {
    RecognitionSession session = open();
    const VoiceRef ref{noteID, speaker};
    const SpeakerVoice* voice = voiceOf(session, ref);
    if (!voice) return VoiceChange::none();
    if (voice->source == VoiceSource::recognised && voice->person) {
        session.reject(ref, *voice->person);
    } else if (!SpeakerNames::normalized(notes_.speakers(noteID)).contains(speaker)) {
        const auto suggested = session.suggestions(noteID, session.profiles());
        if (auto it = suggested.find(speaker); it != suggested.end()) session.reject(ref, it->second.person);
    }
    return session.finish();
}

// Takes effect only while the speaker has a voice but no name, so a name entered in the meantime
// is not overwritten.
VoiceChange VoiceRecognition::accept(const std::string& noteID, std::int64_t speaker, const std::string& personID) {
    RecognitionSession session = open();
    const VoiceRef ref{noteID, speaker};
    const Person* person = session.person(personID);
    if (!voiceOf(session, ref) || !person || SpeakerNames::normalized(notes_.speakers(noteID)).contains(speaker)) {
        return VoiceChange::none();
    }
    std::set<std::string> changed = session.unlink(ref);
    std::optional<double> distance;
    // Computed after unlinking and before linking, so the recorded distance does not compare the
    // voice with a profile that includes it.
    const auto profiles = session.profiles();
    if (auto profile = profiles.find(personID); profile != profiles.end()) {
        distance = VoiceMath::cosineDistance(voiceOf(session, ref)->embedding, profile->second);
    }
    auto names = notes_.speakers(noteID);
    names[speaker] = person->name;
    notes_.setSpeakers(noteID, names);
    SpeakerVoice* voice = voiceOf(session, ref);
    if (voice->person && *voice->person != personID) addOnce(voice->rejected, *voice->person);
    voice->source = VoiceSource::confirmed;
    voice->person = personID;
    voice->distance = distance;
    voice->at = voiceTimeText(effects_.now());
    std::erase(voice->rejected, personID);
    session.dirty.insert(noteID);
    session.link(personID, ref);
    changed.insert(personID);
    session.lead = personID;
    session.rematch(changed, std::nullopt);
    return session.finish();
}

// Removes the voices of the given speakers for good. A name filled in by recognition goes with
// them, whereas a typed or confirmed one stays in the note.
void VoiceRecognition::speakersInvalidated(const std::string& noteID, const std::vector<std::int64_t>& speakers,
                                           bool matching) {
    RecognitionSession session = open();
    auto note = session.voices.find(noteID);
    if (note == session.voices.end()) return;
    std::set<std::string> changed;
    for (std::int64_t number : speakers) {
        const VoiceRef ref{noteID, number};
        if (const SpeakerVoice* voice = voiceOf(session, ref);
            voice && voice->source == VoiceSource::recognised && voice->person && session.shows(noteID, number, *voice->person)) {
            auto names = notes_.speakers(noteID);
            names.erase(number);
            notes_.setSpeakers(noteID, names);
        }
        // Unlinking happens even with matching off, so no person keeps a link to a voice that is
        // gone.
        changed.merge(session.unlink(ref));
        session.voices.at(noteID).speakers.erase(number);
    }
    session.dirty.insert(noteID);
    if (matching) session.rematch(changed, std::nullopt);
    session.finish();
}

// Takes back the batch's recognitions that still stand with the same person; ones since confirmed,
// renamed or reassigned are left alone. Each counts as a rejection, which is passed to later
// matching. Withdrawals in the batch are not restored.
void VoiceRecognition::undo(const std::string& batch) {
    RecognitionSession session = open();
    const std::vector<VoiceActivity> entries = session.file.activity;
    for (const VoiceActivity& entry : entries) {
        if (entry.batch != batch || entry.action != VoiceActivity::Action::recognised) continue;
        const VoiceRef ref{entry.note, entry.speaker};
        const SpeakerVoice* voice = voiceOf(session, ref);
        if (voice && voice->source == VoiceSource::recognised && voice->person == entry.person) session.reject(ref, entry.person);
    }
    session.finish();
}

}  // namespace tarnwick
