// The render run's passes after the panel: the files each writes, the menu-bar icon's
// pixels, the tray pass without a tray, the Updates states as a reader hears them, and the
// light/dark comparison of the windows that draw with their own palettes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "platform/ui/canvas.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/status-item.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/ai/view/use-with-ai-view.hpp"
#include "quillbay/harness/render-ai-fixtures.hpp"
#include "quillbay/harness/render-passes.hpp"
#include "quillbay/harness/render-surfaces.hpp"
#include "quillbay/harness/updates-shots.hpp"
#include "support/accessibility-labels.hpp"
#include "support/support.hpp"

namespace quillbay::harness {
namespace {

namespace ui = platform::ui;
namespace fs = std::filesystem;

// Each path is made relative to the run's output folder, so the expected names below hold wherever
// the temporary folder lies. A set answers presence only: two entries with one path become one,
// which is why the number of files is checked on record.written itself.
std::set<std::string> passesWrittenPaths(const RenderRecord& record) {
    std::set<std::string> paths;
    for (const auto& entry : record.written) paths.insert(fs::relative(entry.at("path").asString(), record.output).string());
    return paths;
}

// Asks ImageMagick for the size in pixels as "WxH". The format ends without a newline, so callers
// can compare the whole string. A failed command is a non-fatal expectation: its output still goes
// back, and the caller's comparison runs on it.
std::string passesIdentify(const fs::path& file) {
    const auto result = testsupport::runCommand({"identify", "-format", "%wx%h", file.string()});
    EXPECT_EQ(result.status, 0) << result.error;
    return result.output;
}

TEST(RenderPasses, EverySurfaceIsWrittenWhereTheRunPutsIt) {
    testsupport::TemporaryFolder folder;
    RenderRecord record;
    // Nothing here creates "out"; the passes have to make it and its subfolders. The path must be
    // in the record before they run, because it is where they write.
    record.output = folder / "out";
    secondaryPasses(record);

    // Fatal, because everything after it reads files that the passes must have written. The
    // streamed message is evaluated only when the assertion fails, so front() is not called on an
    // empty list.
    ASSERT_TRUE(record.failures.empty()) << record.failures.front();
    // 18 steps, 2 rows, 17 Updates states, 18 Use-with-AI states, 3 icons, 6 tray pictures,
    // 5 tiles, 1 comparison, 5 headers.
    EXPECT_EQ(record.states, 75);
    // Whether there is a tray depends on the desktop the test runs on, so the expectations branch
    // on it: three more menu pictures without one, and a systemTray value that has to agree.
    const bool tray = ui::StatusItem::isAvailable();
    ASSERT_TRUE(record.systemTray.has_value());
    EXPECT_EQ(*record.systemTray, tray);
    // The 22 settings-tab shots again as sheets (not counted as states: 17 of the settings
    // group, 5 of the Ask-AI group's Use-with-AI section), two schemes of the windows, two
    // tints and two scales of the icons, the tray's three menus where there is no tray to
    // measure.
    EXPECT_EQ(record.written.size(), 22u + 18 + 2 + 34 + 36 + 12 + (tray ? 6 : 9) + 5 + 1 + 10);

    // The total just checked comes to 146 files with a tray and 149 without. A total can't tell
    // one picture from another, so a sample from each folder is looked up by name too.
    const std::set<std::string> paths = passesWrittenPaths(record);
    for (const char* expected :
         {"sheet/60-settings-blocked.png", "sheet/69b-settings-screen-recording-just-granted.png",
          "sheet/80e-settings-use-with-ai-library-needs-folder-app.png",
          "onboarding-welcome.png", "onboarding-handOff-no-notch.png", "settings-glow-while-recording-on.png",
          "updates/dark/updates-01-not-configured.png", "updates/light/updates-14b-fullest-offer.png",
          "use-with-ai/dark/ai-01-choose-app.png", "use-with-ai/light/ai-03l-chosen-from-settings.png",
          "menubar/idle-light@1x.png", "menubar/saving-dark@2x.png", "menubar/real-button/recording-dark-button.png",
          "logo/tile-light-256px.png", "logo/compare-72@2x.png", "identity/dark/identity-link-focus.png",
          "identity/light/identity-no-bundle.png"})
        EXPECT_EQ(paths.count(expected), 1u) << expected;
    if (!tray)
        for (const char* menu : {"idle-menu", "recording-menu", "saving-menu"}) {
            const fs::path file = record.output / "menubar" / "real-button" / (std::string(menu) + ".png");
            ASSERT_TRUE(fs::exists(file)) << menu;
            // The desktop's menu: taller than wide enough for a dozen entries.
            const ui::Image image = ui::Image::load(file);
            EXPECT_GT(image.height(), 150) << menu;
        }

    // Checked by name because the total would still come out right if this sheet were written in
    // place of another.
    EXPECT_EQ(paths.count("sheet/64f-record-screen-not-granted.png"), 0u);
    // A sheet is the pane's 438 points and 16 around, at scale 2; its entry says so in points.
    const auto sheet = std::find_if(record.written.begin(), record.written.end(),
                                    [](const platform::JsonValue& entry) { return entry.at("backdrop").asString() == "sheet"; });
    ASSERT_NE(sheet, record.written.end());
    // 438 + 2 * 16 = 470 points, which at scale 2 makes the 940 pixels looked for next. Only the
    // four characters "940x" are compared there, so the sheet's height is left open.
    EXPECT_EQ(sheet->at("points").at("w").asDouble(), 470);
    EXPECT_EQ(passesIdentify(record.output / "sheet" / "60-settings-blocked.png").substr(0, 4), "940x");
    // The icon is about 25.5 points wide and 14 tall. At scale 1 the half point needs a whole
    // pixel, giving 26; at scale 2 it comes out even, 51 by 28.
    EXPECT_EQ(passesIdentify(record.output / "menubar" / "idle-dark@1x.png"), "26x14");
    EXPECT_EQ(passesIdentify(record.output / "menubar" / "recording-light@2x.png"), "51x28");
    EXPECT_EQ(passesIdentify(record.output / "logo" / "compare-72@2x.png"), "624x208");
    // The windows are 560 points wide, hence 1120 pixels at scale 2. The heights 1248 and 1328 are
    // 624 and 664 points, the sizes at which the Updates and Use-with-AI tests further down lay
    // out the same views.
    EXPECT_EQ(passesIdentify(record.output / "onboarding-welcome.png"), "1120x976");
    EXPECT_EQ(passesIdentify(record.output / "updates" / "dark" / "updates-04-available.png"), "1120x1248");
    EXPECT_EQ(passesIdentify(record.output / "use-with-ai" / "light" / "ai-03-claude-code-copied.png"), "1120x1328");

    // The windows with their own palettes drew the same bytes in both schemes.
    for (const auto& name : {"updates/{}/updates-04-available.png", "updates/{}/updates-05c-install-failed.png",
                             "use-with-ai/{}/ai-01b-choose-app-installed.png", "use-with-ai/{}/ai-03j-ai-folder-too-long.png",
                             "identity/{}/identity-to-fix.png", "identity/{}/identity-link-hover.png"}) {
        const std::string pattern = name;
        // Puts the scheme's folder in place of "{}". A pattern must hold that marker: without it
        // find gives npos and replace throws std::out_of_range.
        auto in = [&](const char* scheme) {
            std::string path = pattern;
            path.replace(path.find("{}"), 2, scheme);
            return (record.output / path).string();
        };
        // cmp exits with 0 only when the files match byte for byte, so the PNG encoding has to be
        // repeatable as well as the pixels. When they differ, its output says where and goes into
        // the message.
        const auto cmp = testsupport::runCommand({"cmp", in("dark"), in("light")});
        EXPECT_EQ(cmp.status, 0) << pattern << cmp.output;
    }

    // The icon's bar, and a mark of the opposite ink on it.
    struct Bar {
        const char* file;
        // Level expected in the red and blue channels of the bar, from 0 to 1. The 0.01 allowed
        // below is about two and a half steps of an 8-bit channel, enough for rounding: 0.16 is
        // stored as 41 / 255, or 0.161.
        double grey;
        bool whiteMark;
    };
    for (const Bar& bar : {Bar{"idle-dark@2x.png", 0.16, true}, Bar{"saving-light@2x.png", 0.86, false},
                           Bar{"recording-dark@1x.png", 0.16, true}}) {
        const ui::Image image = ui::Image::load(record.output / "menubar" / bar.file);
        const ui::Color corner = image.pixel(0, 0);
        EXPECT_NEAR(corner.red, bar.grey, 0.01) << bar.file;
        EXPECT_NEAR(corner.blue, bar.grey, 0.01) << bar.file;
        EXPECT_EQ(corner.alpha, 1) << bar.file;
        // Both loop conditions test this flag, so the scan ends at the first pixel of full ink.
        bool marked = false;
        for (int y = 0; y < image.height() && !marked; ++y)
            for (int x = 0; x < image.width() && !marked; ++x) {
                const double red = image.pixel(x, y).red;
                // The limits lie beyond the bar's own greys of 0.16 and 0.86, so the bar can't
                // pass for the mark. A soft edge, blended from bar and ink, doesn't count until it
                // is nearly pure white or black.
                marked = bar.whiteMark ? red > 0.97 : red < 0.03;
            }
        EXPECT_TRUE(marked) << bar.file;
    }

    // Without artwork in the working folder the comparison's entry names none.
    const auto compare = std::find_if(record.written.begin(), record.written.end(),
                                      [](const auto& e) { return e.at("shot").asString() == "compare-72@2x"; });
    ASSERT_NE(compare, record.written.end());
    // Holds only while the tests are started from a folder without docs/assets/logo-256.png, since
    // this test leaves the working folder as it found it.
    EXPECT_TRUE(compare->at("reference").isNull());
}

// The comparison reads its artwork relative to the working folder; a file that is no
// image is no artwork.
TEST(RenderPasses, LogoComparisonShowsTheArtworkOnlyWhenItReads) {
    testsupport::TemporaryFolder folder;
    const fs::path before = fs::current_path();
    fs::create_directories(folder / "work" / "docs" / "assets");
    fs::current_path(folder / "work");
    // The working folder belongs to the whole process, so it has to be put back even when an
    // ASSERT returns early. Declared after the temporary folder, this is destroyed before it, and
    // the process has left that folder by the time it is removed.
    struct Restore {
        fs::path to;
        ~Restore() { fs::current_path(to); }
    } restore{before};

    // A red square as the artwork: its colour shows in the first square.
    const ui::Image red = ui::drawImage({256, 256}, 1, [](ui::GraphicsContext& context) {
        ui::Path square;
        square.addRect({0, 0, 256, 256});
        context.fill(square, ui::Color::srgb(1, 0, 0));
    });
    red.savePng(folder / "work" / "docs" / "assets" / "logo-256.png");
    auto reference = loadLogoReference(72, 2);
    ASSERT_TRUE(reference.has_value());
    // The path stays relative to the working folder, just as it was looked up, and doesn't take on
    // the temporary folder's location.
    EXPECT_EQ(reference->path, fs::path("docs/assets/logo-256.png"));
    const fs::path file = folder / "compare.png";
    ASSERT_TRUE(drawLogoComparison(72, 2, reference, file).ok());
    ui::Image drawn = ui::Image::load(file, 2);
    // Loaded at scale 2, the image is addressed in points. The first square starts 16 points in
    // and is 72 wide, so its centre is at 16 + 36 = 52, which is pixel 104.
    EXPECT_GT(drawn.at({16 + 36, 16 + 36}).red, 0.95);

    // Not an image: the dashed outline, nothing inside it.
    testsupport::writeFile(folder / "work" / "docs" / "assets" / "logo-256.png", "not a picture");
    reference = loadLogoReference(72, 2);
    EXPECT_FALSE(reference.has_value());
    // Drawn over the earlier picture in the same file, so the image has to be loaded again before
    // it is sampled. Missing artwork is no failure: the picture is still written, 72 + 2 * 16 =
    // 104 points tall.
    const Drawn placeholder = drawLogoComparison(72, 2, reference, file);
    ASSERT_TRUE(placeholder.ok());
    EXPECT_EQ(placeholder.points, (ui::Size{312, 104}));
    drawn = ui::Image::load(file, 2);
    EXPECT_LT(drawn.at({16 + 36, 16 + 36}).red, 0.05);
    // Dashes along the top edge: faint ink, then black, then ink again.
    int changes = 0;
    // Starts as not inked, so a first sample that lands on a dash counts as a change.
    bool inked = false;
    // Half a point is one pixel at scale 2, so the loop reads 64 neighbouring pixels. It keeps 20
    // points away from both corners of the square, from 36 up to 68 within 16 to 88.
    for (double x = 16 + 20; x < 16 + 52; x += 0.5) {
        const bool now = drawn.at({x, 16.5}).red > 0.15;
        if (now != inked) ++changes;
        inked = now;
    }
    // Six changes mean three dashes begun and ended. A solid line would give one change and an
    // empty edge none.
    EXPECT_GE(changes, 6);
}

TEST(RenderPasses, UseWithAIShotsPoseTheWindowThemselves) {
    const std::vector<UseWithAIShot> list = useWithAIShots();
    // Fatal, because the fixed indexes below, up to 17, need all the shots to be there.
    ASSERT_EQ(list.size(), 18u);
    std::set<std::string> names;
    for (const UseWithAIShot& shot : list) names.insert(shot.name);
    // A shot's name is also its file's name, so two alike would write over each other within a
    // scheme's folder.
    EXPECT_EQ(names.size(), list.size());
    EXPECT_EQ(list.front().name, "ai-01-choose-app");
    EXPECT_EQ(list[5].name, "ai-03-claude-code-copied");
    EXPECT_EQ(list.back().name, "ai-03l-chosen-from-settings");

    // Copied for an installed and a missing app: one result, two sets of apps.
    EXPECT_EQ(list[5].result, list[6].result);
    EXPECT_EQ(list[5].installed.size(), 2u);
    EXPECT_TRUE(list[6].installed.empty());
    // The older layout's words name the file under raw/, not one in a note folder.
    ASSERT_TRUE(list[11].result.copy.has_value());
    // get_if gives null when the copy is of another kind, so the pointer is checked before the
    // file is read through it.
    const auto* words = std::get_if<AskAI::Copied::Transcript>(&list[11].result.copy->kind);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words->file, fs::path("/home/you/quill/raw/2026-06-02-0915-supplier-call.txt"));
    // Only the last shot, ai-03l-chosen-from-settings, poses no scope.
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].scope.has_value(), i != 17) << list[i].name;

    // The models read only what the shot poses: no mode chosen is a posed absence.
    const std::shared_ptr<UseWithAIModel> first = list[0].model();
    EXPECT_EQ(first->currentModeID(), std::nullopt);
    EXPECT_EQ(first->storeRoot(), aiStoreRoot());
    EXPECT_EQ(list[1].model()->currentModeID(), "chatgpt-chat");

    struct Seen {
        // Index into the list, not a name: a shot inserted or moved means these numbers have to be
        // changed too.
        std::size_t shot;
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    };
    const Seen seen[] = {
        {0, {"Which AI app do you use?", "Claude", "ChatGPT", "Cursor", "Something else"}, {"installed", "current choice"}},
        {1, {"Claude, installed", "ChatGPT, installed, your current choice"}, {}},
        {2, {"This build of Quillbay doesn't list any AI apps yet."}, {"Cursor", "Something else"}},
        {5, {"Next, in Claude Code", "Copied. Paste it into Claude Code."}, {}},
        {15, {"312480 characters, too long to paste"}, {"Copied."}},
    };
    for (const Seen& row : seen) {
        SCOPED_TRACE(list[row.shot].name);
        // Each row gets a fresh model and the size the pictures are drawn at, 560 by 664 points.
        // The action callback does nothing, since the labels are only read.
        const std::vector<std::string> labels =
            testsupport::accessibilityLabels(ui::View(UseWithAIView{list[row.shot].model(), [](const UseWithAIView::Action&) {}}).environment(offscreenRender, true), {560, 664});
        for (const std::string& text : row.holds) EXPECT_TRUE(testsupport::anyLabelHolds(labels, text)) << text << testing::PrintToString(labels);
        for (const std::string& text : row.lacks) EXPECT_FALSE(testsupport::anyLabelHolds(labels, text)) << text;
    }
}

