/*
 * Ties the voices of a note to people and matches the voices that have no name. The operations
 * that change data follow one path: open a session, alter its voices and links, match or rematch,
 * then finish(), whose result tells the caller what changed where one is returned. Attribution
 * hangs on the names the note shows, so stored voices are checked against them before an earlier
 * attribution is kept or reported. The methods that only report, marks and suggestions, end
 * without finish().
 */
#include "tarnwick/voices/voice-recognition.hpp"

#include <algorithm>
#include <tuple>

namespace tarnwick {
namespace {

// Takes over what the fingerprint gives and nothing else; the callers add attribution and rejected
// people when those carry over.
SpeakerVoice freshVoice(const Fingerprint& fingerprint) {
    SpeakerVoice voice;
    voice.embedding = fingerprint.embedding;
    voice.seconds = fingerprint.seconds;
    voice.channel = fingerprint.channel;
    return voice;
}

// These four fields describe one attribution and are copied together. Rejections are left out
// because the callers carry them over even when the attribution is dropped.
void carryAttribution(SpeakerVoice& to, const SpeakerVoice& from) {
    to.source = from.source;
    to.person = from.person;
    to.distance = from.distance;
    to.at = from.at;
}

}  // namespace

VoiceRecognition::VoiceRecognition(VoiceStore store, NoteNames& notes, RecognitionEffects effects)
    : store_(std::move(store)), notes_(notes), effects_(std::move(effects)) {}

// A speaker whose shown name still matches the person it was attributed to keeps that attribution;
// any other named speaker becomes typed. With labelled false the name map is empty, so earlier
// attributions are not carried over, though rejections are.
VoiceChange VoiceRecognition::noteFingerprinted(const std::string& noteID,
                                                const std::map<std::int64_t, Fingerprint>& fingerprints, bool labelled) {
    RecognitionSession session = open();
    std::optional<NoteVoices> old;
    // A copy, because before points into it and the session's entry for the note is replaced
    // below.
    if (auto it = session.voices.find(noteID); it != session.voices.end()) old = it->second;
    std::set<std::string> changed = session.unlinkNote(noteID);
    const SpeakerNames::Map names = labelled ? SpeakerNames::normalized(notes_.speakers(noteID)) : SpeakerNames::Map{};

    NoteVoices voices;
    voices.labelled = labelled;
    std::vector<std::pair<std::string, VoiceRef>> links;
    for (const auto& [number, fingerprint] : fingerprints) {
        SpeakerVoice voice = freshVoice(fingerprint);
        const SpeakerVoice* before = nullptr;
        if (old) {
            if (auto it = old->speakers.find(number); it != old->speakers.end()) before = &it->second;
        }
        if (before) voice.rejected = before->rejected;
        if (auto name = names.find(number); name != names.end()) {
            const Person* person = before && before->source && before->person ? session.person(*before->person) : nullptr;
            if (person && RecognitionSession::key(person->name) == RecognitionSession::key(name->second)) {
                carryAttribution(voice, *before);
                // A recognised voice keeps its attribution but gets no link, so a match does not
                // itself become one of the person's own voices.
                if (before->source != VoiceSource::recognised) links.emplace_back(person->id, VoiceRef{noteID, number});
            } else {
                const std::string id = session.personID(name->second);
                voice.source = VoiceSource::typed;
                voice.person = id;
                links.emplace_back(id, VoiceRef{noteID, number});
            }
        }
        voices.speakers[number] = std::move(voice);
    }
    for (const auto& [person, ref] : links) {
        session.link(person, ref);
        changed.insert(person);
    }
    // The new voices must be stored before match looks at the note, and the links made above must
    // exist when profiles() is taken. The people who lost or gained a voice here are re-examined
    // last.
    session.voices[noteID] = std::move(voices);
    session.dirty.insert(noteID);
    session.match(noteID, std::nullopt, session.profiles());
    session.rematch(changed, std::nullopt);
    return session.finish();
}

// Pairs old named speakers with new ones greedily, nearest voices first, using each number at most
// once. The names go back to the caller; this method makes no setSpeakers call itself.
std::map<std::int64_t, std::string> VoiceRecognition::noteRefingerprinted(
    const std::string& noteID, const std::map<std::int64_t, Fingerprint>& fingerprints) {
    RecognitionSession session = open();
    std::map<std::int64_t, SpeakerVoice> oldSpeakers;
    if (auto it = session.voices.find(noteID); it != session.voices.end() && it->second.labelled) oldSpeakers = it->second.speakers;
    const SpeakerNames::Map names = SpeakerNames::normalized(notes_.speakers(noteID));

    std::map<std::int64_t, SpeakerVoice> fresh;
    for (const auto& [number, fingerprint] : fingerprints) fresh[number] = freshVoice(fingerprint);

    std::vector<std::tuple<double, std::int64_t, std::int64_t>> pairs;  // distance, new, old
    for (const auto& [oldNumber, oldVoice] : oldSpeakers) {
        if (!names.contains(oldNumber)) continue;
        for (const auto& [newNumber, newVoice] : fresh) {
            auto distance = VoiceMath::cosineDistance(newVoice.embedding, oldVoice.embedding);
            // A missing distance makes no pair, and a distance equal to the threshold still
            // counts.
            if (distance && *distance <= VoiceMatcher::applyThreshold) pairs.emplace_back(*distance, newNumber, oldNumber);
        }
    }
    // Tuples sort by distance, then new number, then old number. With (0.1, 2, 1), (0.2, 1, 1) and
    // (0.3, 1, 2), new 2 takes old 1, the second pair is skipped because old 1 is used, and new 1
    // takes old 2.
    std::sort(pairs.begin(), pairs.end());

    std::map<std::int64_t, std::string> result;
    std::map<std::int64_t, std::int64_t> mapped;  // old number to new number, -1 for a name without its link
    for (const auto& [distance, newNumber, oldNumber] : pairs) {
        if (result.contains(newNumber) || mapped.contains(oldNumber)) continue;
        const SpeakerVoice& oldVoice = oldSpeakers.at(oldNumber);
        SpeakerVoice& newVoice = fresh.at(newNumber);
        result[newNumber] = names.at(oldNumber);
        newVoice.rejected = oldVoice.rejected;
        // The name carries over either way, but the attribution only while the note still shows
        // that person. The -1 keeps the old number taken, so no further new speaker can claim it,
        // and makes the loop below drop its ref.
        if (oldVoice.person && session.shows(noteID, oldNumber, *oldVoice.person)) {
            carryAttribution(newVoice, oldVoice);
            mapped[oldNumber] = newNumber;
        } else {
            mapped[oldNumber] = -1;
        }
    }

    // Refs to this note still hold old numbers. With mapped {1: 2, 3: -1}, a ref to speaker 1
    // becomes one to speaker 2, while refs to 3 or to an unmapped speaker go. A person with such a
    // ref counts as changed even if the ref was kept.
    std::set<std::string> changed;
    for (Person& person : session.file.people) {
        std::vector<VoiceRef> kept;
        bool touched = false;
        for (const VoiceRef& ref : person.voices) {
            if (ref.note != noteID) {
                kept.push_back(ref);
                continue;
            }
            touched = true;
            if (auto to = mapped.find(ref.speaker); to != mapped.end() && to->second > 0) kept.push_back({noteID, to->second});
        }
        if (touched) changed.insert(person.id);
        person.voices = std::move(kept);
    }
    NoteVoices voices;
    voices.speakers = std::move(fresh);
    session.voices[noteID] = std::move(voices);
    session.dirty.insert(noteID);
    session.rematch(changed, noteID);
    session.finish();
    return result;
}

VoiceChange VoiceRecognition::matchNote(const std::string& noteID) {
    RecognitionSession session = open();
    session.match(noteID, std::nullopt, session.profiles());
    return session.finish();
}

std::map<std::int64_t, VoiceSource> VoiceRecognition::marks(const std::string& noteID) {
    const NoteVoices voices = store_.readVoices(store_.voiceFile(noteID)).value_or(NoteVoices{});
    std::map<std::int64_t, VoiceSource> out;
    // Opening a session reads the whole voice folder, so it is avoided unless some speaker is
    // recognised. Other sources are reported without checking the shown name.
    const bool anyRecognised = std::any_of(voices.speakers.begin(), voices.speakers.end(),
                                           [](const auto& entry) { return entry.second.source == VoiceSource::recognised; });
    if (!anyRecognised) {
        for (const auto& [number, voice] : voices.speakers) {
            if (voice.source) out[number] = *voice.source;
        }
        return out;
    }
    RecognitionSession session = open();
    for (const auto& [number, voice] : voices.speakers) {
        if (!voice.source) continue;
        if (*voice.source != VoiceSource::recognised) {
            out[number] = *voice.source;
        } else if (voice.person && session.shows(noteID, number, *voice.person)) {
            out[number] = VoiceSource::recognised;
        }
    }
    return out;
}

std::map<std::int64_t, Suggestion> VoiceRecognition::suggestions(const std::string& noteID) {
    RecognitionSession session = open();
    std::map<std::int64_t, Suggestion> out;
    for (const auto& [number, decision] : session.suggestions(noteID, session.profiles())) {
        // A decision whose person is not in the people list is left out.
        if (const Person* person = session.person(decision.person)) out[number] = {*person, decision.distance};
    }
    return out;
}

}  // namespace tarnwick
