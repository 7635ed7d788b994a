/*
 * Drives a library model through refreshes whose status reads the tests answer by hand, so that
 * late, failed and superseded results arrive in a chosen order. A refresh blocks in its read on
 * another thread until the test answers it, and the result reaches the model only when the test
 * pumps the main queue. Reads are numbered from 0 in the order they start, which is why a test
 * with two in flight waits for the first before asking for the second. The clock, the inbox count
 * and the dates are set by the tests too, until the last test uses a real store.
 */
#include "quillbay/library/model/library-model.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"
#include "support/support.hpp"
#include "tarnwick/store/store.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;

// Builds the search text by hand from the id and the title, in lower case: "a" and "Alpha" give "a
// alpha" and some blanks. The default capture time is two hours before the rig's clock, on the
// same day.
NoteSummary listed(std::string id, std::string title, std::string captured = "2025-03-09T10:00:00Z") {
    NoteSummary note;
    note.id = std::move(id);
    note.title = std::move(title);
    note.captured = std::move(captured);
    note.haystack = platform::lowercased(note.id + " " + note.title + "     ");
    return note;
}

StatusDocument documentOf(std::vector<NoteSummary> notes) {
    StatusDocument document;
    document.notes = std::move(notes);
    return document;
}

// A status reader the test answers by hand: each read waits for its own answer.
class ScriptedReads {
public:
    // Blocks the calling thread until the test has answered this very read. The answer may also
    // come first, since the condition is checked before any waiting. The result is copied out, and
    // the slot stays filled.
    LibraryEffects::StatusResult read() {
        std::unique_lock guard(lock_);
        // The number is taken under the lock, in the order the reads get here and not the order of
        // the refreshes. Waking the others at once lets waitStarted see the new count.
        const std::size_t mine = started_++;
        changed_.notify_all();
        // Both checks are needed: the list may still be too short for this read, or an answer to a
        // later read may have lengthened it and left this slot empty.
        changed_.wait(guard, [&] { return answers_.size() > mine && answers_[mine]; });
        return *answers_[mine];
    }
    // A read answered twice keeps its first answer.
    void answer(std::size_t read, LibraryEffects::StatusResult result) {
        std::lock_guard guard(lock_);
        if (answers_.size() <= read) answers_.resize(read + 1);
        if (!answers_[read]) answers_[read] = std::move(result);
        changed_.notify_all();
    }
    // Takes a count and not an index: waitStarted(1) returns once read 0 has its number. There is
    // no time limit, so the refresh must have been asked for before.
    void waitStarted(std::size_t count) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return started_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t started_ = 0;
    std::vector<std::optional<LibraryEffects::StatusResult>> answers_;
};

// An answer for a later read leaves earlier ones waiting. The results come back on the
// process's queue, which outlives every read still running when a test ends.
struct ModelRig {
    platform::MainQueue& queue = platform::MainQueue::shared();
    // Shared with the read effect, which holds its own reference, so a read still running on its
    // thread keeps the script alive after the rig is gone.
    std::shared_ptr<ScriptedReads> reads = std::make_shared<ScriptedReads>();
    std::atomic<std::int64_t> inbox{0};
    LibraryDates::Time clock = *LibraryDates::parse("2025-03-09T12:00:00Z");
    LibraryDates dates{platform::Calendar("en_US", *platform::TimeZone::named("UTC"))};
    // The dates are asked for on the read's thread as well as on the test's, so the list of askers
    // needs a lock.
    std::mutex datesLock;
    std::vector<std::thread::id> datesAskedOn;  // the thread of each ask for the dates
    std::unique_ptr<Library> library;
    int notifications = 0;

