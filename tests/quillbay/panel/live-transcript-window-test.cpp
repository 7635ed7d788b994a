#include "quillbay/panel/model/live-transcript-window.hpp"

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using transcription::Channel;
using transcription::LiveBlock;
using transcription::LivePanelRun;

using Runs = std::vector<LivePanelRun>;
namespace Window = LiveTranscriptWindow;

LivePanelRun text(std::string t, bool pending = false) { return {std::move(t), pending, std::nullopt}; }
LivePanelRun label(std::string t, std::string slot) { return {std::move(t), false, LiveBlock{std::move(slot), {Channel::mic}, 0, 1, true}}; }

TEST(LiveTranscriptWindow, TailOfAText) {
    struct Case {
        const char* text;
        std::ptrdiff_t max;
        const char* expected;
    };
    const Case cases[] = {
        {"one two three", 13, "one two three"},   // exactly max characters
        {"xone two three", 13, "two three"},      // one more: after the first blank of the window
        {"one two three", 9, "three"},            // the window starts exactly at "two": its first word goes
        {"one two three", 10, "two three"},       // it starts with the blank before "two"
        {"abcdefgh", 3, "fgh"},                   // no blank: cut inside the word
        {"one two", 0, ""},
        {"one two", -3, ""},
        // Characters are graphemes: "e" with a combining acute counts once, an emoji family once.
        {"caf\u0065\u0301 \U0001F468\u200D\U0001F469\u200D\U0001F467 ok", 4, "ok"},
        {"x \U0001F468\u200D\U0001F469\u200D\U0001F467ok", 3, "\U0001F468\u200D\U0001F469\u200D\U0001F467ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Window::tail(c.text, c.max), c.expected);
    }
}

TEST(LiveTranscriptWindow, TailOfRuns) {
    const Runs runs{label("[speaker 1] ", "mic:0"), text("hello there"), text("\n\n"), label("[Ann] ", "sys:0"), text("fine")};
    EXPECT_TRUE(Window::tail(runs, 0).empty());
    EXPECT_EQ(Window::tail(runs, 100), runs);
    // The budget ends inside the second label: it is cut like plain text and loses its block.
    EXPECT_EQ(Window::tail(runs, 7), (Runs{text("fine")}));
    // A label run cut in the middle keeps its text from a blank on, without its block.
    EXPECT_EQ(Window::tail(Runs{label("[speaker 1] ", "mic:0"), text("hi")}, 10), (Runs{text("1] "), text("hi")}));
    // A long word the cut would split is left out when a blank lies near.
    const Runs longWord{text("a supercalifragilistic"), text(" end")};
    EXPECT_EQ(Window::tail(longWord, 10), (Runs{text("end")}));
    // No blank anywhere near: cut inside the word.
    const Runs noBlank{text(std::string(300, 'x') + "yz")};
    EXPECT_EQ(Window::tail(noBlank, 3), (Runs{text("xyz")}));
}

TEST(LiveTranscriptWindow, SuffixAndReanchor) {
    const Runs runs{label("[speaker 1] ", "mic:0"), text("hello there "), text("friend", true)};
    EXPECT_EQ(Window::suffix(runs, 0), runs);
    EXPECT_TRUE(Window::suffix(runs, static_cast<std::ptrdiff_t>(Window::utf8Count(runs))).empty());
    // Right after a blank: the next word stays whole. Inside a word: the next word.
    EXPECT_EQ(Window::suffix(runs, 12 + 6), (Runs{text("there "), text("friend", true)}));
    EXPECT_EQ(Window::suffix(runs, 12 + 2), (Runs{text("there "), text("friend", true)}));
    EXPECT_EQ(Window::suffix(runs, 12 + 8), (Runs{text("friend", true)}));  // only white space was left of that run
    EXPECT_EQ(Window::utf8Count({}), 0u);

    // A rename lengthens the first label by 2 bytes.
    const Runs longer{label("[speaker 1 x] ", "mic:0"), text("hello there "), text("friend", true)};
    EXPECT_EQ(Window::reanchor(15, runs, longer), 17);
    EXPECT_EQ(Window::reanchor(5, runs, longer), 14);  // inside the label: to the end of the new one
    EXPECT_EQ(Window::reanchor(0, runs, longer), 0);
    EXPECT_EQ(Window::reanchor(40, runs, {text("other")}), 40);
}

// Random texts of combining marks, emoji and long words: the window never splits a
// character, stays within its budget and counts bytes as Python encodes them.
TEST(LiveTranscriptWindow, NeverSplitsACharacter) {
    const std::vector<std::string> pieces{"a", "e\u0301", "\U0001F468\u200D\U0001F469", "\U0001F1EB\U0001F1F7", " ", "  ",
                                          "\u4E2D", "\u00E9t\u00E9", std::string(30, 'w'), "\n"};
    std::mt19937 random(5);
    std::string script = "import sys\nfor line in sys.stdin.buffer.read().split(b'\\0'):\n"
                         "    print(len(line.decode('utf-8').encode('utf-8')), len(line.decode('utf-8')))\n";
    std::string batch;
    std::vector<std::string> tails;
    for (int trial = 0; trial < 200; ++trial) {
        std::string text;
        for (int i = std::uniform_int_distribution<int>(0, 40)(random); i > 0; --i) {
            text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
        }
        const std::ptrdiff_t max = std::uniform_int_distribution<int>(0, 30)(random);
        const std::string cut = Window::tail(text, max);
        SCOPED_TRACE(text);
        ASSERT_TRUE(text.ends_with(cut));
        EXPECT_LE(platform::graphemeClusters(cut).size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(max, 0)));
        // The cut falls on a character boundary of the whole text.
        std::size_t offset = 0;
        bool boundary = cut.empty() || cut.size() == text.size();
        for (std::string_view character : platform::graphemeClusters(text)) {
            offset += character.size();
            if (offset == text.size() - cut.size()) boundary = true;
        }
        EXPECT_TRUE(boundary);
        const Runs suffix = Window::suffix(Runs{LivePanelRun{text, false, std::nullopt}}, std::uniform_int_distribution<int>(0, 60)(random));
        if (!suffix.empty()) {
            EXPECT_TRUE(platform::isValidUtf8(suffix[0].text));
        }
        if (trial > 0) batch += '\0';
        batch += cut;
        tails.push_back(cut);
    }
    auto python = testsupport::runCommand({testsupport::systemPython(), "-c", script}, batch);
    ASSERT_EQ(python.status, 0) << python.error;
    std::istringstream counts(python.output);
    for (const std::string& cut : tails) {
        std::size_t bytes = 0, scalars = 0;
        counts >> bytes >> scalars;
        EXPECT_EQ(Window::utf8Count({text(cut)}), bytes);
        EXPECT_EQ(platform::scalarCount(cut), scalars);
    }
}

}  // namespace
}  // namespace quillbay
