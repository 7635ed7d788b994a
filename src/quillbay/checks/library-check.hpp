#pragma once
// `quillbay --library-check`: on a throw-away store, the library window's delete flow driven
// the way assistive tools and a mouse reach it. Here: the fixture store with its test tone,
// the report lines, and the queries over the window's accessibility tree.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/accessibility.hpp"
#include "platform/ui/panel-window.hpp"
#include "quillbay/harness/ax-element.hpp"
#include "quillbay/store/quill-store.hpp"
#include "tarnwick/store/store.hpp"

namespace quillbay::LibraryCheck {

// What the check looks for in the store it built.
struct Fixture {
    std::vector<std::string> noteIDs;  // every note after the first ingest, ascending
    std::string target;  // the note filed from "rec-target", which the check deletes
    std::string targetTitle;  // its title, else its id
    std::string targetUUID;
    std::filesystem::path targetMedia;  // the root with the note's media path appended
    std::string bystanderUUID;  // the note that must survive
    std::string confirmation;  // what the armed row says goes
    std::string rowLabel;  // filled in by the check from the row it finds
};

// A 220 Hz tone at amplitude 12000: 8 kHz mono 16-bit PCM WAV of seconds (truncated to
// whole samples). Throws std::invalid_argument for a negative or non-finite length.
std::string wav(double seconds);

// Lays the store out, drops three short recordings with their sidecars into its inbox,
// files them and puts two of them back into the inbox as copies of filed ones. Errors of
// the store, the files or the ingest pass through.
Fixture makeFixture(const tarnwick::Store& store);
// The record of a store whose target and bystander notes are these.
Fixture fixtureOf(const std::filesystem::path& root, std::vector<std::string> noteIDs, const tarnwick::Note& target,
                  const tarnwick::Note& bystander);

// Points the process's QUILL_HOME at root; false, with the refusal printed, when the store
// resolve (none: QuillStore::resolve) then finds is not there (a check never runs against the
// user's own store).
bool pointStoreAt(const std::filesystem::path& root, const std::function<QuillStore()>& resolve = {});

// The visible names in the store's inbox, sorted; none when it cannot be listed.
std::vector<std::string> inboxNames(const std::filesystem::path& root);

// One line per expectation and the verdict.
struct Report {
    int failures = 0;
    int passes = 0;
    std::size_t width = 52;  // the names' padding
    // "  ok   name…  — detail": the name padded to width characters as the user sees them.
    static std::string line(const std::string& name, bool ok, const std::optional<std::string>& detail, std::size_t width = 52);
    void check(const std::string& name, bool ok, const std::optional<std::string>& detail = std::nullopt);
    // "PASS  21 checks", or "FAIL  2 of 21 checks".
    std::string verdict() const;
    void finish() const;
};

// An accessibility tree and what its frames are offset by to make screen points (y down):
// nothing for the bridged tree of a window, the window's position for a host's own tree.
struct Tree {
    platform::ui::AccessibilityNode root;
    platform::ui::Point origin;
};

struct Hit {
    const platform::ui::AccessibilityNode* node = nullptr;
    platform::ui::Rect frame;  // in screen points
};

using harness::roleName;
// The label, else the value.
std::string name(const platform::ui::AccessibilityNode& node);
// Every node in pre-order with its depth (the root at 0), at most 60 deep.
std::vector<std::pair<const platform::ui::AccessibilityNode*, int>> elements(const Tree& tree);
platform::ui::Rect frame(const Tree& tree, const platform::ui::AccessibilityNode& node);
// The nodes named exactly label with a frame wider than 0, widest first (ties in tree order).
std::vector<Hit> all(const Tree& tree, const std::string& label);
// The name of the first node whose frame is exactly row; empty when none is.
std::string nameOfRow(const Tree& tree, const platform::ui::Rect& row);
// Where the row's trash control is: the widest node named trashLabel, else a node of the
// row's own name narrower than half the row and inside the row grown by 2 points.
std::optional<platform::ui::Rect> trashRect(const Tree& tree, const platform::ui::Rect& row, const std::string& trashLabel);
// The tree as the check prints it: one line per node, indented by depth.
std::string describe(const Tree& tree);
// The view layer's elements as the check prints them: "view tree", then one line per
// element, indented by depth, with its kind and frame in the window's points.
std::string describeViews(const std::vector<platform::ui::ElementFrame>& frames);

// "      event 5 at (12.0, 30.5)": a pointer event the check's pump delivered, by the number
// of its type (5 a move, 1 a left button down, 2 up) and its point in the window.
std::string traceLine(platform::ui::PanelWindow::PointerEvent event, platform::ui::Point at);

// The whole check under a display: 0 when every expectation was met, 1 when one failed or
// the flow stopped short, 2 when the temporary store could not be set up (resolve as for
// pointStoreAt). dump prints the panel's trees once the row is found; trace prints every
// pointer event the pump delivers.
int run(bool dump, bool trace, const std::function<QuillStore()>& resolve = {});

}  // namespace quillbay::LibraryCheck
