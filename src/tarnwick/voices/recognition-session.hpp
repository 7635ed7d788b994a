#pragma once
// The working copy of one voice folder for one recognition operation: it loads the
// people file and every note's voices, links speakers to people, matches and withdraws
// recognitions, fills names into notes and keeps the activity log with one batch id. Only
// note names and a forgotten note's voice file change at once; everything else is
// written by finish(). Not for concurrent use: operations on one folder run one at a time.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarnwick/voices/speaker-names.hpp"
#include "tarnwick/voices/voice-change.hpp"
#include "tarnwick/voices/voice-math.hpp"
#include "tarnwick/voices/voice-store.hpp"

namespace tarnwick {

// How voice recognition reads and replaces a note's speaker names.
class NoteNames {
public:
    virtual ~NoteNames() = default;
    // The note's speakers map as stored; empty when there is no such note.
    virtual SpeakerNames::Map speakers(const std::string& noteID) = 0;
    // Replaces the map; failures are the implementation's to handle and log.
    virtual void setSpeakers(const std::string& noteID, const SpeakerNames::Map& speakers) = 0;
};

struct RecognitionEffects {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<std::string()> newID;  // ids of new people and batches
    std::function<void(const std::string&)> onError;  // messages of failed writes

    // The current time and random UUIDs; failed writes go to onError.
    static RecognitionEffects live(std::function<void(const std::string&)> onError);
};

class RecognitionSession {
public:
    // The edits of one speaker's voice record.
    enum class Edit { clear, recognise, confirm, reject };

    RecognitionSession(VoiceStore store, NoteNames& notes, RecognitionEffects effects);

    VoiceStore store;
    NoteNames& notes;
    RecognitionEffects effects;
    PeopleFile file;  // being edited
    std::map<std::string, NoteVoices> voices;  // every note's voices, being edited
    std::set<std::string> dirty;  // notes whose voice file must be written
    std::optional<std::string> lead;  // the person the operation is about, set before finish()

    const Person* person(const std::string& id) const;
    Person* person(const std::string& id);
    std::optional<std::string> name(const std::string& id) const;
    // Trimmed and lower-cased: two names are one person's when their keys are equal.
    static std::string key(const std::string& name);
    // The note shows the person's name for the speaker.
    bool shows(const std::string& note, std::int64_t speaker, const std::string& personID);
    // The first person with this name's key; a new person when there is none.
    std::string personID(const std::string& named);

    void link(const std::string& personID, const VoiceRef& ref);
    std::set<std::string> unlink(const VoiceRef& ref);
    std::set<std::string> unlinkNote(const std::string& note);
    // Clears the speaker's attribution and unlinks it.
    std::set<std::string> disown(const VoiceRef& ref);
    // Applies an edit to the speaker's voice, when it has one; person and distance are
    // those of recognise and reject.
    void update(const VoiceRef& ref, Edit edit, const std::string& personID = {}, double distance = 0);

    std::map<std::string, std::vector<float>> profiles() const;
    // Fills in the names of the note's speakers the matcher applies (of `only`, when given).
    void match(const std::string& note, const std::optional<std::set<std::string>>& only,
               const std::map<std::string, std::vector<float>>& profiles);
    std::map<std::int64_t, VoiceMatcher::Decision> suggestions(const std::string& note,
                                                               const std::map<std::string, std::vector<float>>& profiles);
    void reject(const VoiceRef& ref, const std::string& personID);
    // Withdraws recognitions of these people that no longer hold, then matches again.
    void rematch(const std::set<std::string>& people, const std::optional<std::string>& excluding);
    // Drops the note's voices (its file at once) and activity; the people unlinked from it.
    std::set<std::string> forget(const std::string& note);

    // Writes what changed and says what was recognised and withdrawn.
    VoiceChange finish();

private:
    std::set<std::string> unlinkWhere(const std::function<bool(const VoiceRef&)>& matches);
    std::map<std::int64_t, VoiceMatcher::Decision> decisions(const std::string& note,
                                                             const std::map<std::string, std::vector<float>>& profiles);
    void log(VoiceActivity::Action action, const std::string& personID, const VoiceRef& ref, std::optional<double> distance);
    SpeakerNames::Map normalizedNames(const std::string& note) { return SpeakerNames::normalized(notes.speakers(note)); }
    std::string timestamp() const { return voiceTimeText(effects.now()); }

    PeopleFile original_;
    std::optional<std::string> batch_;
    std::vector<VoiceRef> recognised_;
    std::vector<VoiceRef> withdrawn_;
    std::map<std::string, Person> seen_;  // the last copy of every person met, removed ones too
};

}  // namespace tarnwick
