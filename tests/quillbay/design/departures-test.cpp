/*
 * Holds the listed tables of reworded texts to the same rules: a base text is present, appears
 * once in its table and differs from the Linux wording, which names nothing of the other platform.
 * The tables are gathered in one array and walked in a double loop, with the area and base text
 * traced so that a failure points at its entry.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <span>
#include <string>

#include "platform/text/departure.hpp"
#include "quillbay/ai/model/ai-texts.hpp"
#include "quillbay/island/model/island-texts.hpp"
#include "quillbay/library/model/library-texts.hpp"
#include "quillbay/note/model/note-texts.hpp"
#include "quillbay/onboarding/model/onboarding-texts.hpp"
#include "quillbay/people/model/people-texts.hpp"
#include "quillbay/program/program-texts.hpp"
#include "quillbay/recording/model/recording-texts.hpp"
#include "quillbay/settings/model/settings-texts.hpp"
#include "quillbay/shell/shell-texts.hpp"
#include "tarnwick/ai-folder/ai-folder-texts.hpp"
#include "tarnwick/cli/quill-help-texts.hpp"
#include "platform/text/desktop-texts.hpp"
#include "tarnwick/status/status-texts.hpp"
#include "updates/updates-texts.hpp"

namespace quillbay {
namespace {

struct Table {
    const char* area;
    std::span<const platform::Departure> departures;
};

// Every area's table of texts worded for this desktop: each names what the other platform's
// wording would have said, says something else, and says nothing of the other platform.
TEST(Departures, EachTableSaysOnlyWhatIsTrueHere) {
    // An area is checked only through its row here, so a new table needs a row too. The spans view
    // the tables without copying them, and an empty table passes.
    const Table tables[] = {
        {"desktop", platform::desktopTexts::departures},
        {"ai", ai::texts::departures},
        {"island", island::texts::departures},
        {"library", library::texts::departures},
        {"note", note::texts::departures},
        {"onboarding", onboarding::texts::departures},
        {"people", people::texts::departures},
        {"program", program::texts::departures},
        {"recording", recording::texts::departures},
        {"settings", settings::texts::departures},
        {"shell", shell::texts::departures},
        {"tarnwick ai folder", tarnwick::AIFolderTexts::departures},
        {"quill help", tarnwick::QuillHelpTexts::departures},
        {"tarnwick status", tarnwick::StatusTexts::departures},
        {"updates", updates::texts::departures},
    };
    // Matching is case-sensitive. Mac must stand between non-letters, so "Mac's" is caught and
    // "Machine" is not; the lookahead lets "Command-line" through but stops "Command-S".
    const std::regex otherPlatform("(^|[^A-Za-z])Mac([^A-Za-z]|$)|macOS|System Settings|Finder|Applications folder|the Trash|"
                                   "Command-(?!line)|\u2318|Apple's|QuickTime|(^|[^a-z])Terminal");
    for (const Table& table : tables) {
        // Made anew for each table, so two areas may share a base text but one may not repeat it.
        std::set<std::string_view> bases;
        for (const platform::Departure& departure : table.departures) {
            SCOPED_TRACE(std::string(table.area) + ": " + std::string(departure.base));
            EXPECT_FALSE(departure.base.empty());
            EXPECT_TRUE(bases.insert(departure.base).second) << "listed twice";
            EXPECT_NE(departure.base, departure.onLinux);
            EXPECT_FALSE(std::regex_search(std::string(departure.onLinux), otherPlatform)) << departure.onLinux;
        }
    }
}

}  // namespace
}  // namespace quillbay
