/*
 * Checks deletion in the library panel by pressing the controls as a mouse would, over a temporary
 * store of its own. The fixture ingests three recordings and puts copies of two back in the inbox,
 * so that a later ingest could bring a deleted note back. The run then finds rows and buttons
 * through the accessibility tree, arms, cancels, arms again and confirms, and compares the list,
 * the store and the files with what is expected. The store is redirected before anything is built
 * or deleted, and the later steps depend on the state that the earlier ones left.
 */
#include "quillbay/checks/library-check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "platform/concurrency/main-queue.hpp"
#include "platform/json/json-value.hpp"
#include "platform/random/uuid.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/ui/panel-window.hpp"
#include "platform/ui/screens.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/library/view/library-view.hpp"
#include "quillbay/panel/view/dudid-panel.hpp"
#include "platform/time/time-zone.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/ingest/ingest-recordings.hpp"
#include "tarnwick/store/store-error.hpp"

namespace quillbay::LibraryCheck {

namespace fs = std::filesystem;
using platform::ui::AccessibilityNode;
using platform::ui::Rect;

namespace {

// Lowest byte first, whatever the machine's own order: 8000 is 0x1F40, so with size 4 it goes out
// as 40 1F 00 00.
void putLittleEndian(std::string& bytes, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

struct FixtureRecording {
    const char* stem;
    const char* id;
    const char* startedAt;
    double seconds;
};

// Order matters: makeFixture puts back entries 0 and 1 as the target and the bystander. It also
// finds their notes by these ids, and the final inbox check looks for the first stem, so all of
// these change together.
constexpr FixtureRecording fixtureRecordings[] = {
    {"rec-target", "UUID-TARGET", "2026-08-31T12:09:00-04:00", 1.0},
    {"rec-bystander", "UUID-BYSTANDER", "2026-08-31T13:15:00-04:00", 1.4},
    {"rec-third", "UUID-THIRD", "2026-08-31T14:22:00-04:00", 1.8},
};

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw fs::filesystem_error("could not write", path, std::make_error_code(std::errc::io_error));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The close comes first in the test so that the file is closed even after a short write. Its
    // result counts too, since buffered bytes may fail to reach the disk only then.
    if (std::fclose(file) != 0 || !written)
        throw fs::filesystem_error("could not write", path, std::make_error_code(std::errc::io_error));
}

// The metadata file that lies beside a recording in the inbox, under the same stem. The id is
// passed separately so that a copy put back can carry the id stored in the note.
std::string sidecar(const FixtureRecording& recording, const std::string& id, bool withDuration) {
    platform::JsonValue::Object members{{"id", platform::JsonValue::string(id)},
                                        {"started_at", platform::JsonValue::string(recording.startedAt)},
                                        {"source", platform::JsonValue::string("hotkey")}};
    if (withDuration) members.emplace_back("duration_sec", platform::JsonValue::number(recording.seconds));
    return platform::JsonValue::object(std::move(members)).dump();
}

}  // namespace

// A mono 16-bit sine tone with its header. One second is 8000 samples, so 16000 bytes of sound
// after 44 bytes of header; a length of 0 gives the header alone.
std::string wav(double seconds) {
    // Converting a negative or non-finite length to an unsigned count would be undefined, so it is
    // refused first.
    if (!std::isfinite(seconds) || seconds < 0) throw std::invalid_argument("a test tone needs a length of 0 seconds or more");
    const auto n = static_cast<std::uint32_t>(seconds * 8000);
    std::string samples;
    samples.reserve(std::size_t(n) * 2);
    for (std::uint32_t i = 0; i < n; ++i)
        putLittleEndian(samples, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::sin(double(i) * 1382.300767579509 / 8000) * 12000)), 2);
    std::string bytes = "RIFF";
    // The size of what follows this field: 4 bytes for "WAVE", 24 for the format chunk, 8 for the
    // data chunk's header, then the samples. One second gives 16036.
    putLittleEndian(bytes, 36 + 2 * n, 4);
    bytes += "WAVEfmt ";
    // The format chunk is 16 bytes: PCM, one channel, 8000 samples a second, 16000 bytes a second,
    // 2 bytes a frame, 16 bits a sample. The rate here must match the one used to count and
    // compute the samples.
    putLittleEndian(bytes, 16, 4);
    putLittleEndian(bytes, 1, 2);
    putLittleEndian(bytes, 1, 2);
    putLittleEndian(bytes, 8000, 4);
    putLittleEndian(bytes, 16000, 4);
    putLittleEndian(bytes, 2, 2);
    putLittleEndian(bytes, 16, 2);
    bytes += "data";
    putLittleEndian(bytes, 2 * n, 4);
    return bytes + samples;
}