    ModelRig() {
        LibraryEffects effects;
        effects.readStatus = [reads = reads](const fs::path&) { return reads->read(); };
        effects.countInbox = [this](const fs::path&) { return inbox.load(); };
        effects.now = [this] { return clock; };
        // The lock covers the record of who asked, not the use of the returned reference. A test
        // that swaps the dates must therefore do so before its first refresh.
        effects.dates = [this]() -> const LibraryDates& {
            std::lock_guard hold(datesLock);
            datesAskedOn.push_back(std::this_thread::get_id());
            return dates;
        };
        // The path is never opened in these tests, as reading the status and counting the inbox
        // both go to the rig.
        library = std::make_unique<Library>(QuillStore{"/nowhere", false}, std::move(effects));
        library->subscribe([this] { ++notifications; });
    }
    ~ModelRig() {
        // Nothing may wait for an answer when the test ends.
        for (std::size_t i = 0; i < 8; ++i) reads->answer(i, QuillCLI::CLIError("the test ended"));
        // The model goes before the queue is run, so results still waiting there find no model and
        // can't call back into the half-destroyed rig.
        library.reset();
        queue.runPending();
    }

    // Pumps the queue until the refresh answered as read has been applied.
    void settle(const std::function<bool()>& done) { ASSERT_TRUE(queue.runUntil(done, 10.0)); }
    std::vector<std::string> matchIDs() const {
        std::vector<std::string> ids;
        for (const auto& note : library->matches()) ids.push_back(note.id);
        return ids;
    }
};

TEST(LibraryModel, StartsEmpty) {
    ModelRig rig;
    const Library& library = *rig.library;
    EXPECT_EQ(library.document(), std::nullopt);
    EXPECT_FALSE(library.loading());
    EXPECT_EQ(library.screen(), Library::Screen::notes);
    EXPECT_EQ(library.run().label, "");
    EXPECT_FALSE(library.run().running);
    EXPECT_EQ(library.run().exitCode, std::nullopt);
    EXPECT_TRUE(library.run().lines.empty());
    EXPECT_TRUE(library.notes().empty());
    EXPECT_TRUE(library.matches().empty());
    EXPECT_TRUE(library.sections().empty());
    EXPECT_EQ(text(library.screen()), "notes");
    // An open id that no loaded note has is accepted, but gives no row.
    rig.library->setOpenNoteID("a");
    EXPECT_EQ(library.openRow(), std::nullopt);
    EXPECT_TRUE(library.rowModels({"a"}).empty());
    EXPECT_EQ(rig.library->models().state(transcription::ModelFeature::live).kind, transcription::ModelState::Kind::awaiting);

    // Equal text doesn't make equal lines: each has its own id, so a repeated line of output
    // remains a separate entry.
    Library::LogLine first{platform::Uuid::random(), Library::LogLine::Stream::stdout, "same"};
    Library::LogLine second{platform::Uuid::random(), Library::LogLine::Stream::stdout, "same"};
    EXPECT_NE(first.id, second.id);
    EXPECT_NE((Library::ToastMessage{"x", Library::ToastMessage::Kind::success}),
              (Library::ToastMessage{"x", Library::ToastMessage::Kind::failure}));
}

TEST(LibraryModel, ASupersededRefreshLeavesOnlyTheLatestRows) {
    ModelRig rig;
    rig.library->refresh();
    EXPECT_TRUE(rig.library->loading());
    // Makes sure the first refresh owns read 0 before the second starts. Without the wait the two
    // threads could take their numbers in either order, and the answers below would go to the
    // wrong refresh.
    rig.reads->waitStarted(1);
    rig.library->refresh();
    rig.reads->waitStarted(2);
    // Set before the read is answered, so the count is already 3 when the refresh is applied.
    rig.inbox = 3;
    rig.reads->answer(1, documentOf({listed("second", "The second")}));
    rig.settle([&] { return rig.library->document().has_value(); });
    EXPECT_FALSE(rig.library->loading());
    EXPECT_EQ(rig.matchIDs(), std::vector<std::string>{"second"});
    EXPECT_EQ(rig.library->inboxWaiting(), 3);

    // The first read ends last; its result is dropped.
    rig.reads->answer(0, documentOf({listed("first", "The first")}));
    // A dropped result changes nothing that could be waited for, so the queue is pumped for a
    // fixed time before checking that the rows stayed.
    rig.queue.runFor(0.3);
    EXPECT_EQ(rig.matchIDs(), std::vector<std::string>{"second"});
    ASSERT_EQ(rig.library->sections().size(), 1u);
    EXPECT_EQ(rig.library->sections()[0].rows[0].note.id, "second");
}

