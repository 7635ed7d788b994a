// The live speaker card step by step: the first step's caption and rows (the change row only
// for a settled line), the moving step's list with the line's own speaker checked and inert,
// the editors with three suggestions, the new-speaker editor's trimming, and closing.

#include "quillbay/island/view/live-speaker-menu-card.hpp"

#include <gtest/gtest.h>

#include "platform/ui/accessibility.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "support/rendered-images.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;
using transcription::LiveBlock;
using transcription::LivePanelRun;
using Target = transcription::LiveSpeakerOverrides::Target;
using Step = LiveSpeakerEditing::Step;

// Keeps what the card reports, one list per kind of answer. Only typing requests and steps also go
// into calls, so that list shows which of the two came first; names and moves leave no entry
// there.
struct CardProbe {
    std::vector<std::string> calls;
    std::vector<std::optional<LiveSpeakerEditing>> steps;
    std::vector<std::pair<std::string, std::string>> names;
    std::vector<std::pair<LiveBlock, Target>> moves;

    // The callbacks hold this probe's address, so the probe must outlive the host that holds the
    // card. Each test declares its probe before the host for that reason, as locals are destroyed
    // in reverse order.
    LiveSpeakerMenuCard card(LiveSpeakerEditing editing, std::vector<std::string> suggestions = {}) {
        LiveSpeakerMenuCard c{std::move(editing), {}, {}, {}, {}, {}};
        c.suggestions = std::move(suggestions);
        // A step without a value is the card asking to be closed. It is stored like the others, so
        // steps.back() can be an entry that is itself empty.
        c.onStep = [this](std::optional<LiveSpeakerEditing> next) {
            calls.push_back("step");
            steps.push_back(std::move(next));
        };
        c.onName = [this](const std::string& slot, const std::string& name) { names.emplace_back(slot, name); };
        c.onMove = [this](const LiveBlock& block, const Target& target) { moves.emplace_back(block, target); };
        c.onWantsTyping = [this] { calls.push_back("typing"); };
        return c;
    }
};

// Two speakers; the line is the second speaker's, settled or not.
LiveSpeakerMenu cardMenu(bool settled, const transcription::SlotNames& names = {}) {
    const LiveBlock one{"mic:0", {}, 0, 2, true};
    // The settled flag belongs to the line the menu is opened for, which is this second block. Its
    // slot comes second in the runs, so without a name it reads "Speaker 2".
    const LiveBlock two{"sys:0", {}, 2, 4, settled};
    const std::vector<LivePanelRun> runs{{"[speaker 1] ", false, one}, {"Hi. ", false, std::nullopt}, {"[speaker 2] ", false, two},
                                         {"Hello.", false, std::nullopt}};
    return LiveSpeakerMenu(two, runs, names, 1);
}

// Presses and releases at the middle of the node with this label. The first update lets a caller
// click a fresh host, the last one lets it look at the result. A missing label ends only this
// helper, not the calling test, so the checks after the call still run.
void cardClick(ViewHost& host, const std::string& label) {
    host.update();
    const auto tree = host.accessibilityTree();
    const auto* node = tree.find(label);
    ASSERT_TRUE(node) << label;
    host.pointerPressed({node->frame.midX(), node->frame.midY()});
    host.pointerReleased({node->frame.midX(), node->frame.midY()});
    host.update();
}

