/*
 * Decides which person a speaker's voice belongs to and carries that into voice records, the links
 * from people to voices, and the names in notes. A caller first changes links or records, then
 * calls rematch(), which computes profiles, takes back recognitions that no longer fit and hands
 * the notes to match(). Both match() and suggestions() filter the result of decisions(), one for
 * names to fill in, the other for names to offer. update() marks notes dirty and log() gathers
 * activity under one batch; finish() relies on both when it saves and builds its result.
 */
#include "tarnwick/voices/recognition-session.hpp"

#include <algorithm>

#include "platform/random/uuid.hpp"
#include "platform/unicode/unicode.hpp"

namespace tarnwick {

RecognitionEffects RecognitionEffects::live(std::function<void(const std::string&)> onError) {
    return {[] { return std::chrono::system_clock::now(); }, [] { return platform::randomUuid(); }, std::move(onError)};
}

// When readPeople() gives nothing, the session starts with no people. original_ is copied before
// any edit, because finish() compares against it to decide whether the people file needs writing.
RecognitionSession::RecognitionSession(VoiceStore voiceStore, NoteNames& noteNames, RecognitionEffects recognitionEffects)
    : store(std::move(voiceStore)), notes(noteNames), effects(std::move(recognitionEffects)) {
    file = store.readPeople(store.peopleFile()).value_or(PeopleFile{});
    original_ = file;
    voices = store.allVoices();
    for (const Person& p : file.people) seen_.insert_or_assign(p.id, p);
}

const Person* RecognitionSession::person(const std::string& id) const {
    auto it = std::find_if(file.people.begin(), file.people.end(), [&](const Person& p) { return p.id == id; });
    return it == file.people.end() ? nullptr : &*it;
}

Person* RecognitionSession::person(const std::string& id) {
    return const_cast<Person*>(static_cast<const RecognitionSession&>(*this).person(id));
}

// Falls back to the remembered copy, so a person no longer in the file can still be named.
std::optional<std::string> RecognitionSession::name(const std::string& id) const {
    if (const Person* p = person(id)) return p->name;
    if (auto it = seen_.find(id); it != seen_.end()) return it->second.name;
    return std::nullopt;
}

// Goes through normalized() as a map with one made-up speaker 1, so " Ann " and "ANN" both become
// "ann". A blank name is dropped there and gives the empty key.
std::string RecognitionSession::key(const std::string& name) {
    auto normalized = SpeakerNames::normalized({{1, name}});
    auto it = normalized.find(1);
    return platform::lowercased(it == normalized.end() ? "" : it->second);
}

// Compares keys, so a note showing "ann" counts as showing Ann. False for an unknown person or an
// unnamed speaker.
bool RecognitionSession::shows(const std::string& note, std::int64_t speaker, const std::string& personID) {
    auto personName = name(personID);
    if (!personName) return false;
    const auto names = normalizedNames(note);
    auto shown = names.find(speaker);
    return shown != names.end() && key(shown->second) == key(*personName);
}

// May append to file.people, which can move its elements: Person pointers obtained before this
// call must be looked up again.
std::string RecognitionSession::personID(const std::string& named) {
    const std::string wanted = key(named);
    for (const Person& p : file.people) {
        if (key(p.name) == wanted) return p.id;
    }
    auto normalized = SpeakerNames::normalized({{1, named}});
    Person created{effects.newID(), normalized.contains(1) ? normalized.at(1) : named, timestamp(), {}};
    seen_.insert_or_assign(created.id, created);
    file.people.push_back(created);
    return created.id;
}

// An unknown person or an existing link is ignored, so linking twice is harmless.
void RecognitionSession::link(const std::string& personID, const VoiceRef& ref) {
    Person* p = person(personID);
    if (!p || std::find(p->voices.begin(), p->voices.end(), ref) != p->voices.end()) return;
    p->voices.push_back(ref);
}

// Returns just the people who lost a link, found by comparing sizes before and after. Callers pass
// such sets to rematch().
std::set<std::string> RecognitionSession::unlinkWhere(const std::function<bool(const VoiceRef&)>& matches) {
    std::set<std::string> changed;
    for (Person& p : file.people) {
        const auto before = p.voices.size();
        std::erase_if(p.voices, matches);
        if (p.voices.size() != before) changed.insert(p.id);
    }
    return changed;
}

std::set<std::string> RecognitionSession::unlink(const VoiceRef& ref) {
    return unlinkWhere([&](const VoiceRef& r) { return r == ref; });
}

std::set<std::string> RecognitionSession::unlinkNote(const std::string& note) {
    return unlinkWhere([&](const VoiceRef& r) { return r.note == note; });
}

// Leaves the name in the note as it is; code that wants it removed must do so separately.
std::set<std::string> RecognitionSession::disown(const VoiceRef& ref) {
    update(ref, Edit::clear);
    return unlink(ref);
}

// A reference to a note or speaker without a voice record is ignored and does not mark the note
// dirty.
void RecognitionSession::update(const VoiceRef& ref, Edit edit, const std::string& personID, double distance) {
    auto note = voices.find(ref.note);
    if (note == voices.end()) return;
    auto speaker = note->second.speakers.find(ref.speaker);
    if (speaker == note->second.speakers.end()) return;
    SpeakerVoice& voice = speaker->second;
    auto clear = [&] {
        voice.source.reset();
        voice.person.reset();
        voice.distance.reset();
        voice.at.reset();
    };
    switch (edit) {
        case Edit::clear: clear(); break;
        case Edit::recognise:
            voice.source = VoiceSource::recognised;
            voice.person = personID;
            voice.distance = distance;
            voice.at = timestamp();
            break;
        // Person, distance and time stay as the recognition recorded them.
        case Edit::confirm: voice.source = VoiceSource::confirmed; break;
        case Edit::reject:
            if (voice.source == VoiceSource::recognised) clear();
            if (std::find(voice.rejected.begin(), voice.rejected.end(), personID) == voice.rejected.end()) {
                voice.rejected.push_back(personID);
            }
            break;
    }
    dirty.insert(ref.note);
}

// People for whom the matcher yields no profile are absent from the result, and rematch() reads
// that absence as a recognition without support.
std::map<std::string, std::vector<float>> RecognitionSession::profiles() const {
    std::map<std::string, std::vector<float>> out;
    for (const Person& p : file.people) {
        if (auto profile = VoiceMatcher::profile(p, voices)) out.insert_or_assign(p.id, std::move(*profile));
    }
    return out;
}

// Gives nothing for a note that has no voices or is not labelled. Otherwise it builds one
// candidate per speaker from its embedding, whether it already has a non-blank name, and the
// people rejected for it.
std::map<std::int64_t, VoiceMatcher::Decision> RecognitionSession::decisions(
    const std::string& note, const std::map<std::string, std::vector<float>>& profiles) {
    auto noteVoices = voices.find(note);
    if (noteVoices == voices.end() || !noteVoices->second.labelled) return {};
    const auto names = normalizedNames(note);
    std::map<std::int64_t, VoiceMatcher::Candidate> candidates;
    for (const auto& [number, voice] : noteVoices->second.speakers) {
        candidates[number] = {voice.embedding, names.contains(number), {voice.rejected.begin(), voice.rejected.end()}};
    }
    std::set<std::string> shownKeys;
    for (const auto& [number, shown] : names) shownKeys.insert(key(shown));
    auto decided = VoiceMatcher::decide(candidates, profiles);
    for (auto& [number, decision] : decided) {
        const Person* p = person(decision.person);
        // A person the note already shows is never filled in a second time there.
        if (decision.kind == VoiceMatcher::Decision::Kind::apply && p && shownKeys.contains(key(p->name))) {
            decision.kind = VoiceMatcher::Decision::Kind::suggest;
        }
    }
    return decided;
}

void RecognitionSession::match(const std::string& note, const std::optional<std::set<std::string>>& only,
                               const std::map<std::string, std::vector<float>>& profiles) {
    for (const auto& [number, decision] : decisions(note, profiles)) {
        if (decision.kind != VoiceMatcher::Decision::Kind::apply) continue;
        if (only && !only->contains(decision.person)) continue;
        const Person* p = person(decision.person);
        // Checked again against the current note, since the names may have changed since the
        // decisions were made.
        if (!p || normalizedNames(note).contains(number)) continue;
        // Edits the map as stored, not the normalized one, so the note's other entries are written
        // back unchanged.
        auto names = notes.speakers(note);
        names[number] = p->name;
        notes.setSpeakers(note, names);
        const VoiceRef ref{note, number};
        update(ref, Edit::recognise, decision.person, decision.distance);
        log(VoiceActivity::Action::recognised, decision.person, ref, decision.distance);
        recognised_.push_back(ref);
    }
}

std::map<std::int64_t, VoiceMatcher::Decision> RecognitionSession::suggestions(
    const std::string& note, const std::map<std::string, std::vector<float>>& profiles) {
    auto all = decisions(note, profiles);
    std::erase_if(all, [](const auto& entry) { return entry.second.kind != VoiceMatcher::Decision::Kind::suggest; });
    return all;
}

// The name goes first, because shows() needs the recorded person, which the edit below clears. A
// name that was typed, or that no longer matches the recognised person, stays in the note.
void RecognitionSession::reject(const VoiceRef& ref, const std::string& personID) {
    auto note = voices.find(ref.note);
    if (note == voices.end() || !note->second.speakers.contains(ref.speaker)) return;
    const SpeakerVoice& voice = note->second.speakers.at(ref.speaker);
    if (voice.source == VoiceSource::recognised && voice.person && shows(ref.note, ref.speaker, *voice.person)) {
        auto names = notes.speakers(ref.note);
        names.erase(ref.speaker);
        notes.setSpeakers(ref.note, names);
    }
    update(ref, Edit::reject, personID);
}

// Works in two passes over the notes: first it withdraws, then it matches. Links must be changed
// before the call, since the profiles are taken once at the start and serve both passes.
void RecognitionSession::rematch(const std::set<std::string>& people, const std::optional<std::string>& excluding) {
    if (people.empty()) return;
    const auto allProfiles = profiles();
    std::vector<std::string> visit;
    for (const auto& [note, unused] : voices) {
        // With no excluded note the comparison is true for every note, so all are visited.
        if (note != excluding) visit.push_back(note);
    }
    for (const std::string& note : visit) {
        std::vector<std::int64_t> numbers;
        for (const auto& [number, voice] : voices.at(note).speakers) numbers.push_back(number);
        for (std::int64_t number : numbers) {
            // A copy, because `who` refers into it and is still needed for the log after update()
            // has cleared the stored record.
            const SpeakerVoice voice = voices.at(note).speakers.at(number);
            if (voice.source != VoiceSource::recognised || !voice.person || !people.contains(*voice.person)) continue;
            const std::string& who = *voice.person;
            std::optional<double> distance;
            if (auto profile = allProfiles.find(who); profile != allProfiles.end()) {
                distance = VoiceMath::cosineDistance(voice.embedding, profile->second);
            }
            // A distance equal to the threshold still holds. Without a profile there is no
            // distance, so the recognition is dropped.
            if (distance && *distance <= VoiceMatcher::applyThreshold) continue;
            const VoiceRef ref{note, number};
            // If the note still shows the person, the name was filled in for them and is removed
            // and logged. If it shows something else, that name is kept and just the attribution
            // goes.
            if (name(who) && shows(note, number, who)) {
                auto names = notes.speakers(note);
                names.erase(number);
                notes.setSpeakers(note, names);
                update(ref, Edit::clear);
                log(VoiceActivity::Action::withdrawn, who, ref, distance);
                withdrawn_.push_back(ref);
            } else {
                disown(ref);
            }
        }
    }
    // Runs after the withdrawals, so a speaker cleared above counts as unnamed and can be matched
    // again.
    for (const std::string& note : visit) match(note, people, allProfiles);
}

// Removing the note from voices and dirty keeps finish() from writing the deleted file again.
std::set<std::string> RecognitionSession::forget(const std::string& note) {
    voices.erase(note);
    dirty.erase(note);
    store.remove(note);
    std::erase_if(file.activity, [&](const VoiceActivity& entry) { return entry.note == note; });
    return unlinkNote(note);
}

void RecognitionSession::log(VoiceActivity::Action action, const std::string& personID, const VoiceRef& ref,
                             std::optional<double> distance) {
    // The batch id is made on the first entry, so a session that logs nothing has none.
    if (!batch_) batch_ = effects.newID();
    file.activity.push_back({timestamp(), *batch_, personID, ref.note, ref.speaker, action, distance});
    if (const Person* p = person(personID)) seen_.insert_or_assign(p->id, *p);
}

VoiceChange RecognitionSession::finish() {
    // Must come before the removal below, so the result can still describe a person who is dropped
    // there.
    for (const Person& p : file.people) seen_.insert_or_assign(p.id, p);
    std::set<std::string> named;
    for (const auto& [note, noteVoices] : voices) {
        for (const auto& [number, voice] : noteVoices.speakers) {
            if (voice.source && voice.person) named.insert(*voice.person);
        }
    }
    // A person stays while they have a linked voice or some voice record names them. Someone
    // recognised but not yet linked is therefore kept.
    std::erase_if(file.people, [&](const Person& p) { return p.voices.empty() && !named.contains(p.id); });
    if (file != original_) {
        // A failed write is reported and the remaining files are still attempted.
        try {
            store.savePeople(file);
        } catch (const std::exception& error) {
            effects.onError(std::string("people.json was not saved: ") + error.what());
        }
    }
    for (const std::string& note : dirty) {
        auto noteVoices = voices.find(note);
        if (noteVoices == voices.end()) continue;
        try {
            store.save(noteVoices->second, note);
        } catch (const std::exception& error) {
            effects.onError("the voice file for note " + note + " was not saved: " + error.what());
        }
    }
    // Saving has already happened here; an operation that recognised and withdrew nobody still
    // reports no change.
    if (recognised_.empty() && withdrawn_.empty()) return VoiceChange::none();
    std::optional<std::string> who = lead;
    // Without a lead, the batch's entries decide: if they all concern one person, that person is
    // reported, and if they concern two or more, none is.
    if (!who) {
        std::set<std::string> people;
        for (const VoiceActivity& entry : file.activity) {
            if (entry.batch == batch_) people.insert(entry.person);
        }
        if (people.size() == 1) who = *people.begin();
    }
    std::optional<Person> changePerson;
    if (who) {
        if (const Person* p = person(*who)) changePerson = *p;
        else if (auto it = seen_.find(*who); it != seen_.end()) changePerson = it->second;
    }
    return {batch_, changePerson, recognised_, withdrawn_};
}

}  // namespace tarnwick
