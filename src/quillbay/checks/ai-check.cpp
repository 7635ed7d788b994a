/*
 * Plays one long scenario on the library window and the Use-with-AI window through their
 * accessibility trees, and reports each expectation as passed or failed. run first makes a
 * throwaway store and a private defaults file, then swaps the AskAI environment so that copies,
 * reveals and opened addresses are recorded in memory. The helpers find a labelled element, run
 * its action and pump events until a condition holds or time runs out. The order of the steps
 * matters: the mode chosen first decides what later presses copy, and the note deleted at the end
 * must already be in the AI folder.
 */
#include "quillbay/checks/ai-check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/defaults/user-defaults.hpp"
#include "platform/random/uuid.hpp"
#include "platform/time/time-zone.hpp"
#include "platform/ui/host.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/panel-window.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/ai/model/ai-choice.hpp"
#include "quillbay/ai/model/ask-ai-words.hpp"
#include "quillbay/ai/model/installed-ai-apps.hpp"
#include "quillbay/ai/view/use-with-ai-window.hpp"
#include "quillbay/harness/onboarding-walk.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/library/view/library-view.hpp"
#include "quillbay/panel/view/dudid-panel.hpp"
#include "tarnwick/store/note.hpp"

namespace quillbay::AICheck {

namespace fs = std::filesystem;
using platform::ui::AccessibilityNode;
using platform::ui::AccessibilityRole;
using platform::ui::Rect;

namespace {

// Replaces the file with exactly these bytes; binary mode keeps newlines as they are. A file that
// cannot be opened or fully written throws, which run reports as a fixture that could not be
// built.
void writeText(const fs::path& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose stands first in the condition so the file is closed after a short write too. Buffered
    // bytes may reach the disk only at this point, so its result counts as well.
    if (std::fclose(file) != 0 || !written) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
}

// The local wall-clock time of the instant `ago` seconds before now, with its offset.
tarnwick::NoteTimestamp capturedAgo(std::int64_t now, std::int64_t ago) {
    const std::int64_t t = now - ago;
    const std::int64_t offset = platform::TimeZone::current().offsetAt(t);
    // Shifting the instant by the offset before splitting it as UTC gives local clock fields. With
    // t at 12:00 UTC and an offset of 7200, the fields read 14:00, and the offset stored next
    // tells which instant that was.
    tarnwick::NoteTimestamp captured = tarnwick::NoteTimestamp::fromUTC(t + offset, 0);
    captured.utcOffsetSeconds = offset;
    return captured;
}

// Type and source are the same for every fixture note. The transcript path is not set here, so the
// old-layout note has to add its own.
tarnwick::Note fixtureNote(std::string id, tarnwick::NoteTimestamp captured, std::string title, std::string uuid, std::string engine,
                           std::string quality, double duration) {
    tarnwick::Note note;
    note.id = std::move(id);
    note.type = "memo";
    note.source = "hotkey";
    note.captured = captured;
    note.title = std::move(title);
    note.sourceUUID = std::move(uuid);
    note.engine = std::move(engine);
    note.quality = std::move(quality);
    note.durationSec = duration;
    return note;
}

// Takes off one slash at most and leaves the root "/" whole, so "/a/b/" and "/a/b" compare equal.
std::string withoutTrailingSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Follows symbolic links, so two spellings of one folder give one string, as where /tmp links to
// /private/tmp. A path that cannot be resolved, for instance because it does not exist, is used as
// given.
std::string resolved(const fs::path& path) {
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    return withoutTrailingSlash((error ? path : real).string());
}

// The roles that checkInside measures as controls. Static text is not among them; checkInside adds
// it itself.
bool isInteractive(AccessibilityRole role) {
    return role == AccessibilityRole::button || role == AccessibilityRole::link || role == AccessibilityRole::checkBox ||
           role == AccessibilityRole::switchControl || role == AccessibilityRole::slider || role == AccessibilityRole::textField;
}

// Touching edges count as inside, and the slack absorbs rounding. In an outer width of 560, an
// inner box at x 500 may be 60.005 wide but not 60.02.
bool contains(const Rect& outer, const Rect& inner) {
    constexpr double slack = 0.01;
    return inner.x >= outer.x - slack && inner.y >= outer.y - slack && inner.x + inner.width <= outer.x + outer.width + slack &&
           inner.y + inner.height <= outer.y + outer.height + slack;
}

}  // namespace

// Fills the store with three notes: one with a transcript, one without, and one in the old layout.
// ensureLayout comes first because the last note file is written straight into notes/, which this
// function does not create itself. Failures are thrown to the caller.
Fixture makeFixture(const tarnwick::Store& store) {
    store.ensureLayout();
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // The ids are fixed text while the capture times are counted back from now, so the dates in
    // the ids need not match them. The two sentences are what run later looks for in the copied
    // text.
    Fixture fixture{"2026-09-16-1402-kitchen-quote", "2026-09-16-1415", "2026-07-28-1730-offsite-plan",
                    "The steel beam is extra, and Tobin needs an answer by Friday.",
                    "Book the venue for the twelfth, and ask about the projector."};

    tarnwick::Note transcribed = fixtureNote(fixture.transcribed, capturedAgo(now, 600), "Kitchen extension quote",
                                             "UUID-AI-CHECK-TRANSCRIBED", "apple-speechanalyzer", "apple", 42.0);
    // The sentence is part of the transcript, so finding it on the pasteboard proves that the
    // transcript's words were copied and not just its title or path.
    store.writeNote(transcribed, "Tobin came in at thirty-four thousand for the extension. " + fixture.sentence);

    tarnwick::Note untranscribed = fixtureNote(fixture.untranscribed, capturedAgo(now, 300), "Recording 2026-09-16 14:15",
                                               "UUID-AI-CHECK-UNTRANSCRIBED", "none", "pending", 3.0);
    // No transcript text is passed; the checks on the missing-transcript wording depend on that.
    store.writeNote(untranscribed);

    // The old layout, by hand: the transcript under raw/, the note file directly in notes/.
    const fs::path raw = store.root() / "raw";
    fs::create_directories(raw);
    writeText(raw / (fixture.legacy + ".txt"), "We talked through the offsite. " + fixture.legacySentence);
    // 4,320,000 seconds is 50 days, which puts this note well behind the other two, captured 10
    // and 5 minutes ago.
    tarnwick::Note legacy = fixtureNote(fixture.legacy, capturedAgo(now, 4'320'000), "Offsite plan", "UUID-AI-CHECK-LEGACY",
                                        "apple-speechanalyzer", "apple", 64.0);
    // The path is relative to the store root and must be set before toMarkdown runs below, or the
    // written note would not point to its transcript.
    legacy.transcript = "raw/" + fixture.legacy + ".txt";
    writeText(store.root() / "notes" / (fixture.legacy + ".md"), legacy.toMarkdown());
    return fixture;
}

// Reads the user's standard defaults, not the private ones. run takes this map before and after
// the scenario and compares the two, so it must stay free of writes.
std::map<std::string, std::string> realAIPreferences() {
    const auto defaults = platform::UserDefaults::standard();
    std::map<std::string, std::string> preferences;
    const std::string modeKey(AIChoice::modeKey), mediaKey(AIChoice::includeMediaKey);
    preferences[modeKey] = defaults->string(modeKey).value_or("-");
    const auto media = defaults->boolean(mediaKey);
    // Three states are kept apart: true, false and never set, shown as "-". Folding unset into
    // false would hide a preference that was newly written as false.
    preferences[mediaKey] = media ? (*media ? "true" : "false") : "-";
    return preferences;
}

// Looks for the preferred mode first and accepts it only if its access fits too. Otherwise the
// first mode in catalogue order with that access is taken, so the check still runs when the
// preferred id is gone.
std::optional<AIApp::ModeMatch> pick(AIAccess access, const std::string& preferring, const std::vector<AIApp>& catalogue) {
    for (const AIApp& app : catalogue)
        for (const AIMode& mode : app.modes)
            if (mode.id == preferring && mode.access == access) return AIApp::ModeMatch{app, mode};
    for (const AIApp& app : catalogue)
        for (const AIMode& mode : app.modes)
            if (mode.access == access) return AIApp::ModeMatch{app, mode};
    return std::nullopt;
}

// Depth first, testing a child before its descendants; the root itself is not tested. The result
// points into the caller's tree, so that tree must outlive it.
const AccessibilityNode* firstButton(const AccessibilityNode& root, const std::function<bool(const std::string&)>& test) {
    for (const AccessibilityNode& child : root.children) {
        if (child.role == AccessibilityRole::button && test(LibraryCheck::name(child))) return &child;
        if (const AccessibilityNode* found = firstButton(child, test)) return found;
    }
    return nullptr;
}

// The comma lets a label carry extra words without matching a longer name: "Mail" accepts "Mail"
// and "Mail, installed" but not "Mailbox".
bool namedByPrefix(const std::string& name, const std::string& prefix) {
    return name == prefix || name.starts_with(prefix + ",");
}

// True when some line, trimmed of blanks and one trailing slash, is exactly the folder, either as
// given or with links resolved. A path inside a sentence does not count.
bool namesOnItsOwnLine(const std::string& text, const fs::path& folder) {
    const std::string given = withoutTrailingSlash(folder.string()), real = resolved(folder);
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further newline, find gives npos and min turns it into the text's size. For
        // "a\nb" the lines end at 1 and 3; start then becomes 4, past the size of 3, and the loop
        // stops.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        const auto first = line.find_first_not_of(" \t");
        const auto last = line.find_last_not_of(" \t");
        // A line of blanks only becomes empty, and the test below never lets an empty line match.
        line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
        if (!line.empty() && line.back() == '/') line.pop_back();
        if (!line.empty() && (line == given || line == real)) return true;
        start = end + 1;
    }
    return false;
}

