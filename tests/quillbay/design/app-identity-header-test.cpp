// The identity header: what it reads out, the status chip's tone, the version line and
// the website link's hover, press and focus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ui/host.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "support/project-version.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

// Collects the labels below a node, depth first, with each parent ahead of its own children. The
// label of the starting node is left out, so a container's own name does not show up in the list.
std::vector<std::string> labels(const AccessibilityNode& node) {
    std::vector<std::string> all;
    for (const auto& child : node.children) {
        all.push_back(child.label);
        auto inner = labels(child);
        all.insert(all.end(), inner.begin(), inner.end());
    }
    return all;
}

// Counts pixels close to a colour once they are laid over black. The three channel differences are
// added up, so being off by 0.01 in each (0.03) counts, while 0.02 in each (0.06) does not.
int pixelsNear(const Image& image, Color colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            Color c = image.pixel(x, y).over(Color::black());
            if (std::abs(c.red - colour.red) + std::abs(c.green - colour.green) + std::abs(c.blue - colour.blue) < 0.05) ++count;
        }
    return count;
}

// Builds the header at 280 by 180, the same size as the hosts below, with a build note and an
// empty action. Only the number of problems and the version vary between tests.
View header(long long toFix, AppIdentityHeader::Version version = AppIdentityHeader::Version::live()) {
    return View(AppIdentityHeader{toFix, "Built from source", [] {}, std::move(version)}).frame(280, 180);
}

// Whether any of the drawing library's image-format plugins is mapped into this process.
bool imagePluginsLoaded() {
    // On Linux this lists the files mapped into the process, shared libraries included, with their
    // paths. A plugin that has been opened therefore shows up by its folder name.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/imageformats/") != std::string::npos) return true;
    return false;
}