TEST(RenderPasses, UpdatesStatesReadAsTheirCardAndPrimaryAction) {
    struct Row {
        const char* name;
        const char* heading;
        // Label of the footer's primary button. "Done" also means that the footer ends there, with
        // no Close after it.
        const char* primary;
    };
    const Row rows[] = {
        {"updates-01-not-configured", "Update checks aren't available in this build", "Done"},
        {"updates-02-checking", "Checking for updates\u2026", "Done"},
        {"updates-02b-checking-reduce-motion", "Checking for updates\u2026", "Done"},
        {"updates-03-up-to-date", "Up to date", "Done"},
        {"updates-04-available", "Version 0.6.0 is ready", "Install"},
        {"updates-04b-available-default-notes", "Version 0.6.0 is ready", "Install"},
        {"updates-05-installing-40", "Installing version 0.6.0", "Done"},
        {"updates-05b-install-refused-recording", "Version 0.6.0 wasn't installed", "Try again"},
        {"updates-05c-install-failed", "Something went wrong installing version 0.6.0", "Try again"},
        {"updates-05d-install-fell-back-to-manual", "Version 0.6.0 is downloaded", "Show in File Manager"},
        {"updates-05e-install-restarting", "Version 0.6.0 is installed", "Restart now"},
        {"updates-07-failed-offline", "Couldn't check for updates", "Try again"},
        {"updates-07b-failed-server", "Couldn't check for updates", "Try again"},
        {"updates-08-disabled", "Update checks are turned off", "Check once"},
        {"updates-12-not-checked", "Not checked yet", "Check now"},
        {"updates-13-no-bundle", "Update checks aren't available in this build", "Done"},
        {"updates-14b-fullest-offer", "Version 0.6.0 is ready", "Install"},
    };
    const std::vector<UpdatesShot> list = updatesShots();
    // Rows and shots are paired by position, so the counts must agree before rows[i] is read. The
    // name check in the loop then shows which pair has slipped.
    ASSERT_EQ(list.size(), std::size(rows));
    const std::string nbsp = "\u00a0";
    // Turns no-break spaces into plain ones, so the expected texts can be typed normally. In UTF-8
    // the character takes two bytes, hence nbsp.size() as the length to replace. Each turn removes
    // one and adds none, so the loop ends.
    auto plain = [&nbsp](std::string text) {
        for (auto at = text.find(nbsp); at != std::string::npos; at = text.find(nbsp)) text.replace(at, nbsp.size(), " ");
        return text;
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(list[i].name, rows[i].name);
        ui::ManualFrameClock clock;
        ui::ViewHost host(updatesShotView(list[i]).environment(offscreenRender, true), {560, 624}, &clock);
        std::vector<const ui::AccessibilityNode*> nodes;
        // A std::function, because a lambda can't call itself by its own name. Parents are stored
        // before their children, so headings and buttons keep the order of the tree, which the
        // checks by position rely on.
        std::function<void(const ui::AccessibilityNode&)> walk = [&](const ui::AccessibilityNode& node) {
            nodes.push_back(&node);
            for (const auto& child : node.children) walk(child);
        };
        // Held in a local because the collected nodes are pointers into it; they would dangle if
        // the tree were a temporary.
        const ui::AccessibilityNode tree = host.accessibilityTree();
        walk(tree);
        std::vector<std::string> headings, buttons, texts;
        for (const auto* node : nodes) {
            // The order of the tests matters: a button marked as a heading counts as a button, and
            // static text marked as a heading goes to the headings and not to the texts.
            if (node->role == ui::AccessibilityRole::button) buttons.push_back(plain(node->label));
            else if (node->traits.count(ui::AccessibilityTrait::heading)) headings.push_back(plain(node->label));
            else if (node->role == ui::AccessibilityRole::staticText) texts.push_back(plain(node->label));
        }
        // The application's name, then the card's title.
        ASSERT_EQ(headings.size(), 2u);
        EXPECT_EQ(headings[1], rows[i].heading);
        // The footer: the primary action, then Close unless the primary is Done.
        ASSERT_FALSE(buttons.empty());
        // Converted to std::string so that the characters are compared; == on two const char
        // pointers would compare addresses.
        const bool done = std::string(rows[i].primary) == "Done";
        EXPECT_EQ(buttons.back(), done ? "Done" : "Close");
        if (!done) {
            // For "Install" the buttons end with Install, Close, so the primary is the last but
            // one.
            EXPECT_EQ(buttons[buttons.size() - 2], rows[i].primary);
        }
        // Row 15 is updates-13-no-bundle, the one state without a version and build date to show.
        const std::string versionLine = i == 15 ? "Not a packaged release" : "Version 0.4.2, Built 2026-09-15";
        EXPECT_NE(std::find(texts.begin(), texts.end(), versionLine), texts.end()) << testing::PrintToString(texts);
    }
}

