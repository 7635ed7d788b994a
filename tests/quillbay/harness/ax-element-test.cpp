// The accessibility element over hand-built trees: labels, searches, clipping, overflow,
// the focused control; and the Updates walk's measurement of such trees.

#include "quillbay/harness/ax-element.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "quillbay/harness/hand-built-tree.hpp"
#include "quillbay/harness/updates-shots.hpp"
#include "quillbay/harness/updates-walk.hpp"
#include "updates/updates-report.hpp"

namespace quillbay::harness {
namespace {

using platform::ui::Rect;
using testsupport::Fake;
using testsupport::element;
using testsupport::node;


// Walks the order in which a label is chosen, keeping an absent text (nullopt) apart from an empty
// one, then checks what an object that answers nothing reads as.
TEST(AXElement, LabelsFallFromLabelToTitleToATextValue) {
    struct Case {
        const char* name;
        std::optional<std::string> label, title, value;
        std::string expected;
    };
    const Case cases[] = {
        {"label first", "Continue", "Title", "value", "Continue"},
        {"an empty label gives way to the title", "", "Skip", "value", "Skip"},
        {"a text field without a label is named by its contents", std::nullopt, std::nullopt, "hello", "hello"},
        {"an empty value is an empty label", std::nullopt, "", "", ""},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The role is the same in every case, so only the three texts decide the result.
        auto fake = node("AXTextField");
        fake->givenLabel = c.label;
        fake->givenTitle = c.title;
        fake->givenValue = c.value;
        EXPECT_EQ(element(fake).label(), c.expected);
    }
    // A Fake with nothing set: missing texts read as empty strings, while a missing frame stays
    // nullopt and is not turned into a zero rectangle.
    const auto bare = std::make_shared<Fake>();
    EXPECT_EQ(element(bare).role(), "");
    EXPECT_EQ(element(bare).subrole(), "");
    EXPECT_EQ(element(bare).frame(), std::nullopt);
    // An object that gives no answer about its children counts as having none.
    bare->answersChildren = false;
    EXPECT_TRUE(element(bare).children().empty());
}

TEST(AXElement, FindSearchesBelowTheReceiverAndIntoLabelMatchesOfAnotherRole) {
    // The button, the group and the root all carry the label "Continue", so the object that comes
    // back tells which of them the search considered and in what order.
    const auto button = node("AXButton", "Continue");
    const auto group = node("AXGroup", "Continue", std::nullopt, {node("AXStaticText", "Step 1 of 6"), button});
    const auto root = node("AXGroup", "Continue", std::nullopt, {node("AXStaticText", "Intro"), group});
    const AXElement tree = element(root);
    // Any role: the group, the first label match depth first.
    ASSERT_TRUE(tree.find("Continue"));
    // Objects are compared, not labels, because the label would be the same for a wrong match.
    EXPECT_EQ(tree.find("Continue")->object, group);
    // Controls only: the group is searched, and its button found.
    const auto control = tree.find("Continue", AXElement::interactiveRoles());
    ASSERT_TRUE(control);
    // The group matches by label but not by role; a search that stopped at it would miss the
    // button inside.
    EXPECT_EQ(control->object, button);
    // The receiver never matches itself.
    EXPECT_FALSE(element(node("AXButton", "Alone")).find("Alone"));
    EXPECT_FALSE(tree.find("Missing"));
    ASSERT_TRUE(tree.findContaining("of 6"));
    // A part of the label is enough here, unlike find, and the element returned carries its full
    // label.
    EXPECT_EQ(tree.findContaining("of 6")->label(), "Step 1 of 6");
    EXPECT_FALSE(tree.findContaining("of 7"));
}

// Checks both the order of the flattened list, parents before their children, and the clip handed
// to each element. The clip is the area an element may show in, not the visible part of its own
// frame.
TEST(AXElement, FlatteningClipsTheDescendantsOfScrollAreasToEveryEnclosingFrame) {
    const Rect window{0, 0, 200, 200};
    // outer covers x 0 to 100 and y 0 to 50, inner x 20 to 170 and y 10 to 40. They share x 20 to
    // 100 and y 10 to 40, which is the {20, 10, 80, 30} expected for C.
    const Rect outer{0, 0, 100, 50}, inner{20, 10, 150, 30};
    const auto a = node("AXButton", "A", Rect{0, 0, 10, 10});
    // B runs from y 40 to 60, past outer's bottom at 50, and is still listed with outer whole as
    // its clip.
    const auto b = node("AXButton", "B", Rect{0, 40, 10, 20});
    const auto c = node("AXButton", "C", Rect{30, 12, 10, 10});
    const auto nested = node("AXScrollArea", "", inner, {c});
    const auto s1 = node("AXScrollArea", "", outer, {b, nested});
    const auto d = node("AXButton", "D", Rect{0, 0, 5, 5});
    // The group between the scroll area and D shows that a missing clip is passed on through
    // ordinary containers.
    const auto frameless = node("AXScrollArea", "", std::nullopt, {node("AXGroup", "", std::nullopt, {d})});
    const auto root = node("AXGroup", "", std::nullopt, {a, s1, frameless});

    // The receiver itself is left out, so the list begins with its first child.
    const auto list = element(root).flattened(window);
    struct Row {
        std::shared_ptr<Fake> object;
        std::optional<Rect> clip;
    };
    const Row expected[] = {
        {a, window},
        {s1, window},  // a scroll area carries its parent's clip
        {b, outer},
        {nested, outer},
        {c, Rect{20, 10, 80, 30}},  // both frames met
        {frameless, window},
        {frameless->kids[0], std::nullopt},  // no frame: everything inside is clipped away
        {d, std::nullopt},
    };
    // The loop indexes expected by the list's positions, so the sizes must agree before it starts.
    ASSERT_EQ(list.size(), std::size(expected));
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].first.object, expected[i].object);
        EXPECT_EQ(list[i].second, expected[i].clip);
    }
    EXPECT_TRUE(element(node("AXButton", "leaf")).flattened(window).empty());
}

