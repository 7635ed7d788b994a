#pragma once
// The screen of one note, as a model: what the screen shows of the note (its transcript in
// timed blocks, its speaker names, its voice marks and the last recognition change, the
// state of its screen recording) and every change the user makes from there (the title,
// speaker names, moved blocks, recognition steps and their undo, copy, delete, the enhanced
// transcript). NoteDetailView draws it.
//
// Threads: the model lives on the main queue's thread. Store and voice work runs on the
// note edits queue, one job after another, and hands its result back through the main
// queue; a result for a note other than the one shown now is dropped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/speaker-edit.hpp"
#include "pipeline/voice-recognition-service.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/note/model/note-video.hpp"
#include "quillbay/note/model/speaker-labeller.hpp"
#include "quillbay/store/library-timeline.hpp"
#include "tarnwick/voices/voice-change.hpp"
#include "transcription/transcript-timecodes.hpp"

namespace platform::ui {
class Pasteboard;
}

namespace quillbay {

class NotePlayer;

class NoteDetail : public platform::ui::ObservableObject {
public:
    using Names = std::map<std::int64_t, std::string>;
    using Clock = std::chrono::system_clock;

    static constexpr double copiedSeconds = 1.6;
    static constexpr std::size_t shownActionItems = 5;

    enum class Readiness { unknown, transcribing, noTranscript };

    // What the owner hands the screen.
    struct Inputs {
        LibraryRowModel row;
        NotePlayer* player = nullptr;
        SpeakerLabeller* labeller = nullptr;
        std::function<void()> onBack;
        std::function<void(const std::string& id)> onDelete;
        std::function<void(const std::string& id, const std::string& title)> onRetitle;
        std::function<void(const std::string& id)> onAskAI;
        std::function<void(const std::string& id, bool included)> onSetInAIFolder;
        bool inAIFolder = false;
        bool aiFolderChanging = false;
    };

    // What the screen asks of voice recognition: the store's service, or one a harness or
    // a test gives.
    class Voices {
    public:
        virtual ~Voices() = default;
        virtual std::optional<pipeline::SpeakerRenamed> renameSpeaker(const std::string& noteID, std::int64_t speaker,
                                                                      const std::string& name) = 0;
        virtual void blockMoved(const std::string& noteID, const std::vector<std::int64_t>& speakers) = 0;
        virtual tarnwick::VoiceChange confirm(const std::string& noteID, std::int64_t speaker) = 0;
        virtual tarnwick::VoiceChange notThem(const std::string& noteID, std::int64_t speaker) = 0;
        virtual tarnwick::VoiceChange accept(const std::string& noteID, std::int64_t speaker, const std::string& person) = 0;
        virtual void undo(const std::string& batch) = 0;
        virtual pipeline::VoiceDisplay display(const std::string& noteID) = 0;
    };
    // The store's service as the screen asks it; the service outlives every screen.
    static std::shared_ptr<Voices> storeVoices(pipeline::VoiceRecognitionService& service);

    // What the screen reaches outside itself; live() is the store's voice service, the
    // desktop and the shared queues.
    struct Effects {
        // Background work, run in order.
        std::function<void(std::function<void()>)> background;
        std::function<std::shared_ptr<Voices>(const std::filesystem::path& storeRoot)> voices;
        // The transcript the store keeps for a note.
        std::function<std::string(const NoteSummary& note, const std::filesystem::path& storeRoot)> transcript;
        // The speaker names the store keeps for a note.
        std::function<Names(const std::filesystem::path& storeRoot, const std::string& noteID)> speakers;
        // The marks and suggestions the voice service keeps for a note; none: the service's.
        std::function<pipeline::VoiceDisplay(const std::filesystem::path& storeRoot, const std::string& noteID)> voiceDisplay;
        std::function<NoteVideoState(const std::filesystem::path& video)> videoState;
        std::function<bool(const std::filesystem::path&)> openFile, revealFile;
        std::shared_ptr<platform::ui::Pasteboard> pasteboard;
        std::function<void(const std::string&)> announce;
        std::function<Clock::time_point()> now;
        std::function<bool()> recognitionEnabled;
        platform::MainQueue* mainQueue = nullptr;
        std::shared_ptr<platform::Scheduler> scheduler;

        static Effects live();
    };

    // Where the owner passes another row, call setInputs; the view state stays.
    NoteDetail(Inputs inputs, std::filesystem::path storeRoot, Effects effects = Effects::live());
    ~NoteDetail() override;

    // The screen came on screen or went away: loading starts, or the Escape flag is given back.
    void appear();
    void disappear();
    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return inputs_; }
    const std::filesystem::path& storeRoot() const { return storeRoot_; }
    // Where the screen's copies go, those of selected text too.
    const std::shared_ptr<platform::ui::Pasteboard>& pasteboard() const { return effects_.pasteboard; }

    // Loaded state.
    const std::optional<std::string>& transcript() const { return transcript_; }
    const std::vector<transcription::TimedBlock>& loadedBlocks() const { return loadedBlocks_; }
    const Names& speakers() const { return speakers_; }
    const tarnwick::VoiceChange& voiceChange() const { return voiceChange_; }
    const std::map<std::int64_t, tarnwick::VoiceSource>& voiceMarks() const { return voiceMarks_; }
    const std::map<std::int64_t, pipeline::VoiceSuggestion>& voiceSuggestions() const { return voiceSuggestions_; }
    const std::string& shownNoteID() const { return shownNoteID_; }
    const std::vector<Names>& otherSpeakers() const { return otherSpeakers_; }
    // The key the loading runs again for: the note id, "#", the labeller's outcome word.
    std::string loadingKey() const;

