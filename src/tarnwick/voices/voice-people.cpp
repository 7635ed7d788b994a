/*
 * Renames, merges, deletes and lists the people that speaker recognition knows. Renaming and
 * deleting open a session, change its people and voices, mark the touched notes in session.dirty
 * and end with finish(); an early return leaves without that call. The names a note shows are kept
 * apart, behind notes_, so both methods compare the shown name by key before they rewrite or erase
 * it. The two listing methods read the store directly and open no session.
 */
#include <algorithm>

#include "tarnwick/voices/voice-recognition.hpp"

namespace tarnwick {

std::int64_t VoiceRecognition::renamePerson(const std::string& id, const std::string& name) {
    RecognitionSession session = open();
    // The name is wrapped as speaker 1 of a map so that it goes through the same normalisation as
    // a note's names. If the entry is dropped, there is no usable name and nothing is changed.
    const auto normalized = SpeakerNames::normalized({{1, name}});
    if (!normalized.contains(1)) return 0;
    const std::string newName = normalized.at(1);
    Person* renamed = session.person(id);
    if (!renamed) return 0;
    // Copied now, because the rename below overwrites it or the merge erases the person, while the
    // notes are still compared with the old name further down.
    const std::string oldName = renamed->name;

    std::string target = id;
    bool merge = false;
    // The person's own id is excluded, so a new spelling with the same key does not merge the
    // person with itself. Among others with that key, the first in file order becomes the target.
    for (const Person& other : session.file.people) {
        if (other.id != id && RecognitionSession::key(other.name) == RecognitionSession::key(newName)) {
            target = other.id;
            merge = true;
            break;
        }
    }
    if (merge) {
        const std::vector<VoiceRef> refs = renamed->voices;
        for (const VoiceRef& ref : refs) session.link(target, ref);
        std::erase_if(session.file.people, [&](const Person& p) { return p.id == id; });
        for (VoiceActivity& entry : session.file.activity) {
            if (entry.person == id) entry.person = target;
        }
    } else {
        renamed->name = newName;
    }
    // Looked up afresh, since erasing from the people list can leave renamed dangling. After a
    // merge this is the surviving person's own spelling, which may differ from the one typed.
    const std::string targetName = session.person(target)->name;

    std::set<std::string> counted;
    for (auto& [note, voices] : session.voices) {
        const NoteVoices before = voices;  // each speaker judged as the note's turn began
        for (const auto& [number, voice] : before.speakers) {
            SpeakerVoice& current = voices.speakers.at(number);
            if (std::find(voice.rejected.begin(), voice.rejected.end(), id) != voice.rejected.end()) {
                // Merging A into B turns a rejected list of {A, B} into {B}: the rejection moves
                // over without a duplicate.
                std::erase(current.rejected, id);
                if (std::find(current.rejected.begin(), current.rejected.end(), target) == current.rejected.end()) {
                    current.rejected.push_back(target);
                }
                session.dirty.insert(note);
            }
            if (voice.person != id) continue;
            if (!voice.source) {
                current.person = target;
                session.dirty.insert(note);
                continue;
            }
            // The names are read again for each speaker, as an earlier turn of this loop may have
            // rewritten them. A speaker for whom the note shows another name, or none, loses the
            // attribution and the link instead of being renamed.
            const auto shown = SpeakerNames::normalized(notes_.speakers(note));
            auto entry = shown.find(number);
            if (entry == shown.end() || RecognitionSession::key(entry->second) != RecognitionSession::key(oldName)) {
                session.update({note, number}, RecognitionSession::Edit::clear);
                session.unlink({note, number});
                continue;
            }
            current.person = target;
            session.dirty.insert(note);
            auto names = notes_.speakers(note);
            if (names[number] != targetName) {
                names[number] = targetName;
                notes_.setSpeakers(note, names);
                counted.insert(note);
            }
        }
    }
    if (merge) session.rematch({target}, std::nullopt);
    session.finish();
    // Counts notes, not speakers: two rewritten speakers in one note add 1.
    return static_cast<std::int64_t>(counted.size());
}

void VoiceRecognition::deletePerson(const std::string& id, bool clearRecognised) {
    RecognitionSession session = open();
    const Person* person = session.person(id);
    if (!person) return;
    const std::string name = person->name;
    for (auto& [note, voices] : session.voices) {
        for (auto& [number, voice] : voices.speakers) {
            const bool attributed = voice.person == id;
            const bool rejectedThem = std::find(voice.rejected.begin(), voice.rejected.end(), id) != voice.rejected.end();
            if (!attributed && !rejectedThem) continue;
            // A name is erased from the note only if recognition filled it in and the note still
            // shows this person's name; typed and confirmed names stay. This has to run before the
            // reset below, which wipes the source tested here.
            if (attributed && voice.source == VoiceSource::recognised && clearRecognised) {
                const auto shown = SpeakerNames::normalized(notes_.speakers(note));
                if (auto entry = shown.find(number);
                    entry != shown.end() && RecognitionSession::key(entry->second) == RecognitionSession::key(name)) {
                    auto names = notes_.speakers(note);
                    names.erase(number);
                    notes_.setSpeakers(note, names);
                }
            }
            // Without a source the voice is unattributed again, so unknownVoices can list it if
            // its labelled note shows no name for it.
            if (attributed) {
                voice.source.reset();
                voice.person.reset();
                voice.distance.reset();
                voice.at.reset();
            }
            std::erase(voice.rejected, id);
            session.dirty.insert(note);
        }
    }
    std::erase_if(session.file.people, [&](const Person& p) { return p.id == id; });
    std::erase_if(session.file.activity, [&](const VoiceActivity& entry) { return entry.person == id; });
    session.finish();
}

// A person with no attributed voices is still listed, with two empty lists. A note can stand in
// both lists when one of its speakers was named and another recognised as the same person; the
// sets drop repeats and give the sorted order.
std::vector<PersonSummary> VoiceRecognition::summaries() const {
    const auto voices = store_.allVoices();
    const PeopleFile people = store_.readPeople(store_.peopleFile()).value_or(PeopleFile{});
    std::vector<PersonSummary> out;
    for (const Person& person : people.people) {
        std::set<std::string> named, recognised;
        for (const auto& [note, noteVoices] : voices) {
            for (const auto& [number, voice] : noteVoices.speakers) {
                if (voice.person != person.id || !voice.source) continue;
                (*voice.source == VoiceSource::recognised ? recognised : named).insert(note);
            }
        }
        out.push_back({person, {named.begin(), named.end()}, {recognised.begin(), recognised.end()}});
    }
    return out;
}

std::vector<UnknownVoice> VoiceRecognition::unknownVoices() const {
    std::vector<VoiceGroups::Voice> unnamed;
    for (const auto& [note, voices] : store_.allVoices()) {
        if (!voices.labelled) continue;
        // Gathered first, so that the note's names are read only when it has a voice without a
        // source.
        std::vector<std::int64_t> sourceless;
        for (const auto& [number, voice] : voices.speakers) {
            if (!voice.source) sourceless.push_back(number);
        }
        if (sourceless.empty()) continue;
        const auto names = SpeakerNames::normalized(notes_.speakers(note));
        for (std::int64_t number : sourceless) {
            // A shown name is enough to leave a voice out, even when no source is recorded for it.
            if (names.contains(number)) continue;
            const SpeakerVoice& voice = voices.speakers.at(number);
            unnamed.push_back({{note, number}, voice.embedding, voice.seconds});
        }
    }
    return VoiceGroups::group(unnamed);
}

}  // namespace tarnwick
