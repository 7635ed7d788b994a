// What the Use-with-AI window shows for each step and result (offscreen, as assistive
// technology reads it and at a few known pixels), and how it answers keys, clicks and
// changes of step on a live window.

#include "quillbay/ai/view/use-with-ai-view.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/host.hpp"
#include "platform/unicode/number-format.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/ai/model/use-with-ai-model.hpp"
#include "quillbay/ai/view/use-with-ai-ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/render-ai-fixtures.hpp"
#include "support/keyboard-walk.hpp"
#include "support/recording-announcer.hpp"
#include "support/rendered-images.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;
using Action = UseWithAIView::Action;
using Step = UseWithAIModel::Step;
using Result = UseWithAIModel::Result;

// Builds the window's view on a model posed at a chosen step, scope and result, then reads back
// its headings, texts, buttons, pixels and announcements. Most checks draw without a window: the
// model goes into an offscreen host, and the accessibility tree is flattened into lists that are
// compared with the expected ones. The others open a live window, because Tab stops, focus and
// announcements are tested there. The view only reports actions through its callback, so a test
// moves the model to the next step itself.
const Size windowSize{560, 664};

// Keyed by app id ("chatgpt"), not by mode id ("codex"). The desktop file path is made up from the
// id and the icon is left null, so a case depends on no app of the machine it runs on.
InstalledAIApps::Apps installedOf(const std::vector<std::string>& ids) {
    InstalledAIApps::Apps apps;
    for (const auto& id : ids) apps[id] = InstalledAIApp{"/usr/share/applications/" + id + ".desktop", nullptr};
    return apps;
}

// The catalogue is the real one, while the installed apps, the current choice and the notes folder
// are fixed. `current` is a mode id: "codex" marks the ChatGPT row in the app list, and
// "claude-code" marks the Claude Code row in the mode list. A null scope poses the window as
// opened without anything to copy.
std::shared_ptr<UseWithAIModel> posedModel(Step step, std::optional<AIScope> scope, Result result = Result::none(),
                                           std::vector<std::string> installed = {}, std::optional<std::string> current = std::nullopt) {
    auto model = std::make_shared<UseWithAIModel>(
        std::move(scope), harness::fixedSources(AIApp::catalogue(), installedOf(installed), current, "/srv/notes"));
    model->setStep(std::move(step));
    model->setResult(std::move(result));
    return model;
}

// Lists a node before its children, so the order is the reading order of the tree. The pointers
// lead into the tree itself, which must outlive the list.
void gatherNodes(const AccessibilityNode& node, std::vector<const AccessibilityNode*>& all) {
    all.push_back(&node);
    for (const auto& child : node.children) gatherNodes(child, all);
}

// hints[i] belongs to buttons[i]; both grow together, with an empty hint kept so that the indexes
// stay in step.
struct Shown {
    std::string heading;
    std::vector<std::string> texts;    // static texts, in order
    std::vector<std::string> buttons;  // labels, in order
    std::vector<std::string> hints;    // of the buttons
};

// Copies the labels out as strings, so the result may outlive the tree, even a temporary one. The
// role of button is tested first, so a button never counts as heading or text, and a heading is
// kept out of the texts.
Shown shownBy(const AccessibilityNode& tree) {
    std::vector<const AccessibilityNode*> all;
    gatherNodes(tree, all);
    Shown shown;
    for (const auto* node : all) {
        if (node->role == AccessibilityRole::button) {
            shown.buttons.push_back(node->label);
            shown.hints.push_back(node->hint);
        } else if (node->traits.count(AccessibilityTrait::heading)) {
            // With several headings the last one in reading order would win.
            shown.heading = node->label;
        } else if (node->role == AccessibilityRole::staticText && !node->label.empty()) {
            shown.texts.push_back(node->label);
        }
    }
    return shown;
}

// Compares whole labels, so a text that merely includes the item does not count.
bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Draws the view as the render harness does and keeps the picture for people to look at.
struct OffscreenWindow {
    // The callback given to the view stores `this` and appends here, so the struct must stay where
    // it was built. Members are built in this order, which gives the host a finished list and
    // clock.
    std::vector<Action> actions;
    ManualFrameClock clock;
    ViewHost host;
    explicit OffscreenWindow(std::shared_ptr<UseWithAIModel> model)
        : host(View(UseWithAIView{std::move(model), [this](const Action& a) { actions.push_back(a); }}).environment(offscreenRender, true),
               windowSize, &clock) {}
    // Draws at scale 2 on black and saves the picture under the given name, so cases that share a
    // name would overwrite each other's picture.
    Image render(const std::string& name) {
        Image image = host.render(2, Color::black());
        image.savePng(testsupport::renderedImagePath("use-with-ai-" + name));
        return image;
    }
    Shown shown() { return shownBy(host.accessibilityTree()); }
};

