// The launch film: its conversation's timing, live transcript and meter, the clock and the
// note ids against date(1), the waveform against python's base-36 reading, the notes and
// the open note's playback, the beats, the caption ramps, and a thinned run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/json/json-value.hpp"
#include "platform/ui/host.hpp"
#include "quillbay/harness/launch-film.hpp"
#include "quillbay/note/model/note-player.hpp"
#include "support/accessibility-labels.hpp"
#include "support/captured-run.hpp"
#include "support/support.hpp"

namespace quillbay::harness {
namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::JsonValue;

// Matches a whole label exactly; a label that merely contains the text does not count.
bool launchHolds(const std::vector<std::string>& labels, const std::string& text) {
    return std::find(labels.begin(), labels.end(), text) != labels.end();
}

TEST(LaunchFixtures, TheConversationIsTimedWordByWord) {
    const auto& lines = LaunchFixtures::timed();
    ASSERT_EQ(lines.size(), 5u);
    // Start and end of each line in seconds. Every line starts 0.4 s after the one before it ends,
    // as from 3.25 to 3.65.
    const double spans[][2] = {{0.55, 3.25}, {3.65, 7.05}, {7.45, 9.45}, {9.85, 11.75}, {12.15, 14.15}};
    std::size_t words = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NEAR(lines[i].start, spans[i][0], 1e-9);
        EXPECT_NEAR(lines[i].end, spans[i][1], 1e-9);
        EXPECT_EQ(lines[i].speaker, i % 2 == 0 ? 1 : 2);
        // Compared exactly, without a tolerance: the last word has to end on the very same double
        // as its line, and each word has to start on the one where the word before it ended. A sum
        // rounded differently on either side would fail here.
        EXPECT_EQ(lines[i].words.back().end, lines[i].end);
        for (std::size_t k = 1; k < lines[i].words.size(); ++k) EXPECT_EQ(lines[i].words[k].start, lines[i].words[k - 1].end);
        words += lines[i].words.size();
    }
    // The same 38 words come back below as 22 mic segments and 16 system segments.
    EXPECT_EQ(words, 38u);
    EXPECT_EQ(lines[0].words[0].text, "Where");
    EXPECT_NEAR(lines[0].words[0].end, 0.901, 5e-4);

    EXPECT_TRUE(LaunchFixtures::transcript(1.25).isEmpty());
    // A word shows up only some time after it is spoken: the first ends at about 0.901, is still
    // absent at 1.25 and is there at 1.26, a lag of roughly 0.35 s.
    const auto first = LaunchFixtures::transcript(1.26);
    ASSERT_EQ(first.micSegments.size(), 1u);
    EXPECT_EQ(first.micSegments[0].text, "Where");
    ASSERT_EQ(first.micTurns.size(), 1u);
    EXPECT_EQ(first.micTurns[0].speaker, "mic:0");
    // The turn opens where the line does, at 0.55, and reaches only to the end of the last word
    // shown, not to the end of the line at 3.25.
    EXPECT_EQ(first.micTurns[0].start, 0.55);
    EXPECT_NEAR(first.micTurns[0].end, 0.901, 5e-4);
    EXPECT_TRUE(first.systemSegments.empty());

    // The last line ends at 14.15, so with the lag of about 0.35 s this is just late enough for
    // every word to have arrived.
    const auto all = LaunchFixtures::transcript(14.5);
    EXPECT_EQ(all.micSegments.size(), 22u);
    EXPECT_EQ(all.systemSegments.size(), 16u);
    ASSERT_EQ(all.micTurns.size(), 3u);
    ASSERT_EQ(all.systemTurns.size(), 2u);
    EXPECT_EQ(all.systemTurns[0].speaker, "sys:0");
    EXPECT_EQ(all.micTurns[2].end, lines[4].end);
    EXPECT_EQ(all.systemTurns[1].end, lines[3].end);
    EXPECT_TRUE(all.overrides.isEmpty());
}

