/*
 * Loads a status document and an inbox count off the main thread and turns them into rows, matches
 * and dated sections. A refresh reads on a detached thread and posts to the main queue, where
 * apply() keeps either the document or the error. take() rebuilds the rows and recomputeMatches()
 * filters them by the query. Matches and sections are stored results, so that second step has to
 * follow a change of rows or query.
 */
#include "quillbay/library/library-model.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "platform/time/time-zone.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/ingest/inbox-recording.hpp"

namespace quillbay {
namespace {

// Lives as long as the program, so notes() can return a reference even without a document.
const std::vector<NoteSummary> noNotes;

}  // namespace

LibraryEffects LibraryEffects::live() {
    LibraryEffects live;
    live.readStatus = [](const std::filesystem::path& root) -> StatusResult { return QuillCLI::status(root, Library::noteLimit); };
    live.countInbox = [](const std::filesystem::path& root) {
        auto scan = tarnwick::scanInbox(tarnwick::Store(root), Library::inboxSettleSeconds, std::nullopt,
                                        platform::TimeZone::current());
        // Both kinds count: two settled recordings and one still being written give 3.
        return static_cast<std::int64_t>(scan.ready.size() + scan.unsettled.size());
    };
    live.now = LibraryDates::now;
    live.provisioning = std::make_shared<transcription::SonavelModelProvisioning>();
    return live;
}

std::string_view text(Library::Screen screen) {
    switch (screen) {
        case Library::Screen::notes: return "notes";
        case Library::Screen::log: return "log";
        case Library::Screen::note: return "note";
    }
    return {};
}

Library::Library() : Library(QuillStore::resolve(), LibraryEffects::live()) {}

// effects_ is declared first in the class and so is built first; the initialisers after it read
// the effects from the member because the parameter has been moved from. Dates and queue are held
// by reference and must outlive the model.
Library::Library(QuillStore store, LibraryEffects effects)
    : effects_(std::move(effects)),
      dates_(effects_.dates ? *effects_.dates : LibraryDates::current()),
      mainQueue_(effects_.mainQueue ? *effects_.mainQueue : platform::MainQueue::shared()),
      store_(std::move(store)),
      // Every feature reads as awaiting until the disk is checked.
      models_(std::make_unique<transcription::ModelInventory>(effects_.provisioning)),
      alive_(std::make_shared<Library*>(this)) {}

Library::~Library() = default;

void Library::refresh() {
    // A newer turn drops the result of any refresh still reading.
    const std::uint64_t turn = ++refreshTurn_;
    // Only a first load shows as loading; a reload leaves the present document in place.
    assign(loading_, !document_.has_value());
    // The thread gets copies of the root and the two readers, never the model itself, so it can
    // finish after the model is gone.
    std::thread([turn, root = store_.root, readStatus = effects_.readStatus, countInbox = effects_.countInbox,
                 alive = std::weak_ptr<Library*>(alive_), &queue = mainQueue_] {
        LibraryEffects::StatusResult result = [&]() -> LibraryEffects::StatusResult {
            try {
                return readStatus(root);
            } catch (const std::exception& error) {
                // An exception must not leave the thread, which would end the process, so it
                // becomes an ordinary load error.
                return QuillCLI::CLIError(error.what());
            }
        }();
        std::int64_t count = 0;
        try {
            count = countInbox(root);
        } catch (const std::exception&) {
            // An inbox that cannot be read holds nothing to file.
        }
        queue.post([turn, alive, result = std::move(result), count]() mutable {
            auto library = alive.lock();
            // Checked on the main queue, where turns are also taken. After two quick refreshes the
            // result of turn 1 finds refreshTurn_ at 2 and is dropped, even if it arrives last.
            if (!library || (*library)->refreshTurn_ != turn) return;
            (*library)->apply(std::move(result), count);
        });
    }).detach();
}

void Library::apply(LibraryEffects::StatusResult result, std::int64_t inboxCount) {
    if (auto* failure = std::get_if<QuillCLI::CLIError>(&result)) {
        // A failure leaves the document, its rows and loadedAt_ as they were, so refreshIfStale()
        // goes on measuring from the last document taken.
        assign(loadError_, std::optional<std::string>(failure->description()));
    } else {
        take(std::move(std::get<StatusDocument>(result)));
    }
    assign(inboxWaiting_, inboxCount);
    recomputeMatches();
    assign(loading_, false);
}

void Library::refreshIfStale(std::chrono::duration<double> maxAge) {
    if (!document_ || !loadedAt_ || effects_.now() - *loadedAt_ > maxAge) refresh();
}

void Library::adopt(StatusDocument document) {
    take(std::move(document));
    recomputeMatches();
}

void Library::take(StatusDocument document) {
    document_ = std::move(document);
    notifyChanged();
    assign(loadError_, std::optional<std::string>());
    const LibraryDates::Time now = effects_.now();
    assign(loadedAt_, std::optional(now));
    // Matches and sections still belong to the previous document here; both callers run
    // recomputeMatches() next.
    rowModels_ = LibraryTimeline::rows(document_->notes, now, dates_);
    notifyChanged();
}

const std::vector<NoteSummary>& Library::notes() const { return document_ ? document_->notes : noNotes; }

bool Library::isSearching() const {
    return !platform::trimmedView(query_, platform::isSpaceSeparatorOrTab).empty();
}

void Library::setQuery(std::string query) {
    // The same text again returns without filtering or notifying.
    if (query == query_) return;
    query_ = std::move(query);
    notifyChanged();
    recomputeMatches();
}

void Library::recomputeMatches() {
    std::vector<std::string> terms = LibraryTimeline::searchTerms(query_);
    // No terms means no filter: the matches are then the document's notes and the sections hold
    // all rows.
    if (terms.empty()) {
        matches_ = notes();
        sections_ = LibraryTimeline::sections(rowModels_);
    } else {
        // Canonically equivalent spellings match: both sides composed the same way.
        for (auto& term : terms) term = platform::normalizedNfc(term);
        std::vector<LibraryRowModel> kept;
        for (const auto& row : rowModels_) {
            const std::string haystack = platform::normalizedNfc(row.note.haystack);
            // Every term must occur, in any order, and a part of a word is enough: the term "ann"
            // is found in "planning".
            if (std::all_of(terms.begin(), terms.end(),
                            [&](const std::string& term) { return haystack.find(term) != std::string::npos; })) {
                kept.push_back(row);
            }
        }
        matches_.clear();
        for (const auto& row : kept) matches_.push_back(row.note);
        sections_ = LibraryTimeline::sections(kept);
    }
    notifyChanged();
}

// Looks through all rows rather than the matches, so a search that hides the open note does not
// lose it.
std::optional<LibraryRowModel> Library::openRow() const {
    if (!openNoteID_) return std::nullopt;
    auto row = std::find_if(rowModels_.begin(), rowModels_.end(),
                            [&](const LibraryRowModel& candidate) { return candidate.note.id == *openNoteID_; });
    if (row == rowModels_.end()) return std::nullopt;
    return *row;
}

std::map<std::string, LibraryRowModel> Library::rowModels(const std::vector<std::string>& ids) const {
    // Repeated ids collapse in the set, and the rows are walked just once.
    const std::set<std::string> wanted(ids.begin(), ids.end());
    std::map<std::string, LibraryRowModel> found;
    for (const auto& row : rowModels_) {
        if (wanted.count(row.note.id)) found.insert_or_assign(row.note.id, row);
    }
    return found;
}

}  // namespace quillbay