// The probe records a step but never feeds it back as a new root, so the same card stays up after
// each click. That is why Close can still be clicked after the change row.
TEST(LiveSpeakerMenuCard, TheFirstStepNamesTheSpeakerAndOffersAMoveOnlyForASettledLine) {
    CardProbe probe;
    ViewHost unsettled(probe.card({Step::menu, cardMenu(false)}), {260, 200});
    unsettled.update();
    auto tree = unsettled.accessibilityTree();
    EXPECT_TRUE(tree.find("Speaker 2"));
    EXPECT_TRUE(tree.find("Name Speaker 2\u2026"));
    EXPECT_FALSE(tree.find("Change this line's speaker\u2026"));
    cardClick(unsettled, "Name Speaker 2\u2026");
    // The order counts: the keyboard is asked for before the step to the editor is reported. The
    // change row further down reports a step alone, because picking from a list needs no typing.
    ASSERT_EQ(probe.calls, (std::vector<std::string>{"typing", "step"}));
    EXPECT_EQ(probe.steps.back()->step, Step::naming);

    CardProbe named;
    // A name stored for slot sys:0 replaces the numbered one in both places: the caption turns
    // from "Speaker 2" to "Bea", and the row from naming to renaming.
    ViewHost settled(named.card({Step::menu, cardMenu(true, {{"sys:0", "Bea"}})}), {260, 200});
    settled.update();
    settled.render(2, Color::black()).savePng(testsupport::renderedImagePath("live-speaker-card-menu"));
    tree = settled.accessibilityTree();
    EXPECT_TRUE(tree.find("Bea"));
    EXPECT_TRUE(tree.find("Rename Bea\u2026"));
    cardClick(settled, "Change this line's speaker\u2026");
    EXPECT_EQ(named.calls, std::vector<std::string>{"step"});
    EXPECT_EQ(named.steps.back()->step, Step::moving);
    cardClick(settled, "Close");
    EXPECT_FALSE(named.steps.back().has_value());
}

// The menu holds slots mic:0 and sys:0 and the line belongs to sys:0, so "Speaker 1" is the only
// existing speaker it can move to, and the target must carry mic:0 and not the number shown.
TEST(LiveSpeakerMenuCard, TheMovingStepListsTheSpeakersWithTheLinesOwnCheckedAndInert) {
    CardProbe probe;
    ViewHost host(probe.card({Step::moving, cardMenu(true)}), {260, 260});
    host.update();
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("live-speaker-card-moving"));
    const auto tree = host.accessibilityTree();
    EXPECT_TRUE(tree.find("Speaker 2, this line's speaker"));
    cardClick(host, "Speaker 2, this line's speaker");  // the line's own: nothing
    EXPECT_TRUE(probe.moves.empty());
    cardClick(host, "Speaker 1");
    ASSERT_EQ(probe.moves.size(), 1u);
    EXPECT_EQ(probe.moves[0].second, Target::slot("mic:0"));
    cardClick(host, "New speaker\u2026");
    // Exactly these two entries also show that the earlier click on "Speaker 1" reported a move
    // and no step of its own.
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"typing", "step"}));
    EXPECT_EQ(probe.steps.back()->step, Step::newSpeaker);
    // Escape closes the card.
    host.keyPressed(KeyPress{Key::escape, ""});
    EXPECT_FALSE(probe.steps.back().has_value());
}

TEST(LiveSpeakerMenuCard, TheEditorsTakeThreeSuggestionsAndTheNewSpeakerIsTrimmedOrNothing) {
    const std::vector<std::string> eight{"Ada", "Bea", "Cy", "Dot", "Eli", "Fay", "Gus", "Hal"};
    CardProbe naming;
    ViewHost host(naming.card({Step::naming, cardMenu(true)}, eight), {260, 260});
    host.update();
    auto tree = host.accessibilityTree();
    // Looks for all eight names, so both sides of the limit are checked: Ada, Bea and Cy must be
    // there, Dot to Hal must not.
    for (std::size_t i = 0; i < eight.size(); ++i) EXPECT_EQ(tree.find(eight[i]) != nullptr, i < 3) << eight[i];
    EXPECT_FALSE(tree.find("Clear"));  // the line has no name yet
    // A click on a suggestion reports the name at once, with no Enter to confirm it.
    cardClick(host, "Cy");
    EXPECT_EQ(naming.names, (std::vector<std::pair<std::string, std::string>>{{"sys:0", "Cy"}}));

    CardProbe renaming;
    ViewHost named(renaming.card({Step::naming, cardMenu(true, {{"sys:0", "Bea"}})}), {260, 260});
    // Clear exists only when the slot has a name, and it reports the empty string for that slot
    // instead of using a callback of its own.
    cardClick(named, "Clear");
    EXPECT_EQ(renaming.names, (std::vector<std::pair<std::string, std::string>>{{"sys:0", ""}}));

    CardProbe blank;
    ViewHost empty(blank.card({Step::newSpeaker, cardMenu(true)}), {260, 200});
    empty.update();
    // A lone space trims to nothing, so Enter reports no move but still closes the card, with a
    // single step that has no value.
    empty.keyPressed(KeyPress{Key::space, " "});
    empty.keyPressed(KeyPress{Key::enter, ""});
    EXPECT_TRUE(blank.moves.empty());
    ASSERT_EQ(blank.steps.size(), 1u);
    EXPECT_FALSE(blank.steps[0].has_value());

    CardProbe padded;
    ViewHost spaced(padded.card({Step::newSpeaker, cardMenu(true)}), {260, 200});
    spaced.update();
    // The keys go in without a click first, so the editor must hold the focus as soon as it is
    // shown. Together they type " Jo ", of which only "Jo" may reach the move.
    for (const char* key : {" ", "J", "o", " "}) spaced.keyPressed(KeyPress{*key == ' ' ? Key::space : Key::other, key});
    spaced.keyPressed(KeyPress{Key::enter, ""});
    ASSERT_EQ(padded.moves.size(), 1u);
    EXPECT_EQ(padded.moves[0].second, Target::newSpeaker("Jo"));
}