TEST(LaunchFixtures, TheMeterFollowsTheLines) {
    for (float level : LaunchFixtures::levels(0)) EXPECT_EQ(level, 0);
    // At 0.6 s the last twelve of these 44 bars hold the floor and the 32 before them are still 0,
    // about one bar for each 0.05 s. Zero thus means a bar not filled yet, while silence that was
    // metered reads 0.02.
    const auto early = LaunchFixtures::levels(0.6);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(early[static_cast<std::size_t>(i)], 0) << i;
    for (int i = 32; i < 44; ++i) EXPECT_FLOAT_EQ(early[static_cast<std::size_t>(i)], 0.02f) << i;
    // Between the lines and after the last, the floor; inside, never below it nor above 1.
    for (float level : LaunchFixtures::levels(20)) EXPECT_FLOAT_EQ(level, 0.02f);
    // The odd step lands at different places within the words and gaps, and the range runs past
    // the last line's end at 14.15. Exact zero stays allowed because early moments still have
    // unfilled bars.
    for (double t = 0.6; t < 16; t += 0.37)
        for (float level : LaunchFixtures::levels(t)) {
            EXPECT_LE(level, 1.0f);
            EXPECT_TRUE(level == 0 || level >= 0.02f) << t;
        }
}

TEST(LaunchFixtures, TheWaveformReadsBackInBase36) {
    const std::string text = LaunchFixtures::waveform(0.4, 32, 1);
    // Two characters for each of the 32 levels.
    ASSERT_EQ(text.size(), 64u);
    // Each pair is a level in hundredths: 1x is 36 + 33 = 69, 1g is 36 + 16 = 52 and 2d is 72 + 13
    // = 85, the three numbers python prints below. The script rounds with floor(l*100+0.5), since
    // python's own round() takes halves to the even neighbour.
    EXPECT_EQ(text.substr(0, 6), "1x1g2d");
    // python reads the pairs as base-36 numbers, and computes the levels on its own.
    const std::string script = fmt::format(
        "import math,sys\n"
        "s='{}'\n"
        "got=[int(s[i:i+2],36) for i in range(0,len(s),2)]\n"
        "want=[]\n"
        "for i in range(32):\n"
        "  v=0.3*math.sin(0.4+0.9*i)*math.sin(2.1*0.4+0.23*i)+0.45+0.18*math.sin(5.3*0.4+2.7*i)\n"
        "  l=1 if v>=1 else max(v,0.08)\n"
        "  want.append(int(math.floor(l*100+0.5)))\n"
        "print(got[:3], got==want)\n",
        text);
    const auto python = testsupport::runCommand({"/usr/bin/python3", "-c", script});
    // The first three numbers are printed beside the verdict so that a failure shows whether the
    // reading of the pairs or the level formula went astray.
    EXPECT_EQ(python.output, "[69, 52, 85] True\n") << python.error;
    // The two ends of the range: a last argument of 0 drops every level to the floor of 0.08,
    // written 08, and 10 lifts them to the cap of 1, which is 100, or 2 * 36 + 28, written 2s.
    EXPECT_EQ(LaunchFixtures::waveform(1, 4, 0), "08080808");
    EXPECT_EQ(LaunchFixtures::waveform(1, 3, 10), "2s2s2s");
}