// The user's date formats take milliseconds to make: a library made at start-up asks for
// them only once it reads the store, first on the read's own thread, and lays out its rows
// with them.
TEST(LibraryModel, AsksForItsDatesOnlyOnceItReadsTheStoreFirstOffTheMainThread) {
    ModelRig rig;
    const auto asked = [&] {
        std::lock_guard hold(rig.datesLock);
        return rig.datesAskedOn;
    };
    EXPECT_TRUE(asked().empty());
    rig.library->refresh();
    rig.reads->waitStarted(1);
    // Read 0 is still blocked at this point, so the dates must have been asked for before the
    // store was read, not after.
    ASSERT_FALSE(asked().empty());
    EXPECT_NE(asked().front(), std::this_thread::get_id());
    rig.reads->answer(0, documentOf({listed("a", "Alpha")}));
    rig.settle([&] { return rig.library->document().has_value(); });
    ASSERT_EQ(rig.library->sections().size(), 1u);
    EXPECT_EQ(rig.library->sections()[0].rows[0].note.id, "a");
    // The latest ask comes from the test's own thread, which pumps the queue and so lays out the
    // rows.
    EXPECT_EQ(asked().back(), std::this_thread::get_id());
}

// A store without notes dates nothing, so its library never makes the user's date formats;
// one with notes makes them on the read's thread, before the rows are laid out.
TEST(LibraryModel, MakesTheDateFormatsOnlyForAStoreWithNotesOnTheReadsThread) {
    ModelRig rig;
    std::mutex lock;
    std::vector<std::thread::id> madeOn;
    // These dates are given a function that makes the calendar, so each making can be recorded
    // with its thread. They replace the rig's dates before any refresh has asked for them.
    rig.dates = LibraryDates([&] {
        std::lock_guard hold(lock);
        madeOn.push_back(std::this_thread::get_id());
        return platform::Calendar("en_US", *platform::TimeZone::named("UTC"));
    });
    const auto made = [&] {
        std::lock_guard hold(lock);
        return madeOn;
    };

    rig.library->refresh();
    rig.reads->answer(0, documentOf({}));
    rig.settle([&] { return rig.library->document().has_value(); });
    EXPECT_TRUE(rig.library->sections().empty());
    EXPECT_FALSE(rig.library->loading());
    // Asked for on the read's thread all the same.
    {
        std::lock_guard hold(rig.datesLock);
        ASSERT_EQ(rig.datesAskedOn.size(), 2u);
        EXPECT_NE(rig.datesAskedOn.front(), std::this_thread::get_id());
    }
    // Asking for the dates twice made no calendar: handing out the reference costs nothing until a
    // date is worked out.
    EXPECT_TRUE(made().empty());

    rig.library->refresh();
    rig.reads->answer(1, documentOf({listed("a", "Alpha"), listed("b", "Beta", "2025-03-01T10:00:00Z")}));
    // The empty document from the first refresh is still there, so waiting for a document would
    // return at once. The number of notes shows that the second one has arrived.
    rig.settle([&] { return rig.library->notes().size() == 2; });
    // One calendar serves both notes and both threads: the read's thread makes it, and the layout
    // on the test's thread reuses it.
    ASSERT_EQ(made().size(), 1u);
    EXPECT_NE(made().front(), std::this_thread::get_id());
    ASSERT_EQ(rig.library->sections().size(), 2u);
    EXPECT_EQ(rig.library->sections()[0].rows[0].note.id, "a");
    EXPECT_EQ(rig.library->sections()[1].rows[0].note.id, "b");
}

