#pragma once
// The observable model behind the library: the store's status document read in process,
// one row per listed note, the rows that match the search text grouped into dated
// sections, which note is open, the store-action runs with their log, the toasts, the
// notes in the AI folder.
//
// Threads: every field is read and written on the main queue's thread. File and store work
// (the status read and inbox count, store actions, AI-folder jobs, renaming, the model
// check) runs on threads of its own and posts its result back; a result that a newer
// request superseded, or that arrives after the model is gone, is dropped.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/concurrency/main-queue.hpp"
#include "platform/json/json-value.hpp"
#include "platform/random/uuid.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/ai/model/ask-ai.hpp"
#include "quillbay/library/model/people-model.hpp"
#include "quillbay/note/model/note-detail.hpp"
#include "quillbay/store/library-dates.hpp"
#include "quillbay/store/library-timeline.hpp"
#include "quillbay/store/quill-cli.hpp"
#include "quillbay/store/quill-store.hpp"
#include "quillbay/store/status-document.hpp"
#include "transcription/model-inventory.hpp"

namespace quillbay::program {
class TraceFile;
}

namespace platform {
class SoundServer;
}

namespace quillbay {

class NotePlayer;

// What the library reaches for; live() is the real store, the user's dates and locale, the
// process's main queue and the desktop. A Library fills every effect left empty with its
// live one; labellingNoteID then asks the library's own speaker labeller.
struct LibraryEffects {
    using StatusResult = std::variant<StatusDocument, QuillCLI::CLIError>;
    using RunAction = std::function<int(const QuillCLI::Action&, const std::filesystem::path& root,
                                        const std::function<bool()>& isCancelled, const QuillCLI::Lines& log,
                                        const QuillCLI::Lines& error)>;

    // Off the main thread: the status document of the newest notes.
    std::function<StatusResult(const std::filesystem::path& root)> readStatus;
    // Off the main thread: the recordings waiting in the inbox, settled or still written.
    std::function<std::int64_t(const std::filesystem::path& root)> countInbox;
    // Off the main thread: one store action (QuillCLI::run).
    RunAction runAction;
    // Off the main thread: the voice service forgets a deleted note's fingerprints.
    std::function<void(const std::filesystem::path& root, const std::string& noteID)> forgetVoices;
    // On the main thread: hands a scope to the chosen AI app (AskAIActivity::ask).
    std::function<void(const AIScope&, std::function<void(AskAI::Outcome)> done)> askAI;
    // Shows a folder in the file manager (platform::ui::openFile).
    std::function<bool(const std::filesystem::path&)> openFolder;
    // The note the speaker labeller is re-transcribing now; none while it rests.
    std::function<std::optional<std::string>()> labellingNoteID;
    // Makes the library's one speaker labeller on the library's main queue; none: the live
    // one, which re-transcribes with the real models.
    std::function<std::unique_ptr<SpeakerLabeller>(platform::MainQueue&)> makeLabeller;
    // Makes the library's people model; none: the one over the store's voice service.
    std::function<std::unique_ptr<PeopleModel>()> makePeople;

    std::function<LibraryDates::Time()> now;
    // The dates the rows are written with, asked for when rows are first laid out (and once
    // on the thread of each read, which may be any); LibraryDates::current() when none. The
    // user's formats take milliseconds to make, too many for a start before its tray item.
    std::function<const LibraryDates&()> dates;
    // The ICU locale of the counts in toasts; empty: the user's numbers locale.
    std::string numberLocale;
    platform::MainQueue* mainQueue = nullptr;  // the shared one when none
    std::shared_ptr<platform::Scheduler> scheduler;  // the toast's clock; the shared one when none
    std::shared_ptr<platform::SoundServer> soundServer;  // the note player's output; the shared one when none
    program::TraceFile* trace = nullptr;  // the process's trace when none
    std::shared_ptr<const transcription::ModelProvisioning> provisioning;
    // Where the people model keeps the speaker-recognition switch; the standard defaults
    // when none.
    std::shared_ptr<platform::UserDefaults> defaults;

    static LibraryEffects live();
};

class Library : public platform::ui::ObservableObject {
public:
    // The most notes the status document lists.
    static constexpr std::int64_t noteLimit = 200;
    // Seconds a recording in the inbox must be left alone before it counts as settled.
    static constexpr double inboxSettleSeconds = 2.0;
    // The run log keeps the newest lines.
    static constexpr std::size_t logLimit = 400;
    // Seconds a toast stays after the last one was shown.
    static constexpr double toastSeconds = 2.2;

    enum class Screen { notes, log, note };

    struct LogLine {
        enum class Stream { stdout, stderr, system };
        platform::Uuid id = platform::Uuid::random();  // drawn when made: two equal lines stay two
        Stream stream = Stream::stdout;
        std::string text;  // one line, without its line break
    };

