#pragma once
// The engine through which the application works on the voice data of a note store.
// Every operation opens its own recognition session over the whole voice folder and,
// when it changes anything, ends it with finish().

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tarnwick/voices/recognition-session.hpp"
#include "tarnwick/voices/voice-groups.hpp"

namespace tarnwick {

// A speaker's voice embedding with the audio behind it.
struct Fingerprint {
    std::vector<float> embedding;  // 256 values when usable
    double seconds = 0;  // of the speaker's audio
    std::string channel;  // "mic" or "system"

    bool operator==(const Fingerprint&) const = default;
};

struct PersonSummary {
    Person person;
    std::vector<std::string> named;  // notes where a speaker is named or confirmed as this person, sorted
    std::vector<std::string> recognised;  // notes where a speaker is recognised as this person, sorted

    bool operator==(const PersonSummary&) const = default;
};

struct Suggestion {
    Person person;
    double distance = 0;
    bool operator==(const Suggestion&) const = default;
};

class VoiceRecognition {
public:
    // effects: now, newID and onError as the recognition service passes them.
    VoiceRecognition(VoiceStore store, NoteNames& notes, RecognitionEffects effects);

    // Stores the fingerprints of a note's speakers, links the names the note shows, matches
    // the others and re-examines the people whose voices changed.
    VoiceChange noteFingerprinted(const std::string& noteID, const std::map<std::int64_t, Fingerprint>& fingerprints,
                                  bool labelled);
    // The note's speakers were renumbered: the names for the new numbers, carried from the
    // nearest old named speaker within 0.4.
    std::map<std::int64_t, std::string> noteRefingerprinted(const std::string& noteID,
                                                            const std::map<std::int64_t, Fingerprint>& fingerprints);
    VoiceChange matchNote(const std::string& noteID);
    // How each speaker of the note got its name; a recognised speaker only while it still
    // shows its person's name.
    std::map<std::int64_t, VoiceSource> marks(const std::string& noteID);
    std::map<std::int64_t, Suggestion> suggestions(const std::string& noteID);

    // The user named, renamed or (with an empty name) cleared a speaker; with matching
    // off only the voice's attribution and links go.
    VoiceChange nameChanged(const std::string& noteID, std::int64_t speaker, const std::string& name, bool matching);
    VoiceChange confirm(const std::string& noteID, std::int64_t speaker);
    VoiceChange notThem(const std::string& noteID, std::int64_t speaker);
    VoiceChange accept(const std::string& noteID, std::int64_t speaker, const std::string& personID);
    // The listed speakers' voice data is no longer valid: dropped, their names with it.
    void speakersInvalidated(const std::string& noteID, const std::vector<std::int64_t>& speakers, bool matching);
    // Rejects every recognition of the batch that still stands.
    void undo(const std::string& batch);

    // Forgets a deleted note's voices (its file at once).
    void noteDeleted(const std::string& noteID, bool matching);
    // A note changed its id: its voice file, people's refs and activity follow.
    void noteMoved(const std::string& from, const std::string& to);
    // Forgets the voices of every note that no longer exists.
    void sweep(const std::set<std::string>& existing, bool matching);
    // Re-examines every person and recognition, then matches every note.
    VoiceChange rematchAll();
    void deleteAll() { store_.deleteAll(); }

    // Renames a person, merging into another person of that name when there is one; the
    // number of notes whose names were rewritten.
    std::int64_t renamePerson(const std::string& id, const std::string& name);
    // Removes a person; with clearRecognised also the names recognition filled in that
    // the notes still show.
    void deletePerson(const std::string& id, bool clearRecognised);
    // Every person with the notes they were named in and recognised in.
    std::vector<PersonSummary> summaries() const;
    // The unnamed voices of labelled notes, grouped.
    std::vector<UnknownVoice> unknownVoices() const;

    RecognitionSession open() const { return RecognitionSession(store_, notes_, effects_); }

private:
    VoiceStore store_;
    NoteNames& notes_;
    RecognitionEffects effects_;
};

}  // namespace tarnwick