TEST(LaunchFixtures, TheClockAndTheIdsFollowTheZone) {
    struct Reading {
        const char* text;
        std::optional<std::int64_t> seconds;
    };
    // The whole text has to be a finite number that fits the clock. A leading space, trailing
    // letters and nan are listed because strtod by itself would take them, and 1e300 because it
    // parses but is far beyond 64-bit seconds.
    const Reading readings[] = {
        {"1789000000", 1789000000}, {"1.5e9", 1500000000}, {"", std::nullopt},      {" 1789000000", std::nullopt},
        {"17890x", std::nullopt},   {"soon", std::nullopt},  {"1e300", std::nullopt}, {"nan", std::nullopt},
    };
    for (const Reading& r : readings) {
        SCOPED_TRACE(r.text);
        const auto read = LaunchFixtures::clockReading(r.text);
        // Has to stop the test on a mismatch, because the line inside the branch dereferences
        // r.seconds on the strength of read alone.
        ASSERT_EQ(read.has_value(), r.seconds.has_value());
        if (read) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(read->time_since_epoch()).count(), *r.seconds);
        }
    }
    // getenv returns null for a variable that is not set, so null has to read as no clock.
    EXPECT_FALSE(LaunchFixtures::clockReading(nullptr).has_value());

    // The ids in Toronto's local time, as date(1) writes the same instants.
    const char* zone = std::getenv("TZ");
    // Copied before TZ is changed, since setenv may invalidate the text getenv pointed to.
    // Afterwards zone serves only to tell whether the variable was set.
    const std::string saved = zone ? zone : "";
    ::setenv("TZ", "America/Toronto", 1);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(LaunchFixtures::now().time_since_epoch()).count();
    // A negative count lies ahead of the clock, so -8 is eight minutes after it; 7400 minutes is a
    // little over five days back and so changes the date as well as the time.
    for (double minutesAgo : {130.0, -8.0, 7400.0}) {
        SCOPED_TRACE(minutesAgo);
        const auto at = static_cast<std::int64_t>(seconds - minutesAgo * 60);
        const auto date = testsupport::runCommand({"env", "TZ=America/Toronto", "date", "-d", fmt::format("@{}", at), "+%Y-%m-%d-%H%M"});
        // The substr drops the newline that date ends its output with, so that the slug can follow
        // the time directly.
        EXPECT_EQ(LaunchFixtures::id(minutesAgo, "pricing-page-review") + "\n", date.output.substr(0, date.output.size() - 1) + "-pricing-page-review\n");
    }
    // An empty TZ is not the same as none, hence the two branches. The checks since the change are
    // all EXPECT, which carry on after a failure; an ASSERT there would return early and leave the
    // Toronto zone set for later tests.
    if (zone) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
}

TEST(LaunchFixtures, NotesLibrariesAndTheOpenNote) {
    // The flag adds the newly recorded note at the front, which moves the pricing note to index 1.
    const auto older = LaunchFixtures::notes(false), all = LaunchFixtures::notes(true);
    ASSERT_EQ(older.size(), 7u);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[0].at("id").asString(), LaunchFixtures::recordedID());
    EXPECT_EQ(all[1].at("id").asString(), LaunchFixtures::pricingID());
    EXPECT_EQ(all[0].asObject().size(), 18u);
    // The recorded note was captured eight minutes after the clock, the pricing note 130 before.
    const auto captured = [](const JsonValue& note) {
        const auto date = testsupport::runCommand({"date", "-u", "-d", note.at("captured").asString(), "+%s"});
        return std::stoll(date.output);
    };
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(LaunchFixtures::now().time_since_epoch()).count();
    // 480 is 8 * 60 and 7800 is 130 * 60; the second of slack covers fractions lost in
    // whole-second times.
    EXPECT_NEAR(static_cast<double>(captured(all[0]) - now), 480, 1);
    EXPECT_NEAR(static_cast<double>(now - captured(all[1])), 7800, 1);
    // Every word is in the recorded note's preview, on one line.
    const std::string preview = all[0].at("preview").asString();
    EXPECT_EQ(preview.find("\n\n"), std::string::npos);
    EXPECT_NE(preview.find("Put it on the launch list."), std::string::npos) << preview;
    EXPECT_EQ(LaunchFixtures::store().store.noteCount, 214);
    EXPECT_EQ(LaunchFixtures::storeBefore().notes.size() + 1, LaunchFixtures::store().notes.size());

    struct Heard {
        double at;
        std::optional<double> block;
    };
    // Each moment is paired with the start of the block being heard. 86 falls exactly on a start
    // and already belongs to that block, and 251.5 shows the last block, from 217, still current
    // just before the audio ends at 252.
    for (const Heard& h : {Heard{7, 0.0}, Heard{44, 41.0}, Heard{86, 86.0}, Heard{251.5, 217.0}}) {
        SCOPED_TRACE(h.at);
        const auto library = LaunchFixtures::openPricing(h.at, std::nullopt);
        EXPECT_EQ(library->screen(), Library::Screen::note);
        EXPECT_EQ(library->openNoteID(), LaunchFixtures::pricingID());
        EXPECT_EQ(library->player().currentBlockStart(), h.block);
        EXPECT_DOUBLE_EQ(library->player().progress(), h.at / 252);
        EXPECT_TRUE(library->player().playing());
    }
    // The player is put there by playing the note's audio, which no moment outside reaches.
    for (const double outside : {252.0, 300.0, -1.0}) EXPECT_THROW(LaunchFixtures::openPricing(outside, std::nullopt), std::logic_error);
    const auto typed = LaunchFixtures::library("pri");
    EXPECT_EQ(typed->query(), "pri");
    // Every call builds a library of its own, so typing into one cannot show up in another.
    EXPECT_NE(typed.get(), LaunchFixtures::library("pri").get());
}