// Where no icon file is there (every installed copy), nothing is read: asking for a file
// that is not there would open every image plugin, at every start. Run in a fresh copy of
// this program, where no other test has drawn an image yet.
TEST(AppIconLoader, WithoutAnIconFileNoImagePluginIsOpened) {
    // In this style the child runs the program afresh instead of continuing from a fork, so
    // plugins opened by earlier tests are not mapped in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TemporaryFolder folder;
    // The child moves to an empty folder, then reports by exit code: 1 if a plugin was there
    // before the lookup, 2 if an image was found, 3 if the lookup itself opened a plugin, and 0
    // when none of these happened. Checking before and after pins the cause on the lookup.
    EXPECT_EXIT(
        {
            std::filesystem::current_path(folder.path());
            if (imagePluginsLoaded()) std::_Exit(1);
            if (AppIconLoader::image()) std::_Exit(2);
            std::_Exit(imagePluginsLoaded() ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AppIdentityHeader, ReadsAsOneContainerOfItsParts) {
    ManualFrameClock clock;
    ViewHost host(header(0), {280, 180}, &clock);
    auto tree = host.accessibilityTree();
    ASSERT_EQ(tree.children.size(), 1u);
    const auto& container = tree.children[0];
    // The order matters beyond this test: the others reach the version line, the link and the chip
    // as children 1, 2 and 3. Moving a part in the header means changing those indexes too.
    EXPECT_EQ(labels(container), (std::vector<std::string>{"Quillbay", "Version " + testsupport::projectVersion(),
                                                           "Open quillbay.app", "All set", "Check again"}));
    const auto& name = container.children[0];
    EXPECT_TRUE(name.traits.count(AccessibilityTrait::heading));
    EXPECT_EQ(container.children[1].help, "Built from source");
    const auto& link = container.children[2];
    EXPECT_EQ(link.role, AccessibilityRole::link);
    EXPECT_EQ(link.help, "https://quillbay.app");
    EXPECT_EQ(container.children[4].role, AccessibilityRole::button);
    // Asks at the centre of the link's own frame, so the check follows the layout and not a fixed
    // position.
    EXPECT_EQ(host.pointerStyleAt({link.frame.midX(), link.frame.midY()}), PointerStyle::link);
}

TEST(AppIdentityHeader, TheChipCountsProblemsInHoneyAndOtherwiseSaysAllSetInSage) {
    struct Case {
        long long toFix;
        std::string text;
        Color tone, otherTone;
    };
    // Both tones are given for each case, so the test can show that the right one is drawn and
    // that the other is absent.
    for (const auto& c : {Case{0, "All set", Ink::sage, Ink::honey}, Case{3, "3 to fix", Ink::honey, Ink::sage}}) {
        SCOPED_TRACE(c.text);
        ManualFrameClock clock;
        ViewHost host(header(c.toFix), {280, 180}, &clock);
        auto chip = host.accessibilityTree().children[0].children[3];
        EXPECT_EQ(chip.label, c.text);
        Image image = host.render(2, Color::black());
        EXPECT_GT(pixelsNear(image, c.tone), 20);
        // Looks at the whole header, so no other part may come close to the unused tone either.
        EXPECT_EQ(pixelsNear(image, c.otherTone), 0);
    }
}

TEST(AppIdentityHeader, VersionLineFollowsTheVersionGiven) {
    struct Case {
        AppIdentityHeader::Version version;
        std::string expected;
    };
    // A version of blanks only counts as no version and reads the same as an unbundled build.
    const std::vector<Case> cases = {
        {AppIdentityHeader::Version::bundledAs("2.1"), "Version 2.1"},
        {AppIdentityHeader::Version::bundledAs("  "), "Not a packaged release"},
        {AppIdentityHeader::Version::unbundled(), "Not a packaged release"},
        // The running build's version is the project's.
        {AppIdentityHeader::Version::live(), "Version " + testsupport::projectVersion()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ViewHost host(header(0, c.version), {280, 180});
        EXPECT_EQ(host.accessibilityTree().children[0].children[1].label, c.expected);
    }
    // Two versions are equal when they carry the same text, even if they were made separately.
    EXPECT_EQ(AppIdentityHeader::Version::bundledAs("1"), AppIdentityHeader::Version::bundledAs("1"));
    EXPECT_FALSE(AppIdentityHeader::Version::bundledAs("1") == AppIdentityHeader::Version::bundledAs("2"));
    EXPECT_FALSE(AppIdentityHeader::Version::live() == AppIdentityHeader::Version::unbundled());
}

// The link's background inside its left margin, at mid height, clear of the label.
Color washAt(ViewHost& host, const Rect& link) { return host.render(2, Color::black()).at({link.minX() + 4, link.midY()}); }

// Allows each channel to be off by two steps of 255 for rounding. Opacity is not compared.
void expectNear(Color actual, Color expected, double tolerance = 2.0 / 255) {
    EXPECT_NEAR(actual.red, expected.red, tolerance);
    EXPECT_NEAR(actual.green, expected.green, tolerance);
    EXPECT_NEAR(actual.blue, expected.blue, tolerance);
}

TEST(WebsiteLink, HoverFillsAndUnderlinesPressDeepensLeavingFadesOverTheEaseOut) {
    ManualFrameClock clock;
    ViewHost host(header(0), {280, 180}, &clock);
    Rect link = host.accessibilityTree().children[0].children[2].frame;
    Point inside{link.midX(), link.midY()};
    const Color black = Color::black();
    expectNear(washAt(host, link), black);
    // Kept from before the pointer arrives, to compare with the hovered picture at the same scale.
    Image plain = host.render(4, black);

    host.pointerMoved(inside);
    host.update();
    // By 0.12 s the fade in has finished, so the next check can expect the full wash.
    clock.advance(0.12);
    expectNear(washAt(host, link), Ink::sky.opacity(0.18).over(black));
    // The underline: a line of link colour under the label where the plain link has none.
    Image hovered = host.render(4, black);
    int underline = 0;
    // Walks down a column 10 points inside the link in steps of 0.25, one pixel at a scale of 4,
    // and stops short of the bottom edge. The wash at 0.18 opacity can lift blue by at most 0.18,
    // so a rise above 0.3 has to come from the underline.
    for (double y = link.midY(); y < link.maxY() - 1; y += 0.25) {
        Color now = hovered.at({link.minX() + 10, y}).over(black), before = plain.at({link.minX() + 10, y}).over(black);
        if (now.blue > before.blue + 0.3) ++underline;
    }
    EXPECT_GT(underline, 0);

    host.pointerPressed(inside);
    // The clock has not moved since the press, so the deeper wash must appear at once and not fade
    // in.
    expectNear(washAt(host, link), Ink::sky.opacity(0.28).over(black));
    // Lets go beyond the right edge and then moves the pointer away, so the link is neither
    // pressed nor hovered when the fade out starts.
    host.pointerReleased({link.maxX() + 30, link.midY()});
    host.pointerMoved({2, 2});
    host.update();
    clock.advance(0.06);
    Color midway = washAt(host, link);
    // Partway through, the wash must lie strictly between nothing and the full hover. A jump
    // straight to either end would fail one of these two checks.
    EXPECT_GT(midway.blue, black.blue + 0.01);
    EXPECT_LT(midway.blue, Ink::sky.opacity(0.18).over(black).blue - 0.01);
    // Together with the 0.06 s before, this makes 0.13 s, past the end of the fade. The host must
    // then be at rest, with no animation left running.
    clock.advance(0.07);
    expectNear(washAt(host, link), black);
    EXPECT_FALSE(host.isAnimating());
}

TEST(WebsiteLink, KeyboardFocusDrawsTheRing) {
    const Color black = Color::black();
    // Left edge of the link, at mid height: the ring's 1.5 points.
    auto ringAt = [&](ViewHost& host, const Rect& link) { return host.render(4, black).at({link.minX() + 0.5, link.midY()}); };

    ManualFrameClock clock;
    ViewHost host(header(0), {280, 180}, &clock);
    Rect link = host.accessibilityTree().children[0].children[2].frame;
    expectNear(ringAt(host, link), black);
    // A single Tab is enough, so the link is the first stop for the keyboard in this header.
    EXPECT_TRUE(host.keyPressed(KeyPress{Key::tab, "", false, false, false}));
    EXPECT_TRUE(host.accessibilityTree().children[0].children[2].focused);
    // The tolerance is wider than the default of about 0.008, so the ring's colour may differ
    // slightly from the pure tone.
    expectNear(ringAt(host, link), Ink::sky, 0.03);
}

TEST(AppIdentityHeader, ContrastPairingsListTheFourteenEntriesInOrder) {
    const auto& pairings = AppIdentityHeader::contrastPairings();
    // Fatal on a wrong count, because the checks below read entries up to index 13.
    ASSERT_EQ(pairings.size(), 14u);
    EXPECT_EQ(pairings[0].element, "App name");
    EXPECT_EQ(pairings[0].use, ContrastPairing::Use::text(13, false));
    EXPECT_EQ(pairings[9].element, "Check again glyph, under the pointer");
    EXPECT_EQ(pairings[9].ground, (std::vector<Color>{Color::black(), Ink::card, Ink::control}));
    EXPECT_EQ(pairings[13].element, "Logo tile rim, on the tile");
    EXPECT_EQ(pairings[13].foreground, Ink::cream.opacity(0.14));
    EXPECT_EQ(pairings[13].use.kind, ContrastPairing::Use::Kind::decorative);
}

}  // namespace
}  // namespace quillbay
