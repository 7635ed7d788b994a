#pragma once
// The observable model behind the library: the store's status document read in process,
// one row per listed note, the rows that match the search text grouped into dated
// sections, which note is open, and the records of a store-action run.
//
// Threads: every field is read and written on the main queue's thread. A refresh reads
// the status document and counts the inbox on a thread of its own and posts the result
// back; a result that a newer refresh superseded, or that arrives after the model is gone,
// is dropped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/concurrency/main-queue.hpp"
#include "platform/random/uuid.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/library/library-dates.hpp"
#include "quillbay/library/library-timeline.hpp"
#include "quillbay/library/quill-cli.hpp"
#include "quillbay/library/quill-store.hpp"
#include "quillbay/library/status-document.hpp"
#include "transcription/model-inventory.hpp"

namespace quillbay {

// What the library reaches for; live() is the real store reader, the user's dates and
// the process's main queue.
struct LibraryEffects {
    using StatusResult = std::variant<StatusDocument, QuillCLI::CLIError>;

    // Off the main thread: the status document of the newest notes.
    std::function<StatusResult(const std::filesystem::path& root)> readStatus;
    // Off the main thread: the recordings waiting in the inbox, settled or still written.
    std::function<std::int64_t(const std::filesystem::path& root)> countInbox;
    std::function<LibraryDates::Time()> now;
    const LibraryDates* dates = nullptr;  // LibraryDates::current() when none
    platform::MainQueue* mainQueue = nullptr;  // the shared one when none
    std::shared_ptr<const transcription::ModelProvisioning> provisioning;

    static LibraryEffects live();
};

class Library : public platform::ui::ObservableObject {
public:
    // The most notes the status document lists.
    static constexpr std::int64_t noteLimit = 200;
    // Seconds a recording in the inbox must be left alone before it counts as settled.
    static constexpr double inboxSettleSeconds = 2.0;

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

    // Starts a reload of the status document and the inbox count; returns at once.
    void refresh();
    // refresh() when no document was taken, or it is more than maxAge old.
    void refreshIfStale(std::chrono::duration<double> maxAge);
    // Takes the document as the current one, at once.
    void adopt(StatusDocument document);

    const std::optional<StatusDocument>& document() const { return document_; }
    bool loading() const { return loading_; }
    const std::optional<std::string>& loadError() const { return loadError_; }
    const std::optional<LibraryDates::Time>& loadedAt() const { return loadedAt_; }
    std::int64_t inboxWaiting() const { return inboxWaiting_; }

    const std::string& query() const { return query_; }
    // A different text recomputes matches and sections before it returns.
    void setQuery(std::string query);
    // The notes shown for the search, in document order.
    const std::vector<NoteSummary>& matches() const { return matches_; }
    const std::vector<LibrarySection>& sections() const { return sections_; }
    const std::vector<NoteSummary>& notes() const;
    // The query holds something besides spaces and tabs.
    bool isSearching() const;

    const std::optional<std::string>& openNoteID() const { return openNoteID_; }
    void setOpenNoteID(std::optional<std::string> id) { assign(openNoteID_, std::move(id)); }
    // The open note's row, whether the search shows it or not.
    std::optional<LibraryRowModel> openRow() const;
    // The rows of these ids; ids without a row are left out.
    std::map<std::string, LibraryRowModel> rowModels(const std::vector<std::string>& ids) const;

    Screen screen() const { return screen_; }
    void setScreen(Screen screen) { assign(screen_, screen); }
    const RunState& run() const { return run_; }

    transcription::ModelInventory& models() { return *models_; }
    const QuillStore& store() const { return store_; }

private:
    // Rebuilds matches and sections from the rows and the query; notifies always.
    void recomputeMatches();
    void apply(LibraryEffects::StatusResult result, std::int64_t inboxCount);
    // The document becomes the current one, with its rows and the time it was taken.
    void take(StatusDocument document);

    LibraryEffects effects_;
    const LibraryDates& dates_;
    platform::MainQueue& mainQueue_;
    QuillStore store_;
    std::unique_ptr<transcription::ModelInventory> models_;

    std::optional<std::string> openNoteID_;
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
    RunState run_;

    // Each refresh takes the next turn; a result is applied only while its turn is the last.
    std::uint64_t refreshTurn_ = 0;
    // Held weakly by posted results: gone with the model.
    std::shared_ptr<Library*> alive_;
};

// "notes", "log", "note".
std::string_view text(Library::Screen screen);

}  // namespace quillbay
