#pragma once
// The model behind the people screens: the named people and the note speakers recognised as
// them, the groups of voices nobody has named, library scans with their progress, the
// recognition switch, and the one question the screens ask before a change. Every change
// goes through its voice-recognition service, the store's unless a harness gives its own;
// the model keeps copies for display and reads them again after each change.
//
// Threads: the model lives on the main queue's thread. Service calls run on a background
// queue (a scan on a thread of its own) and hand their results back through the main
// queue; each kind of work carries a token, and a result of superseded work is dropped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/voice-recognition-service.hpp"
#include "platform/capture/sound-server.hpp"
#include "platform/concurrency/cancellation.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/state.hpp"
#include "tarnwick/voices/voice-groups.hpp"
#include "tarnwick/voices/voice-recognition.hpp"
#include "transcription/model-inventory.hpp"

namespace quillbay {

class MonoPlayer;

// Plays one voice clip at a time; the end of an old clip never stops a newer one.
class VoiceClipPlayer {
public:
    static constexpr double shortestClip = 0.1;
    static constexpr double tailSeconds = 0.3;

    explicit VoiceClipPlayer(std::shared_ptr<platform::SoundServer> server = platform::SoundServer::shared(),
                             platform::MainQueue& queue = platform::MainQueue::shared(),
                             std::shared_ptr<platform::Scheduler> scheduler = platform::Scheduler::shared());
    ~VoiceClipPlayer();

    void stop();
    // From start (0 when not above 0) for length (at least 0.1 s); onEnd runs on the main
    // thread once the clip and a short tail have passed, or at once when it cannot play.
    void play(const pipeline::VoiceClip& clip, std::function<void()> onEnd);
    bool playing() const { return player_ != nullptr; }

private:
    std::shared_ptr<platform::SoundServer> server_;
    std::unique_ptr<MonoPlayer> player_;
    platform::MainQueueTimer ending_;
    std::uint64_t token_ = 0;
};

class PeopleModel : public platform::ui::ObservableObject {
public:
    static constexpr double serviceScanRereadSeconds = 2;

    struct Question {
        enum class Kind { rename, merge, enable, deleteAll, deletePerson };
        Kind kind = Kind::enable;
        std::string name;  // rename: the new name; merge: the name typed
        std::int64_t count = 0;  // rename: the notes the person is in
        std::string into;  // merge: the name of the person who already has it

        static Question rename(std::string name, std::int64_t count) { return {Kind::rename, std::move(name), count, {}}; }
        static Question merge(std::string name, std::string into) { return {Kind::merge, std::move(name), 0, std::move(into)}; }
        static Question enable() { return {Kind::enable, {}, 0, {}}; }
        static Question deleteAll() { return {Kind::deleteAll, {}, 0, {}}; }
        static Question deletePerson() { return {Kind::deletePerson, {}, 0, {}}; }
        bool operator==(const Question&) const = default;
    };

    // What the model asks of voice recognition: the store's service, or one a harness gives.
    class Service {
    public:
        virtual ~Service() = default;
        virtual bool isEnabled() const = 0;
        virtual bool isScanning() const = 0;
        virtual pipeline::VoicePeople people() = 0;
        virtual std::vector<tarnwick::UnknownVoice> unknownVoices() = 0;
        virtual std::vector<std::string> notesToScan() = 0;
        virtual std::optional<pipeline::VoiceClip> clip(const tarnwick::VoiceRef& ref) = 0;
        virtual tarnwick::VoiceChange recognitionTurnedOn() = 0;
        virtual void scan(const pipeline::VoiceRecognitionService::Progress& progress, const platform::CancellationToken& token) = 0;
        virtual void renamePerson(const std::string& id, const std::string& name) = 0;
        virtual void renameSpeaker(const std::string& noteID, std::int64_t speaker, const std::string& name) = 0;
        virtual void notThem(const std::string& noteID, std::int64_t speaker) = 0;
        virtual void deletePerson(const std::string& id, bool clearRecognised) = 0;
        virtual void deleteAll() = 0;
    };

    struct Effects {
        // Service work, in order; the note edits queue when none.
        std::function<void(std::function<void()>)> background;
        platform::MainQueue* mainQueue = nullptr;
        std::shared_ptr<platform::Scheduler> scheduler;
        std::shared_ptr<platform::SoundServer> soundServer;
    };

    // Over the store's service; reads the switch, loads nothing.
    PeopleModel(const std::filesystem::path& storeRoot, std::shared_ptr<platform::UserDefaults> defaults);
    PeopleModel(pipeline::VoiceRecognitionService& service, std::shared_ptr<platform::UserDefaults> defaults, Effects effects);
    PeopleModel(std::shared_ptr<Service> service, std::shared_ptr<platform::UserDefaults> defaults, Effects effects);
    // Stops a running scan and waits for it.
    ~PeopleModel() override;