// The overhang is positive outside the container and negative inside, and the edge named is the
// one with the largest value.
TEST(AXElement, OverflowIsTheLargestOverhangAndTheFirstOfEquals) {
    const Rect box{0, 0, 100, 100};
    struct Case {
        const char* name;
        std::optional<Rect> element, container;
        double points;
        std::string edge;
    };
    // For the first case the overhangs are left −10, top −5, right 30 − 100 = −70 and bottom 25 −
    // 100 = −75; the largest is −5, at the top. In the tie, top is 0 − (−5) = 5 and right is 95 +
    // 10 − 100 = 5, and top wins.
    const Case cases[] = {
        {"inside: the nearest edge, negative", Rect{10, 5, 20, 20}, box, -5, "above the visible top edge"},
        {"below by half a point", Rect{10, 60, 20, 40.5}, box, 0.5, "below the visible bottom edge"},
        {"below by 0.6", Rect{10, 60, 20, 40.6}, box, 0.6, "below the visible bottom edge"},
        {"past the left edge", Rect{-7, 10, 20, 20}, box, 7, "past the visible left edge"},
        {"past the right edge", Rect{90, 10, 20, 20}, box, 10, "past the visible right edge"},
        {"above and right by the same: above", Rect{95, -5, 10, 10}, box, 5, "above the visible top edge"},
        {"no frame", std::nullopt, box, INFINITY, "outside the window"},
        {"no container", Rect{0, 0, 1, 1}, std::nullopt, INFINITY, "outside the window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Overflow overflow = AXElement::overflow(c.element, c.container);
        // The difference of two infinities is not a number, so a tolerance cannot judge them; the
        // sign is checked too, since minus infinity would mean far inside.
        if (std::isinf(c.points)) {
            EXPECT_TRUE(std::isinf(overflow.points) && overflow.points > 0);
        } else {
            // Sums such as 60 + 40.6 − 100 are not exactly 0.6 in binary, hence the tolerance.
            EXPECT_NEAR(overflow.points, c.points, 1e-9);
        }
        EXPECT_EQ(overflow.edge, c.edge);
    }
}

TEST(AXElement, TheFocusedControlIsTheFocusOrTheFirstLabelledControlInsideBreadthFirst) {
    const auto checkbox = node("AXCheckBox", "Open Quillbay at login");
    const auto deep = node("AXButton", "Deeper");
    // The deeper button sits under the first child and the checkbox is the second child. A
    // depth-first search would meet "Deeper" first; breadth first reaches the checkbox one level
    // earlier.
    const auto group = node("AXGroup", "", std::nullopt, {node("AXGroup", "", std::nullopt, {deep}), checkbox});
    EXPECT_EQ(AXElement::focusedControl(element(group))->object, checkbox);

    const auto labelledButton = node("AXButton", "Continue");
    EXPECT_EQ(AXElement::focusedControl(element(labelledButton))->object, labelledButton);
    // An unlabelled element with nothing labelled inside names nothing; a labelled one itself.
    EXPECT_FALSE(AXElement::focusedControl(element(node("AXGroup", "", std::nullopt, {node("AXButton")}))));
    // A label is enough for the focused element to be returned itself; its role need not be that
    // of a control.
    const auto text = node("AXStaticText", "Two small choices");
    EXPECT_EQ(AXElement::focusedControl(element(text))->object, text);
    // The host or the window with the focus: no control has it, whatever they hold.
    auto host = node("AXGroup", "", std::nullopt, {labelledButton});
    // The child is the labelled button found above, so only the subrole can be what stops the
    // search.
    host->givenSubrole = "AXHostingView";
    EXPECT_FALSE(AXElement::focusedControl(element(host)));
    // The window has a label of its own and a labelled child, and neither may be returned.
    auto window = node("AXWindow", "Quillbay", std::nullopt, {labelledButton});
    window->window = true;
    EXPECT_FALSE(AXElement::focusedControl(element(window)));
    EXPECT_FALSE(AXElement::focusedControl(std::nullopt));
}

// Tells three outcomes apart: a press taken, a press refused, and an object that has no press to
// offer.
TEST(AXElement, APressGoesOnlyToAnObjectThatTakesOne) {
    auto taker = node("AXButton", "Continue");
    taker->pressAnswer = true;
    EXPECT_TRUE(element(taker).press());
    EXPECT_EQ(taker->presses, 1);
    // The refuser has an answer set, false, and press() hands that on as its result.
    auto refuser = node("AXButton", "Gone");
    refuser->pressAnswer = false;
    EXPECT_FALSE(element(refuser).press());
    const auto text = node("AXStaticText", "Text");
    EXPECT_FALSE(element(text).press());
    // The count shows that the text was not even asked, which the false result alone would not
    // prove.
    EXPECT_EQ(text->presses, 0);
    // Called twice to see that a repeated call also returns; there is no result to compare.
    AXElement::enableTree();
    AXElement::enableTree();
}

// ---- the Updates walk's measurement of a hand-built window --------------------------------

UpdatesShot shotNamed(const std::string& name) {
    for (const UpdatesShot& shot : updatesShots())
        if (shot.name == name) return shot;
    // An ASSERT needs a function returning void, so an unknown name is recorded as a failure and
    // the caller goes on with an empty shot.
    ADD_FAILURE() << name;
    return {};
}

// A window's tree in the Updates window's layout: the scroll band at the top holding the
// header and the card, and the footer's buttons below it.
struct Layout {
    // The bottom edge is 50 + 624 = 674, the figure the footer cases below subtract from.
    Rect content{100, 50, 560, 624};
    // Reaches from y 86 to 619. The header starts 16 below its top.
    Rect band{100, 86, 560, 533};
    double headerTop = 102, cardBottom = 400;
    double footerBottom = 658;  // 16 above the content's bottom
    std::vector<std::string> footer;
    // Needs two entries, the header's and then the card's; tree() reads both with at(), which
    // throws when one is missing.
    std::vector<std::string> headings;
    std::shared_ptr<Fake> extra;  // one more element in the band, when given

    // Builds new nodes from the fields as they stand, so a case may change any field up to the
    // moment it is measured.
    AXElement tree() const {
        // The header is 100 tall and the card begins 16 below it: with the default values the card
        // runs from 102 + 116 = 218 to 400, a height of 182.
        std::vector<std::shared_ptr<Fake>> inBand = {
            node("AXGroup", "", Rect{band.x, headerTop, band.width, 100}, {node("AXHeading", headings.at(0), Rect{300, headerTop + 10, 80, 20})}),
            node("AXGroup", "", Rect{band.x + 16, headerTop + 116, band.width - 32, cardBottom - headerTop - 116},
                 {node("AXHeading", headings.at(1), Rect{200, headerTop + 130, 200, 20})}),
        };
        if (extra) inBand.push_back(extra);
        std::vector<std::shared_ptr<Fake>> top = {node("AXScrollArea", "", band, inBand)};
        double x = 400;
        for (const std::string& label : footer) {
            // Placed by its bottom edge, so footerBottom alone sets the gap. By default the
            // buttons start at 658 − 26 = 632, below the band's end at 619.
            top.push_back(node("AXButton", label, Rect{x, footerBottom - 26, 80, 26}));
            x += 90;
        }
        return element(node("AXGroup", "", content, top));
    }
};

TEST(UpdatesWalkMeasure, HandBuiltWindowsAsTheWalkMeasuresThem) {
    // The shot held in upToDate is that of an available update, so its primary action is Install.
    const UpdatesShot upToDate = shotNamed("updates-04-available");
    const auto report = updates::UpdatesReport::resolve(upToDate.facts.status, upToDate.facts.install, upToDate.facts.offeredVersion,
                                                         upToDate.facts.notes);
    const std::string primary = updates::UpdatesReport::label(report.primary), title = report.update.title();
    // The expected problem texts below spell out "Install", so a changed label should stop the
    // test here and not in every case.
    ASSERT_EQ(primary, "Install");
    ASSERT_TRUE(report.updateInline.empty());
    const UpdatesShot notConfigured = shotNamed("updates-01-not-configured");
    const auto doneReport = updates::UpdatesReport::resolve(notConfigured.facts.status, notConfigured.facts.install,
                                                            notConfigured.facts.offeredVersion, notConfigured.facts.notes);
    // This shot supplies the other kind of footer, where the primary action is itself Done and no
    // Close is expected beside it.
    ASSERT_EQ(doneReport.primary, updates::UpdatesReport::Action::done);
    ASSERT_TRUE(doneReport.updateInline.empty());

    // Returns a new Layout each time, so the changes made in one block cannot reach another.
    const auto base = [&] {
        Layout layout;
        layout.footer = {primary, "Close"};
        layout.headings = {"Quillbay", title};
        return layout;
    };
    struct Case {
        const char* name;
        Layout layout;
        UpdatesShot shot;
        // Compared as a whole, so the order of the problems matters as well as their wording.
        std::vector<std::string> problems;
        double footerGap;
        double spare;
    };
    std::vector<Case> cases;
    // 533 − (400 − 102) − 32 = 203 to spare.
    cases.push_back({"the layout as built", base(), upToDate, {}, 16, 203});
    {
        Layout l = base();
        // Half a point of deviation from 16 is still accepted, so 15.5 passes and 15.4 below does
        // not.
        l.footerBottom = 674 - 15.5;
        // The layout is copied into the case, which is why l can be changed again for the next
        // one.
        cases.push_back({"a footer 15.5 above the edge passes", l, upToDate, {}, 15.5, 203});
        l.footerBottom = 674 - 15.4;
        cases.push_back({"one 15.4 above it fails", l, upToDate, {"the footer sits 15.4pt above the bottom edge, not 16"}, 15.4, 203});
    }
    {
        Layout l = base();
        // Gives 102 + 533 − 32 = 603, so the content is 501 tall and 533 − 501 − 32 leaves 0.
        l.cardBottom = l.headerTop + l.band.height - 32;
        cases.push_back({"no spare at all passes", l, upToDate, {}, 16, 0});
        l.cardBottom += 3;
        cases.push_back({"content 3 points too tall scrolls", l, upToDate,
                         {"content is 3pt taller than the window holds, so it scrolls"}, 16, -3});
    }
    {
        Layout l = base();
        // A group as tall as the band less one point does not count as content.
        l.extra = node("AXGroup", "", Rect{l.band.x, l.band.y + 0.5, 10, l.band.height - 1});
        // Were the group counted, the content would reach from 86.5 to 618.5 and the spare would
        // be 533 − 532 − 32 = −31 instead of 203.
        cases.push_back({"a band-tall group does not widen the content", l, upToDate, {}, 16, 203});
    }
    {
        Layout l = base();
        // The band ends at 619 and this button at 619.5. It is still an unexpected control, and
        // the lists in that message are sorted by label, not by place. The spare stays 203
        // although the button lies far below the card.
        l.extra = node("AXButton", "Learn more", Rect{120, l.band.maxY() - 10, 60, 10.5});
        cases.push_back({"half a point past the band is not reported", l, upToDate,
                         {"controls are [\"Close\", \"Install\", \"Learn more\"], expected [\"Close\", \"Install\"]"}, 16, 203});
        l.extra = node("AXButton", "Learn more", Rect{120, l.band.maxY() - 10, 60, 10.6});
        cases.push_back({"0.6 past the band is", l, upToDate,
                         {"\"Learn more\" (AXButton) 0.6pt below the visible bottom edge",
                          "controls are [\"Close\", \"Install\", \"Learn more\"], expected [\"Close\", \"Install\"]"},
                         16, 203});
    }
    {
        Layout l = base();
        // A text is not a control, so the missing frame is the one problem and the list of
        // controls still matches.
        l.extra = node("AXStaticText", "Notes", std::nullopt);
        cases.push_back({"content without a frame", l, upToDate, {"\"Notes\" (AXStaticText) has no frame"}, 16, 203});
    }
    {
        Layout l = base();
        l.footer = {"Done"};
        // The card's heading has to follow the report of the shot being measured, so it changes
        // together with the footer.
        l.headings = {"Quillbay", doneReport.update.title()};
        cases.push_back({"a state whose primary is done expects no Close", l, notConfigured, {}, 16, 203});
        l.footer = {"Done", "Close"};
        cases.push_back({"and a Close there is one too many", l, notConfigured,
                         {"controls are [\"Close\", \"Done\"], expected [\"Done\"]"}, 16, 203});
    }
    {
        Layout l = base();
        // One missing button is told twice: as absent from the tree, and as a difference in the
        // list of controls.
        l.footer = {"Close"};
        cases.push_back({"a missing primary", l, upToDate,
                         {"\"" + primary + "\" is not in the accessibility tree", "controls are [\"Close\"], expected [\"Close\", \"" + primary + "\"]"},
                         16, 203});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UpdatesWalk::Measurement m = UpdatesWalk::measure(c.layout.tree(), c.layout.content, c.shot);
        EXPECT_EQ(m.problems, c.problems);
        EXPECT_NEAR(m.footerGap, c.footerGap, 1e-9);
        EXPECT_NEAR(m.spare, c.spare, 1e-9);
        // Counts buttons only: the footer's, and the extra element when it is one. The extra group
        // and the extra text add nothing.
        EXPECT_EQ(m.controls, static_cast<int>(c.layout.footer.size()) + (c.layout.extra && c.layout.extra->givenRole == "AXButton" ? 1 : 0));
    }

    // No scroll band: the content cannot be measured, and no footer control leaves the gap unbounded.
    const auto bare = element(node("AXGroup", "", Rect{0, 0, 560, 624}, {node("AXHeading", "Quillbay", Rect{10, 10, 50, 10})}));
    const UpdatesWalk::Measurement m = UpdatesWalk::measure(bare, Rect{0, 0, 560, 624}, upToDate);
    EXPECT_TRUE(std::isinf(m.spare));
    EXPECT_TRUE(std::isinf(m.footerGap));
    // Only the first problem is compared, because this tree also lacks the footer's buttons and
    // may give rise to more.
    EXPECT_EQ(m.problems.front(), "no scroll band found to measure the content against");
}

}  // namespace
}  // namespace quillbay::harness