// Builds the store in two passes: ingest all three recordings, then put two of them back into the
// inbox. Errors are thrown to the caller, which removes the half-built store.
Fixture makeFixture(const tarnwick::Store& store) {
    store.ensureLayout();
    const fs::path root = store.root();
    const fs::path inbox = root / "inbox";
    for (const auto& recording : fixtureRecordings) {
        writeBytes(inbox / (std::string(recording.stem) + ".wav"), wav(recording.seconds));
        writeBytes(inbox / (std::string(recording.stem) + ".json"), sidecar(recording, recording.id, true));
    }
    tarnwick::ingestRecordings(store, std::nullopt, 0, platform::TimeZone::current(), [](std::string_view) {}, [] { return false; });

    // Target and bystander point into this listing, so it has to stay alive until fixtureOf has
    // copied what it needs.
    const auto listing = store.allNotesWithPaths();
    const tarnwick::Note* target = nullptr;
    const tarnwick::Note* bystander = nullptr;
    std::vector<std::string> ids;
    for (const auto& [path, note] : listing.notes) {
        ids.push_back(note.id);
        if (!target && note.sourceUUID == "UUID-TARGET") target = &note;
        if (!bystander && note.sourceUUID == "UUID-BYSTANDER") bystander = &note;
    }
    // Both notes are needed below, so the fixture is given up if either was not ingested.
    if (!target || !bystander) throw tarnwick::StoreError("the fixture ingest wrote no note for the target");
    std::sort(ids.begin(), ids.end());

    // The two recordings put back, as copies of what is filed already.
    const std::pair<const tarnwick::Note*, const FixtureRecording*> putBack[] = {{target, &fixtureRecordings[0]},
                                                                                {bystander, &fixtureRecordings[1]}};
    // The copies keep the old stems and the notes' own source ids, which makes them recognisable
    // as recordings already filed. Deleting the target must therefore deal with its inbox copy as
    // well, or the next ingest could file it anew.
    for (const auto& [note, recording] : putBack) {
        // With no copy option set, an existing destination is an error, so this relies on the
        // ingest having taken the first files out of the inbox.
        fs::copy_file(root / note->media.value_or(""), inbox / (std::string(recording->stem) + ".wav"), fs::copy_options::none);
        writeBytes(inbox / (std::string(recording->stem) + ".json"), sidecar(*recording, note->sourceUUID, false));
    }

    return fixtureOf(root, std::move(ids), *target, *bystander);
}

// Gathers what the run compares against. The row label is left unset, because it is known only
// once the library has built its row; the title is replaced then too.
Fixture fixtureOf(const fs::path& root, std::vector<std::string> noteIDs, const tarnwick::Note& target, const tarnwick::Note& bystander) {
    Fixture fixture;
    fixture.noteIDs = std::move(noteIDs);
    fixture.target = target.id;
    fixture.targetTitle = target.title.empty() ? target.id : target.title;
    fixture.targetUUID = target.sourceUUID;
    fixture.targetMedia = root / target.media.value_or("");
    fixture.bystanderUUID = bystander.sourceUUID;
    // The wording expected on the armed row depends on whether the note has a video, and is
    // matched exactly.
    fixture.confirmation = target.video ? "Delete the note, audio and video?" : "Delete the note, transcript and audio?";
    return fixture;
}

// Sets the variable for the whole process and then resolves the store again to see that it took.
// The check deletes notes, so it must not go on if the result is any other store.
bool pointStoreAt(const fs::path& root, const std::function<QuillStore()>& resolve) {
    ::setenv("QUILL_HOME", root.c_str(), 1);
    const QuillStore resolved = resolve ? resolve() : QuillStore::resolve();
    // The paths are compared as text, so a different spelling of the same folder counts as a
    // mismatch and stops the run.
    if (resolved.fromEnvironment && resolved.root.string() == root.string()) return true;
    std::puts("FAIL: refusing to run \u2014 QUILL_HOME did not take");
    std::puts(("  wanted " + root.string()).c_str());
    std::puts(("  got    " + resolved.root.string()).c_str());
    return false;
}