// The label as read out, which includes where the link leads; clicks look the button up by this
// same text.
const std::string guide = "Full guide, opens in your browser";

// Modifiers keep their defaults; a test that needs Control sets it on the returned press.
KeyPress keyOf(Key key, std::string text = {}) {
    KeyPress press;
    press.key = key;
    press.text = std::move(text);
    return press;
}

// Covers both ways a row can be marked: ChatGPT is installed and holds the current mode, Cursor is
// only installed. Claude is neither and keeps its plain name.
TEST(UseWithAIView, TheAppListPutsInstalledAppsFirstAndReadsTheCurrentChoice) {
    OffscreenWindow window(posedModel(Step::chooseApp(), AIScope::recording("a"), Result::none(), {"chatgpt", "cursor"}, "codex"));
    window.render("choose-app");
    const Shown shown = window.shown();
    EXPECT_EQ(shown.heading, "Which AI app do you use?");
    EXPECT_TRUE(contains(shown.texts, "Quillbay gets your recordings ready for it. You only choose once."));
    EXPECT_TRUE(contains(shown.texts, "Quillbay gets the words and files ready here on this computer. Your AI app reads them, and its "
                                      "provider processes them, not this computer."));
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{"ChatGPT, installed, your current choice", "Cursor, installed", "Claude",
                                                       "Something else", guide, "Close"}));
    // An app with several modes lists their names as its hint, while one with a single mode, like
    // Cursor, shows that mode's summary.
    EXPECT_EQ(shown.hints[0], "Codex, Work or Chat");
    // Cursor is entry 2 of the catalogue but second in the list, since being installed moves it
    // ahead of Claude. That is why index 1 is compared with index 2.
    EXPECT_EQ(shown.hints[1], AIApp::catalogue()[2].modes[0].summary);
}