TEST(LaunchFilm, SeventeenBeatsCaptionsAndCards) {
    const std::vector<FilmHarness::Beat> beats = FilmHarness::launchScript();
    ASSERT_EQ(beats.size(), 17u);
    // Lengths in frames at 60 a second; together 4380 frames, or 73 s. The running sum gives each
    // beat's first frame: the fourth starts at 180 + 156 + 48 = 384, which the thinned run below
    // relies on.
    const int frames[] = {180, 156, 48, 276, 42, 918, 48, 312, 48, 204, 96, 282, 660, 180, 240, 300, 390};
    int total = 0;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        SCOPED_TRACE(beats[i].name);
        EXPECT_EQ(beats[i].frames(), frames[i]);
        total += beats[i].frames();
        // A beat has either a card or an overlay, never both and never neither: cards open the
        // film and fill its last two beats.
        const bool card = i == 0 || i == 15 || i == 16;
        EXPECT_EQ(static_cast<bool>(beats[i].card), card);
        EXPECT_EQ(static_cast<bool>(beats[i].overlay), !card);
    }
    EXPECT_EQ(total, 4380);
    EXPECT_EQ(beats[10].name, "search");
    // The typed search: empty to frame 14, one letter from 15 (and still at t = 0.42), the word from 77.
    const auto query = [&](double t) { return beats[10].state(t).library->query(); };
    EXPECT_EQ(query(14 / 60.0), "");
    EXPECT_EQ(query(15 / 60.0), "p");
    EXPECT_EQ(query(0.42), "p");
    EXPECT_EQ(query(26 / 60.0), "pr");
    EXPECT_EQ(query(76 / 60.0), "pricin");
    // The beat lasts 96 frames, so the finished word stays on screen for the last 19.
    EXPECT_EQ(query(77 / 60.0), "pricing");
    EXPECT_TRUE(beats[10].state(0).searchFocused);
    // The note plays from 0:03, then jumps to 1:26.
    EXPECT_NEAR(beats[12].state(275 / 60.0).library->player().progress() * 252, 7.5833, 1e-3);
    // One frame earlier the player was at 3 + 275 / 60 = 7.5833 s, so the jump happens between two
    // neighbouring frames.
    EXPECT_NEAR(beats[12].state(276 / 60.0).library->player().progress() * 252, 86, 1e-9);
    EXPECT_TRUE(beats[13].state(0).window.has_value());
    // The note beat and the thumbnail show the open pricing note with its posed turns.
    ASSERT_EQ(beats[12].name, "the note");
    const FilmHarness::Frame noteFrame = beats[12].state(1);
    const auto note = testsupport::accessibilityLabels(FilmHarness::stageView(noteFrame, beats[12].camera(0)), FilmHarness::output,
                                                       FilmHarness::inputOn(beats[12], noteFrame).appeared);
    EXPECT_TRUE(testsupport::anyLabelHolds(note, "The table is much clearer.")) << testing::PrintToString(note);
    EXPECT_TRUE(testsupport::anyLabelHolds(note, "Link out for the rest.")) << testing::PrintToString(note);
    const FilmHarness::Beat thumbnail = FilmHarness::thumbnailScript().front();
    const FilmHarness::Frame stillFrame = thumbnail.state(0);
    const auto still = testsupport::accessibilityLabels(FilmHarness::stageView(stillFrame, thumbnail.camera(0)), FilmHarness::output,
                                                        FilmHarness::inputOn(thumbnail, stillFrame).appeared);
    EXPECT_TRUE(testsupport::anyLabelHolds(still, "What about the FAQ?")) << testing::PrintToString(still);

    // A caption from 2 to 5: hidden at 2, half-way at 2.15, whole from 2.3 to 4.7, hidden at 5.
    const FilmHarness::Caption caption{"Hello", std::nullopt, 2, 5};
    EXPECT_EQ(FilmHarness::captionOpacity(caption, 2), 0);
    // The ramps last 0.3 s, so 0.15 s in gives 0.15 / 0.3 = 0.5.
    EXPECT_NEAR(FilmHarness::captionOpacity(caption, 2.15), 0.5, 1e-9);
    EXPECT_EQ(FilmHarness::captionOpacity(caption, 2.3), 1);
    EXPECT_EQ(FilmHarness::captionOpacity(caption, 4.7), 1);
    EXPECT_EQ(FilmHarness::captionOpacity(caption, 5), 0);
    double peak = 0;
    // Half a second is less than the two ramps together. The fade out begins at 1.2, before the
    // fade in would finish at 1.3, so the caption never becomes whole; halfway, at 1.25, the fade
    // in alone has reached only 0.25 / 0.3, about 0.83.
    for (double t = 0; t < 3; t += 0.01) peak = std::max(peak, FilmHarness::captionOpacity({"Short", std::nullopt, 1, 1.5}, t));
    EXPECT_LT(peak, 1);

    // This is shared state: the calls above ran with the earlier size, and those below use this
    // one. At a scale of 0.25 it gives images of 240 by 135, which makes pixel (120, 67) the
    // centre.
    FilmHarness::output = {960, 540};
    // The caption layer reads out the captions of the moment, in the film's own words.
    EXPECT_TRUE(testsupport::accessibilityLabels(FilmHarness::captionLayer(FilmHarness::launchCaptions(), 3.0), FilmHarness::output).empty());
    // Caption times count from the start of the film, not of a beat. 20 s is frame 1200, and the
    // speaking beat begins at frame 702, so this is 8.3 s into it, when two captions are up
    // together.
    const auto speaking = testsupport::accessibilityLabels(FilmHarness::captionLayer(FilmHarness::launchCaptions(), 20), FilmHarness::output);
    EXPECT_TRUE(launchHolds(speaking, "Transcribes as you talk.")) << testing::PrintToString(speaking);
    EXPECT_TRUE(launchHolds(speaking, "Knows who said what.")) << testing::PrintToString(speaking);
    // The privacy card: its last statement only after 1.5 s; the title card black at its start.
    EXPECT_TRUE(launchHolds(testsupport::accessibilityLabels(FilmHarness::privacyCard(2.5, 5), FilmHarness::output), "Nothing uploaded."));
    const ui::Image black = ui::renderView(FilmHarness::titleCard(0, 3), FilmHarness::output, 0.25);
    EXPECT_TRUE(black.inkBounds(0.5).isEmpty() || black.pixel(120, 67).red < 0.01);
    const ui::Image shown = ui::renderView(FilmHarness::titleCard(1.5, 3), FilmHarness::output, 0.25);
    // Looks for one bright pixel anywhere, so the test does not depend on where the title is laid
    // out.
    bool lit = false;
    for (int y = 0; y < shown.height() && !lit; ++y)
        for (int x = 0; x < shown.width() && !lit; ++x) lit = shown.pixel(x, y).red > 0.5;
    EXPECT_TRUE(lit);
}