// Sorted names, leaving out those that begin with a dot. Errors end the listing without throwing,
// so an inbox that cannot be opened reads as empty.
std::vector<std::string> inboxNames(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(root / "inbox", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Padding is counted in grapheme clusters, not bytes, so curly quotes in a name do not shift the
// column. With a width of 58, a name of 50 gets 8 spaces, and one of 60 gets none.
std::string Report::line(const std::string& name, bool ok, const std::optional<std::string>& detail, std::size_t width) {
    const std::size_t length = platform::graphemeClusters(name).size();
    std::string text = std::string("  ") + (ok ? "ok  " : "FAIL") + " " + name + std::string(length < width ? width - length : 0, ' ');
    if (detail) text += "  \u2014 " + *detail;
    return text;
}

void Report::check(const std::string& name, bool ok, const std::optional<std::string>& detail) {
    ++(ok ? passes : failures);
    std::puts(line(name, ok, detail, width).c_str());
    // Flushed line by line, so the results so far are visible even if a later step hangs or
    // crashes.
    std::fflush(stdout);
}

// Two failures and 18 passes read "FAIL  2 of 20 checks".
std::string Report::verdict() const {
    if (failures == 0) return fmt::format("PASS  {} checks", passes);
    return fmt::format("FAIL  {} of {} checks", failures, failures + passes);
}

void Report::finish() const {
    std::puts(("\n" + verdict()).c_str());
    std::fflush(stdout);
}

// The label wins; the value stands in when a node has no label. Searches by name rest on this
// choice.
std::string name(const AccessibilityNode& node) { return !node.label.empty() ? node.label : node.value; }

// Parents come before their children, with the depth of each. The pointers lead into the tree
// passed in, so that tree must outlive the list.
std::vector<std::pair<const AccessibilityNode*, int>> elements(const Tree& tree) {
    std::vector<std::pair<const AccessibilityNode*, int>> list;
    const auto walk = [&list](const auto& self, const AccessibilityNode& node, int depth) -> void {
        // The root is depth 0, so the deepest nodes listed are at 59; the cap bounds the
        // recursion.
        if (depth >= 60) return;
        list.emplace_back(&node, depth);
        for (const auto& child : node.children) self(self, child, depth + 1);
    };
    walk(walk, tree.root, 0);
    return list;
}

// Shifts the node's frame by the tree's origin. A tree from Pointer has a zero origin, because its
// frames are in screen points already.
Rect frame(const Tree& tree, const AccessibilityNode& node) {
    return {node.frame.x + tree.origin.x, node.frame.y + tree.origin.y, node.frame.width, node.frame.height};
}

// Exact matches on the name, leaving out nodes without width, widest first. Callers take the front
// one, so a row is preferred to a narrower element inside it that shares its name; equal widths
// stay in tree order. The hits point into the tree.
std::vector<Hit> all(const Tree& tree, const std::string& label) {
    std::vector<Hit> hits;
    for (const auto& [node, depth] : elements(tree))
        if (name(*node) == label && node->frame.width > 0) hits.push_back({node, frame(tree, *node)});
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.frame.width > b.frame.width; });
    return hits;
}

// The first element whose frame equals the row's exactly, or an empty text when there is none.
std::string nameOfRow(const Tree& tree, const Rect& row) {
    for (const auto& [node, depth] : elements(tree))
        if (frame(tree, *node) == row) return name(*node);
    return {};
}

// Finds the button by its own label first, and otherwise by geometry, so that a button lacking its
// own name can still be found and pressed. The separate check for the name then reports that case.
std::optional<Rect> trashRect(const Tree& tree, const Rect& row, const std::string& trashLabel) {
    if (const auto named = all(tree, trashLabel); !named.empty()) return named.front().frame;
    // Two points of slack on each side. A row at x 76 and 438 wide accepts elements between 74 and
    // 516 that are narrower than 219, which leaves out the row itself.
    const Rect grown{row.x - 2, row.y - 2, row.width + 4, row.height + 4};
    for (const Hit& hit : all(tree, nameOfRow(tree, row))) {
        const Rect& f = hit.frame;
        const bool inside = f.minX() >= grown.minX() && f.minY() >= grown.minY() && f.maxX() <= grown.maxX() && f.maxY() <= grown.maxY();
        if (!(f == row) && f.width < row.width / 2 && inside) return f;
    }
    return std::nullopt;
}