TEST(LibraryModel, AFailedLoadKeepsWhatWasShown) {
    ModelRig rig;
    rig.library->refresh();
    rig.reads->answer(0, QuillCLI::CLIError("Could not read the status document: broken"));
    rig.settle([&] { return rig.library->loadError().has_value(); });
    EXPECT_FALSE(rig.library->loading());
    EXPECT_EQ(rig.library->document(), std::nullopt);

    rig.library->refresh();
    // Loading follows from the lack of a document, not from a read being under way, so it shows
    // again after a failed first load but not during a later reload.
    EXPECT_TRUE(rig.library->loading()) << "still no document";
    rig.reads->answer(1, documentOf({listed("a", "Alpha"), listed("b", "Beta")}));
    rig.settle([&] { return rig.library->document().has_value(); });
    EXPECT_EQ(rig.library->loadError(), std::nullopt);
    const auto loadedAt = rig.library->loadedAt();
    EXPECT_EQ(loadedAt, rig.clock);

    rig.clock += std::chrono::seconds(30);
    rig.inbox = 2;
    rig.library->refresh();
    EXPECT_FALSE(rig.library->loading()) << "a reload never shows loading";
    rig.reads->answer(2, QuillCLI::CLIError("Could not read the status document: again"));
    // The inbox count is updated even when the status can't be read, so the new count of 2 tells
    // that the failed refresh has been applied.
    rig.settle([&] { return rig.library->inboxWaiting() == 2; });
    EXPECT_EQ(rig.library->loadError(), "Could not read the status document: again");
    EXPECT_EQ(rig.library->notes().size(), 2u);
    // The clock moved on by 30 seconds, but a failed read doesn't count as a load, so the notes
    // keep the time they really came from.
    EXPECT_EQ(rig.library->loadedAt(), loadedAt);
    EXPECT_EQ(rig.library->sections().size(), 1u);
}

TEST(LibraryModel, RefreshesWhenStale) {
    ModelRig rig;
    // With nothing loaded yet there is no age to compare, and the model counts as stale.
    rig.library->refreshIfStale(std::chrono::seconds(5));
    rig.reads->answer(0, documentOf({}));
    rig.settle([&] { return rig.library->document().has_value(); });
    // The age is now exactly the limit, and the comparison is strict, so the next call starts no
    // read. One microsecond more makes the document stale, and read 1 belongs to that third call.
    rig.clock += std::chrono::seconds(5);
    rig.library->refreshIfStale(std::chrono::seconds(5));
    rig.clock += std::chrono::microseconds(1);
    rig.library->refreshIfStale(std::chrono::seconds(5));
    rig.reads->answer(1, documentOf({listed("fresh", "Fresh")}));
    rig.settle([&] { return rig.library->notes().size() == 1; });
    EXPECT_EQ(rig.library->notes()[0].id, "fresh") << "exactly five seconds old was not stale";
}

TEST(LibraryModel, SearchesEveryTermInTheNotesMetadata) {
    ModelRig rig;
    NoteSummary composed = listed("cafe", "Caf\u00e9 visit");
    NoteSummary standup = listed("standup", "Weekly standup", "2025-02-01T10:00:00Z");
    NoteSummary undated = listed("undated", "Planning notes", "");
    rig.library->adopt(documentOf({composed, standup, undated}));
    // One section for 9 March, one for 1 February and one for the note without a capture time,
    // which isn't dropped.
    EXPECT_EQ(rig.library->sections().size(), 3u);

    struct Case {
        std::string query;
        std::vector<std::string> ids;
        bool searching;
    };
    // A query is split at blanks and every term must occur, in any order: "notes nothing" finds
    // nothing although "notes" alone would match. A query of blanks only has no terms, so it shows
    // everything and doesn't count as searching.
    const std::vector<Case> cases = {
        {"", {"cafe", "standup", "undated"}, false},
        {"    ", {"cafe", "standup", "undated"}, false},
        {"STAND", {"standup"}, true},
        {"weekly   up", {"standup"}, true},
        {"up weekly", {"standup"}, true},
        {"notes planning", {"undated"}, true},
        {"notes nothing", {}, true},
        {"cafe\u0301", {"cafe"}, true},  // canonically the same as the title's é
        {"caf\u00c9", {"cafe"}, true},
        {"an", {"standup", "undated"}, true},  // inside a word too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        rig.library->setQuery(c.query);
        EXPECT_EQ(rig.matchIDs(), c.ids);
        EXPECT_EQ(rig.library->isSearching(), c.searching);
        // The sections must be filtered along with the matches, so their rows are added up and
        // compared with the same list.
        std::size_t rows = 0;
        for (const auto& section : rig.library->sections()) rows += section.rows.size();
        EXPECT_EQ(rows, c.ids.size());
    }

    rig.library->setQuery("standup");
    const int before = rig.notifications;
    rig.library->setQuery("standup");
    EXPECT_EQ(rig.notifications, before) << "the same query changes nothing";

    rig.library->setOpenNoteID("cafe");
    ASSERT_TRUE(rig.library->openRow());
    EXPECT_EQ(rig.library->openRow()->title, "Caf\u00e9 visit") << "found while the search hides it";
    // The query is still "standup", yet both hidden notes get a row, as rows are looked up among
    // all notes. The unknown id is left out of the map, not given an empty row.
    const auto rows = rig.library->rowModels({"undated", "missing", "cafe"});
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at("undated").sectionID, "undated");
}

