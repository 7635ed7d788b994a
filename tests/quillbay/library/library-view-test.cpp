// The notes screen drawn from posed libraries: its sections, banner and truncation line
// read from the accessibility tree, the empty states, the footer, and the toast's
// announcements.

#include "quillbay/library/view/library-view.hpp"
#include "quillbay/library/view/library-view-choices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/posed-library.hpp"
#include "support/keyboard-walk.hpp"
#include "support/rendered-images.hpp"
#include "support/recording-announcer.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

// Walks the tree parent first and skips empty labels. It appends without clearing, so a caller
// that reuses its vector must empty it first, or labels of an earlier screen would satisfy later
// checks.
void gatherScreenLabels(const AccessibilityNode& node, std::vector<std::string>& labels) {
    if (!node.label.empty()) labels.push_back(node.label);
    for (const auto& child : node.children) gatherScreenLabels(child, labels);
}

// Matches any part of a label, because one element may read several texts together. Choose the
// texts for absence checks with that in mind: "0 notes" is also found inside "240 notes".
bool screenSays(const std::vector<std::string>& labels, const std::string& text) {
    return std::any_of(labels.begin(), labels.end(), [&](const std::string& label) { return label.find(text) != std::string::npos; });
}

// A note screen that reads nothing in the background and copies to its own pasteboard; the
// store keeps the names given for every note.
// names and, when given, transcript are every note's as the store keeps them.
std::shared_ptr<const NoteDetail::Effects> quietNoteScreen(std::shared_ptr<Pasteboard> pasteboard = std::make_shared<MemoryPasteboard>(),
                                                           NoteDetail::Names names = {}, std::optional<std::string> transcript = std::nullopt) {
    NoteDetail::Effects effects;
    // Without a transcript this effect stays as the default has it. With one, the text is moved
    // into the closure, which then hands out a fresh copy for each call, whatever note is asked
    // for.
    if (transcript)
        effects.transcript = [text = std::move(*transcript)](const NoteSummary&, const std::filesystem::path&) { return text; };
    effects.speakers = [names = std::move(names)](const std::filesystem::path&, const std::string&) { return names; };
    // Drops the work it is given without running it, so whatever the screen would load this way
    // never arrives during a test.
    effects.background = [](std::function<void()>) {};
    // Throws instead of giving voices, so no test can come to depend on a voice store that it did
    // not set up.
    effects.voices = [](const std::filesystem::path&) -> std::shared_ptr<NoteDetail::Voices> { throw std::logic_error("no voices here"); };
    effects.videoState = [](const std::filesystem::path&) { return NoteVideoState::missing(); };
    // Both report success without touching the desktop.
    effects.openFile = effects.revealFile = [](const std::filesystem::path&) { return true; };
    effects.pasteboard = std::move(pasteboard);
    effects.announce = [](const std::string&) {};
    effects.now = [] { return NoteDetail::Clock::now(); };
    effects.recognitionEnabled = [] { return false; };
    // No test keeps a handle on this scheduler, so none can move it on. The note screen test
    // relies on that when it expects "Copied" to be still up after another note was opened.
    effects.scheduler = std::make_shared<platform::ManualScheduler>();
    return std::make_shared<const NoteDetail::Effects>(std::move(effects));
}

// The view over a store at /srv/quill.
LibraryView viewAtSrv(Library* library, std::function<void()> wantsTyping = {}) {
    // The view holds a bare pointer, so the library must outlive the view and any host made from
    // it. The tests declare the library first, and it is then destroyed last.
    LibraryView view(library, std::move(wantsTyping));
    // Only a path for the view to show and pass on; the posed libraries get their notes from the
    // document, not from this folder.
    view.storeRoot = "/srv/quill";
    view.noteEffects = quietNoteScreen();
    return view;
}

harness::LibraryPose fixtureLibrary() {
    StatusDocument document;
    document.store.exists = true;
    // The store claims 240 notes while three are listed, with the truncated flag set to match.
    // Texts built from the total ("240 notes") and from the list ("Showing the newest 3") can thus
    // be told apart.
    document.store.noteCount = 240;
    document.notesTruncated = true;
    document.voiceMemos.access = "ok";
    // Newest first, with two notes in March and one in February.
    const std::vector<std::pair<std::string, std::string>> notes = {
        {"retro", "2025-03-09T10:00:00Z"}, {"standup", "2025-03-08T09:00:00Z"}, {"planning", "2025-02-02T09:00:00Z"}};
    for (const auto& [id, captured] : notes) {
        NoteSummary note;
        note.id = id;
        // The keyboard walk test counts note rows by the prefix "The " (and "Older " for added
        // ones), so a change of these titles must be made there as well.
        note.title = "The " + id;
        note.captured = captured;
        // The haystack holds the id alone, so a search for "retro" finds one note although "The"
        // stands in every title.
        note.haystack = id;
        note.summary = "What was said in the " + id + ".";
        document.notes.push_back(note);
    }
    harness::LibraryPose pose;
    pose.document = document;
    pose.inboxWaiting = 2;
    return pose;
}

