// The island view's rules: the clock text, the hidden content's look, the hit outline, the
// tab bar's hint and attention, the first-use hint and the menu's record item.

#include "quillbay/island/model/island-rules.hpp"

#include <gtest/gtest.h>

#include "quillbay/island/view/settled-hit-shape.hpp"

namespace quillbay {
namespace {

using platform::ui::Point;
using platform::ui::Rect;
using Phase = PanelHold::Phase;

// Checks the island's rules by calling them directly, without a view host: most are functions
// whose result is compared with a table or a few chosen inputs. Presentation and StatusDocument
// values are filled in by hand to set up a state, and SettledHitShape is asked for its path and
// probed with points just inside and outside its edges. The tests share no state and can run in
// any order.
TEST(IslandRules, TheClockReadsWholeMinutesAndTwoDigitSeconds) {
    // Seconds are cut, not rounded, so 59.9 reads 0:59, and negative times read 0:00. Minutes
    // never turn into hours: 3661 is 61 times 60 plus 1, giving 61:01.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "0:00"},   {65, "1:05"},   {3661, "61:01"}, {-3, "0:00"},   {59.9, "0:59"},
                 {3600, "60:00"}, {4502, "75:02"}, {7, "0:07"},   {-0.5, "0:00"}, {599999, "9999:59"}};
    for (const auto& c : cases) EXPECT_EQ(clockString(c.seconds), c.text) << c.seconds;
}

TEST(IslandRules, HiddenContentTakesThePresetsStartUnlessMotionIsReducedOrPosed) {
    using P = Motion::Preset;
    // The look's last number is 1 when shown and 0 when hidden. The first two leave 1 and 0 only
    // for hidden content with motion not reduced, and there the preset picks them: 0.94 for
    // bouncy, 0.96 for springy, -6 in second place for subtle.
    const struct {
        bool shown, reduce;
        P preset;
        ContentLook look;
    } cases[] = {
        {true, false, P::bouncy, {1, 0, 1}},     {true, true, P::subtle, {1, 0, 1}},
        {false, true, P::bouncy, {1, 0, 0}},     {false, true, P::subtle, {1, 0, 0}},
        {false, false, P::bouncy, {0.94, 0, 0}}, {false, false, P::springy, {0.96, 0, 0}},
        {false, false, P::subtle, {1.0, -6, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.shown << c.reduce << int(c.preset));
        EXPECT_EQ(contentLook(c.shown, c.reduce, c.preset, std::nullopt), c.look);
        // A posed midflight replaces whatever the state says.
        const Midflight posed{0.5, 0.25, 0.4, 0.97, -2, 0.3};
        // The look is taken from the pose's fourth, fifth and third numbers, in that order.
        EXPECT_EQ(contentLook(c.shown, c.reduce, c.preset, posed), (ContentLook{0.97, -2, 0.4}));
    }
    Presentation p;
    EXPECT_EQ(openness(p, std::nullopt), 0);
    p.setExpanded(true);
    EXPECT_EQ(openness(p, std::nullopt), 1);
    // The pose wins over the state here too: the panel is expanded, yet the result is the pose's
    // first number.
    EXPECT_EQ(openness(p, Midflight{0.5, 1, 1, 1, 0, 1}), 0.5);
    // The values checked fit straight lines, from 6 to 19 at the top and from 14 to 24 at the
    // bottom; 12.5 and 19 are their midpoints.
    EXPECT_EQ(topCornerRadius(0.5), 12.5);
    EXPECT_EQ(bottomCornerRadius(0.5), 19);
    EXPECT_EQ(topCornerRadius(0), 6);
    EXPECT_EQ(bottomCornerRadius(1), 24);
}

TEST(IslandRules, TheHitAreaIsTheBodyAtRestCentredAtTheTop) {
    const Rect window{0, 0, 600, 520};
    // Collapsed on a notch screen: the plain rectangle, corners and all.
    const auto housing = SettledHitShape{{185, 32}, false, true}.path(window);
    // A body 185 wide centred on 300 spans 207.5 to 392.5, so these points lie a tenth of a point
    // inside the sides, and 207 lies half a point outside.
    EXPECT_TRUE(housing.contains({207.6, 0.5}));
    EXPECT_TRUE(housing.contains({392.4, 31.5}));
    EXPECT_FALSE(housing.contains({207, 10}));
    EXPECT_FALSE(housing.contains({300, 32.5}));
    // Collapsed without one: corners rounded by at most 14 (here half the height, 12).
    const auto capsule = SettledHitShape{{200, 24}, false, false}.path(window);
    EXPECT_TRUE(capsule.contains({300, 12}));
    EXPECT_TRUE(capsule.contains({201, 12}));
    // Within the bounding box, which starts at 200, but cut off by the corner: the arc's centre is
    // (212, 12), about 16 away with a radius of 12.
    EXPECT_FALSE(capsule.contains({200.5, 0.5}));
    // Open: a 24-point corner at the bottom; the open notch shape flares at the top.
    const auto open = SettledHitShape{{508, 498}, true, false}.path(window);
    // The body spans 46 to 554. The corner's centre is (70, 474), so this point is about 32.5
    // away, beyond the radius of 24, while (70, 480) is only 6 away.
    EXPECT_FALSE(open.contains({47, 497}));
    EXPECT_TRUE(open.contains({70, 480}));
    EXPECT_FALSE(open.contains({45.5, 100}));
    const auto openNotch = SettledHitShape{{508, 498}, true, true}.path(window);
    EXPECT_TRUE(openNotch.contains({300, 250}));
    EXPECT_FALSE(openNotch.contains({47, 497}));
    EXPECT_FALSE(openNotch.contains({560, 250}));
}

TEST(IslandRules, TheTabHintCountsNotesOnTheRecorderTabOnly) {
    using Mode = Presentation::Mode;
    EXPECT_EQ(tabHint(Mode::recorder, std::nullopt), "");
    StatusDocument document;
    document.store.noteCount = 1234;
    EXPECT_EQ(tabHint(Mode::recorder, document), "1234 notes");
    document.store.noteCount = 1;
    EXPECT_EQ(tabHint(Mode::recorder, document), "1 note");
    // The document still holds one note, so the empty text comes from the mode alone.
    for (Mode mode : {Mode::library, Mode::vocabulary, Mode::settings}) EXPECT_EQ(tabHint(mode, document), "");
    // A notes folder that could not be listed reads as 0 notes in the document: no count.
    StatusDocument unread;
    unread.store.error = "could not list /home/u/quill/notes: Not a directory";
    EXPECT_EQ(tabHint(Mode::recorder, unread), "");
    StatusDocument empty;
    // Also a count of 0, but with the store present and no error set, so the zero is shown.
    empty.store.exists = true;
    EXPECT_EQ(tabHint(Mode::recorder, empty), "0 notes");

    EXPECT_FALSE(needsAttention(std::nullopt));
    EXPECT_FALSE(needsAttention(document));
    Blocker shouted;
    // Severity is matched by exact case: this spelling does not count as blocking.
    shouted.severity = "Blocking";
    document.blockers = {shouted};
    EXPECT_FALSE(needsAttention(document));
    Blocker blocking;
    blocking.severity = "blocking";
    Blocker advice;
    advice.severity = "advice";
    // The one that counts comes last, so the search must go past entries that do not match.
    document.blockers = {advice, shouted, blocking};
    EXPECT_TRUE(needsAttention(document));

    const auto& tabs = panelTabs();
    // Must stop the test when it fails, since the indexing below would otherwise run past the end.
    ASSERT_EQ(tabs.size(), 4u);
    EXPECT_EQ(tabs[2].title, "Personalize");
    EXPECT_EQ(tabs[3].symbol, "gearshape");
}

TEST(IslandRules, TheFirstRunHintAndTheMenusRecordItemFollowThePhase) {
    EXPECT_EQ(firstRunHint(Phase::idle, false), "Hover the notch any time. Press record to start.");
    // The second argument set to true silences the hint even when idle, the one phase that has
    // one.
    EXPECT_EQ(firstRunHint(Phase::idle, true), std::nullopt);
    for (Phase phase : {Phase::requesting, Phase::recording, Phase::saving, Phase::saved, Phase::failed})
        EXPECT_EQ(firstRunHint(phase, false), std::nullopt);

    const struct {
        Phase phase;
        // The expected results with recordToggle's second argument false and true. Blocking takes
        // away only the start: a running recording can still be stopped.
        RecordToggle free, blocked;
    } cases[] = {
        {Phase::idle, RecordToggle::start, RecordToggle::nothing},
        {Phase::saved, RecordToggle::start, RecordToggle::nothing},
        {Phase::failed, RecordToggle::start, RecordToggle::nothing},
        {Phase::recording, RecordToggle::stop, RecordToggle::stop},
        {Phase::requesting, RecordToggle::nothing, RecordToggle::nothing},
        {Phase::saving, RecordToggle::nothing, RecordToggle::nothing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recordToggle(c.phase, false), c.free) << int(c.phase);
        EXPECT_EQ(recordToggle(c.phase, true), c.blocked) << int(c.phase);
    }
}

}  // namespace
}  // namespace quillbay