TEST(LibraryModel, AnAdoptedDocumentGivesWayToTheNextRefresh) {
    ModelRig rig;
    rig.library->refresh();
    // Adopting takes effect at once, without the queue, and doesn't cancel the read under way.
    // That read's failure still sets the error below, but leaves the adopted rows in place.
    rig.library->adopt(documentOf({listed("adopted", "Adopted")}));
    EXPECT_EQ(rig.matchIDs(), std::vector<std::string>{"adopted"});
    rig.reads->answer(0, QuillCLI::CLIError("Could not read the status document: no"));
    rig.settle([&] { return rig.library->loadError().has_value(); });
    EXPECT_EQ(rig.matchIDs(), std::vector<std::string>{"adopted"});

    rig.library->refresh();
    rig.library->adopt(documentOf({listed("adopted", "Adopted")}));
    rig.reads->answer(1, documentOf({listed("read", "Read")}));
    // The adopted document already has one note, so at(0) can't throw while the read's result is
    // awaited.
    rig.settle([&] { return rig.library->notes().at(0).id == "read"; });
    EXPECT_EQ(rig.library->loadError(), std::nullopt);
}

TEST(LibraryModel, AResultAfterTheModelIsGoneIsDropped) {
    ModelRig rig;
    rig.library->refresh();
    rig.reads->waitStarted(1);
    // Destroys the model while its read is blocked on the other thread, so the answer comes when
    // there is no one left to take it.
    rig.library.reset();
    rig.reads->answer(0, documentOf({listed("late", "Late")}));
    // The posted result runs, finds no model and touches nothing.
    EXPECT_GE(rig.queue.runFor(0.3), 1u);
}

TEST(LibraryModel, ReadsARealStoreAndCountsItsInbox) {
    TemporaryFolder folder;
    tarnwick::Store store(folder / "store");
    store.ensureLayout();
    for (const std::string id : {"2025-03-01-1000-one", "2025-03-02-1000-two"}) {
        tarnwick::Note note;
        note.id = id;
        note.type = "memo";
        note.source = "hotkey";
        // The id's first ten characters are the date, so each note is captured at ten o'clock on
        // the day its id names.
        note.captured = tarnwick::NoteTimestamp::fromISO(id.substr(0, 10) + "T10:00:00+00:00");
        note.title = "Note " + id;
        note.sourceUUID = id;
        note.engine = "none";
        note.quality = "pending";
        store.writeNote(note);
    }
    // Only a file in the inbox, not a note: it must show in the waiting count and not in the
    // number of notes.
    testsupport::writeFile(store.inboxDir() / "late.m4a", "still being written");

    platform::MainQueue& queue = platform::MainQueue::shared();
    Library library(QuillStore{store.root(), true}, LibraryEffects::live());
    library.refresh();
    // Waits for either outcome, so a failed read ends the wait at once and the next check reports
    // its error instead of a timeout.
    ASSERT_TRUE(queue.runUntil([&] { return library.document().has_value() || library.loadError().has_value(); }, 30));
    ASSERT_EQ(library.loadError(), std::nullopt);
    EXPECT_EQ(library.document()->store.noteCount, 2);
    EXPECT_EQ(library.notes().size(), 2u);
    EXPECT_EQ(library.inboxWaiting(), 1);
    // The notes were written oldest first, so this order can't simply be the order of writing.
    EXPECT_EQ(library.notes()[0].id, "2025-03-02-1000-two") << "newest first";
}

}  // namespace
}  // namespace quillbay