    // A store-action run and its log; no equality, so every write of run notifies.
    struct RunState {
        std::string label;
        std::string command;  // the equivalent shell line
        bool running = false;
        std::optional<std::int32_t> exitCode;
        std::vector<LogLine> lines;  // oldest first
        std::optional<LibraryDates::Time> startedAt;
    };

    struct ToastMessage {
        enum class Kind { success, failure };
        std::string text;
        Kind kind = Kind::success;
        bool operator==(const ToastMessage&) const = default;
    };

    // The store of QuillStore::resolve() and the live effects; no file access, no task.
    Library();
    Library(QuillStore store, LibraryEffects effects);
    ~Library() override;

    // Loading.

    // Starts a reload of the status document and the inbox count; returns at once. When
    // applied, the AI folder's members are read again.
    void refresh();
    // refresh() when no document was taken, or it is more than maxAge old.
    void refreshIfStale(std::chrono::duration<double> maxAge);
    // Takes the document as the current one, at once.
    void adopt(StatusDocument document);

    const std::optional<StatusDocument>& document() const { return document_; }
    bool loading() const { return loading_; }
    void setLoading(bool loading) { assign(loading_, loading); }
    const std::optional<std::string>& loadError() const { return loadError_; }
    void setLoadError(std::optional<std::string> error) { assign(loadError_, std::move(error)); }
    const std::optional<LibraryDates::Time>& loadedAt() const { return loadedAt_; }
    std::int64_t inboxWaiting() const { return inboxWaiting_; }
    void setInboxWaiting(std::int64_t count) { assign(inboxWaiting_, count); }

    // Search.

    const std::string& query() const { return query_; }
    // A different text recomputes matches and sections before it returns.
    void setQuery(std::string query);
    // The notes shown for the search, in document order.
    const std::vector<NoteSummary>& matches() const { return matches_; }
    const std::vector<LibrarySection>& sections() const { return sections_; }
    const std::vector<NoteSummary>& notes() const;
    // The query holds something besides spaces and tabs.
    bool isSearching() const;

    // Navigation.

    Screen screen() const { return screen_; }
    void setScreen(Screen screen) { assign(screen_, screen); }
    const std::optional<std::string>& openNoteID() const { return openNoteID_; }
    void setOpenNoteID(std::optional<std::string> id) { assign(openNoteID_, std::move(id)); }
    // Survives closeNote(), so the list can mark the row the user came back from.
    const std::optional<std::string>& lastOpenedNoteID() const { return lastOpenedNoteID_; }
    void setLastOpenedNoteID(std::optional<std::string> id) { assign(lastOpenedNoteID_, std::move(id)); }
    // The blocker card shown expanded.
    const std::optional<std::string>& openBlocker() const { return openBlocker_; }
    void setOpenBlocker(std::optional<std::string> id) { assign(openBlocker_, std::move(id)); }
    // Shows the note's screen; the id is not looked up.
    void open(const std::string& id);
    // Back to the notes list with playback stopped; the last opened note stays.
    void closeNote();
    // Back to the notes list, forgetting the open and the last opened note.
    void showIndex();
    // The one player of this library's note screens, made on first use on the library's
    // main queue and clock; leaving a note stops it.
    NotePlayer& player();
    // Stops any playback of a note (nothing when the player was never made).
    void stopPlayer();
    // The one speaker labeller of this library's note screens; every job it finishes
    // refreshes the library.
    SpeakerLabeller& labeller() { return *labeller_; }
    const SpeakerLabeller& labeller() const { return *labeller_; }
    // The people model, made once on first use (LibraryEffects::makePeople).
    PeopleModel& people();
    // The open note's row, whether the search shows it or not.
    std::optional<LibraryRowModel> openRow() const;
    // The rows of these ids; ids without a row are left out.
    std::map<std::string, LibraryRowModel> rowModels(const std::vector<std::string>& ids) const;

    // The library's state for the diagnostics snapshot: a fresh object on every call.
    platform::JsonValue diagnostics() const;

    // Store-action runs.

    const RunState& run() const { return run_; }
    void setRun(RunState run);
    // "Ingest Voice Memos", "Transcribe the inbox", "Delete".
    static std::string label(const QuillCLI::Action& action);
    // Starts the action on a thread of its own, or refuses with a toast while a run is in
    // flight. A loud run shows the log at once; a quiet one only when it fails, and a toast
    // when it succeeds.
    void start(const QuillCLI::Action& action, bool quiet);
    // Asks a running ingest to stop at its next check; a deletion runs to its end.
    void cancel();
    // A finished one-line run in the log, or a failure toast while a run is in flight.
    void report(const std::string& label, const std::string& message);

    // Toasts, the AI folder, Ask AI, renaming, the store folder and the models.

