/*
 * Reads the note store on a background thread and keeps what the library's screens show: the
 * document, its rows, the search matches and the dated sections. refresh does the reading and
 * posts the result to the main queue, where apply stores it through take and then filters it with
 * recomputeMatches. A new query repeats only the filtering, over rows already loaded. Library
 * state belongs to the main queue; threads get copies and come back through poster, which drops
 * their job once the library is gone. Disk, clock and sound are reached through replaceable
 * effects, with live ones filling the gaps.
 */
#include "quillbay/library/model/library-model.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/time/time-zone.hpp"
#include "platform/ui/application.hpp"
#include "platform/unicode/unicode.hpp"
#include "pipeline/voice-recognition-service.hpp"
#include "quillbay/ai/model/ask-ai-activity.hpp"
#include "quillbay/note/model/note-player.hpp"
#include "quillbay/note/model/speaker-labeller.hpp"
#include "quillbay/program/trace.hpp"
#include "tarnwick/ingest/inbox-recording.hpp"

namespace quillbay {
namespace {

// notes() returns a reference, so the empty answer needs an object that outlives the call.
const std::vector<NoteSummary> noNotes;

}  // namespace

// The functions that read or change a store take its root as an argument and capture nothing, so
// refresh can copy them to its thread. Effects not set here get their defaults later: the
// scheduler in completed, the main queue and the labeller in the constructor, the others where
// they are used.
LibraryEffects LibraryEffects::live() {
    LibraryEffects live;
    live.readStatus = [](const std::filesystem::path& root) -> StatusResult { return QuillCLI::status(root, Library::noteLimit); };
    live.countInbox = [](const std::filesystem::path& root) {
        auto scan = tarnwick::scanInbox(tarnwick::Store(root), Library::inboxSettleSeconds, std::nullopt,
                                        platform::TimeZone::current());
        // Recordings that haven't settled count as waiting too: 2 ready and 1 unsettled give 3.
        return static_cast<std::int64_t>(scan.ready.size() + scan.unsettled.size());
    };
    live.runAction = QuillCLI::run;
    live.forgetVoices = [](const std::filesystem::path& root, const std::string& noteID) {
        pipeline::VoiceRecognitionService::shared(root).noteDeleted(noteID);
    };
    live.askAI = [](const AIScope& scope, std::function<void(AskAI::Outcome)> done) {
        AskAIActivity::shared().ask(scope, std::move(done));
    };
    live.openFolder = [](const std::filesystem::path& folder) { return platform::ui::openFile(folder); };
    live.now = LibraryDates::now;
    live.dates = LibraryDates::current;
    live.provisioning = std::make_shared<transcription::SonavelModelProvisioning>();
    return live;
}

std::string_view text(Library::Screen screen) {
    switch (screen) {
        case Library::Screen::notes: return "notes";
        case Library::Screen::log: return "log";
        case Library::Screen::note: return "note";
    }
    // Reached only by a value outside the enumerators, which gives an empty text.
    return {};
}

namespace {

// Every effect the caller left empty takes its live form.
LibraryEffects completed(LibraryEffects effects) {
    LibraryEffects live = LibraryEffects::live();
    // Generic because the fields are both std::function and shared pointers; either tests false
    // when empty.
    auto fill = [](auto& field, auto& fallback) {
        if (!field) field = std::move(fallback);
    };
    fill(effects.readStatus, live.readStatus);
    fill(effects.countInbox, live.countInbox);
    fill(effects.runAction, live.runAction);
    fill(effects.forgetVoices, live.forgetVoices);
    fill(effects.askAI, live.askAI);
    fill(effects.openFolder, live.openFolder);
    fill(effects.now, live.now);
    fill(effects.dates, live.dates);
    fill(effects.provisioning, live.provisioning);
    // live() sets no scheduler, so the shared one is put in directly.
    if (!effects.scheduler) effects.scheduler = platform::Scheduler::shared();
    return effects;
}

}  // namespace

Library::Library() : Library(QuillStore::resolve(), LibraryEffects::live()) {}

// effects_ is completed first because the queue, the inventory, the timer and the labeller are all
// made from it. Members are initialised in the order the class declares them, whatever the order
// here, so effects_ must stay declared ahead of those.
Library::Library(QuillStore store, LibraryEffects effects)
    : effects_(completed(std::move(effects))),
      mainQueue_(effects_.mainQueue ? *effects_.mainQueue : platform::MainQueue::shared()),
      store_(std::move(store)),
      // Every feature reads as awaiting until the disk is checked.
      models_(std::make_shared<transcription::ModelInventory>(effects_.provisioning)),
      toastTimer_(std::make_unique<platform::MainQueueTimer>(mainQueue_, effects_.scheduler)),
      labeller_(effects_.makeLabeller ? effects_.makeLabeller(mainQueue_)
                                      : std::make_unique<SpeakerLabeller>(SpeakerLabeller::Effects::live(), mainQueue_)),
      aiFolderChain_(std::make_shared<AIFolderChain>()),
      alive_(std::make_shared<Library*>(this)) {
    // Set only now because the default asks labeller_, which has to exist. It gives the note of
    // the running job, or nothing when none runs; askAI relies on it to refuse a note still being
    // worked on.
    if (!effects_.labellingNoteID)
        effects_.labellingNoteID = [labeller = labeller_.get()]() -> std::optional<std::string> {
            if (const auto& running = labeller->running()) return running->note;
            return std::nullopt;
        };
    // Every finished labelling job reloads the library (the labeller goes with it).
    labeller_->setOnFinished([this] { refresh(); });
    // A check or a download moves the inventory on any thread; the views hear of it here.
    models_->setOnChange([post = poster()](const transcription::ModelInventory::States&) {
        post([](Library& library) { library.notifyChanged(); });
    });
}

// Defined here, where the player's and the labeller's headers are included, since a unique_ptr
// needs the complete type to destroy what it owns. With alive_ gone, jobs still queued find their
// weak pointer expired and do nothing.
Library::~Library() = default;

// Gives a function that any thread may keep and call; the job it is handed runs on the main queue,
// and only if the library still exists. alive_ holds just a pointer to the library, so locking it
// doesn't prolong the library's life: the library must be destroyed on the main queue's thread for
// the check to hold.
std::function<void(std::function<void(Library&)>)> Library::poster() const {
    return [alive = std::weak_ptr<Library*>(alive_), &queue = mainQueue_](std::function<void(Library&)> job) {
        queue.post([alive, job = std::move(job)] {
            if (auto library = alive.lock()) job(**library);
        });
    };
}

// Loading and search.

void Library::refresh() {
    // A newer turn drops the result of any refresh still reading.
    const std::uint64_t turn = ++refreshTurn_;
    // Only a read with no document yet shows as loading; later ones leave the present list up
    // while they run.
    assign(loading_, !document_.has_value());
    std::thread([turn, root = store_.root, readStatus = effects_.readStatus, countInbox = effects_.countInbox,
                 dates = effects_.dates, post = poster()] {
        // Asked here, off the main thread, and made here before the rows need them; a store
        // without notes dates nothing. A copy shares what is made, and outlives the program's
        // own should it quit during a read.
        const LibraryDates toDate = dates();
        // The lambda lets either outcome initialise the result once, and turns a std::exception
        // into the error that apply expects.
        LibraryEffects::StatusResult result = [&]() -> LibraryEffects::StatusResult {
            try {
                return readStatus(root);
            } catch (const std::exception& error) {
                return QuillCLI::CLIError(error.what());
            }
        }();
        if (const auto* read = std::get_if<StatusDocument>(&result); read && !read->notes.empty()) toDate.prepare();
        std::int64_t count = 0;
        try {
            count = countInbox(root);
        } catch (const std::exception&) {
            // An inbox that cannot be read holds nothing to file.
        }
        // Status and inbox count travel in one job, so the list and the banner change together.
        post([turn, result = std::move(result), count](Library& library) mutable {
            // If turns 1 and 2 are both reading, refreshTurn_ is 2: the result of turn 1 is
            // dropped and that of turn 2 applied, whichever thread ends first.
            if (library.refreshTurn_ != turn) return;
            library.apply(std::move(result), count);
        });
    }).detach();
}

// A failed read sets the error but keeps the earlier document and rows, while the inbox count is
// taken either way. recomputeMatches must follow take, as it filters the rows take has just built.
void Library::apply(LibraryEffects::StatusResult result, std::int64_t inboxCount) {
    if (auto* failure = std::get_if<QuillCLI::CLIError>(&result)) {
        assign(loadError_, std::optional<std::string>(failure->description()));
    } else {
        take(std::move(std::get<StatusDocument>(result)));
    }
    assign(inboxWaiting_, inboxCount);
    recomputeMatches();
    assign(loading_, false);
    refreshAIFolder();
}

// The age counts from the last document taken, since a failed read leaves loadedAt_ alone. The
// comparison is strict: with a maxAge of 30 seconds, a document exactly 30 seconds old is kept and
// one of 31 is read again.
void Library::refreshIfStale(std::chrono::duration<double> maxAge) {
    if (!document_ || !loadedAt_ || effects_.now() - *loadedAt_ > maxAge) refresh();
}

// Puts in a document the caller already has, with no thread and no disk read. The loading flag,
// the inbox count and the refresh turn stay as they are, so a refresh under way still applies its
// own result afterwards.
void Library::adopt(StatusDocument document) {
    take(std::move(document));
    recomputeMatches();
}

// Stores the document and builds its rows, but leaves matches_ and sections_ on the old rows: each
// caller must run recomputeMatches next. document_ and rowModels_ are written directly, not
// through assign, hence the notifyChanged calls by hand.
void Library::take(StatusDocument document) {
    document_ = std::move(document);
    notifyChanged();
    // A notes folder that cannot be listed is no empty store, nor one yet to come: the list
    // shows the read's failure, while the document stays for the blockers it carries.
    assign(loadError_, document_->store.error);
    // One reading of the clock serves both the load time and the rows' dates, so the two agree.
    const LibraryDates::Time now = effects_.now();
    assign(loadedAt_, std::optional(now));
    rowModels_ = LibraryTimeline::rows(document_->notes, now, effects_.dates());
    notifyChanged();
}

// The reference is good only until the next document is taken.
const std::vector<NoteSummary>& Library::notes() const { return document_ ? document_->notes : noNotes; }

bool Library::isSearching() const {
    return !platform::trimmedView(query_, platform::isSpaceSeparatorOrTab).empty();
}

// The same text again does nothing. query_ has to be set before the matches are computed, since
// they are read from it.
void Library::setQuery(std::string query) {
    if (query == query_) return;
    query_ = std::move(query);
    notifyChanged();
    recomputeMatches();
}

// Derives matches_ and sections_ from the loaded rows and the query, so it must run after a change
// to either.
void Library::recomputeMatches() {
    std::vector<std::string> terms = LibraryTimeline::searchTerms(query_);
    // A query of blanks (spaces and tabs) is no search: every note shows.
    if (terms.empty() || !isSearching()) {
        matches_ = notes();
        sections_ = LibraryTimeline::sections(rowModels_);
    } else {
        // Canonically equivalent spellings match: both sides composed the same way.
        for (auto& term : terms) term = platform::normalizedNfc(term);
        // A row is kept when its haystack contains every term, in any order and also inside words.
        // With the terms "bud" and "team", "team budget" is kept and "budget" alone is not.
        std::vector<LibraryRowModel> kept;
        for (const auto& row : rowModels_) {
            // An é may be one code point or an e with a combining accent; composing both sides
            // makes the byte search find either.
            const std::string haystack = platform::normalizedNfc(row.note.haystack);
            if (std::all_of(terms.begin(), terms.end(),
                            [&](const std::string& term) { return haystack.find(term) != std::string::npos; })) {
                kept.push_back(row);
            }
        }
        // Rebuilt from the kept rows, so the matches and the sections are made from the same
        // notes.
        matches_.clear();
        for (const auto& row : kept) matches_.push_back(row.note);
        sections_ = LibraryTimeline::sections(kept);
    }
    notifyChanged();
}

// Navigation.

void Library::open(const std::string& id) {
    // The ids are set before the screen, so the note is known by the time its screen is chosen.
    assign(openNoteID_, std::optional(id));
    assign(lastOpenedNoteID_, std::optional(id));
    assign(screen_, Screen::note);
}

// Made on the first call and kept, so later callers share one player and its state.
NotePlayer& Library::player() {
    if (!player_)
        player_ = std::make_unique<NotePlayer>(effects_.soundServer ? effects_.soundServer : platform::SoundServer::shared(), mainQueue_,
                                               effects_.scheduler);
    return *player_;
}

void Library::stopPlayer() {
    // Looks at player_ and doesn't call player(), so stopping never creates a player.
    if (player_) player_->stop();
}

// Made on first use, by makePeople if the effects give one, otherwise over this store's root.
PeopleModel& Library::people() {
    if (!people_) {
        if (effects_.makePeople) people_ = effects_.makePeople();
        else people_ = std::make_unique<PeopleModel>(store_.root, effects_.defaults ? effects_.defaults : platform::UserDefaults::standard());
    }
    return *people_;
}

// Leaves lastOpenedNoteID_ as it is, so the note just left is still known; showIndex clears it as
// well.
void Library::closeNote() {
    stopPlayer();
    assign(openNoteID_, std::optional<std::string>());
    assign(screen_, Screen::notes);
}

void Library::showIndex() {
    program::TraceFile& trace = effects_.trace ? *effects_.trace : program::Trace::shared();
    // Logged before anything changes, so the line names the screen and note being left.
    trace.log([&] {
        return fmt::format("library: showing the index (was {}, note {})", text(screen_), openNoteID_.value_or("none"));
    });
    stopPlayer();
    assign(openNoteID_, std::optional<std::string>());
    assign(lastOpenedNoteID_, std::optional<std::string>());
    assign(screen_, Screen::notes);
}

// Looks through all loaded rows, not the matches, so an open note is found even when the search
// hides it. Gives nothing when no note is open or a reload no longer holds it; the row returned is
// a copy.
std::optional<LibraryRowModel> Library::openRow() const {
    if (!openNoteID_) return std::nullopt;
    auto row = std::find_if(rowModels_.begin(), rowModels_.end(),
                            [&](const LibraryRowModel& candidate) { return candidate.note.id == *openNoteID_; });
    if (row == rowModels_.end()) return std::nullopt;
    return *row;
}

// Repeated ids collapse and unknown ones are left out, so callers must expect gaps: asking for a,
// a and x, with only a loaded, gives one entry.
std::map<std::string, LibraryRowModel> Library::rowModels(const std::vector<std::string>& ids) const {
    const std::set<std::string> wanted(ids.begin(), ids.end());
    std::map<std::string, LibraryRowModel> found;
    for (const auto& row : rowModels_) {
        if (wanted.count(row.note.id)) found.insert_or_assign(row.note.id, row);
    }
    return found;
}

// Diagnostics.

platform::JsonValue Library::diagnostics() const {
    using platform::JsonValue;
    JsonValue::Object fields;
    // Fields are appended, so they stand in the order of the calls below.
    auto put = [&](std::string key, JsonValue value) { fields.emplace_back(std::move(key), std::move(value)); };
    put("screen", JsonValue::string(std::string(text(screen_))));
    put("loading", JsonValue::boolean(loading_));
    put("query", JsonValue::string(query_));
    put("matches", JsonValue::integer(static_cast<std::int64_t>(matches_.size())));
    JsonValue::Array sections;
    for (const auto& section : sections_)
        sections.push_back(JsonValue::string(fmt::format("{} ({})", section.title, section.rows.size())));
    put("sections", JsonValue::array(std::move(sections)));
    put("inbox_waiting", JsonValue::integer(inboxWaiting_));
    put("open_blocker", JsonValue::string(openBlocker_.value_or("(none)")));
    if (loadError_) put("load_error", JsonValue::string(*loadError_));
    if (document_) {
        put("schema", JsonValue::integer(document_->schema));
        put("store_root", JsonValue::string(document_->store.root));
        put("store_exists", JsonValue::boolean(document_->store.exists));
        put("note_count", JsonValue::integer(document_->store.noteCount));
        // Reported apart from note_count because the two can differ: the live status read is given
        // Library::noteLimit.
        put("notes_returned", JsonValue::integer(static_cast<std::int64_t>(document_->notes.size())));
        JsonValue::Array blockers;
        for (const auto& blocker : document_->blockers) {
            blockers.push_back(JsonValue::object(
                {{"id", JsonValue::string(blocker.id)}, {"severity", JsonValue::string(blocker.severity)}}));
        }
        put("blockers", JsonValue::array(std::move(blockers)));
        put("voice_memos_access", JsonValue::string(document_->voiceMemos.access));
    }
    // Whole seconds in UTC, as an internet date-time.
    if (loadedAt_) put("loaded_at", JsonValue::string(fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(*loadedAt_))));
    // Left out until a command has been named or is running.
    if (!run_.command.empty() || run_.running) {
        put("last_command", JsonValue::string(run_.command));
        put("last_command_running", JsonValue::boolean(run_.running));
        // -999 means that run_ holds no exit code.
        put("last_command_exit", JsonValue::integer(run_.exitCode.value_or(-999)));
        put("last_command_lines", JsonValue::integer(static_cast<std::int64_t>(run_.lines.size())));
    }
    return JsonValue::object(std::move(fields));
}

}  // namespace quillbay