bool same(const fs::path& a, const fs::path& b) { return resolved(a) == resolved(b); }

// Walks everything below the root and fails with a list of the controls and texts that stick out.
// The callers pass the tree's own frame as the window, so both are in the same coordinates.
void checkInside(Report& report, const AccessibilityNode& root, const Rect& window, const std::string& step) {
    // One unit of margin on each side: a window 560 wide at x 0 accepts frames from -1 to 561.
    const Rect area{window.x - 1, window.y - 1, window.width + 2, window.height + 2};
    int measured = 0;
    std::vector<std::string> outside;
    const std::function<void(const AccessibilityNode&)> visit = [&](const AccessibilityNode& node) {
        const bool counts = isInteractive(node.role) || node.role == AccessibilityRole::staticText;
        // Elements without an area are skipped, as they have no place on screen to judge. They do
        // not add to the measured count either.
        if (counts && node.frame.width > 0 && node.frame.height > 0) {
            ++measured;
            if (!contains(area, node.frame))
                outside.push_back("\"" + LibraryCheck::name(node) + "\" (" + LibraryCheck::roleName(node.role) + ")");
        }
        for (const AccessibilityNode& child : node.children) visit(child);
    };
    for (const AccessibilityNode& child : root.children) visit(child);
    const std::string what = "every control and line of " + step + " is inside the window";
    if (!outside.empty()) {
        std::string detail;
        for (const auto& item : outside) detail += (detail.empty() ? "" : ", ") + item;
        report.check(what, false, detail);
        return;
    }
    // With nothing outside, the check still needs at least one measured element; otherwise an
    // empty tree, such as that of a closed window, would pass.
    report.check(what, measured > 0, std::to_string(measured) + " measured");
}