// While the conversation is recorded the panel shows each speaker's words under a pill, as
// the live panel does, never the transcript's bracketed labels.
TEST(LaunchFilm, TheRecordedConversationShowsItsSpeakersAsPills) {
    const std::vector<FilmHarness::Beat> beats = FilmHarness::launchScript();
    // The beats are fetched by index, so their names are checked first; a beat inserted earlier in
    // the script fails here rather than in some puzzling later check.
    ASSERT_EQ(beats[5].name, "speaking");
    ASSERT_EQ(beats[6].name, "saving");
    for (const FilmHarness::Frame& frame : {beats[5].state(4.3), beats[6].state(0)}) {
        // The loop below dereferences the optional runs.
        ASSERT_TRUE(frame.runs.has_value());
        std::string text;
        std::set<std::string> slots;
        for (const auto& run : *frame.runs) {
            text += run.text;
            EXPECT_FALSE(run.pending);
            if (run.block) slots.insert(run.block->slot);
        }
        // The runs joined in order have to give the settled text exactly, labels included, so
        // splitting it by speaker neither loses nor adds a character.
        EXPECT_EQ(text, frame.settled);
        EXPECT_EQ(slots, (std::set<std::string>{"mic:0", "sys:0"}));
    }
    const FilmHarness::Frame speaking = beats[5].state(4.3);
    // Shows that the bracketed label really is in the text at this moment. Without it, the last
    // check, that no bracket reaches the screen, could pass simply because there was none to hide.
    ASSERT_NE(speaking.settled.find("[speaker 2] It's done."), std::string::npos) << speaking.settled;
    const auto heard = testsupport::accessibilityLabels(FilmHarness::stageView(speaking, beats[5].camera(0.3)), FilmHarness::output);
    EXPECT_TRUE(testsupport::anyLabelHolds(heard, "Speaker 2")) << testing::PrintToString(heard);
    EXPECT_TRUE(testsupport::anyLabelHolds(heard, "Where did we land on the onboarding redesign?")) << testing::PrintToString(heard);
    EXPECT_FALSE(testsupport::anyLabelHolds(heard, "[speaker")) << testing::PrintToString(heard);
}

