/*
 * Pins the exact English that tells a user why a recording, the AI folder or the library can't go
 * to an AI app yet, and what was copied when it can. Modes come from the built-in catalogue by id
 * or are made up on the spot, and go with a reason, a scope and a catalogue into stateless wording
 * calls whose whole result is compared. Counts in those sentences follow the locale variables of
 * the process, so a test that checks a number sets the environment before it asks for the
 * sentence. The last test covers mode lookup, the fallback symbol and tint, and the guide address.
 */
#include "quillbay/ai/model/ask-ai-words.hpp"

#include <gtest/gtest.h>

#include "platform/unicode/number-format.hpp"
#include "quillbay/design/ink.hpp"
#include "support/environment.hpp"

namespace quillbay {
namespace {

using Reason = AINotReady::Reason;
using testsupport::ScopedEnvironmentVariable;

const std::vector<AIApp>& builtIn() { return AIApp::catalogue(); }
// The lookup result is dereferenced unchecked, so pass only ids the catalogue holds; a mode it
// lacks has to come from madeMode.
const AIMode& modeNamed(const std::string& id) { return AIApp::mode(id)->mode; }

// A mode outside the catalogue, with an empty summary. The id also gives the name and the guide
// anchor: "paste" is called "Mode paste" and its guide link ends in "#paste".
AIMode madeMode(std::string id, AIAccess access) {
    return {id, "Mode " + id, access, "", {}, id};
}

TEST(AskAIWords, SentencesByReasonAndScope) {
    // The first case expects 212,345 with a comma, which would depend on the machine's settings if
    // the locale were not fixed here.
    ScopedEnvironmentVariable locale("LC_ALL", "en_US.UTF-8");
    const AIScope recording = AIScope::recording("n"), folder = AIScope::aiFolder(), library = AIScope::library();
    struct Case {
        AINotReady reason;
        std::string mode;
        AIScope scope;
        std::string sentence;
        std::string shortText;
    };
    // noTranscript has three rows because its wording changes with the scope. The two
    // needsLocalFolderApp rows differ by mode instead: ChatGPT Chat is pointed to Codex, its own
    // app's folder mode, while "other" has none and gets Claude Code.
    const std::vector<Case> cases = {
        {AINotReady::tooLongToPaste(212345), "claude-chat", folder,
         "That's 212,345 characters, too long to paste into a chat. Use an app that opens a folder, like Claude Code.",
         "Too long to paste"},
        {AINotReady::of(Reason::needsLocalFolderApp), "other", library,
         "Another AI app can't open a folder on this computer. Use an app that opens a folder, like Claude Code.",
         "Needs a folder app"},
        {AINotReady::of(Reason::needsLocalFolderApp), "chatgpt-chat", library,
         "ChatGPT Chat can't open a folder on this computer. Use an app that opens a folder, like Codex.", "Needs a folder app"},
        {AINotReady::of(Reason::stillTranscribing), "codex", recording,
         "Enhanced transcript is still making this transcript. Try again when it's done.", "Transcribing\u2026"},
        {AINotReady::of(Reason::noTranscript), "codex", recording,
         "This recording has no transcript. Enhanced transcript, in the note's \u22EF menu, can make one.",
         "No transcript"},
        {AINotReady::of(Reason::noTranscript), "codex", folder, "None of the recordings in the AI folder has a transcript.",
         "No transcript"},
        {AINotReady::of(Reason::noTranscript), "codex", library, "None of your recordings has a transcript.",
         "No transcript"},
        {AINotReady::of(Reason::noteMissing), "codex", library, "That recording isn't in your library any more.",
         "Recording not found"},
        {AINotReady::of(Reason::aiFolderEmpty), "codex", recording,
         "The AI folder is empty. Add recordings to it from the Library first.", "AI folder is empty"},
        {AINotReady::of(Reason::libraryEmpty), "codex", folder, "Your library is empty. Make a recording first.",
         "Library is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(AskAIWords::sentence(c.reason, modeNamed(c.mode), c.scope, builtIn()), c.sentence);
        EXPECT_EQ(AskAIWords::shortText(c.reason), c.shortText);
    }
    // Every reason but noTranscript reads the same in every scope.
    for (const auto& c : cases) {
        if (c.reason.reason == Reason::noTranscript) continue;
        for (const AIScope& scope : {recording, folder, library}) {
            EXPECT_EQ(AskAIWords::sentence(c.reason, modeNamed(c.mode), scope, builtIn()), c.sentence);
        }
    }
}

TEST(AskAIWords, CountsAreGroupedTheWayTheLocaleGroupsThem) {
    // ICU's own formatter of each locale is the oracle's source; the cases pin what a user reads.
    struct Case {
        std::optional<std::string> lcAll;
        std::string written;
    };
    // The first two rows spell out the grouping. For "C" and for no locale at all the expected
    // text comes from the formatter itself, so these rows check that both end up at en_US_POSIX,
    // whatever grouping that has.
    const std::vector<Case> cases = {
        {"en_US.UTF-8", "1,234,567"},
        {"de_DE.UTF-8", "1.234.567"},
        {"C", platform::formattedWholeNumber(1234567, "en_US_POSIX")},
        {std::nullopt, platform::formattedWholeNumber(1234567, "en_US_POSIX")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lcAll.value_or("(unset)"));
        // All three variables are cleared because LC_ALL overrides LC_NUMERIC, which overrides
        // LANG; one left over from the machine would decide the unset case.
        ScopedEnvironmentVariable all("LC_ALL", std::nullopt);
        ScopedEnvironmentVariable numeric("LC_NUMERIC", std::nullopt);
        ScopedEnvironmentVariable lang("LANG", std::nullopt);
        // Filled only when the case names a locale. Declared after the three clears, it is
        // destroyed before them, so the changes to LC_ALL are undone in reverse order.
        std::optional<ScopedEnvironmentVariable> set;
        if (c.lcAll) set.emplace("LC_ALL", *c.lcAll);
        const std::string sentence =
            AskAIWords::sentence(AINotReady::tooLongToPaste(1234567), modeNamed("claude-chat"), AIScope::aiFolder(), builtIn());
        // Keeps only the part before " characters", for example "That's 1,234,567". If the word
        // were missing, find would give npos and the whole sentence would be compared, which
        // fails.
        EXPECT_EQ(sentence.substr(0, sentence.find(" characters")), "That's " + c.written);
    }
    // The last two rows trust the formatter for their expected text, so this makes sure it holds
    // nothing but digits and commas.
    EXPECT_EQ(platform::formattedWholeNumber(1234567, "en_US_POSIX").find_first_not_of("0123456789,"), std::string::npos);
}

TEST(AskAIWords, SuggestsAFolderModeOfTheSameAppFirst) {
    EXPECT_EQ(AskAIWords::folderMode(modeNamed("claude-chat"), builtIn())->id, "claude-code");
    EXPECT_EQ(AskAIWords::folderMode(modeNamed("chatgpt-chat"), builtIn())->id, "codex");
    EXPECT_EQ(AskAIWords::folderMode(modeNamed("other"), builtIn())->id, "claude-code");
    // A mode that belongs to no app in the catalogue has no app of its own to prefer and gets the
    // general suggestion, as "other" does.
    EXPECT_EQ(AskAIWords::folderMode(madeMode("unknown", AIAccess::pasteOnly), builtIn())->id, "claude-code");

    // An app's own folder mode beats another app's that comes earlier in the catalogue.
    const std::vector<AIApp> catalogue = {
        {"first", "First", {}, {}, {madeMode("first-folder", AIAccess::localFolder)}},
        {"second", "Second", {}, {}, {madeMode("paste", AIAccess::pasteOnly), madeMode("second-folder", AIAccess::localFolder)}},
    };
    // The mode passed in is a fresh object, not the catalogue's copy, so its app has to be found
    // by value and not by address.
    EXPECT_EQ(AskAIWords::folderMode(madeMode("paste", AIAccess::pasteOnly), catalogue)->id, "second-folder");
    EXPECT_EQ(AskAIWords::switchSuggestion(madeMode("paste", AIAccess::pasteOnly), catalogue),
              "Use an app that opens a folder, like Mode second-folder.");

    // With no folder mode anywhere there is nothing to name: the lookup is empty and the
    // suggestion drops its "like ..." part. The full sentence below ends in the same words.
    const std::vector<AIApp> pasteOnly = {{"p", "P", {}, {}, {madeMode("paste", AIAccess::pasteOnly)}}};
    EXPECT_EQ(AskAIWords::folderMode(madeMode("paste", AIAccess::pasteOnly), pasteOnly), std::nullopt);
    EXPECT_EQ(AskAIWords::switchSuggestion(madeMode("paste", AIAccess::pasteOnly), pasteOnly),
              "Use an app that can open a folder.");
    EXPECT_EQ(AskAIWords::sentence(AINotReady::of(Reason::needsLocalFolderApp), madeMode("paste", AIAccess::pasteOnly),
                                   AIScope::library(), pasteOnly),
              "Mode paste can't open a folder on this computer. Use an app that can open a folder.");
}

TEST(AskAIWords, CopiedSaysWhatWentOnThePasteboard) {
    using Copied = AskAI::Copied;
    EXPECT_EQ(AskAIWords::copied({modeNamed("claude-chat"), Copied::Transcript{"/s/t.txt"}}),
              "Copied for Claude Chat. Paste it there.");
    // A transcript without a file, for a mode that could open a folder, gets the longer wording,
    // since the user might otherwise look for a folder to open.
    EXPECT_EQ(AskAIWords::copied({modeNamed("claude-code"), Copied::Transcript{std::nullopt}}),
              "Copied the transcript for Claude Code. Paste it there, no folder needed.");
    EXPECT_EQ(AskAIWords::copied({modeNamed("claude-code"), Copied::Prompt{"/s/notes/n"}}),
              "Copied for Claude Code. Paste it there.");
}

TEST(AskAI, LooksUpModesAndStandsInForIcons) {
    // Lookup goes by mode id and returns the owning app along with the mode, so "codex" leads to
    // the app "chatgpt". The match is case-sensitive, and an empty catalogue finds nothing.
    EXPECT_EQ(AskAI::lookup("codex", builtIn())->app.id, "chatgpt");
    EXPECT_EQ(AskAI::lookup("cursor", builtIn())->mode.name, "Cursor");
    EXPECT_FALSE(AskAI::lookup("Codex", builtIn()));
    EXPECT_FALSE(AskAI::lookup("codex", {}));

    struct Case {
        std::string app, symbol;
        platform::ui::Color tint;
    };
    // Keyed by app id, not by mode id. The last two rows show the fallback for an id that isn't
    // known exactly as written, which includes "Claude" with a capital and the empty string.
    const std::vector<Case> cases = {
        {"claude", "sparkle", platform::ui::Color::rgb255(255, 138, 102)},
        {"chatgpt", "bubble.left.and.bubble.right.fill", platform::ui::Color::rgb255(156, 203, 159)},
        {"cursor", "cursorarrow.rays", platform::ui::Color::rgb255(158, 184, 255)},
        {"other", "ellipsis", platform::ui::Color::rgb255(199, 168, 255)},
        {"Claude", "app.fill", Ink::lilac},
        {"", "app.fill", Ink::lilac},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AskAI::symbol(c.app), c.symbol) << c.app;
        EXPECT_EQ(AskAI::tint(c.app), c.tint) << c.app;
    }

    // The page's address is the build's; its path and fragment are fixed.
    const std::string page = AskAI::guideURL(std::nullopt);
    EXPECT_TRUE(page.starts_with("https://") && page.ends_with("/ai-tools/")) << page;
    EXPECT_EQ(AskAI::guideURL(modeNamed("codex")), page + "#codex");
    // An empty anchor adds no "#" at all, so the link is the plain page.
    EXPECT_EQ(AskAI::guideURL(madeMode("", AIAccess::pasteOnly)), page);
    AIMode spaced = madeMode("x", AIAccess::pasteOnly);
    // The anchor is percent-encoded: the space becomes %20 and its own "#" becomes %23, leaving a
    // single "#" that starts the fragment.
    spaced.guideAnchor = "two words#";
    EXPECT_EQ(AskAI::guideURL(spaced), page + "#two%20words%23");
}

}  // namespace
}  // namespace quillbay