namespace {

// The walks' waits: events and the main queue in short slices, until a condition holds.
using harness::OnboardingWalk::pump;
using harness::OnboardingWalk::pumpUntil;

// Tests the node itself, then its children depth first. A node with the right name but the wrong
// role does not end the search. The result points into the given tree and must not outlive it.
const AccessibilityNode* findNamed(const AccessibilityNode& node, const std::string& label,
                                   std::optional<AccessibilityRole> role = std::nullopt) {
    if (LibraryCheck::name(node) == label && (!role || node.role == *role)) return &node;
    for (const AccessibilityNode& child : node.children)
        if (const AccessibilityNode* found = findNamed(child, label, role)) return found;
    return nullptr;
}

// A parent is tested before its children, so a container whose own name includes the words is
// returned rather than the text inside it.
const AccessibilityNode* findContaining(const AccessibilityNode& node, const std::string& part) {
    if (LibraryCheck::name(node).find(part) != std::string::npos) return &node;
    for (const AccessibilityNode& child : node.children)
        if (const AccessibilityNode* found = findContaining(child, part)) return found;
    return nullptr;
}

// The first 80 characters (as the user sees them) with each newline shown as "⏎ ".
std::string excerpt(const std::string& text) {
    std::string shown;
    int count = 0;
    for (const std::string_view character : platform::graphemeClusters(text)) {
        // The count goes up after the comparison, so characters 1 to 80 get through and the 81st
        // ends the loop. Counting grapheme clusters keeps an accented letter or emoji whole.
        if (count++ == 80) break;
        shown += character == "\n" ? std::string(" \u23ce ") : std::string(character);
    }
    return shown;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// A window the check reads and presses through the accessibility bridge.
struct Driven {
    // Builds a new snapshot by value on each call, so pointers found in one result are good only
    // while that result is kept.
    std::function<platform::ui::AccessibilityNode()> tree;
    // May give null, as it does for the Use-with-AI window once it has closed; perform then
    // returns false.
    std::function<platform::ui::ViewHost*()> host;

    // The element labelled exactly so, waited for up to 3 s; its copy.
    std::optional<AccessibilityNode> waitFor(const std::string& label) const {
        // Each attempt reads a new tree that dies with the lambda call, so the match is copied out
        // instead of being kept as a pointer.
        std::optional<AccessibilityNode> found;
        pumpUntil([&] {
            const AccessibilityNode root = tree();
            if (const AccessibilityNode* node = findNamed(root, label)) found = *node;
            return found.has_value();
        }, 3.0);
        return found;
    }
    // Like waitFor, but takes only buttons and allows words after a comma, so a row such as an
    // app's name followed by a note is still found. Empty after 3 s without a match.
    std::optional<AccessibilityNode> waitForButton(const std::string& prefix) const {
        std::optional<AccessibilityNode> found;
        pumpUntil([&] {
            const AccessibilityNode root = tree();
            if (const AccessibilityNode* node = firstButton(root, [&](const std::string& name) { return namedByPrefix(name, prefix); }))
                found = *node;
            return found.has_value();
        }, 3.0);
        return found;
    }
    // The node's named action, as assistive technology would run it.
    bool perform(const AccessibilityNode& node, const std::string& action) const {
        platform::ui::ViewHost* on = host();
        // The action must be among those the node lists. This way a view that stops offering it
        // makes the check fail, instead of the host being asked anyway.
        if (!on || node.id.empty() || std::find(node.actions.begin(), node.actions.end(), action) == node.actions.end()) return false;
        // Only the id goes to the host, so a node copied from an earlier tree still works as long
        // as that id is valid.
        const bool ran = on->performAccessibilityAction(node.id, action);
        // Gives the window time to react before the caller reads a tree again.
        pump(0.05);
        return ran;
    }
    bool press(const AccessibilityNode& node) const { return perform(node, "press"); }
    // Looks once and does not wait, so the row must already be in the tree under exactly this
    // label; the callers pump or wait beforehand. False when the row or the action is missing.
    bool performCustomAction(const std::string& action, const std::string& label) const {
        const AccessibilityNode root = tree();
        const AccessibilityNode* node = findNamed(root, label);
        return node && perform(*node, action);
    }
};

// Pictures are an extra: with no output folder or no window this does nothing, and a failed grab
// or save is swallowed so that it cannot change the outcome of the checks.
void snapshot(platform::ui::Window* window, const std::optional<fs::path>& out, const std::string& name) {
    if (!out || !window) return;
    try {
        window->grabFromScreen().savePng(*out / (name + ".png"));
    } catch (const std::exception&) {
    }
}

// From the app step through the mode step to the steps page of the Use-with-AI window.
void choose(const AIApp& app, const AIMode& mode, const Driven& window, Report& report, const std::function<void()>& atModes) {
    // A missing app or mode is reported once and ends the walk here, so the final check on the
    // steps page is not reached in that case.
    const auto appButton = window.waitForButton(app.name);
    if (!appButton) {
        report.check("step 1 lists " + app.name, false);
        return;
    }
    window.press(*appButton);
    // An app with a single mode has no question to ask, so step 2 is passed over and atModes is
    // not called.
    if (app.modes.size() > 1) {
        const auto asked = window.waitFor("How do you use " + app.name + "?");
        const auto modeButton = asked ? window.waitForButton(mode.name) : std::nullopt;
        if (!modeButton) {
            report.check("step 2 lists " + mode.name, false);
            return;
        }
        // Lets the mode step settle before atModes takes its picture and measures the title.
        pump(0.2);
        atModes();
        window.press(*modeButton);
    }
    report.check("choosing " + mode.name + " shows its steps", window.waitFor("Next, in " + mode.name).has_value());
}

}  // namespace

// Returns 2 when the scenario could not be set up, 1 when a check failed or a step the rest
// depends on was missing, and 0 when every check passed.
int run(const std::optional<fs::path>& out) {
    // Line buffering shows each result at once even when the output goes to a pipe or file. It has
    // to be set before anything is written to stdout.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::puts("Quillbay --ai-check");
    std::puts("");
    if (AIApp::catalogue().empty()) {
        std::puts("NOT RUN: AIApp.catalogue is empty. This build has the contract's stubs, not");
        std::puts("Tarnwick's bodies for aiPayload and AIFolder; run --ai-check once they are merged.");
        return 2;
    }
    if (out) {
        // A folder that cannot be made is not an error here; the pictures then fail quietly in
        // snapshot.
        std::error_code ignored;
        fs::create_directories(*out, ignored);
    }
    platform::ui::ensureApplication();

    // Eight characters of a random id keep the folders of separate runs apart.
    const std::string runID = platform::randomUuid().substr(0, 8);
    // The name holds spaces, an accented letter and an apostrophe, so every path check below also
    // runs against a path that is awkward to quote or compare.
    const fs::path root = fs::temp_directory_path() / ("quillbay ai-check caf\u00e9's " + runID);
    if (!LibraryCheck::pointStoreAt(root)) return 2;
    const auto removeRoot = [&root] {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    };

    // The private defaults: a domain file in a temporary folder of its own (the file and its
    // lock), removed at the end.
    const std::string suite = "com.tarnwick.dudid.ai-check." + runID;
    const fs::path suiteFolder = fs::temp_directory_path() / suite;
    std::shared_ptr<platform::UserDefaults> defaults;
    try {
        fs::create_directories(suiteFolder);
        defaults = platform::UserDefaults::atFile(suiteFolder / (suite + ".json"));
    } catch (const std::exception&) {
    }
    // Still null when either the folder or the file threw above. Both temporary folders are
    // removed by hand, since the shared cleanup is set up further down.
    if (!defaults) {
        std::puts("FAIL: could not make a private defaults suite");
        std::error_code ignored;
        fs::remove_all(suiteFolder, ignored);
        removeRoot();
        return 2;
    }
    const auto removeSuite = [&suiteFolder] {
        std::error_code ignored;
        fs::remove_all(suiteFolder, ignored);
    };
    // Takes the place of the general pasteboard in the environment. Its change count is how the
    // steps below tell that something was copied.
    auto pasteboard = std::make_shared<platform::ui::MemoryPasteboard>();
    const auto general = platform::ui::Pasteboard::general();
    // This count and the preferences below are read before the environment is swapped, as the
    // baseline for the last checks.
    const long generalCount = general->changeCount();
    const auto preferencesBefore = realAIPreferences();

    // Shared, and captured by value in the callbacks, because the environment set below is not put
    // back when run returns and may outlive its locals.
    auto effects = std::make_shared<Effects>();
    // Starts from the current environment, so whatever is not replaced below keeps its value.
    AskAI::Environment environment = AskAI::environment();
    environment.defaults = defaults;
    environment.pasteboard = pasteboard;
    environment.storeRoot = [root] { return root; };
    environment.reveal = [effects](const fs::path& path) { effects->revealed.push_back(path); };
    environment.openURL = [effects](const std::string& address) { effects->openedURLs.push_back(address); };
    environment.openApp = [effects](const fs::path& app) { effects->openedApps.push_back(app); };
    environment.openFolder = [effects](const fs::path& folder, const fs::path& app) { effects->openedFolders.emplace_back(folder, app); };
    environment.windowActivates = false;
    AskAI::setEnvironment(environment);
    // Must follow setEnvironment, so that the choice is read again from the private defaults.
    // Those are new and hold no mode, which is why the first Ask AI is expected to open the
    // window.
    AIChoice::shared().reload();

    std::puts(("store           " + root.string() + "  (temporary, removed on exit)").c_str());
    std::puts(("pasteboard      " + suite + "  (private, released on exit)").c_str());
    std::puts(("defaults        " + suite + "  (private, removed on exit)").c_str());
    Fixture fixture;
    try {
        fixture = makeFixture(tarnwick::Store(root));
    } catch (const std::exception& error) {
        std::puts((std::string("FAIL: could not build the fixture store: ") + error.what()).c_str());
        // From here on a failure has both the defaults folder and the store to clear away; a
        // half-built store goes with the root.
        removeSuite();
        removeRoot();
        return 2;
    }
    std::puts(("transcribed     " + fixture.transcribed).c_str());
    std::puts(("untranscribed   " + fixture.untranscribed).c_str());
    std::puts(("old layout      " + fixture.legacy).c_str());
    std::puts("");

    // The library window, as the panel hosts it.
    Library library;
    library.setSyncsAIFolder(true);
    LibraryView view(&library, [] {});
    auto panel = DudidPanel::window(platform::ui::View(view).padding(16).background(platform::ui::ColorFill(platform::ui::Color::srgb(0.08, 0.08, 0.09))));
    panel->setFrame({60, 60, 470, 720});
    panel->orderFront();
    platform::ui::PanelWindow& panelWindow = *panel->floatingWindow();
    panelWindow.waitUntilDrawn(2000);
    // Started early because the window lists these apps; step 1 waits for checked() before it is
    // measured.
    InstalledAIApps::shared().refresh(InstalledAIApps::Priority::userInitiated);
    library.refresh();

    // Both callbacks refer to the panel's window, so panel must live as long as this is used.
    const Driven libraryTree{[&panelWindow] { return panelWindow.bridgedAccessibilityTree(); }, [&panelWindow] { return &panelWindow.host(); }};
    // Asked anew each time instead of kept, because pressing Done ends the controller and a held
    // pointer would keep it alive.
    const auto useWithAI = [] { return UseWithAIWindow::live(); };
    const auto windowOpen = [&] {
        const auto live = useWithAI();
        return live && live->window();
    };
    // With the window closed, the tree is an empty node and the host null, so searches and presses
    // fail instead of touching a window that is gone.
    const Driven windowTree{[&] {
                                const auto live = useWithAI();
                                return live && live->window() ? live->window()->bridgedAccessibilityTree() : AccessibilityNode{};
                            },
                            [&]() -> platform::ui::ViewHost* {
                                const auto live = useWithAI();
                                return live && live->window() ? &live->window()->host() : nullptr;
                            }};

    Report report{0, 0, reportWidth};
    // From here on each return goes through this, so the report is finished, the panel hidden and
    // both temporary folders removed whatever the status.
    const auto end = [&](int status) {
        report.finish();
        panel->orderOut();
        removeSuite();
        removeRoot();
        return status;
    };
    const auto text = [&] { return pasteboard->string().value_or(""); };
    // Waits up to 4 s for an old message to go. One left over would satisfy the next wait for a
    // toast before the new message came.
    const auto waitForToastToClear = [&] { pumpUntil([&] { return !library.toast(); }, 4.0); };
    // Quiet when the button is missing: the wait for a changed pasteboard that follows then times
    // out, and its check reports the failure.
    const auto pressAskAI = [&] {
        if (const auto ask = libraryTree.waitFor("Ask AI")) libraryTree.press(*ask);
    };

    // 1
    pumpUntil([&] { return library.matches().size() == 3; }, 5.0);
    // Three is the number of notes that makeFixture writes.
    report.check("the library lists all three notes", library.matches().size() == 3, fmt::format("{} row(s)", library.matches().size()));
    // Returns a copy, so the result stays good when a refresh replaces the library's list.
    const auto noteOf = [&](const std::string& id) -> std::optional<NoteSummary> {
        for (const NoteSummary& note : library.notes())
            if (note.id == id) return note;
        return std::nullopt;
    };
    const auto transcribedNote = noteOf(fixture.transcribed);
    if (!transcribedNote) return end(1);
    // The note's own folder, taken as the parent of its file. The prompt must name it, and a later
    // Ask AI must reveal it.
    const fs::path folder = fs::path(transcribedNote->path).parent_path();

    // 2, 3
    library.open(fixture.transcribed);
    const auto ask = libraryTree.waitFor("Ask AI");
    report.check("note detail shows Ask AI", ask.has_value());
    if (!ask) return end(1);
    // The count before the press. Comparing it later tells whether a copy happened even if the
    // same text was written again.
    long cc = pasteboard->changeCount();
    libraryTree.press(*ask);
    pumpUntil(windowOpen, 3.0);
    report.check("the first Ask AI opens the Use with AI window", windowOpen());
    // The steps that follow read this window, so there is no use in going on without it.
    if (!windowOpen()) return end(1);
    // 4, 5, 6
    report.check("it asks which AI app", windowTree.waitFor("Which AI app do you use?").has_value());
    report.check("and copies nothing yet", pasteboard->changeCount() == cc);
    // Measuring and the picture wait until the installed apps have been looked up, or 3 s have
    // passed, so that the list is less likely to change in between.
    pumpUntil([] { return InstalledAIApps::shared().checked(); }, 3.0);
    pump(0.2);
    std::vector<std::pair<std::string, double>> headerTops;
    // Notes how high each step's title sits. A title that is not found adds no entry, which the
    // count in the header check then catches.
    const auto recordTop = [&](const std::string& step, const std::string& title) {
        const AccessibilityNode tree = windowTree.tree();
        if (const AccessibilityNode* node = findNamed(tree, title)) headerTops.emplace_back(step, node->frame.y);
    };
    checkInside(report, windowTree.tree(), windowTree.tree().frame, "step 1");
    snapshot(useWithAI()->window(), out, "ai-check-1-choose-app");
    recordTop("step 1", "Which AI app do you use?");

    // 7
    const auto folderPick = pick(AIAccess::localFolder, "claude-code");
    const auto pastePick = pick(AIAccess::pasteOnly, "claude-chat");
    if (!folderPick || !pastePick) {
        report.check("the catalogue has a folder mode and a paste-only mode", false);
        return end(1);
    }
    const AIApp& folderApp = folderPick->app;
    const AIMode& folderMode = folderPick->mode;

    // 8, 9
    choose(folderApp, folderMode, windowTree, report, [&] {
        // Runs while step 2 is on screen, the only moment when it can be pictured and measured.
        snapshot(useWithAI()->window(), out, "ai-check-2-choose-mode");
        recordTop("step 2", "How do you use " + folderApp.name + "?");
    });
    if (windowTree.waitFor("Next, in " + folderMode.name)) recordTop("step 3", "Next, in " + folderMode.name);
    {
        // An app with one mode shows no step 2, so only two titles are expected.
        const std::size_t wanted = folderApp.modes.size() < 2 ? 2 : 3;
        // The infinities let the first title replace both bounds. With no titles the difference is
        // minus infinity, which passes the 0.5 test, so it is the count that makes the check fail.
        double low = INFINITY, high = -INFINITY;
        std::vector<std::string> tops;
        for (const auto& [step, top] : headerTops) {
            low = std::min(low, top);
            high = std::max(high, top);
            tops.push_back(step + " title top " + fmt::format("{:.0f}", top));
        }
        // Tops of 84.0, 84.0 and 84.3 differ by 0.3 and pass; 84.0 and 84.5 do not.
        report.check("the header stays put from step 1 to 2 to 3", headerTops.size() == wanted && high - low < 0.5, joined(tops));
    }
    // 10 to 14
    pumpUntil([&] {
        const auto live = useWithAI();
        if (!live) return false;
        const auto kind = live->model().result().kind;
        // Either outcome ends the wait, so a refusal shows up in the checks below at once instead
        // of after 5 s.
        return kind == UseWithAIModel::Result::Kind::copied || kind == UseWithAIModel::Result::Kind::notReady;
    }, 5.0);
    const auto stored = defaults->string(AIChoice::modeKey);
    report.check("choosing " + folderMode.name + " is remembered", stored == folderMode.id, stored.value_or("nothing stored"));
    report.check("and copies a prompt naming the note's folder on a line of its own", namesOnItsOwnLine(text(), folder), folder.string());
    {
        const AccessibilityNode tree = windowTree.tree();
        const AccessibilityNode* notice = findContaining(tree, "Copied.");
        report.check("the window says it was copied", notice != nullptr, notice ? LibraryCheck::name(*notice) : std::string("no notice"));
    }
    // With the window open its steps are on screen, so no folder may have been revealed yet. The
    // later Ask AI, which opens no window, is expected to reveal it.
    report.check("the window does not pull the file manager over its own steps", effects->revealed.empty());
    pump(0.2);
    // Asked again because the window may have gone meanwhile, and the picture below uses the
    // controller without a test. The other branch fails under the same wording that checkInside
    // uses.
    if (windowOpen()) {
        checkInside(report, windowTree.tree(), windowTree.tree().frame, "step 3");
        snapshot(useWithAI()->window(), out, "ai-check-3-steps");
    } else {
        report.check("every control and line of step 3 is inside the window", false, "the window closed");
    }
    // 15
    {
        const AccessibilityNode tree = windowTree.tree();
        // The role is required, so a plain text reading "Done" is not pressed. Without the button
        // the window stays open and the next check fails.
        if (const AccessibilityNode* done = findNamed(tree, "Done", AccessibilityRole::button)) windowTree.press(*done);
    }
    pumpUntil([&] { return !useWithAI(); }, 3.0);
    report.check("Done closes the window", !useWithAI());

    // 16 to 20
    pasteboard->setString("");
    cc = pasteboard->changeCount();
    pressAskAI();
    pumpUntil([&] { return pasteboard->changeCount() != cc; }, 5.0);
    pump(0.2);
    report.check("a later Ask AI opens no window", !useWithAI());
    report.check("and copies the prompt straight away", namesOnItsOwnLine(text(), folder));
    {
        const std::string expected = "Copied for " + folderMode.name + ". Paste it there.";
        const AccessibilityNode tree = libraryTree.tree();
        // The message must be both in the model and in the tree; either alone would not show that
        // the user can read it.
        const bool shown = library.toast() && library.toast()->text == expected && findContaining(tree, expected);
        report.check("and says \u201c" + expected + "\u201d", shown, library.toast() ? library.toast()->text : std::string("no toast"));
        const AccessibilityNode* badge = findContaining(tree, "Copied for AI");
        // The badge may carry more words, but an element named exactly "Copied" fails the check
        // wherever it is in the tree.
        report.check("the pill says \u201cCopied for AI\u201d, never a bare \u201cCopied\u201d", badge && !findNamed(tree, "Copied"),
                     badge ? LibraryCheck::name(*badge) : std::string("no confirmation"));
    }
    {
        std::vector<std::string> paths;
        bool shown = false;
        for (const fs::path& path : effects->revealed) {
            paths.push_back(path.string());
            // One matching reveal is enough, and same resolves links, so a different spelling of
            // the folder still counts.
            shown = shown || same(path, folder);
        }
        report.check("and shows the folder in the file manager", shown, joined(paths));
    }

    // 21 to 23
    waitForToastToClear();
    library.open(fixture.legacy);
    // The list of reveals only grows, so an equal size later means that none was added.
    const std::size_t revealedBefore = effects->revealed.size();
    cc = pasteboard->changeCount();
    pressAskAI();
    pumpUntil([&] { return pasteboard->changeCount() != cc; }, 5.0);
    // The message may come after the copy, so it gets a wait of its own.
    pumpUntil([&] { return library.toast().has_value(); }, 2.0);
    report.check("an old-layout note in " + folderMode.name + " copies its transcript's words",
                 text().find(fixture.legacySentence) != std::string::npos, excerpt(text()));
    {
        // The wording comes from the app's own function for a copied transcript, so this tests
        // which message is chosen rather than its text.
        const std::string expected = AskAIWords::copied(AskAI::Copied{folderMode, AskAI::Copied::Transcript{}});
        report.check("and says the transcript was copied, with no folder needed", library.toast() && library.toast()->text == expected,
                     library.toast() ? library.toast()->text : std::string("no toast"));
    }
    report.check("and shows no folder in the file manager, having none", effects->revealed.size() == revealedBefore);

    // 24 to 27
    const AIApp& pasteApp = pastePick->app;
    const AIMode& pasteMode = pastePick->mode;
    cc = pasteboard->changeCount();
    // Without a scope there is no note to copy for, so choosing a mode should only store it. The
    // count taken above shows whether anything was copied.
    UseWithAIWindow::present(std::nullopt);
    const bool reopened = pumpUntil(windowOpen, 3.0);
    if (!reopened) {
        report.check("Change opens the window again", false);
    } else {
        choose(pasteApp, pasteMode, windowTree, report, [] {});
        report.check("Change remembers " + pasteMode.name, defaults->string(AIChoice::modeKey) == pasteMode.id);
        report.check("and, with nothing to copy, copies nothing", pasteboard->changeCount() == cc);
        const AccessibilityNode tree = windowTree.tree();
        if (const AccessibilityNode* done = findNamed(tree, "Done", AccessibilityRole::button)) windowTree.press(*done);
        pumpUntil([&] { return !useWithAI(); }, 3.0);
    }

    // 28, 29
    waitForToastToClear();
    library.open(fixture.transcribed);
    pump(0.3);
    cc = pasteboard->changeCount();
    pressAskAI();
    pumpUntil([&] { return pasteboard->changeCount() != cc; }, 5.0);
    report.check(pasteMode.name + " gets the transcript's own words", text().find(fixture.sentence) != std::string::npos, excerpt(text()));
    // A mode that only takes pasted text cannot read a folder, so its path, spelled as the library
    // gives it, must not be in the text.
    report.check("and no folder path it could not open", text().find(folder.string()) == std::string::npos);

    // 30, 31
    waitForToastToClear();
    library.open(fixture.untranscribed);
    const std::string noTranscript = AskAIWords::shortText(AINotReady::of(AINotReady::Reason::noTranscript));
    report.check("a note with no transcript says so where Ask AI was",
                 libraryTree.waitFor(noTranscript + ". This recording has no transcript, so Ask AI has nothing to copy. Enhanced transcript can make one.")
                     .has_value(),
                 noTranscript);
    {
        const AccessibilityNode tree = libraryTree.tree();
        report.check("and offers no Ask AI to press", !findNamed(tree, "Ask AI", AccessibilityRole::button));
    }

    // 32 to 34
    const auto rowOf = [&](const std::string& id) -> std::optional<LibraryRowModel> {
        for (const auto& section : library.sections())
            for (const auto& row : section.rows)
                if (row.note.id == id) return row;
        return std::nullopt;
    };
    // Back to the list, so that the rows and their custom actions are in the tree.
    library.closeNote();
    pump(0.3);
    cc = pasteboard->changeCount();
    {
        const auto row = rowOf(fixture.untranscribed);
        const bool asked = row && libraryTree.performCustomAction("Ask AI", row->accessibilityLabel);
        report.check("its row offers \u201cAsk AI\u201d", asked);
        // The missing action has been reported by now; asking the library directly lets the checks
        // on the message run all the same.
        if (!asked) library.askAI(fixture.untranscribed);
    }
    pumpUntil([&] { return library.toast().has_value(); }, 5.0);
    pump(0.2);
    {
        const std::string expected = AskAIWords::sentence(AINotReady::of(AINotReady::Reason::noTranscript), pasteMode,
                                                          AIScope::recording(fixture.untranscribed), AIApp::catalogue());
        // The kind is compared too, so the right words shown as a success would still fail.
        const bool said = library.toast() && library.toast()->text == expected && library.toast()->kind == Library::ToastMessage::Kind::failure;
        report.check("Ask AI on it says it has no transcript, in words", said, library.toast() ? library.toast()->text : std::string("no toast"));
    }
    report.check("and copies nothing", pasteboard->changeCount() == cc);

    // 35 to 38
    waitForToastToClear();
    library.closeNote();
    pump(0.3);
    const auto row = rowOf(fixture.transcribed);
    if (!row) {
        report.check("the list shows the note again", false);
        return end(1);
    }
    // The label without the folder note. Once the note is added, the row is expected to read the
    // same with ", in the AI folder" after it, and the later actions look for that longer form.
    const std::string rowLabel = row->accessibilityLabel;
    {
        const bool added = libraryTree.performCustomAction("Add to AI folder", rowLabel);
        report.check("the row offers \u201cAdd to AI folder\u201d", added);
        // As above, the library is asked directly if the row lacked the action, so that the checks
        // on the folder still have something to test.
        if (!added) library.setInAIFolder(fixture.transcribed, true);
    }
    pumpUntil([&] { return library.aiFolderMembers().count(fixture.transcribed) > 0; }, 5.0);
    {
        std::vector<std::string> names;
        std::error_code error;
        // A missing folder sets the error and yields no entries, so the check below fails instead
        // of an exception ending the run.
        for (const auto& entry : fs::directory_iterator(root / "for-ai" / fixture.transcribed, error)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        const auto endsWith = [&](const std::string& suffix) {
            return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return name.ends_with(suffix); });
        };
        report.check("it puts the note and its transcript in for-ai/<id>/", endsWith(".md") && endsWith(".txt"), joined(names));
    }
    pump(0.3);
    {
        const AccessibilityNode tree = libraryTree.tree();
        report.check("the row says it is in the AI folder", findNamed(tree, rowLabel + ", in the AI folder") != nullptr);
    }