TEST(LaunchFilm, AThinnedRunWritesItsFramesInOrder) {
    testsupport::TemporaryFolder folder;
    const fs::path out = folder / "launch";
    const testsupport::CapturedRun thinned = testsupport::capturedRun([&] {
        return FilmHarness::run({"quillbay", "--film", "--launch", "--beats", "ready,privacy", "--every", "60", "--scale", "0.25",
                                 "--out", out.string()});
    });
    ASSERT_EQ(thinned.status, 0) << thinned.output << thinned.error;
    const JsonValue summary = JsonValue::parse(thinned.output);
    // Counts the whole film, not the frames picked by the options; those are counted under drawn.
    EXPECT_EQ(summary.at("frames").asInt64(), 4380);
    // "ready" runs over frames 384 to 659, "privacy" 3690 to 3989: every 60th of them.
    std::vector<int> expected;
    // Frames are picked by their number in the film, not by their place in the beat: ready starts
    // at 384, but the first multiple of 60 in it is 420. That makes four frames here and five from
    // privacy, nine in all.
    for (int f = 420; f < 660; f += 60) expected.push_back(f);
    for (int f = 3720; f < 3990; f += 60) expected.push_back(f);
    std::vector<int> numbers;
    for (const auto& entry : fs::directory_iterator(out)) {
        const std::string name = entry.path().filename().string();
        // In frame-00420.png the five digits start at index 6, and stoi reads them as decimal
        // despite the leading zeros. Other files in the folder are passed over.
        if (name.rfind("frame-", 0) == 0) numbers.push_back(std::stoi(name.substr(6, 5)));
    }
    // A directory iterator promises no order, so the numbers are sorted before they are compared.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(summary.at("drawn").asInt64(), static_cast<std::int64_t>(expected.size()));
    // Read by a separate program, so the size comes from the written file itself: 960 by 540 at a
    // scale of 0.25.
    const auto size = testsupport::runCommand({"identify", "-format", "%wx%h", (out / "frame-00420.png").string()});
    EXPECT_EQ(size.output, "240x135");

    // The thumbnail is one frame.
    const testsupport::CapturedRun thumbnail = testsupport::capturedRun([&] {
        return FilmHarness::run({"quillbay", "--film", "--launch", "--thumbnail", "--scale", "0.25", "--out", (folder / "t").string()});
    });
    ASSERT_EQ(thumbnail.status, 0) << thumbnail.output << thumbnail.error;
    EXPECT_EQ(JsonValue::parse(thumbnail.output).at("frames").asInt64(), 1);
    EXPECT_TRUE(fs::exists(folder / "t" / "frame-00000.png"));
}

}  // namespace
}  // namespace quillbay::harness