// Adds `count` notes after the fixture's, "older 0" on, each a copy of its last.
void addOlderNotes(harness::LibraryPose& pose, int count) {
    for (int i = 0; i < count; ++i) {
        // Copied before the push, since growing the vector may move its elements. There must be a
        // note to copy, as back() on an empty list is undefined. From the second round on the copy
        // is of the note just added, but only id and title change, so date, haystack and summary
        // remain those of "planning". The store's total is left alone.
        NoteSummary note = pose.document->notes.back();
        note.id = "older " + std::to_string(i);
        note.title = "Older " + std::to_string(i);
        pose.document->notes.push_back(note);
    }
}

std::vector<std::string> screenLabels(Library& library, const std::string& rendering = "") {
    // A new host and view for each call, so what is read depends on the library's state alone and
    // nothing carries over from an earlier screen. A picture is written only when a name is given.
    ViewHost host(View(viewAtSrv(&library)).environment(offscreenRender, true), {420, 640});
    if (!rendering.empty()) host.render(2, Color::black()).savePng(testsupport::renderedImagePath(rendering));
    std::vector<std::string> labels;
    gatherScreenLabels(host.accessibilityTree(), labels);
    return labels;
}

TEST(LibraryView, AListedStoreShowsItsSectionsBannerRowsAndTruncationLine) {
    auto library = harness::libraryInPose(fixtureLibrary());
    const auto labels = screenLabels(*library, "library-notes");
    EXPECT_TRUE(screenSays(labels, "Library"));
    EXPECT_TRUE(screenSays(labels, "240 notes"));
    EXPECT_TRUE(screenSays(labels, "2 recordings waiting to be filed"));
    EXPECT_TRUE(screenSays(labels, "Showing the newest 3"));
    EXPECT_TRUE(screenSays(labels, "The retro"));
    EXPECT_TRUE(screenSays(labels, "The planning"));
    // The sections, in the order of the rows.
    std::vector<std::string> sections;
    // The titles are taken from the library, so the test fixes that the screen shows every section
    // without fixing how sections are worded.
    for (const auto& section : library->sections()) sections.push_back(section.title);
    for (const auto& title : sections) EXPECT_TRUE(screenSays(labels, title)) << title;
    EXPECT_TRUE(screenSays(labels, "Import Voice Memos"));
}