// A tray that gives the icon a fixed slot.
class PassesSlotItem final : public ui::StatusItem {
public:
    explicit PassesSlotItem(ui::Rect slot) : slot_(slot) {}
    void setTemplateIcon(const ui::Image&) override {}
    void setToolTip(const std::string&) override {}
    void setMenu(std::vector<ui::StatusMenuEntry>) override {}
    // The setters above ignore what they are given; the slot passed to the constructor is all this
    // item reports.
    std::optional<ui::Rect> slot() const override { return slot_; }

private:
    ui::Rect slot_;
};

TEST(RenderPasses, TraySlotsTooNarrowOrTooLowAreProblems) {
    // Expected texts from python's printf formatting of the same figures.
    const auto narrow = measureRealButton(PassesSlotItem({0, 0, 28, 22}), LogoMark::State::idle);
    // The icon's 25.5 points leave about (28 - 25.5) / 2 = 1.25 on each side, under the 2
    // required. Its 14 points of height fit in 22, so the padding is the only problem listed.
    ASSERT_TRUE(narrow.has_value());
    EXPECT_EQ(narrow->problems, (std::vector<std::string>{
                                    "only 1.3pt of horizontal padding (need 2pt): image 25.50pt wide in a 28.00pt-wide button"}));
    // Here the width is enough, with (32 - 25.5) / 2 = 3.25 points a side, but 14 points of height
    // don't fit in 12. The measurement still returns a value: a bad slot is told by its problems,
    // not by nullopt.
    const auto low = measureRealButton(PassesSlotItem({0, 0, 32, 12}), LogoMark::State::recording);
    ASSERT_TRUE(low.has_value());
    EXPECT_EQ(low->problems, (std::vector<std::string>{"image 14.00pt tall overflows the 12.00pt-tall button"}));
    const auto roomy = measureRealButton(PassesSlotItem({0, 0, 32, 24}), LogoMark::State::saving);
    ASSERT_TRUE(roomy.has_value());
    EXPECT_TRUE(roomy->problems.empty());
    EXPECT_EQ(roomy->button, (ui::Size{32, 24}));

    // The slot's picture: the bar colour at its edges, the icon centred in it.
    testsupport::TemporaryFolder folder;
    const Drawn drawn = drawRealButton(*roomy, LogoMark::State::saving, MenuBarIconTint::dark, folder / "b.png");
    ASSERT_TRUE(drawn.ok());
    EXPECT_EQ(drawn.points, (ui::Size{32, 24}));
    const ui::Image image = ui::Image::load(folder / "b.png", 2);
    EXPECT_NEAR(image.at({0.5, 0.5}).red, 0.16, 0.01);
    // The box around everything that differs from the bar by more than the tolerance, which is the
    // icon. Its centre should be the button's, 32 / 2 = 16 and 24 / 2 = 12, give or take 1.5
    // points.
    const ui::Rect ink = image.boundsDifferingFrom(ui::Color::srgb(0.16, 0.16, 0.16), 0.05);
    EXPECT_NEAR(ink.midY(), 12, 1.5);
    EXPECT_NEAR(ink.midX(), 16, 1.5);
}