    // The title.
    bool editingTitle() const { return editingTitle_; }
    const std::string& draftTitle() const { return draftTitle_; }
    bool hoveringTitle() const { return hoveringTitle_; }
    void setHoveringTitle(bool hovering) { assign(hoveringTitle_, hovering); }
    void beginRename();
    void setDraftTitle(std::string text) { assign(draftTitle_, std::move(text)); }
    void cancelRename();
    void commitTitle();

    // Derived texts.
    std::string subtitle() const;
    std::string spokenSubtitle() const;
    std::vector<LibraryChip> detailChips() const;
    bool hasSummaryCard() const;
    std::int64_t speakerCount() const;
    std::optional<std::string> bannerText() const;
    std::vector<std::string> suggestions() const;
    bool editable() const;
    // The copy buttons' texts, made when pressed; the checks below say cheaply whether
    // they would be empty, for drawing while the player ticks.
    std::string cleanText() const;
    std::string stampedText() const;
    bool hasCleanText() const;
    bool hasStampedText() const;
    std::string revealTarget() const;
    Readiness aiReadiness() const;
    NoteVideoState shownVideoState() const;
    const NoteVideoState& videoState() const { return videoState_; }
    // The confirmation card's message.
    std::string replaceMessage() const;
    // The delete question.
    std::string deleteQuestion() const;

    static std::string describe(const SpeakerLabelling& outcome);
    // "m:ss" since the date, minutes not wrapped into hours; a start in the future counts as now.
    static std::string elapsed(Clock::time_point since, Clock::time_point now);

    // Speaker edits.
    void renameSpeaker(std::int64_t speaker, const std::string& name);
    void reassign(std::int64_t block, const pipeline::SpeakerEdit::Target& target);
    void confirm(std::int64_t speaker);
    void notThem(std::int64_t speaker);
    void accept(std::int64_t speaker, const std::string& person);
    void undoVoiceBatch();
    void loadOtherSpeakers();

    // Actions.
    bool copied() const { return copied_; }
    void copy(const std::string& text);
    bool confirmingDelete() const { return confirmingDelete_; }
    void askDelete() { assign(confirmingDelete_, true); }
    void cancelDelete() { assign(confirmingDelete_, false); }
    void confirmDelete();
    bool confirmingEnhanced() const { return confirmingEnhanced_; }
    void askEnhanced() { assign(confirmingEnhanced_, true); }
    void cancelEnhanced() { assign(confirmingEnhanced_, false); }
    void replaceTranscript();
    // Open and reveal refuse what is not a regular, non-executable file inside the store.
    void openNote();
    void openFolder();
    void openVideo();
    void revealVideo();
    void revealTranscript();
    // A file the opener may be handed: a regular file inside the store, neither executable
    // nor a desktop entry.
    static bool safeToOpen(const std::filesystem::path& file, const std::filesystem::path& storeRoot);

    enum class ReassignKind { wrote, stale, declined };
    struct ReassignOutcome {
        ReassignKind kind = ReassignKind::declined;
        std::vector<std::int64_t> speakers;  // wrote: the block's numbers before and after
    };
    // The move itself, blocking: checked against the file, then written.
    static ReassignOutcome reassignInStore(const NoteSummary& note, const std::filesystem::path& root, std::int64_t block,
                                           const std::optional<std::string>& speaker, const std::string& text,
                                           const pipeline::SpeakerEdit::Target& target);

private:
    void load();
    void loadVideo();
    void noteChanged();
    void labellerChanged();
    // Work on the background queue, its result handed to done on the main thread while the
    // model exists.
    template <class T>
    void inBackground(std::function<T()> work, std::function<void(NoteDetail&, T)> done);
    void voiceAction(std::function<tarnwick::VoiceChange(Voices&, const std::string&)> action);
    void reloadSpeakers(const std::string& id, std::function<void(NoteDetail&)> then = {});
    void refreshVoiceDisplay(const std::string& id);
    void reloadFromDisk(const NoteSummary& note, const std::string& id, std::function<void(NoteDetail&)> then = {});
    void apply(const std::string& text, Names names);

    Inputs inputs_;
    const std::filesystem::path storeRoot_;
    Effects effects_;
    platform::MainQueue& queue_;

    std::optional<std::string> transcript_;
    std::vector<transcription::TimedBlock> loadedBlocks_;
    Names speakers_;
    tarnwick::VoiceChange voiceChange_;
    std::map<std::int64_t, tarnwick::VoiceSource> voiceMarks_;
    std::map<std::int64_t, pipeline::VoiceSuggestion> voiceSuggestions_;
    std::string shownNoteID_;
    std::vector<Names> otherSpeakers_;
    bool copied_ = false;
    bool confirmingDelete_ = false;
    bool editingTitle_ = false;
    std::string draftTitle_;
    bool hoveringTitle_ = false;
    bool confirmingEnhanced_ = false;
    NoteVideoState videoState_ = NoteVideoState::loading();

    bool shown_ = false;
    std::string loadedKey_;
    std::optional<std::string> loadedVideo_;
    std::uint64_t videoTurn_ = 0;
    std::uint64_t copyTurn_ = 0;
    std::unique_ptr<platform::MainQueueTimer> copyTimer_;
    long labellerSubscription_ = 0;
    std::shared_ptr<NoteDetail*> alive_;
};

}  // namespace quillbay