    // 39 to 43
    waitForToastToClear();
    // The row is found by its longer label, so this works only if the row shows its membership.
    // The action does not delete yet: it arms the row, and the Delete button confirms.
    const bool armed = libraryTree.performCustomAction("Delete", rowLabel + ", in the AI folder");
    if (armed) {
        std::optional<std::string> confirmation;
        pumpUntil([&] {
            const AccessibilityNode tree = libraryTree.tree();
            if (const AccessibilityNode* node = findContaining(tree, "AI copy?")) confirmation = LibraryCheck::name(*node);
            return confirmation.has_value();
        }, 3.0);
        // Accepts the wording for audio and for video, as either kind of recording may be named.
        report.check("the delete's confirmation names the AI folder copy",
                     confirmation == "Delete the note, audio and AI copy?" || confirmation == "Delete the note, video and AI copy?",
                     confirmation.value_or("no confirmation"));
    }
    {
        bool pressed = false;
        if (armed) {
            const AccessibilityNode tree = libraryTree.tree();
            if (const AccessibilityNode* button = findNamed(tree, "Delete", AccessibilityRole::button)) pressed = libraryTree.press(*button);
        }
        report.check("the armed row's Delete is pressed", pressed);
        // Reached when the row was not armed or the button was not pressed; starting the deletion
        // directly keeps the remaining checks meaningful.
        if (!pressed) library.start(QuillCLI::Delete{{fixture.transcribed}}, true);
    }
    const auto listsTranscribed = [&] {
        const auto& matches = library.matches();
        return std::any_of(matches.begin(), matches.end(), [&](const NoteSummary& note) { return note.id == fixture.transcribed; });
    };
    // Three things must hold: the run has stopped, it has an exit code, and the note has left the
    // list. Not running alone would also be true before the deletion starts.
    pumpUntil([&] { return !library.run().running && library.run().exitCode && !listsTranscribed(); }, 10.0);
    pump(0.5);
    {
        const auto exitCode = library.run().exitCode;
        // A new Store looks the note up instead of relying on the library's list. An exit code
        // that is absent does not equal 0, so a deletion that never ran fails.
        report.check("deleting the note deletes it", exitCode == 0 && !tarnwick::Store(root).noteById(fixture.transcribed),
                     exitCode ? "exit " + std::to_string(*exitCode) : std::string("never ran"));
    }
    const fs::path copy = root / "for-ai" / fixture.transcribed;
    // The copy may go some time after the run has ended, so its removal is waited for and not read
    // once.
    pumpUntil([&] { return !fs::exists(copy); }, 3.0);
    report.check("and its copy in the AI folder", !fs::exists(copy));
    pumpUntil([&] { return library.aiFolderMembers().count(fixture.transcribed) == 0; }, 3.0);
    report.check("and the AI folder no longer lists it", library.aiFolderMembers().count(fixture.transcribed) == 0);

    // 44 to 46
    report.check("the general pasteboard was never written", general->changeCount() == generalCount);
    report.check("the real Use with AI preferences are untouched", realAIPreferences() == preferencesBefore);
    // The environment recorded these calls instead of carrying them out. Reveals are left out
    // because the scenario expects them.
    report.check("no web page, app or folder was opened for real",
                 effects->openedURLs.empty() && effects->openedApps.empty() && effects->openedFolders.empty());
    return end(report.failures > 0 ? 1 : 0);
}

}  // namespace quillbay::AICheck