// A view that takes a system colour: one that follows the scheme.
ui::View passesSchemeFollowing() {
    return ui::Component<int>("SchemeFollowing", 0, [](const int&, ui::ViewContext& context) {
        // Reading the scheme from the environment is what makes the two drawings differ, so the
        // comparison has something to report.
        const bool dark = context.environment(ui::StandardEnvironment::colorScheme) == ui::ColorScheme::dark;
        return ui::ColorFill(dark ? ui::Color::srgb(0.1, 0.1, 0.1) : ui::Color::srgb(0.9, 0.9, 0.9)).frame(40, 20);
    });
}

TEST(RenderPasses, SchemeComparisonNamesAWindowThatFollowsTheSystem) {
    testsupport::TemporaryFolder folder;
    auto drawIn = [&](const ui::View& view, ui::ColorScheme scheme, const fs::path& file) {
        return writePNG(view.environment(ui::StandardEnvironment::colorScheme, scheme), 2, true, file, ui::Size{40, 20});
    };
    const Drawn dark = drawIn(passesSchemeFollowing(), ui::ColorScheme::dark, folder / "dark.png");
    const Drawn light = drawIn(passesSchemeFollowing(), ui::ColorScheme::light, folder / "light.png");
    ASSERT_TRUE(dark.ok() && light.ok());
    EXPECT_EQ(schemeComparison("s", dark, light, "Updates window", "UpdatesInk"),
              "s: drew differently in light and dark \u2014 something in the Updates window is using a system colour "
              "instead of UpdatesInk");

    const ui::View fixed = ui::ColorFill(ui::Color::srgb(0.3, 0.2, 0.1)).frame(40, 20);
    // The two draws are arguments of one call, so C++ leaves their order open. That does no harm,
    // as each writes its own file. They replace the pictures of the view that follows the scheme.
    EXPECT_EQ(schemeComparison("s", drawIn(fixed, ui::ColorScheme::dark, folder / "dark.png"),
                               drawIn(fixed, ui::ColorScheme::light, folder / "light.png"), "Updates window", "UpdatesInk"),
              std::nullopt);
    // A scheme that did not draw this run takes no part, whatever an earlier run left.
    const Drawn failed = drawIn(fixed, ui::ColorScheme::light, folder / "missing" / "light.png");
    // The folder "missing" was never created and writePNG doesn't make it, so this draw has to
    // fail; otherwise the nullopt below could simply mean two equal pictures.
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(schemeComparison("s", dark, failed, "Updates window", "UpdatesInk"), std::nullopt);
}

}  // namespace
}  // namespace quillbay::harness