// One line per element, indented two spaces per level, for reading in the output when a step fails
// or a dump is asked for.
std::string describe(const Tree& tree) {
    std::string text = "\naccessibility tree\n";
    for (const auto& [node, depth] : elements(tree)) {
        const Rect f = frame(tree, *node);
        text += std::string(std::size_t(depth + 1) * 2, ' ') + roleName(node->role) + "  ";
        if (!name(*node).empty()) text += "\u201c" + name(*node) + "\u201d  ";
        text += fmt::format("[{:.0f} {:.0f} {:.0f}\u00d7{:.0f}]\n", f.minX(), f.minY(), f.width, f.height);
    }
    return text + "\n";
}

std::string described(platform::ui::Point p) { return fmt::format("({:.1f}, {:.1f})", p.x, p.y); }

// Any event other than a move or a press is printed as type 2.
std::string traceLine(platform::ui::PanelWindow::PointerEvent event, platform::ui::Point at) {
    using Event = platform::ui::PanelWindow::PointerEvent;
    const int type = event == Event::moved ? 5 : event == Event::pressed ? 1 : 2;
    return fmt::format("      event {} at {}", type, described(at));
}

std::string describeViews(const std::vector<platform::ui::ElementFrame>& frames) {
    std::string text = "view tree\n";
    for (const auto& f : frames)
        text += std::string(std::size_t(f.depth + 1) * 2, ' ') + f.kind +
                fmt::format("  [{:.0f} {:.0f} {:.0f}\u00d7{:.0f}]\n", f.frame.minX(), f.frame.minY(), f.frame.width, f.frame.height);
    return text + "\n";
}

namespace {

using platform::ui::Point;
using Clock = std::chrono::steady_clock;

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Runs window events and the main queue until seconds have passed, in slices of 1/30 s.
void settle(double seconds) {
    // Tested between slices, so the call can run somewhat past the time asked for.
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        platform::ui::processEvents(0);
        platform::MainQueue::shared().runFor(1.0 / 30);
    }
}

// Polls done in slices of 1/30 s for at most seconds; whether it came true.
bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the deadline, so one that already holds returns without
    // waiting, and one that came true in the last slice still counts.
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        settle(1.0 / 30);
    }
    return true;
}

// The panel as assistive tools and a hand on the mouse reach it.
struct Pointer {
    platform::ui::PanelWindow& window;
    // Set by deliver for its duration; the trace leaves out events that arrive while settle is
    // running.
    bool pumping = false;  // the event pump is delivering

    // With trace, every pointer event the pump delivers to the panel is printed.
    Pointer(platform::ui::PanelWindow& panel, bool trace) : window(panel) {
        if (!trace) return;
        // The callback holds this object's address, which is why the destructor clears it and
        // copying is forbidden.
        window.onPointerEvent = [this](platform::ui::PanelWindow::PointerEvent event, Point at) {
            if (!pumping) return;
            std::puts(traceLine(event, at).c_str());
            std::fflush(stdout);
        };
    }
    ~Pointer() { window.onPointerEvent = {}; }
    Pointer(const Pointer&) = delete;
    Pointer& operator=(const Pointer&) = delete;

    // The window's top-left corner in the window system's coordinates (y down).
    Point origin() const {
        const Rect r = platform::ui::windowSystemRect(window.frame());
        return {r.x, r.y};
    }
    // The bridge gives frames in screen points already.
    Tree tree() { return {window.bridgedAccessibilityTree(), {}}; }
    // The centre of a screen frame, relative to the window. With the window at (60, 60), a frame
    // at (100, 200) of 40 by 20 gives (60, 150).
    Point toWindow(const Rect& frame) const {
        return {frame.x + frame.width / 2 - origin().x, frame.y + frame.height / 2 - origin().y};
    }
    // Delivers queued events for seconds, in waits of 0.02 s.
    void deliver(double seconds) {
        // Pending main-queue work runs after each round of events, so changes that a handler
        // queued take effect before the caller looks at the tree again.
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        pumping = true;
        while (Clock::now() < deadline) {
            platform::ui::processEvents(20);
            platform::MainQueue::shared().runPending();
        }
        pumping = false;
    }
    void post(platform::ui::PanelWindow::PointerEvent event, Point at) { window.postPointer(event, at); }
    // The real cursor goes there too, so that hover tracking sees it where the events say.
    void hover(Point at) {
        const Point global{origin().x + at.x, origin().y + at.y};
        // The point goes through the same conversion that origin applied to the window's frame. A
        // rectangle without size is used so that its origin is the point itself.
        platform::ui::warpPointer(platform::ui::windowSystemRect(Rect{global.x, global.y, 0, 0}).origin());
        post(platform::ui::PanelWindow::PointerEvent::moved, at);
        deliver(0.4);
    }
    // Press and release are both queued before any delivery. The run hovers over the same point
    // first, so the controls have seen the pointer arrive.
    void click(Point at) {
        post(platform::ui::PanelWindow::PointerEvent::pressed, at);
        post(platform::ui::PanelWindow::PointerEvent::released, at);
        deliver(0.35);
    }
};