    const std::optional<ToastMessage>& toast() const { return toast_; }
    // Shows the toast for toastSeconds after the last one, on the effects' clock.
    void flash(std::string text, ToastMessage::Kind kind);
    const std::set<std::string>& aiFolderMembers() const { return aiFolderMembers_; }
    void setAIFolderMembers(std::set<std::string> ids) { assign(aiFolderMembers_, std::move(ids)); }
    // The notes whose adding or taking out is under way.
    const std::set<std::string>& aiFolderChanging() const { return aiFolderChanging_; }
    // Whether reading the members also brings the folder up to date; the application sets
    // it for its own library.
    bool syncsAIFolder() const { return syncsAIFolder_; }
    void setSyncsAIFolder(bool syncs) { syncsAIFolder_ = syncs; }
    // Adds the note's copy to the AI folder (or takes it out); ignored while one for the
    // note is under way. AI-folder jobs run one after another in call order.
    void setInAIFolder(const std::string& id, bool included);
    void refreshAIFolder();
    void emptyAIFolder();
    // Hands the recording to the chosen AI app and shows what became of it.
    void askAI(const std::string& noteID);
    // Renames the note, then refreshes; a failure shows a toast.
    void retitle(const std::string& id, const std::string& title);
    // Creates the store folder when it is missing and shows it in the file manager.
    void openStoreFolder();
    // Reads every model's state from disk; callers that overlap share one check, and each
    // done runs on the main queue when it has ended.
    void checkModels(std::function<void()> done = {});
    bool checkingModels() const { return modelsCheck_ != nullptr; }

    transcription::ModelInventory& models() { return *models_; }
    const transcription::ModelInventory& models() const { return *models_; }
    const QuillStore& store() const { return store_; }

private:
    using AIFolderResult = std::variant<std::set<std::string>, std::string>;  // the members, or why not
    // AI-folder jobs in call order: each starts once the one before has delivered its
    // result. Main thread only; it outlives the model, so queued work still runs.
    struct AIFolderChain {
        bool busy = false;
        std::deque<std::function<void()>> waiting;
        void next();
    };

    // Rebuilds matches and sections from the rows and the query; notifies always.
    void recomputeMatches();
    void apply(LibraryEffects::StatusResult result, std::int64_t inboxCount);
    // The document becomes the current one, with its rows and the time it was taken.
    void take(StatusDocument document);

    // Splits the text at every line break and keeps the newest lines.
    void append(std::string_view text, LogLine::Stream stream);
    void finish(std::int32_t exitCode);
    void forgetDeletedVoices();

    // Runs work off the main thread after every job issued before it has delivered its
    // result, then hands the result to done on the main thread (while the model exists).
    void afterAIFolderWork(std::function<std::set<std::string>()> work,
                           std::function<void(Library&, AIFolderResult)> done);
    // Posts job to the main queue; it runs only while the model exists.
    std::function<void(std::function<void(Library&)>)> poster() const;

    LibraryEffects effects_;
    platform::MainQueue& mainQueue_;
    QuillStore store_;
    std::shared_ptr<transcription::ModelInventory> models_;

    std::optional<StatusDocument> document_;
    bool loading_ = false;
    std::optional<std::string> loadError_;
    std::optional<LibraryDates::Time> loadedAt_;
    Screen screen_ = Screen::notes;
    std::string query_;
    std::vector<NoteSummary> matches_;
    std::vector<LibraryRowModel> rowModels_;
    std::vector<LibrarySection> sections_;
    std::int64_t inboxWaiting_ = 0;

    std::optional<std::string> openNoteID_;
    std::optional<std::string> lastOpenedNoteID_;
    std::optional<std::string> openBlocker_;

    RunState run_;
    bool runIsQuiet_ = false;
    std::vector<std::string> runDeleteIDs_;
    // Set exactly while a run is in flight.
    std::shared_ptr<CancelFlag> cancelFlag_;

    std::optional<ToastMessage> toast_;
    std::unique_ptr<platform::MainQueueTimer> toastTimer_;
    std::unique_ptr<NotePlayer> player_;
    std::unique_ptr<SpeakerLabeller> labeller_;
    std::unique_ptr<PeopleModel> people_;
    std::set<std::string> aiFolderMembers_;
    std::set<std::string> aiFolderChanging_;
    bool syncsAIFolder_ = false;
    std::shared_ptr<AIFolderChain> aiFolderChain_;
    // The callers waiting for the model check under way; none while no check runs.
    std::shared_ptr<std::vector<std::function<void()>>> modelsCheck_;

    // Each refresh takes the next turn; a result is applied only while its turn is the last.
    std::uint64_t refreshTurn_ = 0;
    // Held weakly by posted results: gone with the model.
    std::shared_ptr<Library*> alive_;
};

// "notes", "log", "note".
std::string_view text(Library::Screen screen);

}  // namespace quillbay
