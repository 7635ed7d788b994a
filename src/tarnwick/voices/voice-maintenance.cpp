/*
 * Keeps the stored voices and people in step when notes are deleted, moved or found to be gone,
 * and can run the matching again for everyone. The methods work on a session from open and write
 * through finish. The ids that forget returns are collected and handed to rematch, which has to
 * come before finish.
 */
#include "tarnwick/voices/voice-recognition.hpp"

namespace tarnwick {

void VoiceRecognition::noteDeleted(const std::string& noteID, bool matching) {
    RecognitionSession session = open();
    const std::set<std::string> lost = session.forget(noteID);
    if (matching) session.rematch(lost, std::nullopt);
    session.finish();
}

void VoiceRecognition::noteMoved(const std::string& from, const std::string& to) {
    RecognitionSession session = open();
    // Must come before the steps below: with equal names they would unlink the note from its
    // people and erase its own activity.
    if (from == to) return;
    session.unlinkNote(to);
    store_.move(from, to);
    if (auto old = session.voices.extract(from)) {
        old.key() = to;
        // insert does not replace an existing key, so the target's old entry has to go first.
        session.voices.erase(to);
        session.voices.insert(std::move(old));
    } else {
        session.voices.erase(to);
    }
    for (Person& person : session.file.people) {
        for (VoiceRef& ref : person.voices) {
            if (ref.note == from) ref.note = to;
        }
    }
    // Clears the target's old entries before the renaming below; afterwards the moved ones would
    // match too and be lost.
    std::erase_if(session.file.activity, [&](const VoiceActivity& entry) { return entry.note == to; });
    for (VoiceActivity& entry : session.file.activity) {
        if (entry.note == from) entry.note = to;
    }
    // The moved file is already in place; only the people file may need writing.
    session.dirty.erase(to);
    session.finish();
}

void VoiceRecognition::sweep(const std::set<std::string>& existing, bool matching) {
    RecognitionSession session = open();
    std::set<std::string> lost;
    for (const std::string& note : store_.noteIDs()) {
        if (!existing.contains(note)) lost.merge(session.forget(note));
    }
    if (matching) session.rematch(lost, std::nullopt);
    session.finish();
}

VoiceChange VoiceRecognition::rematchAll() {
    RecognitionSession session = open();
    std::set<std::string> everyone;
    for (const Person& person : session.file.people) everyone.insert(person.id);
    for (const auto& [note, voices] : session.voices) {
        for (const auto& [number, voice] : voices.speakers) {
            // Also catches ids that recognised voices still carry but that are not in the people
            // list.
            if (voice.source == VoiceSource::recognised && voice.person) everyone.insert(*voice.person);
        }
    }
    session.rematch(everyone, std::nullopt);
    return session.finish();
}

}  // namespace tarnwick