bool anyNamed(const Tree& tree, const std::string& label) { return !all(tree, label).empty(); }

std::string quoted(const std::string& text) { return "\u201c" + text + "\u201d"; }

}  // namespace

// Returns 2 when the store could not be set up, 1 when an expectation failed or a needed control
// was not found, and 0 otherwise. Steps that the rest depends on end the run early; others are
// recorded and passed over.
int run(bool dump, bool trace, const std::function<QuillStore()>& resolve) {
    const fs::path root = fs::temp_directory_path() / ("quillbay-library-check-" + platform::randomUuid().substr(0, 8));
    // Done before the library is built, since that is given no root of its own. Nothing has been
    // created yet, so there is nothing to remove on this way out.
    if (!pointStoreAt(root, resolve)) return 2;
    const auto removeRoot = [&root] {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    };
    std::puts(("store           " + root.string() + "  (temporary, removed on exit)").c_str());
    const tarnwick::Store store(root);
    Fixture fixture;
    try {
        fixture = makeFixture(store);
    } catch (const std::exception& error) {
        std::puts((std::string("FAIL: could not build the fixture store: ") + error.what()).c_str());
        removeRoot();
        return 2;
    }
    std::puts(("notes           " + joined(fixture.noteIDs)).c_str());
    std::puts(("target          " + fixture.target + "  (" + fixture.targetTitle + ")").c_str());
    std::puts(("inbox           " + joined(inboxNames(root)) + "   \u2190 the target's audio is still in it, on purpose").c_str());
    std::puts("");
    std::fflush(stdout);

    // The window: the library's view in the panel's own floating window class, on a ground.
    platform::ui::ensureApplication();
    // The view keeps a pointer to the library, so the library is declared first and destroyed
    // last.
    Library library;
    LibraryView view(&library, [] {});
    auto panel = DudidPanel::window(platform::ui::View(view).padding(16).background(platform::ui::ColorFill(platform::ui::Color::srgb(0.08, 0.08, 0.09))));
    panel->setFrame({60, 60, 470, 720});
    panel->orderFront();
    platform::ui::PanelWindow& window = *panel->floatingWindow();
    // Rows have usable frames only once the window has been laid out, and the steps below locate
    // them by frame.
    window.waitUntilDrawn(2000);
    // Declared after the panel, so that it is destroyed first: its destructor still writes to the
    // panel's window.
    Pointer pointer{window, trace};
    // Hovering moves the user's real cursor, so its place is kept and restored at the end.
    const Point remembered = platform::ui::realPointerLocation();
    // The returns below go through this, which puts the cursor back, hides the panel and deletes
    // the store, then hands the status on.
    const auto end = [&](int status) {
        platform::ui::warpPointer(remembered);
        panel->orderOut();
        removeRoot();
        return status;
    };

    Report report;
    library.refresh();
    // The list may fill after refresh has returned, so it gets up to 5 seconds. A timeout is not
    // reported here but shows in the row count that follows.
    waitFor([&] { return !library.sections().empty(); }, 5);
    settle(0.4);
    report.check("the list shows every note in the store", library.matches().size() == fixture.noteIDs.size(),
                 fmt::format("{} row(s), expected {}", library.matches().size(), fixture.noteIDs.size()));

    // Held as a copy, because the library's sections are rebuilt as notes change.
    std::optional<LibraryRowModel> row;
    for (const auto& section : library.sections())
        for (const auto& candidate : section.rows)
            if (!row && candidate.note.id == fixture.target) row = candidate;
    if (!row) {
        std::puts(("FAIL: the library never built a row for " + fixture.target).c_str());
        return end(1);
    }
    // From here on the label and title are those the list shows, which are what the accessibility
    // tree can be searched for.
    fixture.rowLabel = row->accessibilityLabel;
    fixture.targetTitle = row->title;
    const std::string trashLabel = "Delete " + row->title;
    if (dump) {
        std::fputs(describe(pointer.tree()).c_str(), stdout);
        std::fputs(describeViews(window.host().frames()).c_str(), stdout);
    }
    const auto rows = all(pointer.tree(), fixture.rowLabel);
    if (rows.empty()) {
        std::puts("FAIL: the target row never appeared in the panel's accessibility tree");
        std::fputs(describe(pointer.tree()).c_str(), stdout);
        return end(1);
    }
    // Measured once and reused after the cancel, so the target row must keep its place until it is
    // deleted.
    const Rect R = rows.front().frame;
    const Point P = pointer.toWindow(R);

    // Has to come before the first hover, as the pointer on the row is what brings the trash out.
    report.check("no trash before the pointer is on the row", !trashRect(pointer.tree(), R, trashLabel));
    pointer.hover(P);
    if (!trashRect(pointer.tree(), R, trashLabel)) {
        report.check("the trash appears under the pointer", false);
        std::puts("");
        std::puts(("  the pointer was put at " + described(P) + " in window coordinates,").c_str());
        std::puts("  on the row whose accessibility label is:");
        std::puts(("    " + fixture.rowLabel).c_str());
        std::fputs(describe(pointer.tree()).c_str(), stdout);
        report.finish();
        return end(1);
    }
    report.check("the trash appears under the pointer", true);
    // Finding the trash by geometry is enough for the check above; this one passes only if it
    // carries its own label.
    report.check("the trash has a name of its own", anyNamed(pointer.tree(), trashLabel), "wanted " + quoted(trashLabel));
    {
        // Kept in a variable because the hit's node, whose actions are read next, points into this
        // tree.
        const Tree tree = pointer.tree();
        const auto named = all(tree, fixture.rowLabel);
        const std::vector<std::string> actions = named.empty() ? std::vector<std::string>{} : named.front().node->actions;
        for (const char* action : {"Delete", "Show in File Manager", "Open folder"})
            report.check("the row still offers the " + quoted(action) + " action",
                         std::find(actions.begin(), actions.end(), action) != actions.end(), joined(actions));
    }
    const auto trash = trashRect(pointer.tree(), R, trashLabel);
    if (!trash) {
        report.check("the trash is still there to press", false);
        report.finish();
        return end(1);
    }
    const Point Q = pointer.toWindow(*trash);
    pointer.hover(Q);
    pointer.click(Q);
    settle(0.5);
    // Matches the exact name "Delete". The trash is called "Delete" plus the title, so it is not
    // mistaken for the armed row's confirm button.
    bool armed = anyNamed(pointer.tree(), "Delete");
    report.check("the first press of the trash arms the row", armed);
    // The first press has already been recorded as a failure. The second one tells a press that
    // was swallowed from a button that does nothing, and lets the run go on if it works.
    if (!armed) {
        std::puts(("  screen after the press: " + std::string(text(library.screen())) + "  (unchanged means it was eaten)").c_str());
        pointer.hover(Q);
        pointer.click(Q);
        settle(0.5);
        armed = anyNamed(pointer.tree(), "Delete");
        std::puts((std::string("  a second press arms it: ") + (armed ? "true" : "false")).c_str());
    }
    report.check("the row's confirmation names what goes", anyNamed(pointer.tree(), fixture.confirmation), fixture.confirmation);
    if (!armed) {
        std::puts("");
        std::puts(("  the trash was clicked at " + described(Q) + " in window coordinates").c_str());
        std::fputs(describe(pointer.tree()).c_str(), stdout);
        report.finish();
        return end(1);
    }

    if (const auto cancel = all(pointer.tree(), "Cancel"); cancel.empty()) {
        report.check("the armed row offers Cancel", false);
    } else {
        const Point at = pointer.toWindow(cancel.front().frame);
        pointer.hover(at);
        pointer.click(at);
        settle(0.5);
        report.check("Cancel disarms the row", !anyNamed(pointer.tree(), "Delete"));
        // A store opened afresh reads what is on disk, independently of what the library holds in
        // memory.
        report.check("and destroys nothing", tarnwick::Store(root).noteById(fixture.target).has_value());
    }

    // The pointer was left where Cancel stood, so it returns to the row to bring the trash out
    // again. If that fails, nothing is clicked and the next check reports it.
    pointer.hover(P);
    if (const auto again = trashRect(pointer.tree(), R, trashLabel)) {
        const Point at = pointer.toWindow(*again);
        pointer.hover(at);
        pointer.click(at);
        settle(0.5);
    }
    report.check("the trash arms the row again after a cancel", anyNamed(pointer.tree(), "Delete"));

    const auto confirm = all(pointer.tree(), "Delete");
    if (confirm.empty()) {
        report.finish();
        return end(1);
    }
    const Point confirmAt = pointer.toWindow(confirm.front().frame);
    pointer.hover(confirmAt);
    pointer.click(confirmAt);
    // Reads the current matches at each call, so it can be polled while the list refreshes.
    const auto listsTarget = [&] {
        const auto& matches = library.matches();
        return std::any_of(matches.begin(), matches.end(), [&](const NoteSummary& note) { return note.id == fixture.target; });
    };
    // An exit code is required as well as an idle run, because before the delete starts the
    // library is idle too. Waiting for the row to leave covers the refresh after the run. A
    // timeout shows in the checks below.
    waitFor([&] { return !library.run().running && library.run().exitCode && !listsTarget(); }, 10);
    settle(0.3);

    const auto exitCode = library.run().exitCode;
    // A run that never started has no exit code, which does not equal 0, so it fails here with its
    // own wording.
    report.check("the delete actually ran", exitCode == 0, !exitCode ? std::string("never started") : "exit " + std::to_string(*exitCode));
    report.check("the note is gone from the store", !tarnwick::Store(root).noteById(fixture.target));
    std::vector<std::string> matchIDs;
    for (const auto& note : library.matches()) matchIDs.push_back(note.id);
    report.check("the row is gone from the list", !listsTarget(), joined(matchIDs));
    report.check("the note's audio is gone", !fs::exists(fixture.targetMedia));
    const auto inboxNow = inboxNames(root);
    // The stem covers both the sound file and its metadata; the bystander's files may stay.
    report.check("nothing of it is left in the inbox",
                 std::none_of(inboxNow.begin(), inboxNow.end(), [](const std::string& n) { return n.starts_with("rec-target"); }),
                 "inbox now holds " + joined(inboxNow));

    // Ingests the inbox as it now stands. A failure is printed without counting as a failed check,
    // and the store is judged either way.
    try {
        tarnwick::ingestRecordings(store, std::nullopt, 0, platform::TimeZone::current(), [](std::string_view) {}, [] { return false; });
    } catch (const std::exception& error) {
        std::puts((std::string("  (the ingest after the delete failed: ") + error.what() + ")").c_str());
    }
    std::vector<std::string> resurrected;
    bool bystanderKept = false;
    for (const auto& [path, note] : tarnwick::Store(root).allNotesWithPaths().notes) {
        // Compared by source id, because a recording ingested again could get a new note id.
        if (note.sourceUUID == fixture.targetUUID) resurrected.push_back(note.id);
        if (note.sourceUUID == fixture.bystanderUUID) bystanderKept = true;
    }
    report.check("a later ingest does not bring it back", resurrected.empty(),
                 resurrected.empty() ? "no note carries " + fixture.targetUUID + " any more" : "resurrected as " + joined(resurrected));
    report.check("the other recording's inbox audio was left alone", bystanderKept, std::string("the bystander note survived the delete and the ingest"));

    // Needs a surviving note to aim at. The ingest is started first to occupy the library, and the
    // delete follows at once, while that run is still in flight; it should be refused with a
    // message and leave the note alone.
    if (!library.matches().empty()) {
        const std::string first = library.matches().front().id;
        library.start(QuillCLI::IngestRecordings{}, false);
        library.start(QuillCLI::Delete{{first}}, true);
        report.check("a press refused because a run is in flight says so", library.toast().has_value(),
                     library.toast() ? library.toast()->text : std::string("nothing was said"));
        report.check("and the refused delete destroyed nothing", tarnwick::Store(root).noteById(first).has_value());
        // The run is stopped and waited for, so that it is not still working in the store when the
        // folder is removed.
        library.cancel();
        waitFor([&] { return !library.run().running; }, 10);
    }
    report.finish();
    return end(report.failures > 0 ? 1 : 0);
}

}  // namespace quillbay::LibraryCheck