    bool enabled() const { return enabled_; }
    const std::vector<tarnwick::PersonSummary>& summaries() const { return summaries_; }
    const std::map<std::string, std::vector<tarnwick::VoiceRef>>& recognisedSpeakers() const { return recognisedSpeakers_; }
    const std::optional<pipeline::VoiceScanProgress>& scan() const { return scan_; }
    bool stopping() const { return stopping_; }
    std::int64_t pendingScanCount() const { return pendingScanCount_; }
    const std::vector<tarnwick::UnknownVoice>& unknownVoices() const { return unknownVoices_; }
    bool showsAllUnknownVoices() const { return showsAllUnknownVoices_; }
    void setShowsAllUnknownVoices(bool all) { assign(showsAllUnknownVoices_, all); }
    const std::optional<std::string>& playingVoiceID() const { return playingVoiceID_; }
    const std::optional<std::string>& noAudioVoiceID() const { return noAudioVoiceID_; }
    const std::set<std::string>& namingVoiceIDs() const { return namingVoiceIDs_; }
    bool loaded() const { return loaded_; }
    const std::optional<std::string>& openPersonID() const { return openPersonID_; }
    void setOpenPersonID(std::optional<std::string> id) { assign(openPersonID_, std::move(id)); }
    const std::optional<Question>& question() const { return question_; }
    void setQuestion(std::optional<Question> question) { assign(question_, std::move(question)); }
    bool serviceScanning() const { return serviceScanning_; }
    // Called after changes that may rename speakers in notes.
    void setOnNotesChanged(std::function<void()> action) { onNotesChanged_ = std::move(action); }

    // Derived.
    std::optional<tarnwick::PersonSummary> openPerson() const;
    // The voices heard in two notes or more, else every voice: with none heard twice there is
    // nothing to put first, and an empty list under the explanation would say nothing.
    std::vector<tarnwick::UnknownVoice> shownUnknownVoices() const;
    // Whether every listed voice was heard in two notes or more, as the caption over the
    // list then says.
    bool listsOnlyVoicesHeardTwice() const;
    std::int64_t singleNoteUnknownCount() const;
    // Whether "Show all" or "Show fewer" changes the list: some voices are heard in one note
    // only and some in more.
    bool offersShowAll() const;
    std::vector<std::int64_t> recognisedSpeakers(const std::string& personID, const std::string& noteID) const;

    void refresh();
    void setEnabled(bool on);
    void confirmEnable(transcription::ModelInventory& models);
    void startScan();
    void stopScan();
    void requestRename(const std::string& id, const std::string& name);
    void rename(const std::string& id, const std::string& name);
    void deletePerson(const std::string& id, bool clearRecognised);
    void deleteAll();
    void undo(const std::string& noteID, std::int64_t speaker);
    void nameVoice(const tarnwick::UnknownVoice& voice, const std::string& name);
    void togglePlaying(const tarnwick::UnknownVoice& voice);
    void stopPlaying();

    // The name as people are compared: normalised, lower-cased.
    static std::string nameKey(const std::string& name);

private:
    struct Reading {
        pipeline::VoicePeople people;
        std::vector<tarnwick::UnknownVoice> unknown;
        std::int64_t pending = 0;
        bool scanning = false;
    };

    template <class T>
    void inBackground(std::function<T()> work, std::function<void(PeopleModel&, T)> done);
    void apply(Reading reading, std::uint64_t token);
    void finishScan(std::uint64_t token);
    void notesChanged();
    void cancelScan();

    std::shared_ptr<Service> service_;
    std::shared_ptr<platform::UserDefaults> defaults_;
    Effects effects_;
    platform::MainQueue& queue_;

    bool enabled_ = false;
    std::vector<tarnwick::PersonSummary> summaries_;
    std::map<std::string, std::vector<tarnwick::VoiceRef>> recognisedSpeakers_;
    std::optional<pipeline::VoiceScanProgress> scan_;
    bool stopping_ = false;
    std::int64_t pendingScanCount_ = 0;
    std::vector<tarnwick::UnknownVoice> unknownVoices_;
    bool showsAllUnknownVoices_ = false;
    std::optional<std::string> playingVoiceID_;
    std::optional<std::string> noAudioVoiceID_;
    std::set<std::string> namingVoiceIDs_;
    bool loaded_ = false;
    std::optional<std::string> openPersonID_;
    std::optional<Question> question_;
    bool serviceScanning_ = false;

    std::function<void()> onNotesChanged_;
    std::uint64_t scanToken_ = 0, refreshToken_ = 0, playToken_ = 0;
    std::optional<platform::CancellationSource> scanCancel_;  // set while this model's scan runs
    std::jthread scanThread_;
    std::unique_ptr<platform::MainQueueTimer> reread_;
    std::unique_ptr<VoiceClipPlayer> clipPlayer_;
    std::shared_ptr<PeopleModel*> alive_;
};

}  // namespace quillbay
