#pragma once
// `quillbay --ai-check`: the Ask-AI hand-off walked as a user does it, over a throw-away
// store of three notes, with private defaults and pasteboard, and every effect that would
// leave the process (revealing, opening pages, apps and folders) recorded instead. Here:
// the fixture, the recorded effects, the report, and the queries the expectations use.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/accessibility.hpp"
#include "quillbay/ai/model/ask-ai.hpp"
#include "quillbay/checks/library-check.hpp"
#include "tarnwick/store/store.hpp"

namespace quillbay::AICheck {

// What the hand-off asked the desktop to do; the lists only grow.
struct Effects {
    std::vector<std::filesystem::path> revealed;
    std::vector<std::string> openedURLs;
    std::vector<std::filesystem::path> openedApps;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> openedFolders;  // folder, app
};

// The notes of the fixture store.
struct Fixture {
    std::string transcribed;  // with a transcript, nested layout
    std::string untranscribed;
    std::string legacy;  // the old flat layout, its transcript under raw/
    std::string sentence;  // in the transcribed note's transcript
    std::string legacySentence;
};

// Lays the store out and writes the three notes, captured 10 minutes, 5 minutes and 50 days
// ago. Errors of the store or the files pass through.
Fixture makeFixture(const tarnwick::Store& store);

// The expectation lines pad their names to 58 characters.
constexpr std::size_t reportWidth = 58;
using Report = LibraryCheck::Report;

// The user's stored Use-with-AI choice as text, "-" for a key not stored.
std::map<std::string, std::string> realAIPreferences();

// The preferred mode when it exists with that access, else the first mode of the catalogue
// that has it.
std::optional<AIApp::ModeMatch> pick(AIAccess access, const std::string& preferring,
                                     const std::vector<AIApp>& catalogue = AIApp::catalogue());

// Depth first below root (root itself not tested): the first button whose name satisfies
// the test.
const platform::ui::AccessibilityNode* firstButton(const platform::ui::AccessibilityNode& root,
                                                   const std::function<bool(const std::string&)>& test);
// A button named prefix, or prefix, a comma and more.
bool namedByPrefix(const std::string& name, const std::string& prefix);

// Whether a line of text, trimmed of spaces and tabs and one trailing "/", is the folder's
// path, as given or with symbolic links resolved.
bool namesOnItsOwnLine(const std::string& text, const std::filesystem::path& folder);
// The two paths, symbolic links resolved and one trailing "/" dropped, are equal.
bool same(const std::filesystem::path& a, const std::filesystem::path& b);

// Every control and line of a tree lies inside the window's rectangle (screen points),
// each element clipped to the scroll areas around it: one check line for the step.
void checkInside(Report& report, const platform::ui::AccessibilityNode& root, const platform::ui::Rect& window, const std::string& step);

// The whole check under a display: 0 when every expectation was met, 1 when one was not or
// the flow stopped early, 2 when it could not be set up. Snapshots go to out when given.
int run(const std::optional<std::filesystem::path>& out);

}  // namespace quillbay::AICheck
