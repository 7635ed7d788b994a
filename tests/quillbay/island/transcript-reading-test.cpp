// The live transcript's reading state driven by scripted scroll geometry and phases: a
// scroll up by hand starts reading at the start of the following window, Live and a scroll
// down to the end by hand go back, scrolls no hand drove never start or stop it, an edit keeps
// the reader's first word, and the end of a recording clears it all.

#include "quillbay/island/view/transcript-reading.hpp"

#include <gtest/gtest.h>

#include "quillbay/panel/model/live-transcript-window.hpp"

namespace quillbay {
namespace {

using platform::ui::ScrollPhase;
using transcription::LiveBlock;
using transcription::LivePanelRun;

// 30 runs of 100 characters: 3000 in all, of which the newest 2000 are 20 whole runs.
std::vector<LivePanelRun> readingRuns() {
    std::vector<LivePanelRun> runs;
    for (int i = 0; i < 30; ++i) {
        std::string text;
        for (int w = 0; w < 20; ++w) text += "word ";
        runs.push_back({text, false, std::nullopt});
    }
    return runs;
}

struct ReadingScript {
    std::vector<std::string> lines;
    TranscriptReading reading{[this](const std::function<std::string()>& message) { lines.push_back(message()); }};
    std::vector<LivePanelRun> runs = readingRuns();
    int enlarged = 0;
    TranscriptScroll last;
    void geometry(double offset, double content = 600, double container = 53) {
        const TranscriptScroll now = TranscriptScroll::of(offset, content, container);
        reading.geometryChanged(last, now, runs, [this] { ++enlarged; });
        last = now;
    }
};

TEST(TranscriptReading, TheScriptedScrollsOfOneRecording) {
    ReadingScript s;
    struct Step {
        const char* what;
        std::function<void(ReadingScript&)> act;
        std::optional<std::ptrdiff_t> anchor;
        bool following;
        std::uint64_t scrollsToEnd;
    };
    const Step steps[] = {
        {"resting at the end", [](ReadingScript& s) { s.geometry(547); }, std::nullopt, true, 0},
        // The text grows and a scroll to the end follows; no hand drove either.
        {"text grows", [](ReadingScript& s) { s.geometry(547, 700); }, std::nullopt, false, 0},
        {"programmatic scroll", [](ReadingScript& s) {
             s.reading.phaseChanged(ScrollPhase::animating);
             s.geometry(647, 700);
             s.reading.phaseChanged(ScrollPhase::idle);
         }, std::nullopt, true, 0},
        {"an idle scroll up never reads", [](ReadingScript& s) { s.geometry(400, 700); }, std::nullopt, false, 0},
        {"back at the end", [](ReadingScript& s) { s.geometry(647, 700); }, std::nullopt, true, 0},
        {"by hand upward", [](ReadingScript& s) {
             s.reading.phaseChanged(ScrollPhase::interacting);
             s.geometry(500, 700);
         }, 1000, false, 0},
        {"further up keeps the anchor", [](ReadingScript& s) {
             s.runs.push_back({"more words ", false, std::nullopt});
             s.geometry(300, 700);
         }, 1000, false, 0},
        {"new words while reading stay put", [](ReadingScript& s) { s.reading.wordsChanged(); }, 1000, false, 0},
        {"down to the end by hand follows again", [](ReadingScript& s) { s.geometry(647, 700); }, std::nullopt, true, 1},
        {"up again reads from the newest window", [](ReadingScript& s) { s.geometry(200, 700); }, 1015, false, 1},
        {"Live", [](ReadingScript& s) { s.reading.stopReading(); }, std::nullopt, true, 2},
        {"Live twice does nothing", [](ReadingScript& s) { s.reading.stopReading(); }, std::nullopt, true, 2},
        {"new words while following scroll to the end", [](ReadingScript& s) { s.reading.wordsChanged(); }, std::nullopt, true, 3},
    };
    for (const Step& step : steps) {
        step.act(s);
        SCOPED_TRACE(step.what);
        EXPECT_EQ(s.reading.readingAnchor(), step.anchor);
        EXPECT_EQ(s.reading.followingLive(), step.following);
        EXPECT_EQ(s.reading.scrollToEnd(), step.scrollsToEnd);
    }
    EXPECT_EQ(s.enlarged, 2);
    // The window while reading starts at the anchor: the 11 runs after the first 10.
    s.reading.phaseChanged(ScrollPhase::interacting);
    s.geometry(100, 700);
    const auto window = s.reading.window(s.runs);
    EXPECT_EQ(LiveTranscriptWindow::utf8Count(window), LiveTranscriptWindow::utf8Count(s.runs) - std::size_t(*s.reading.readingAnchor()));
}

TEST(TranscriptReading, AFullBoxReachedByHandKeepsReadingAndTheTraceSaysWhatHappened) {
    ReadingScript s;
    s.runs = {{"  hello there", false, std::nullopt}};  // short: the anchor is the leading blanks
    s.reading.phaseChanged(ScrollPhase::interacting);
    s.geometry(20, 300, 200);
    s.geometry(10, 300, 200);
    ASSERT_EQ(s.reading.readingAnchor(), std::optional<std::ptrdiff_t>(2));
    EXPECT_EQ(LiveTranscriptWindow::utf8Count(s.reading.window(s.runs)), std::string("hello there").size());
    // The enlarged box holds the whole text: reaching its end by hand does not end reading.
    s.geometry(0, 150, 150);
    s.geometry(1, 150.5, 150);
    EXPECT_TRUE(s.reading.readingAnchor().has_value());
    EXPECT_EQ(s.lines, (std::vector<std::string>{
                           "transcript scroll phase interacting",
                           "transcript scroll offset 0\u219220 content 300 box 200 pinned false hand true reading false",
                           "transcript scroll offset 20\u219210 content 300 box 200 pinned false hand true reading false",
                           "transcript reading started, anchor 2",
                           "transcript scroll offset 10\u21920 content 150 box 150 pinned true hand true reading true",
                           "transcript scroll offset 0\u21921 content 150 box 150 pinned true hand true reading true",
                       }));
    s.lines.clear();
    s.reading.stopReading();
    EXPECT_EQ(s.lines, (std::vector<std::string>{"transcript reading stopped", "transcript scrollTo bottom: reading ended"}));
}

TEST(TranscriptReading, TheEndOfARecordingClearsReadingButFilingKeepsIt) {
    ReadingScript s;
    int shrunk = 0;
    s.reading.phaseChanged(ScrollPhase::interacting);
    s.geometry(500);
    s.geometry(400);
    ASSERT_TRUE(s.reading.readingAnchor());
    s.reading.boxGone(true, [&] { ++shrunk; });  // recording to saving
    EXPECT_TRUE(s.reading.readingAnchor());
    EXPECT_EQ(shrunk, 0);
    s.reading.boxGone(false, [&] { ++shrunk; });  // saved
    EXPECT_FALSE(s.reading.readingAnchor());
    EXPECT_EQ(shrunk, 1);
    // The next recording starts following, with the last phase still the hand's until told.
    EXPECT_TRUE(s.reading.followingLive());
    EXPECT_TRUE(s.reading.scrolledByHand());
}

TEST(TranscriptReading, AnEditKeepsTheReadersFirstWordAndIsIgnoredWhileFollowing) {
    const LiveBlock one{"mic:0", {}, 0, 5, true};
    const LiveBlock two{"mic:1", {}, 5, 9, true};
    std::string filler;
    for (int i = 0; i < 60; ++i) filler += "earlier words here. ";  // 1200 characters
    std::vector<LivePanelRun> before = {{"[speaker 1] ", false, one}, {filler, false, std::nullopt}, {"\n\n", false, std::nullopt},
                                        {"[speaker 2] ", false, two}};
    std::string recent;
    for (int i = 0; i < 90; ++i) recent += "later words too. ";  // 1530 characters
    before.push_back({recent, false, std::nullopt});
    std::vector<LivePanelRun> after = before;
    after[0].text = "[Ana] ";

    ReadingScript s;
    s.runs = before;
    s.reading.reanchorAfterEdit(0, before, before);  // first sight of the count
    s.reading.reanchorAfterEdit(1, before, after);
    EXPECT_FALSE(s.reading.readingAnchor());  // following: nothing to keep

    s.reading.phaseChanged(ScrollPhase::interacting);
    s.geometry(500);
    s.geometry(400);
    ASSERT_TRUE(s.reading.readingAnchor());
    const auto firstWord = [](const std::vector<LivePanelRun>& window) {
        std::string text;
        for (const auto& run : window) text += run.text;
        return text.substr(0, text.find(' '));
    };
    const std::string shownBefore = firstWord(s.reading.window(before));
    const std::ptrdiff_t anchorBefore = *s.reading.readingAnchor();
    s.reading.reanchorAfterEdit(2, before, after);
    EXPECT_EQ(*s.reading.readingAnchor(), anchorBefore - std::ptrdiff_t(std::string("[speaker 1] ").size() - std::string("[Ana] ").size()));
    EXPECT_EQ(firstWord(s.reading.window(after)), shownBefore);
    // The same count seen again (the box shown anew) moves nothing.
    s.reading.reanchorAfterEdit(2, before, after);
    EXPECT_EQ(firstWord(s.reading.window(after)), shownBefore);
}

}  // namespace
}  // namespace quillbay