TEST(LibraryView, TheNotesAreaShowsEachEmptyState) {
    struct Row {
        const char* name;
        harness::LibraryPose pose;
        std::string says;
        std::vector<std::string> absent;
    };
    // The failed pose keeps its notes and its two waiting recordings, so the texts listed as
    // absent prove that the error hides rows and banner, not that there was nothing to show.
    harness::LibraryPose failed = fixtureLibrary();
    failed.loadError = "permission denied";
    harness::LibraryPose searched = fixtureLibrary();
    searched.query = "  zebra ";
    // Notes, total and inbox are emptied, but the truncated flag stays set. The check for "Showing
    // the newest" therefore shows that an empty list has no truncation line even then.
    harness::LibraryPose empty = fixtureLibrary();
    empty.document->notes.clear();
    empty.document->store.noteCount = 0;
    empty.inboxWaiting = 0;
    const std::vector<Row> rows = {
        {"load error", failed, "Couldn't read your notes", {"The retro", "recordings waiting"}},
        {"loading", harness::LibraryPose{}, "Reading your notes", {"recordings waiting"}},
        {"no matches", searched, "No matches for \u201czebra\u201d", {"The retro", "Showing the newest"}},
        {"no notes", empty, "No notes yet", {"Showing the newest"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto library = harness::libraryInPose(row.pose);
        const auto labels = screenLabels(*library);
        EXPECT_TRUE(screenSays(labels, row.says));
        for (const auto& text : row.absent) EXPECT_FALSE(screenSays(labels, text)) << text;
    }
    // The no-notes state carries the Voice Memos offer; the error its detail.
    auto library = harness::libraryInPose(empty);
    EXPECT_TRUE(screenSays(screenLabels(*library), "Have recordings in Voice Memos?"));
    // Replacing the library destroys the previous one. That is fine here because the host that
    // pointed to it ended inside screenLabels.
    library = harness::libraryInPose(failed);
    EXPECT_TRUE(screenSays(screenLabels(*library), "permission denied"));
}

// A notes folder that cannot be listed (a file stands where it should be) is no store yet
// to come: the list says the read failed and why, the document stays for the settings
// pane's blockers, and once the folder is mended a new read shows the store again.
TEST(LibraryView, ANotesFolderThatCannotBeListedShowsTheFailureNotAStoreToCome) {
    namespace fs = std::filesystem;
    testsupport::TemporaryFolder folder;
    const fs::path root = folder / "quill";
    fs::create_directories(root);
    // A plain file under the folder's name makes listing it fail with ENOTDIR, while the store's
    // root itself exists.
    testsupport::writeFile(root / "notes", "not a folder");
    // Live effects, unlike the posed libraries: this test reads the disk, and results come back
    // through the main queue, which has to be run for them to arrive.
    Library library(QuillStore{root, true}, LibraryEffects::live());
    auto& queue = platform::MainQueue::shared();
    const auto read = [&] {
        library.refresh();
        // Waits until loading has ended with either a document or an error, and gives up at the
        // limit of 30. On a first read neither is there yet; on a later one the old values already
        // meet the second half, so a caller that needs new contents must wait for them too.
        return queue.runUntil([&] { return !library.loading() && (library.document() || library.loadError()); }, 30);
    };
    ASSERT_TRUE(read());
    // The system's own wording is asked for, because the text for ENOTDIR differs between
    // platforms.
    const std::string failure = "could not list " + (root / "notes").string() + ": " + std::strerror(ENOTDIR);
    EXPECT_EQ(library.loadError(), failure);
    // Stops the test here if there is no document, since the next line reads through it.
    ASSERT_TRUE(library.document());
    const auto& blockers = library.document()->blockers;
    EXPECT_TRUE(std::any_of(blockers.begin(), blockers.end(), [](const Blocker& b) { return b.id == "notes-unlisted"; }));
    EXPECT_EQ(LibraryViewChoices::content(library), LibraryViewChoices::Content::loadError);

    LibraryView view(&library, {});
    // Not viewAtSrv, because this view must point at the folder that is really read.
    view.storeRoot = root;
    view.noteEffects = quietNoteScreen();
    // Each call hosts a copy of the same view anew. The copies share the library pointer, so the
    // second call sees what the second read brought.
    const auto labelsNow = [&] {
        ViewHost host(View(view).environment(offscreenRender, true), {420, 640});
        std::vector<std::string> labels;
        gatherScreenLabels(host.accessibilityTree(), labels);
        return labels;
    };
    auto labels = labelsNow();
    EXPECT_TRUE(screenSays(labels, "Couldn't read your notes"));
    EXPECT_TRUE(screenSays(labels, failure));
    EXPECT_TRUE(screenSays(labels, "Try again"));
    EXPECT_FALSE(screenSays(labels, "Your library starts here"));
    // A failed listing must not pass for an empty store, so no count may be shown.
    EXPECT_FALSE(screenSays(labels, "0 notes"));

    // The file has to go first: a folder cannot be created where a file stands.
    fs::remove(root / "notes");
    fs::create_directories(root / "notes");
    ASSERT_TRUE(read());
    // read() can be satisfied by the document and error left from the first read, so this second
    // wait is what makes sure that the mended folder's result has arrived.
    ASSERT_TRUE(queue.runUntil([&] { return !library.loadError(); }, 30));
    labels = labelsNow();
    EXPECT_TRUE(screenSays(labels, "No notes yet"));
    EXPECT_TRUE(screenSays(labels, "0 notes"));
    EXPECT_FALSE(screenSays(labels, "Couldn't read your notes"));
}

// What keeps the store from working is a card above the notes, opened in place; a store
// still to be made is left to the empty state that explains it, and a failed read to its own.
TEST(LibraryView, TheStoresBlockersAreCardsAboveTheNotes) {
    Blocker blocker;
    blocker.id = "unreadable-notes";
    blocker.severity = "degraded";
    blocker.title = "2 note files cannot be parsed";
    blocker.detail = "A hand edit left the frontmatter invalid.";
    blocker.steps = {"Fix the frontmatter by hand."};
    harness::LibraryPose blocked = fixtureLibrary();
    blocked.document->blockers = {blocker};
    auto library = harness::libraryInPose(blocked);
    // Closed, the card gives its title and keeps its steps back.
    auto labels = screenLabels(*library, "library-blocker-closed");
    EXPECT_TRUE(screenSays(labels, blocker.title));
    EXPECT_TRUE(screenSays(labels, "The retro"));
    EXPECT_FALSE(screenSays(labels, "Fix the frontmatter by hand."));
    // The open card is named by the blocker's id and kept in the library, which is why the
    // entirely new host of the next call shows it open.
    library->setOpenBlocker(blocker.id);
    labels = screenLabels(*library, "library-blocker-open");
    EXPECT_TRUE(screenSays(labels, "Fix the frontmatter by hand."));

    struct Row {
        const char* name;
        harness::LibraryPose pose;
        std::string says;
    };
    // Both poses start from the blocked one and keep its blocker, so the missing title below means
    // that the card was withheld.
    harness::LibraryPose toBeMade = blocked;
    toBeMade.document->store.exists = false;
    toBeMade.document->notes.clear();
    toBeMade.document->store.noteCount = 0;
    harness::LibraryPose failed = blocked;
    failed.loadError = "permission denied";
    for (const Row& row : {Row{"store still to be made", toBeMade, "Your library starts here"},
                           Row{"failed read", failed, "Couldn't read your notes"}}) {
        SCOPED_TRACE(row.name);
        auto shown = harness::libraryInPose(row.pose);
        const auto heard = screenLabels(*shown);
        EXPECT_TRUE(screenSays(heard, row.says));
        EXPECT_FALSE(screenSays(heard, blocker.title));
    }
}

TEST(LibraryView, EachNewToastIsAnnouncedOnceAndOneAlreadyUpIsNot) {
    // Set up before the window exists, so that an announcement made on first show would be caught.
    // The texts are held by reference and grow as the test goes on.
    testsupport::AnnouncerScope announcer;
    const auto& heard = announcer.texts();
    harness::LibraryPose pose = fixtureLibrary();
    // Up before the window is, so it must not be announced. It stands for a toast the user was
    // already told of.
    pose.posedToast = Library::ToastMessage{"Deleted", Library::ToastMessage::Kind::success};
    auto library = harness::libraryInPose(pose);
    Window window(viewAtSrv(library.get()), {420, 640}, "library");
    window.show();
    // Two updates after each step, so that something the first one sets off still gets an update
    // before the check.
    const auto settle = [&] {
        window.host().update();
        window.host().update();
    };
    settle();
    EXPECT_TRUE(heard.empty());
    // While a run is in flight, a report is a failure toast.
    Library::RunState running;
    running.running = true;
    library->setRun(running);
    library->setScreen(Library::Screen::notes);
    library->report("Delete", "The store is locked");
    settle();
    library->report("Delete", "The store is locked");  // the same toast again: no change
    settle();
    library->report("Delete", "Nothing was deleted");
    settle();
    // Three reports give two announcements, in order. The toast posed at the start is not among
    // them.
    EXPECT_EQ(heard, (std::vector<std::string>{"The store is locked", "Nothing was deleted"}));
}

// For a rectangle at 10, 20 that is 100 wide and 30 high this gives 60, 35.
Point centreOf(const Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

TEST(LibraryView, ThePointerOverTheSearchFieldLightensItsEdgeAndRedrawsTheFieldAlone) {
    auto library = harness::libraryInPose(fixtureLibrary());
    // The clock is not advanced in this test, so the lighter edge has to show on the next update
    // without any time passing.
    ManualFrameClock clock;
    ViewHost host(viewAtSrv(library.get()), {420, 640}, &clock);
    // Kept in a variable because find gives a pointer into the tree. The frame is copied out below
    // for the same reason.
    const auto fieldTree = host.accessibilityTree();
    const AccessibilityNode* field = fieldTree.find("Search notes");
    ASSERT_TRUE(field);
    const Rect fieldFrame = field->frame;
    // Drawn before the pointer moves, as the picture to compare with.
    const Image resting = host.render(2, Color::black());
    host.pointerMoved(centreOf(fieldFrame));
    const Rect damage = host.update().damage;
    // The field's surface, 30 points high around its text, and no more of the screen.
    EXPECT_GE(damage.y, fieldFrame.y + fieldFrame.height / 2 - 16);
    // Half the surface is 15 points, and one more is allowed on each side. With the text's middle
    // at y 100, the redrawn part must lie between 84 and 116.
    EXPECT_LE(damage.maxY(), fieldFrame.y + fieldFrame.height / 2 + 16);
    const Image hovered = host.render(2, Color::black());
    int lighter = 0;
    for (int y = 0; y < resting.height(); ++y)
        for (int x = 0; x < resting.width(); ++x) {
            const Color before = resting.pixel(x, y), after = hovered.pixel(x, y);
            // Unchanged pixels are passed over; the two checks below apply to each one that
            // differs.
            if (before.red == after.red && before.green == after.green && before.blue == after.blue) continue;
            SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
            // The picture has two pixels to a point, so a pixel's middle is halved to get points:
            // pixel 101 lies at 50.75. A change outside the damage would mean that the update
            // reported too little to redraw.
            EXPECT_TRUE(damage.contains({(x + 0.5) / 2, (y + 0.5) / 2}));
            // Compares the sums of the channels, so the test asks for a lighter colour without
            // naming one.
            EXPECT_GT(after.red + after.green + after.blue, before.red + before.green + before.blue);
            ++lighter;
        }
    // Without a changed pixel the loop would check nothing and pass, so at least one is required.
    EXPECT_GT(lighter, 0);
}

TEST(LibraryView, TypingInTheSearchFieldFiltersTheNotesAndAClickAsksForTheKeyboard) {
    auto library = harness::libraryInPose(fixtureLibrary());
    int wants = 0;
    // The callback counts how often the view asks for the keyboard. The host itself is never made
    // the key window here; the test feeds it presses directly.
    ViewHost host(viewAtSrv(library.get(), [&] { ++wants; }), {420, 640});
    const AccessibilityNode tree = host.accessibilityTree();
    const AccessibilityNode* field = tree.find("Search notes");
    ASSERT_TRUE(field);
    const Rect fieldFrame = field->frame;
    // The magnifier, left of the text entry: the host hears of it, the field stays unfocused.
    host.pointerPressed({fieldFrame.x - 12, fieldFrame.y + fieldFrame.height / 2});
    host.pointerReleased({fieldFrame.x - 12, fieldFrame.y + fieldFrame.height / 2});
    // A press and its release together make one request, not two.
    EXPECT_EQ(wants, 1);
    EXPECT_FALSE(host.editingText());
    host.pointerPressed(centreOf(fieldFrame));
    host.pointerReleased(centreOf(fieldFrame));
    EXPECT_EQ(wants, 2);
    EXPECT_TRUE(host.editingText());
    // Each key must be reported as taken, one character at a time, as from a keyboard. The query
    // follows without a return key.
    for (const char* typed : {"r", "e", "t", "r", "o"}) EXPECT_TRUE(host.keyPressed(KeyPress{Key::other, typed}));
    EXPECT_EQ(library->query(), "retro");
    std::vector<std::string> labels;
    gatherScreenLabels(host.accessibilityTree(), labels);
    // One listed note has "retro" in its haystack, and the count is given out of the store's 240,
    // not the three listed.
    EXPECT_TRUE(screenSays(labels, "1 of 240 notes"));
    EXPECT_TRUE(screenSays(labels, "Clear the search"));
    EXPECT_FALSE(screenSays(labels, "The planning"));
    // Escape is the panel's, not the field's.
    EXPECT_FALSE(host.keyPressed(KeyPress{Key::escape, ""}));
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("library-searching"));
    // A tree is a picture of one moment. The one taken at the start was made before there was a
    // search to clear, so the button has to be looked up in a new one.
    const AccessibilityNode searched = host.accessibilityTree();
    const AccessibilityNode* clear = searched.find("Clear the search");
    ASSERT_TRUE(clear);
    EXPECT_TRUE(host.performAccessibilityAction(clear->id, "press"));
    EXPECT_EQ(library->query(), "");
}

// The element of the view given the identity, in the host's frames.
std::optional<Rect> identifiedFrame(ViewHost& host, const std::string& identity) {
    // Compares the end of the path, with the "#" included so that only a whole identity fits:
    // "older 2" does not match a path ending in "#older 29". The size is checked first because the
    // unsigned subtraction would wrap for a shorter path. No value means that the host has no such
    // element at the moment, which the list and log tests use to tell which rows are made.
    const std::string suffix = "#" + identity;
    for (const auto& f : host.frames())
        if (f.path.size() >= suffix.size() && f.path.compare(f.path.size() - suffix.size(), suffix.size(), suffix) == 0) return f.frame;
    return std::nullopt;
}

Library::RunState runOfLines(int count) {
    Library::RunState run;
    run.label = "Transcribe the inbox";
    run.running = true;
    run.lines.push_back({platform::Uuid::random(), Library::LogLine::Stream::system, "$ quill ingest --recordings"});
    for (int i = 1; i < count; ++i) run.lines.push_back({platform::Uuid::random(), Library::LogLine::Stream::stdout, "line " + std::to_string(i)});
    return run;
}

TEST(LibraryView, TheRunLogFollowsNewLinesButStartsAtTheTop) {
    harness::LibraryPose pose = fixtureLibrary();
    pose.screen = Library::Screen::log;
    pose.run = runOfLines(120);
    auto library = harness::libraryInPose(pose);
    ManualFrameClock clock;
    auto pasteboard = std::make_shared<MemoryPasteboard>();
    LibraryView view = viewAtSrv(library.get());
    // Text copied from the log goes here, not to the pasteboard of whoever runs the tests.
    view.pasteboard = pasteboard;
    ViewHost host(view, {420, 400}, &clock);
    const auto firstLine = identifiedFrame(host, library->run().lines.front().id.text());
    ASSERT_TRUE(firstLine);
    // Remembered as the place of an unscrolled log; the later checks for scrolling and for the
    // return to the top both compare with it.
    const double logTop = firstLine->y;
    EXPECT_LT(logTop, 200);  // the first line shows: nothing scrolled on first show
    // The lines far below are not made yet.
    const auto madeLines = [&] {
        // Counts the lines that have a frame in the host. With 120 lines, staying under 60 shows
        // that lines out of sight are not built.
        int made = 0;
        for (const auto& line : library->run().lines) made += identifiedFrame(host, line.id.text()).has_value();
        return made;
    };
    EXPECT_LT(madeLines(), 60);
    EXPECT_FALSE(identifiedFrame(host, library->run().lines.back().id.text()));
    std::vector<std::string> labels;
    gatherScreenLabels(host.accessibilityTree(), labels);
    EXPECT_TRUE(screenSays(labels, "File the inbox"));
    EXPECT_TRUE(screenSays(labels, "Running\u2026"));
    EXPECT_TRUE(screenSays(labels, "Stop"));

    // A new line: the log eases down to it within 0.12 s.
    Library::RunState run = library->run();
    // The run is changed in a copy and set as a whole, which is how the library and its view learn
    // of the new line.
    run.lines.push_back({platform::Uuid::random(), Library::LogLine::Stream::stderr, "the newest"});
    library->setRun(run);
    host.update();
    // The update before this takes in the line with the clock still. Then 0.05 s falls within the
    // movement, and a further 0.1 s makes 0.15 s, past its end.
    clock.advance(0.05);
    host.update();
    clock.advance(0.1);
    host.update();
    const auto newest = identifiedFrame(host, run.lines.back().id.text());
    const auto anchor = identifiedFrame(host, "bottom");
    // Both are read through below, so the test stops if either is absent.
    ASSERT_TRUE(newest && anchor);
    EXPECT_GT(newest->y, logTop);
    // The host is 400 high, so the end of the log must lie inside it, not merely near it.
    EXPECT_LT(anchor->maxY(), 400);
    // The first line went up out of sight: far above, or no longer made at all.
    const auto first = identifiedFrame(host, run.lines.front().id.text());
    // The frame in the message is read only when the check fails, and it can fail only with a
    // frame there, so the missing value is not read.
    EXPECT_TRUE(!first || first->y < logTop - 1000) << first->y;
    EXPECT_LT(madeLines(), 60);
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("library-log-following"));

    // A line's text is selectable and Ctrl-C copies it.
    const Point start{newest->x + 1, newest->y + newest->height / 2};
    host.pointerPressed(start);
    // Dragged well past the end of the text, so that the selection takes in the whole line
    // whatever its width.
    host.pointerMoved({newest->x + 400, start.y});
    host.pointerReleased({newest->x + 400, start.y});
    EXPECT_TRUE(host.keyPressed({Key::other, "c", false, true, false, EditCommand::copy}));
    EXPECT_EQ(pasteboard->string(), "the newest");

    // Ended, the Stop row goes; back to the notes and into the log again, it starts at the top.
    run.running = false;
    run.exitCode = 0;
    library->setRun(run);
    library->setScreen(Library::Screen::notes);
    // This update lets the log screen be taken down before it is asked for again. Without it both
    // switches would fall into one update and the view could see no change at all.
    host.update();
    library->setScreen(Library::Screen::log);
    host.update();
    // Exactly where it was on first show, although the log had been scrolled to its end before.
    EXPECT_EQ(identifiedFrame(host, run.lines.front().id.text())->y, logTop);
    labels.clear();
    gatherScreenLabels(host.accessibilityTree(), labels);
    EXPECT_TRUE(screenSays(labels, "Finished"));
    // This holds for a run that ended well. After a failure the header reads "Stopped with an
    // error", which contains "Stop" too.
    EXPECT_FALSE(screenSays(labels, "Stop"));
}

TEST(LibraryView, TheNoteScreenWithoutItsRowGoesBackToTheList) {
    harness::LibraryPose pose = fixtureLibrary();
    pose.screen = Library::Screen::note;
    pose.openNoteID = "gone";
    auto library = harness::libraryInPose(pose);
    ViewHost host(viewAtSrv(library.get()), {420, 640});
    // The view finds that the open note is not in the document and sends the library back itself;
    // nothing else in the test changes the screen.
    host.update();
    host.update();
    EXPECT_EQ(library->screen(), Library::Screen::notes);
    EXPECT_EQ(library->openNoteID(), std::nullopt);
}

TEST(LibraryView, ReturningFromANoteCentresItsRow) {
    harness::LibraryPose pose = fixtureLibrary();
    addOlderNotes(pose, 30);  // enough that the last lies below the fold
    pose.screen = Library::Screen::note;
    // The last of the 30 added notes, numbered from 0, and so the last row of the list.
    pose.openNoteID = "older 29";
    auto library = harness::libraryInPose(pose);
    ViewHost host(viewAtSrv(library.get()), {420, 640});
    host.update();
    library->setScreen(Library::Screen::notes);  // back, with the last opened note set
    host.update();
    host.update();
    const auto row = identifiedFrame(host, "older 29");
    ASSERT_TRUE(row);
    const double middle = row->y + row->height / 2;
    // The bounds are wide because no rows follow this one that could be scrolled up to bring it to
    // the exact middle.
    EXPECT_GT(middle, 200);
    EXPECT_LT(middle, 640);
    // Scrolled by hand, it stays where the user put it while the list stays up.
    host.scrolled({200, 400}, 0, -100);
    // A query of one blank is no search, so the rows stay the same while the library still reports
    // a change. That update must not centre the row a second time: the 100 points scrolled have to
    // remain.
    library->setQuery(" ");
    host.update();
    EXPECT_NEAR(identifiedFrame(host, "older 29")->y, row->y + 100, 0.5);
}

TEST(LibraryView, TheWheelScrollsTheListToItsLastRow) {
    harness::LibraryPose pose = fixtureLibrary();
    addOlderNotes(pose, 30);
    auto library = harness::libraryInPose(pose);
    ViewHost host(viewAtSrv(library.get()), {420, 640});
    host.update();
    EXPECT_FALSE(identifiedFrame(host, "older 29")) << "the last row is not made while the top shows";
    // Down by the wheel's steps until the last row's bottom is in view, above the footer.
    std::optional<Rect> last;
    // At most 200 steps of 40 points, 8000 in all, so a list that does not scroll ends in a
    // failure and not in an endless loop. The frame is looked up again each step, as the row has
    // none until it comes near.
    for (int step = 0; step < 200 && !(last && last->maxY() <= 600); ++step) {
        host.scrolled({200, 400}, 0, 40);
        host.update();
        last = identifiedFrame(host, "older 29");
    }
    ASSERT_TRUE(last);
    EXPECT_LE(last->maxY(), 600);
    EXPECT_FALSE(identifiedFrame(host, "retro")) << "the first row went out of the made part";
}

TEST(LibraryView, EveryScreenPassesTheKeyboardWalkAndTabReachesEveryRow) {
    struct Case {
        const char* name;
        std::function<void(harness::LibraryPose&)> pose;
        std::size_t rows;  // note rows among the stops
    };
    // Declared outside the cases because the run log's case captures it by reference and reads it
    // in the loop below.
    Library::RunState finished;
    finished.label = "Transcribe the inbox";
    finished.exitCode = 0;
    finished.lines.push_back({platform::Uuid::random(), Library::LogLine::Stream::system, "$ quill ingest recordings"});
    const std::vector<Case> cases = {
        {"the notes", [](harness::LibraryPose&) {}, 3},
        {"a long list, all of it", [](harness::LibraryPose& pose) { addOlderNotes(pose, 40); }, 43},
        {"no matches", [](harness::LibraryPose& pose) { pose.query = "nothing like it"; }, 0},
        {"a load error", [](harness::LibraryPose& pose) { pose.loadError = "The store cannot be read."; }, 0},
        {"the run log", [&](harness::LibraryPose& pose) {
             pose.screen = Library::Screen::log;
             pose.run = finished;
         }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::LibraryPose pose = fixtureLibrary();
        // The change has to be made before the library is built from the pose.
        c.pose(pose);
        auto library = harness::libraryInPose(pose);
        ManualFrameClock clock;
        // In the panel's margin, which the rows and the banner reach into, rings and all.
        ViewHost host(View(viewAtSrv(library.get())).padding(16), {452, 672}, &clock);
        // The host measures 452 by 672: the usual 420 by 640 with 16 points added on each side,
        // which leaves the view its normal size.
        const auto walk = testsupport::expectAccessibleWalk(host);
        // Note rows are told from other stops by how their names begin. The load error's text also
        // starts with "The ", so its expected 0 relies on that text not being a stop.
        const std::size_t rows = std::count_if(walk.forward.begin(), walk.forward.end(), [](const testsupport::KeyboardStop& stop) {
            return stop.name.starts_with("The ") || stop.name.starts_with("Older ");
        });
        EXPECT_EQ(rows, c.rows);
    }
}

// Presses the first element labelled so; false when there is none or it takes no press.
bool pressLabelled(ViewHost& host, const std::string& label) {
    const auto tree = host.accessibilityTree();
    const AccessibilityNode* node = tree.find(label);
    // The node points into the tree above, which must stay alive until the press is done.
    return node && host.performAccessibilityAction(node->id, "press");
}

TEST(LibraryView, TheNoteScreenShowsTheOpenNoteAndSendsItsRequestsToTheLibrary) {
    harness::LibraryPose pose = fixtureLibrary();
    pose.screen = Library::Screen::note;
    pose.openNoteID = "retro";
    pose.aiFolderMembers = {"retro"};
    // Guards the list of deletions, as the action may run on another thread than the test's.
    std::mutex lock;
    std::vector<std::vector<std::string>> deleted;
    LibraryEffects effects;
    // Holds its own copy of the document, so a read after the deletion still lists all three
    // notes. That is why "retro" can be opened again at the end.
    effects.readStatus = [document = *pose.document](const std::filesystem::path&) -> LibraryEffects::StatusResult { return document; };
    effects.countInbox = [](const std::filesystem::path&) { return std::int64_t{0}; };
    effects.runAction = [&](const QuillCLI::Action& action, const std::filesystem::path&, const std::function<bool()>&,
                            const QuillCLI::Lines&, const QuillCLI::Lines&) {
        std::lock_guard guard(lock);
        // Other actions give a null pointer here and are not recorded, but they succeed with 0 as
        // well.
        if (const auto* deletion = std::get_if<QuillCLI::Delete>(&action)) deleted.push_back(deletion->ids);
        return 0;
    };
    effects.forgetVoices = [](const std::filesystem::path&, const std::string&) {};
    effects.scheduler = std::make_shared<platform::ManualScheduler>();
    auto library = harness::libraryInPose(pose, QuillStore{"/srv/quill", true}, effects);
    auto pasteboard = std::make_shared<MemoryPasteboard>();
    LibraryView view = viewAtSrv(library.get());
    view.noteEffects = quietNoteScreen(pasteboard, {{1, "Ann"}}, "[0:00] [speaker 1] Hello there.\n\n[0:04] [speaker 2] Hi.\n");
    ViewHost host(View(view).environment(offscreenRender, true), {420, 640});
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("library-note-screen"));
    std::vector<std::string> labels;
    gatherScreenLabels(host.accessibilityTree(), labels);
    for (const std::string text : {"The retro", "Back to the library", "In the AI folder", "Transcript", "Copy transcript"})
        EXPECT_TRUE(screenSays(labels, text)) << text;
    EXPECT_FALSE(screenSays(labels, "Search notes"));

    // Copied, then another note opened while the screen stays up: the same screen shows it,
    // still in its copied look.
    ASSERT_TRUE(pressLabelled(host, "Copy transcript"));
    // The times are dropped, speaker 1 gets the stored name, speaker 2 keeps its number for want
    // of one, and the last line break is gone.
    EXPECT_EQ(pasteboard->string(), "[Ann] Hello there.\n\n[speaker 2] Hi.");
    library->open("standup");
    host.update();
    labels.clear();
    gatherScreenLabels(host.accessibilityTree(), labels);
    EXPECT_TRUE(screenSays(labels, "The standup"));
    EXPECT_FALSE(screenSays(labels, "The retro"));
    EXPECT_TRUE(screenSays(labels, "Copied"));
    // Only "retro" is a member of the AI folder, so the mark must go with the note although the
    // screen is the same.
    EXPECT_FALSE(screenSays(labels, "In the AI folder"));

    // Deleting it from its screen is a quiet deletion of that one note, which ends on the list.
    ASSERT_TRUE(pressLabelled(host, "Delete this recording"));
    // The first press brings up the question; this update puts its "Delete" button on the screen,
    // where the next line looks for it.
    host.update();
    ASSERT_TRUE(pressLabelled(host, "Delete"));
    ASSERT_TRUE(platform::MainQueue::shared().runUntil([&] { return !library->run().running; }, 30.0));
    {
        std::lock_guard guard(lock);
        // One deletion with a single id, that of the note now open and not of the one the screen
        // first showed.
        EXPECT_EQ(deleted, (std::vector<std::vector<std::string>>{{"standup"}}));
    }
    EXPECT_EQ(library->screen(), Library::Screen::notes);
    host.update();

    // Back from a note's screen.
    library->open("retro");
    host.update();
    ASSERT_TRUE(pressLabelled(host, "Back to the library"));
    EXPECT_EQ(library->screen(), Library::Screen::notes);
    EXPECT_EQ(library->openNoteID(), std::nullopt);
    // The open note is cleared but the last opened one is kept, as the list needs it to find the
    // row to return to.
    EXPECT_EQ(library->lastOpenedNoteID(), "retro");
    host.update();
    labels.clear();
    gatherScreenLabels(host.accessibilityTree(), labels);
    EXPECT_TRUE(screenSays(labels, "Search notes"));
    // Lets work still queued run now, while the library and the variables captured by the effects
    // are alive.
    platform::MainQueue::shared().runFor(0.2);
}

TEST(LibraryView, FileNowAndImportAreDisabledWhileARunIsInFlightAndAllowIsNot) {
    harness::LibraryPose pose = fixtureLibrary();
    Library::RunState running;
    running.running = true;
    pose.run = running;
    auto library = harness::libraryInPose(pose);
    ViewHost host(View(viewAtSrv(library.get())).environment(offscreenRender, true), {420, 640});
    const auto tree = host.accessibilityTree();
    for (const std::string label : {"File now", "Import Voice Memos"}) {
        const AccessibilityNode* node = tree.find(label);
        ASSERT_TRUE(node) << label;
        EXPECT_TRUE(node->traits.count(AccessibilityTrait::notEnabled)) << label;
        // Looking disabled is not enough: a press sent straight to the element must be refused
        // too.
        EXPECT_FALSE(host.performAccessibilityAction(node->id, "press")) << label;
    }
    EXPECT_TRUE(library->run().lines.empty()) << "nothing started";
    // An idle run, set on the same host, must enable the button again after an update.
    library->setRun(Library::RunState{});
    host.update();
    const auto idle = host.accessibilityTree();
    ASSERT_TRUE(idle.find("File now"));
    EXPECT_FALSE(idle.find("File now")->traits.count(AccessibilityTrait::notEnabled));

    harness::LibraryPose denied = fixtureLibrary();
    denied.document->voiceMemos.access = "denied";
    denied.run = running;
    auto blocked = harness::libraryInPose(denied);
    ViewHost deniedHost(View(viewAtSrv(blocked.get())).environment(offscreenRender, true), {420, 640});
    const auto allow = deniedHost.accessibilityTree();
    const AccessibilityNode* button = allow.find("Allow Full Disk Access in System Settings, then reopen Quillbay");
    ASSERT_TRUE(button);
    // This button only leads to System Settings and starts no run, so a run in flight is no reason
    // to hold it back.
    EXPECT_FALSE(button->traits.count(AccessibilityTrait::notEnabled));
}

}  // namespace
}  // namespace quillbay