// "zed" stands for an id the catalogue does not have, for instance one from a stored choice.
TEST(UseWithAIView, EachStepHasItsTitleRowsAndFooterAndUnknownIdsFallBack) {
    struct Case {
        const char* name;
        Step step;
        std::string heading;
        std::vector<std::string> buttons;
    };
    // An unknown app leaves the mode step with a general title and no rows, only the footer. An
    // unknown mode keeps the footer of the steps step but takes the title of the app list, and
    // offers no copy button although a scope is set.
    const std::vector<Case> cases = {
        {"choose-mode", Step::chooseMode("claude"), "How do you use Claude?",
         {"Claude Code, Opens a folder, your current choice", "Claude Cowork, Opens a folder", "Claude Chat, Paste into a chat",
          "Back", "Close"}},
        {"choose-mode-unknown", Step::chooseMode("zed"), "How do you use it?", {"Back", "Close"}},
        {"steps-unknown", Step::steps("zed"), "Which AI app do you use?", {"Done", "Change app", guide}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OffscreenWindow window(posedModel(c.step, AIScope::recording("a"), Result::none(), {}, "claude-code"));
        window.render(c.name);
        const Shown shown = window.shown();
        EXPECT_EQ(shown.heading, c.heading);
        EXPECT_EQ(shown.buttons, c.buttons);
    }
}

// Runs on a live window and compares the names of the stops in Tab order, so a button that the
// keyboard skips or reaches out of turn fails the case.
TEST(UseWithAIView, EveryStepPassesTheKeyboardWalkThroughItsButtons) {
    const AIMode chat = AIApp::mode("claude-chat")->mode;
    struct Case {
        const char* name;
        Step step;
        Result result;
        std::vector<std::string> stops;  // as Tab reaches them
    };
    // The current mode is "codex" throughout, so no Claude row is marked as the choice. In the
    // last case the copied transcript has no file and Claude is not installed, which leaves out
    // the buttons for the file manager and for opening the app.
    const std::vector<Case> cases = {
        {"choose-app", Step::chooseApp(), Result::none(),
         {"ChatGPT, installed, your current choice", "Cursor, installed", "Claude", "Something else", guide, "Close"}},
        {"choose-mode", Step::chooseMode("claude"), Result::none(),
         {"Claude Code, Opens a folder", "Claude Cowork, Opens a folder", "Claude Chat, Paste into a chat", "Back", "Close"}},
        {"steps", Step::steps("claude-chat"), Result::copied({chat, AskAI::Copied::Transcript{}}),
         {"Copy again", "Done", "Change app", guide}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A live window: its controls are Tab stops once the keyboard was seen moving the focus.
        Window window(View(UseWithAIView{posedModel(c.step, AIScope::recording("a"), c.result, {"chatgpt", "cursor"}, "codex"),
                                         [](const Action&) {}}),
                      windowSize, "Use with AI");
        window.show();
        const auto walk = testsupport::expectAccessibleWalk(window);
        std::vector<std::string> names;
        for (const auto& stop : walk.forward) names.push_back(stop.name);
        EXPECT_EQ(names, c.stops);
    }
}

// Adds up the differences of the three channels and ignores alpha. Being 0.01 off in each gives
// 0.03 and passes; 0.02 off in each gives 0.06 and fails.
bool nearColour(Color a, Color b) {
    return std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue) < 0.05;
}

// Each case fixes mode, scope, result and installed apps, then checks every part of the step that
// depends on them.
TEST(UseWithAIView, TheStepsStepShowsTheNoticeStepsPathAndButtonsForEachResult) {
    const AIMode code = AIApp::mode("claude-code")->mode;
    const AIMode chat = AIApp::mode("claude-chat")->mode;
    // HOME must be set for this test. The path below it is expected to be read out in full,
    // without a shortened home folder.
    const auto home = std::filesystem::path(std::getenv("HOME"));
    struct Case {
        const char* name;
        std::string mode;
        std::optional<AIScope> scope;
        Result result;
        std::vector<std::string> installed;
        std::optional<std::string> notice;
        std::optional<Color> badge;  // the disc's colour on the plate's corner
        // False only where a folder mode got the transcript itself, since the steps for opening a
        // folder do not apply then.
        bool stepsCard;
        std::optional<std::string> path;  // as read out
        std::vector<std::string> actions;
    };
    // The file manager button goes with a path. "Copy again" needs a scope, and gives way to "Use
    // Claude Code instead" when the text is too long to paste. An opening button needs the app
    // installed: "Open in Cursor" names the mode that can take the folder, "Open Claude" just
    // starts the app. Without a scope the notice says the choice was saved, and a path is shown
    // only for a folder mode.
    const std::vector<Case> cases = {
        {"copied-prompt", "claude-code", AIScope::recording("a"), Result::copied({code, AskAI::Copied::Prompt{"/srv/notes/notes/a"}}),
         {"claude"}, "Copied. Paste it into Claude Code.", UseWithAIInk::copied, true, "Folder: /srv/notes/notes/a",
         {"Copy again", "Show in File Manager", "Open Claude"}},
        {"copied-transcript-folder-mode", "claude-code", AIScope::recording("a"),
         Result::copied({code, AskAI::Copied::Transcript{home / "quill/a.txt"}}), {},
         "Copied the transcript itself. Paste it into Claude Code, no folder needed.", UseWithAIInk::copied, false,
         "Transcript: " + (home / "quill/a.txt").string(), {"Copy again", "Show in File Manager"}},
        {"copied-words-without-file", "claude-chat", AIScope::recording("a"), Result::copied({chat, AskAI::Copied::Transcript{}}), {},
         "Copied. Paste it into Claude Chat.", UseWithAIInk::copied, true, std::nullopt, {"Copy again"}},
        {"too-long", "claude-chat", AIScope::library(), Result::notReady(AINotReady::tooLongToPaste(200000)), {},
         "That's " + platform::formattedWholeNumber(200000) + " characters, too long to paste into a chat. Use an app that opens a folder, like Claude Code.",
         UseWithAIInk::attention, true, std::nullopt, {"Use Claude Code instead"}},
        {"no-transcript", "cursor", AIScope::aiFolder(), Result::notReady(AINotReady::of(AINotReady::Reason::noTranscript)), {"cursor"},
         "None of the recordings in the AI folder has a transcript.", UseWithAIInk::attention, true, std::nullopt,
         {"Copy again", "Open in Cursor"}},
        {"saved-folder-mode", "cursor", std::nullopt, Result::none(), {},
         "Saved. From now on, Ask AI copies for Cursor straight away.", UseWithAIInk::saved, true, "Notes folder: /srv/notes",
         {"Show in File Manager"}},
        {"saved-paste-mode", "other", std::nullopt, Result::none(), {},
         "Saved. From now on, Ask AI copies for Another AI app straight away.", UseWithAIInk::saved, true, std::nullopt, {}},
        {"none-with-scope", "cursor", AIScope::recording("a"), Result::none(), {}, std::nullopt, std::nullopt, true, std::nullopt,
         {"Copy again"}},
        {"working", "codex", AIScope::recording("a"), Result::working(), {"chatgpt"}, "Getting it ready\u2026", std::nullopt, true,
         std::nullopt, {"Copy again", "Open ChatGPT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OffscreenWindow window(posedModel(Step::steps(c.mode), c.scope, c.result, c.installed));
        const Image image = window.render(c.name);
        const Shown shown = window.shown();
        const AIMode& mode = AIApp::mode(c.mode)->mode;
        EXPECT_EQ(shown.heading, "Next, in " + mode.name);
        EXPECT_TRUE(contains(shown.texts, mode.summary));
        if (c.notice) {
            EXPECT_TRUE(contains(shown.texts, *c.notice)) << ::testing::PrintToString(shown.texts);
        }
        // Compared as equal, not just required, so steps that show up where the card should be
        // missing fail too.
        EXPECT_EQ(contains(shown.texts, "Step 1: " + mode.steps[0]), c.stepsCard);
        EXPECT_TRUE(!contains(shown.texts, "Step 4: ") && contains(shown.texts, "Step 3: " + mode.steps[2]) == c.stepsCard);
        bool pathFound = false;
        for (const auto& text : shown.texts) pathFound = pathFound || (c.path && text == *c.path);
        EXPECT_EQ(pathFound, c.path.has_value());
        // The case lists only what varies; the three footer buttons follow in every case, after
        // the result's own.
        std::vector<std::string> expected = c.actions;
        for (const char* footer : {"Done", "Change app", "Full guide, opens in your browser"}) expected.push_back(footer);
        EXPECT_EQ(shown.buttons, expected);
        // The badge: centred 7 points in from the 80-point plate's bottom-trailing corner;
        // read above its glyph.
        const Color corner = image.at({(560 + 80) / 2.0 - 7, 36 + 16 + 80 - 14}).over(Color::black());
        const Color plate = AskAI::tint(AIApp::mode(c.mode)->app.id);
        // The sampled point is x = 320 - 7 = 313 and y = 36 + 16 + 80 - 14 = 118. Without a badge
        // the plate's own tint must show there, so a badge drawn by mistake is caught as well.
        EXPECT_TRUE(nearColour(corner, c.badge.value_or(plate))) << corner.red << " " << corner.green << " " << corner.blue;
    }
}

// Works through the three steps on one host, with the test setting each step, because a click only
// records its action.
TEST(UseWithAIView, ClicksSendEachControlsActionAndReturnIsDoneOnlyInTheStepsStep) {
    auto model = posedModel(Step::chooseApp(), AIScope::recording("a"));
    OffscreenWindow window(model);
    // Fetches the tree anew for each click, since the rows change with the step. A failed ASSERT
    // leaves only this lambda, so the test goes on and the final list of actions differs as well.
    const auto click = [&](const std::string& label) {
        const auto tree = window.host.accessibilityTree();
        const auto* node = tree.find(label);
        ASSERT_TRUE(node) << label;
        // Empty room at the row's right end presses it too.
        const Point at{node->frame.maxX() - 30, node->frame.midY()};
        // Sends the whole gesture in order, as a pointer would: arrive, press, release.
        window.host.pointerMoved(at);
        window.host.pointerPressed(at);
        window.host.pointerReleased(at);
    };
    click("Claude");
    click(guide);
    // False means the view did not take the key. In the app and mode steps Return must not finish
    // the window before a choice is made.
    EXPECT_FALSE(window.host.keyPressed(keyOf(Key::enter)));
    model->setStep(Step::chooseMode("claude"));
    click("Claude Chat, Paste into a chat");
    click("Back");
    EXPECT_FALSE(window.host.keyPressed(keyOf(Key::enter)));
    model->setStep(Step::steps("claude-chat"));
    click("Copy again");
    EXPECT_TRUE(window.host.keyPressed(keyOf(Key::enter)));
    // Ctrl+W has no key constant of its own here, so it is a press of Key::other told apart by its
    // text and the modifier.
    KeyPress closeWindow = keyOf(Key::other, "w");
    closeWindow.control = true;
    EXPECT_TRUE(window.host.keyPressed(keyOf(Key::escape)));
    EXPECT_TRUE(window.host.keyPressed(closeWindow));
    // The exact list also proves that the two refused Returns sent nothing. The three final
    // entries come from Return, Escape and Ctrl+W in the steps step.
    EXPECT_EQ(window.actions, (std::vector<Action>{Action::chooseApp("claude"), Action::of(Action::Kind::fullGuide),
                                                   Action::chooseMode("claude-chat"), Action::of(Action::Kind::back),
                                                   Action::of(Action::Kind::copyAgain), Action::of(Action::Kind::done),
                                                   Action::of(Action::Kind::done), Action::of(Action::Kind::done)}));
    // None of the clicks may leave the keyboard focus behind on a control.
    EXPECT_EQ(window.host.focusedPath(), "");
}

// Returns a list, not a single label, so two nodes focused at once would show up as a failure.
std::vector<std::string> focusedOn(const AccessibilityNode& tree) {
    std::vector<const AccessibilityNode*> all;
    gatherNodes(tree, all);
    std::vector<std::string> labels;
    for (const auto* node : all)
        if (node->focused) labels.push_back(node->label);
    return labels;
}

// Follows one window through Tab, Space, two step changes, a click and a result, so each check
// builds on the focus and announcements left by the earlier ones.
TEST(UseWithAIView, OnALiveWindowTabRingsAStepChangeFocusesItsFirstControlAndAClickLeavesNone) {
    testsupport::AnnouncerScope announcer;
    auto model = posedModel(Step::chooseApp(), AIScope::recording("a"), Result::none(), {"cursor"});
    std::vector<Action> actions;
    Window window(View(UseWithAIView{model, [&](const Action& a) { actions.push_back(a); }}), windowSize, "Use with AI");
    window.show();
    window.host().update();
    // The first Tab lands on Cursor, because the installed app heads the list.
    window.sendKey(Key::tab);
    EXPECT_EQ(focusedOn(window.host().accessibilityTree()), std::vector<std::string>{"Cursor, installed"});
    // The ring: 2 to 4 points outside the focused row.
    const auto ringed = *window.host().accessibilityTree().find("Cursor, installed");
    const Image ring = window.host().render(1, Color::black());
    ring.savePng(testsupport::renderedImagePath("use-with-ai-focus"));
    // Three points above the row's top edge is the middle of the ring. The image was drawn at
    // scale 1, so points serve as pixel indexes directly. On black, a missing ring would leave red
    // near 0.
    EXPECT_GT(ring.pixel(static_cast<int>(ringed.frame.midX()), static_cast<int>(ringed.frame.y - 3)).over(Color::black()).red, 0.8);
    window.sendKey(Key::space);
    // Space presses the focused row just as a click does. The assertion stops the test here, since
    // the rest relies on the action list having an entry.
    ASSERT_EQ(actions, std::vector<Action>{Action::chooseApp("cursor")});

    // The window's controller moves on: the new step takes the focus and is read out.
    model->setStep(Step::chooseMode("claude"));
    window.host().update();
    window.host().update();
    EXPECT_EQ(focusedOn(window.host().accessibilityTree()), std::vector<std::string>{"Claude Code, Opens a folder"});
    // The title of the step the window opened with is absent: only the change of step is
    // announced.
    EXPECT_EQ(announcer.texts(), std::vector<std::string>{"How do you use Claude?"});

    // A click presses and leaves nothing focused or ringed.
    const auto back = *window.host().accessibilityTree().find("Back");
    window.sendClick({back.frame.midX(), back.frame.midY()});
    window.host().update();
    // The last entry is enough here, as the earlier press of the Cursor row still heads the list.
    EXPECT_EQ(actions.back(), Action::of(Action::Kind::back));
    EXPECT_TRUE(focusedOn(window.host().accessibilityTree()).empty());

    // A result's notice is read out once.
    model->setStep(Step::steps("claude-code"));
    window.host().update();
    model->setResult(Result::working());
    window.host().update();
    window.host().update();
    // Sets an equal result a second time; the notice must not be read again for it.
    model->setResult(Result::working());
    window.host().update();
    // The recorder keeps everything since the start, so the list checks both the order, title
    // before notice, and that nothing was repeated.
    EXPECT_EQ(announcer.texts(),
              (std::vector<std::string>{"How do you use Claude?", "Next, in Claude Code", "Getting it ready\u2026"}));
}

// Makes the same kinds of change as the live test, a new step and then a result, on the offscreen
// host, where drawing a picture must not make a screen reader speak.
TEST(UseWithAIView, OffscreenNothingIsAnnounced) {
    testsupport::AnnouncerScope announcer;
    auto model = posedModel(Step::chooseApp(), AIScope::recording("a"));
    OffscreenWindow window(model);
    window.host.update();
    model->setStep(Step::steps("cursor"));
    window.host.update();
    model->setResult(Result::working());
    window.host.update();
    window.host.update();
    EXPECT_TRUE(announcer.texts().empty());
}

}  // namespace
}  // namespace quillbay