// Twenty runs with slots mic:0 to mic:19 make twenty speakers, more than the list has room for.
// The line's own slot is mic:0, so the first row carries the longer label searched for below.
TEST(LiveSpeakerMenuCard, ALongListScrollsWithin200PointsOrIsCutOffscreen) {
    const LiveBlock line{"mic:0", {}, 0, 1, true};
    std::vector<LivePanelRun> runs;
    for (int i = 0; i < 20; ++i) runs.push_back({"[speaker] ", false, LiveBlock{"mic:" + std::to_string(i), {}, double(i), double(i) + 1, true}});
    const LiveSpeakerMenu menu(line, runs, {}, 1);
    CardProbe probe;
    for (bool offscreen : {false, true}) {
        ViewHost host(probe.card({Step::moving, menu}), {260, 600});
        // Set before the first update, so the card is built for the right case from the start.
        host.environment().set(offscreenRender, offscreen);
        host.update();
        const auto tree = host.accessibilityTree();
        const auto* first = tree.find("Speaker 1, this line's speaker");
        const auto* added = tree.find("New speaker\u2026");
        ASSERT_TRUE(first && added);
        // The list between the caption and the new-speaker row takes at most 200 pt.
        EXPECT_LE(added->frame.y - first->frame.y, 200 + 12) << offscreen;
        // The distance runs from the top of the first row to the top of the row after the list.
        // The lower bound keeps a list that collapsed to a few rows from passing the limit above.
        EXPECT_GT(added->frame.y - first->frame.y, 150) << offscreen;
    }
}

// Over white, the card's ground stays its own opaque grey: nothing under it shows through.
TEST(LiveSpeakerMenuCard, ItsGroundIsAnOpaqueGrey) {
    // The white laid behind the card is what makes this test work: a ground that let some of it
    // through would come out lighter than the 0.12 to 0.14 accepted here.
    CardProbe probe;
    ViewHost host(View(probe.card({Step::menu, cardMenu(true)})).background(ColorFill(Color::white())), {260, 160});
    host.environment().set(offscreenRender, true);
    host.update();
    const auto tree = host.accessibilityTree();
    const auto* caption = tree.find("Speaker 2");
    ASSERT_TRUE(caption);
    // At scale 1 a point is a pixel, so the caption's frame can be used directly as pixel
    // coordinates below.
    const Image image = host.render(1, Color::white());
    // Between the caption and the close button, on the card's ground.
    const Color inside = image.pixel(static_cast<int>(caption->frame.maxX() + 30), static_cast<int>(caption->frame.midY()));
    EXPECT_NEAR(inside.red, 0.13, 0.01);
    EXPECT_NEAR(inside.green, 0.13, 0.01);
    EXPECT_EQ(inside.alpha, 1);
}

}  // namespace
}  // namespace quillbay
