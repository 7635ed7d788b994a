// The settings pane offscreen over a posed library and scripted effects: its sections in
// order, the switches showing and writing their keys, the menu-bar question asked once, the
// tool card's install on a folder it cannot write and through its effect, the copied path,
// the models card by state and through the check's effect, and the blockers opened one at
// a time.

#include "quillbay/settings/view/settings-view.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/pasteboard.hpp"
#include "quillbay/ai/model/ai-choice.hpp"
#include "quillbay/ai/model/ask-ai-activity.hpp"
#include "quillbay/ai/model/ask-ai.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/posed-ask-ai.hpp"
#include "quillbay/harness/posed-library.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/program/preference-flags.hpp"
#include "quillbay/settings/model/system-facts.hpp"
#include "quillbay/settings/view/use-with-ai-section.hpp"
#include "support/rendered-images.hpp"
#include "support/support.hpp"

namespace quillbay::settings {
namespace {

namespace fs = std::filesystem;
using namespace platform::ui;
using testsupport::TemporaryFolder;
using transcription::ModelFeature;
using transcription::ModelState;

// Builds the settings pane over a temporary folder, in-memory preferences and scripted effects,
// then works it as a user would and reads the result from the accessibility tree. A rig holds
// everything a pane touches; a test sets the rig up, asks it for a pane, hosts that pane and
// presses controls by label. Effects are copied when the pane is made, so they have to be set
// before that. Time and the main queue move only when a test moves them. A second, smaller rig
// does the same for the section about AI apps.
constexpr Size paneSize{460, 2400};

// Walks depth first with a parent ahead of its children, so the list keeps the tree's own order;
// the test of the section order relies on that. Nodes without a label are passed over, but their
// children are still visited.
void gatherPaneLabels(const AccessibilityNode& node, std::vector<std::string>& labels) {
    if (!node.label.empty()) labels.push_back(node.label);
    for (const auto& child : node.children) gatherPaneLabels(child, labels);
}

// The node read out as label, or as label and more after a comma (a card's title).
const AccessibilityNode* findPaneNode(const AccessibilityNode& node, const std::string& label) {
    // The comma and space keep a longer word from matching: "Notes folder" finds "Notes folder,
    // ~/store", while "Install" does not find "Installed". The first match in depth-first order
    // wins, and the pointer returned leads into the tree passed in.
    if (node.label == label || node.label.starts_with(label + ", ")) return &node;
    for (const auto& child : node.children)
        if (const auto* found = findPaneNode(child, label)) return found;
    return nullptr;
}

// A pane over a posed library, its effects scripted and its preferences in memory.
struct PaneRig {
    // Declared first and so destroyed last, after the library and the facts that may still refer
    // to paths inside it.
    TemporaryFolder folder;
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    // Stands still until a test advances it, which lets a delay of two seconds be checked without
    // waiting.
    std::shared_ptr<platform::ManualScheduler> clock = std::make_shared<platform::ManualScheduler>();
    platform::MainQueue queue;
    std::vector<std::string> announced;
    std::vector<bool> loginChanges;
    // What the login item effect answers: a text is a refusal, nullopt means the change went
    // through. It is read at each press, so a test can change it between two presses on the same
    // pane.
    std::optional<std::string> loginRefusal;
    int questions = 0;
    bool answerHideIt = false;
    std::shared_ptr<Library> library;
    SettingsEffects effects;
    std::unique_ptr<SystemFacts> facts;  // after the queue: gone before it

    // The AskAI environment is shared by the whole process, so making a second rig replaces the
    // first one's. Several effects capture this, which ties them to the rig's address: a rig has
    // to stay where it was built and outlive its panes.
    explicit PaneRig(std::optional<StatusDocument> document = std::nullopt) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        AskAI::Environment ai;
        ai.defaults = defaults;
        ai.pasteboard = pasteboard;
        ai.storeRoot = [this] { return folder / "store"; };
        ai.scheduler = clock;
        AskAI::setEnvironment(std::move(ai));
        // Comes after setEnvironment, so that the shared choice is reloaded with this rig's
        // defaults in place and nothing chosen in an earlier test carries over.
        AIChoice::shared().reload();

        harness::LibraryPose pose;
        pose.document = std::move(document);
        library = std::shared_ptr<Library>(harness::libraryInPose(std::move(pose), QuillStore{folder / "store", false}, LibraryEffects{}));

        effects.defaults = defaults;
        // Both last-known permissions are held, so a rig whose facts were never read adds no
        // permission to the number of things to fix.
        effects.lastKnownMicrophone = [] { return Access::granted; };
        effects.lastKnownScreenRecording = [] { return std::optional<bool>(true); };
        // Notes the wanted value before answering, so refused attempts are recorded as well as
        // accepted ones.
        effects.setLoginItem = [this](bool on) {
            loginChanges.push_back(on);
            return loginRefusal;
        };
        // Stands in for the question to the user: it counts how often it was asked and answers at
        // once with whatever answerHideIt holds at that moment.
        effects.confirmHidingMenuBar = [this] {
            ++questions;
            return answerHideIt;
        };
        effects.accessibilityTrusted = [] { return true; };
        effects.promptingAllowed = [] { return false; };
        effects.updateFeedConfigured = [] { return false; };
        effects.shortVersion = [] { return std::optional<std::string>("1.4"); };
        effects.buildNumber = [] { return std::optional<std::string>("212"); };
        effects.buildDate = [] { return std::string("2026-12-01"); };
        // The tool and the place for its link both lie in the temporary folder, so an install in a
        // test leaves the machine's own folders alone. Neither folder exists yet; a test that
        // needs one creates it.
        effects.tool = program::CommandLineTool(folder / "bundle" / "quill", folder / "bin" / "quill");
        // With the temporary folder as home, the store inside it reads as "~/store".
        effects.home = [this] { return folder.path(); };
        effects.pasteboard = pasteboard;
        effects.announce = [this](const std::string& text) { announced.push_back(text); };
        // The rig's own queue and not the shared one, so work from other tests can't land in this
        // pane; a test runs it explicitly.
        effects.queue = &queue;
        effects.scheduler = clock;
    }
    // The environment's store root captures this, so it is replaced by an empty environment before
    // the rig goes away; otherwise the shared one would keep a dangling pointer.
    ~PaneRig() { AskAI::setEnvironment(AskAI::Environment{}); }

    // The system's facts, as this reading once it has landed.
    void readFacts(const SystemFacts::Reading& reading) {
        // Sends the reading through SystemFacts' usual path instead of setting values directly:
        // the read is started by the constructor, and the queue is run until the microphone's
        // value has arrived.
        SystemFacts::Effects read;
        read.read = [reading] { return reading; };
        read.queue = &queue;
        facts = std::make_unique<SystemFacts>(std::move(read));
        // A failed ASSERT leaves only this function, not the test that called it, and
        // effects.facts then stays unset.
        ASSERT_TRUE(queue.runUntil([this] { return facts->microphone().has_value(); }, 10));
        // Call this before pane(): a pane takes a copy of the effects, so one made earlier would
        // not get this pointer. The rig keeps ownership of the facts.
        effects.facts = facts.get();
    }

    // The library's whole inventory, every model downloaded but those given, and a check
    // that finishes as soon as the pane asks for it.
    void checkedModels(const std::map<ModelFeature, ModelState>& states) {
        // Every feature is first put down as downloaded and the given states are laid over that,
        // so a case names only the models that differ.
        std::map<ModelFeature, ModelState> all;
        for (ModelFeature feature : transcription::allModelFeatures) all[feature] = ModelState::downloaded();
        for (const auto& [feature, state] : states) all[feature] = state;
        library->models().setStates(all);
        // Calls done inside the request itself, so the check is over before the asking code
        // continues.
        effects.checkModels = [](const std::function<void()>& done) { done(); };
    }

    // Each call makes a fresh view with its own copy of the effects. Replacing an effect
    // afterwards has no influence on a pane already made, while values the effects read through
    // this, such as loginRefusal and answerHideIt, still do.
    View pane(bool offscreen = true, bool wholeLength = true) {
        SettingsView view{library, nullptr, std::make_shared<const SettingsEffects>(effects)};
        View content = View(view).environment(offscreenRender, offscreen).environment(wholeLengthRender, wholeLength);
        return content.frame(paneSize.width, std::nullopt)
            .frame(FrameSpec().maxHeight(std::numeric_limits<double>::infinity()).alignment(Alignment::top()))
            .background(ColorFill(Color::black()));
    }
};

std::vector<std::string> labelsOf(ViewHost& host) {
    std::vector<std::string> labels;
    gatherPaneLabels(host.accessibilityTree(), labels);
    return labels;
}

// Finds the first label that contains the text anywhere, which is looser than findPaneNode. The
// number of labels stands for not found, so callers compare with labels.size(); because it is
// larger than any real index, it also works in comparisons of order.
std::size_t positionOf(const std::vector<std::string>& labels, const std::string& text) {
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i].find(text) != std::string::npos) return i;
    return labels.size();
}

// The ids are used to build the titles the tests press, such as "Blocker store-missing". Voice
// Memos access is "denied" and not "missing", so its card belongs in the pane.
StatusDocument twoBlockers() {
    StatusDocument document;
    document.store.root = "/srv/quill";
    document.store.exists = true;
    document.store.noteCount = 1;
    document.voiceMemos.access = "denied";
    document.environment.executable = "/opt/quillbay/bin/quill";
    for (const char* id : {"store-missing", "notes-unreadable"}) {
        Blocker blocker;
        blocker.id = id;
        blocker.title = std::string("Blocker ") + id;
        blocker.detail = "Something stands in the way.";
        blocker.steps = {"Open the folder.", "Fix it."};
        document.blockers.push_back(blocker);
    }
    return document;
}

TEST(SettingsView, ShowsItsSectionsInOrder) {
    PaneRig rig(twoBlockers());
    rig.readFacts({true, Access::denied, false, true});
    ViewHost host(rig.pane(), paneSize);
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("settings-pane-blocked"));
    const auto labels = labelsOf(host);
    // Two blockers, a denied microphone and no screen recording: four things to fix.
    const std::vector<std::string> order = {"4", "Blocker store-missing", "Recording", "Microphone", "Screen Recording",
                                            "Glow while recording", "Dictation", "Shortcut", "Accessibility", "Use with AI",
                                            "Your AI app", "AI folder", "Your whole library", "General", "Open Quillbay at login",
                                            "Show in the menu bar", "Show the notch", "Stealth mode", "Welcome Tour", "Storage",
                                            "Notes folder", "Voice Memos", "Command-line tool", "To uninstall"};
    // Each text has to make its first appearance no earlier than the one before it. Equality is
    // allowed because two neighbouring texts may sit in the same label, for instance a title read
    // out together with its explanation.
    std::size_t last = 0;
    for (const auto& text : order) {
        SCOPED_TRACE(text);
        const std::size_t at = positionOf(labels, text);
        ASSERT_LT(at, labels.size());
        EXPECT_GE(at, last);
        last = at;
    }
    // No feed configured: no updates card.
    EXPECT_EQ(positionOf(labels, "Check for updates once a day"), labels.size());
}

// Voice Memos import exists only where its library does: without one there is no card, and
// nothing in the pane names the feature.
TEST(SettingsView, WithoutAVoiceMemosLibraryNoCardNamesIt) {
    for (const std::string access : {"missing", "denied", "ok"}) {
        SCOPED_TRACE(access);
        StatusDocument document = twoBlockers();
        document.voiceMemos.access = access;
        PaneRig rig(document);
        rig.readFacts({true, Access::granted, true, true});
        ViewHost host(rig.pane(), paneSize);
        const auto labels = labelsOf(host);
        // Both sides are truth values: the card must be there for "denied" and "ok" and gone for
        // "missing", checked in one line.
        EXPECT_EQ(positionOf(labels, "Voice Memos") < labels.size(), access != "missing");
        // The neighbouring card is still listed, so a missing Voice Memos label can't come from a
        // pane that failed to build.
        EXPECT_LT(positionOf(labels, "Notes folder"), labels.size());
    }
}

// Presses the control read out as label; false when there is none.
bool press(ViewHost& host, const std::string& label) {
    // The tree is held in a variable because the node points into it and its id is needed for the
    // action.
    const auto tree = host.accessibilityTree();
    const auto* node = findPaneNode(tree, label);
    if (!node) return false;
    const bool pressed = host.performAccessibilityAction(node->id, "press");
    // Brings the view up to date with the state the press changed, so the caller's next look at
    // the tree sees the result.
    host.update();
    return pressed;
}

std::string switchValue(ViewHost& host, const std::string& title) {
    const auto tree = host.accessibilityTree();
    const auto* node = findPaneNode(tree, title);
    // A missing switch gives "absent", which matches neither "0" nor "1", so a comparison fails
    // with a readable value instead of a null dereference.
    return node ? node->value : "absent";
}

TEST(SettingsView, TheSwitchesStartFromTheirKeysAndWriteThem) {
    PaneRig rig;
    // Both keys are written before the pane is made, each away from what the untouched notch
    // switch shows, so the values read below must come from the stored keys.
    StealthMode::set(true, *rig.defaults);
    MenuBarPreference::set(false, *rig.defaults);
    ViewHost host(rig.pane(), paneSize);
    EXPECT_EQ(switchValue(host, "Stealth mode"), "1");
    EXPECT_EQ(switchValue(host, "Show in the menu bar"), "0");
    EXPECT_EQ(switchValue(host, "Show the notch"), "1");
    ASSERT_TRUE(press(host, "Stealth mode"));
    EXPECT_FALSE(StealthMode::isOn(*rig.defaults));
    EXPECT_EQ(switchValue(host, "Stealth mode"), "0");
    // With the notch off the menu-bar item is kept, whatever its key says.
    DudidVisibility::set(false, *rig.defaults);
    // A new pane on the same defaults, since this part is about what a pane shows from the start.
    // The menu-bar key is still false here, yet the switch reads on.
    ViewHost notchOff(rig.pane(), paneSize);
    EXPECT_EQ(switchValue(notchOff, "Show the notch"), "0");
    EXPECT_EQ(switchValue(notchOff, "Show in the menu bar"), "1");

    // Unposed, the notch switch follows its own state: hidden, the menu-bar switch says the
    // item is kept and takes no press.
    PaneRig live;
    ViewHost plain(live.pane(), paneSize);
    ASSERT_TRUE(press(plain, "Show the notch"));
    EXPECT_EQ(switchValue(plain, "Show the notch"), "0");
    const auto tree = plain.accessibilityTree();
    const auto* menuBar = findPaneNode(tree, "Show in the menu bar");
    ASSERT_NE(menuBar, nullptr);
    EXPECT_EQ(menuBar->hint, "Kept while the notch is off — it's the only way back.");
    // With no action offered, a press can't remove the last way back to the program; the switch is
    // still in the tree to explain why.
    EXPECT_TRUE(menuBar->actions.empty());
    ASSERT_TRUE(press(plain, "Show the notch"));
    EXPECT_TRUE(DudidVisibility::isOn(*live.defaults));
    // The temporary tree lives until the end of this whole expression, so reading the hint through
    // the pointer is fine here, but the pointer could not be stored for a later line.
    EXPECT_EQ(findPaneNode(plain.accessibilityTree(), "Show in the menu bar")->hint, "Record, Library and Settings, one click away.");
}

TEST(SettingsView, HidingTheMenuBarItemAsksOnceAndCancelWritesNothing) {
    PaneRig rig;
    ViewHost host(rig.pane(), paneSize);
    ASSERT_TRUE(press(host, "Show in the menu bar"));  // Cancel
    EXPECT_EQ(rig.questions, 1);
    // Neither key exists afterwards, which is stricter than reading false: a cancelled question
    // leaves the preferences as if the switch had never been pressed.
    EXPECT_FALSE(rig.defaults->boolean("com.tarnwick.dudid.menuBarHiddenConfirmed").has_value());
    EXPECT_FALSE(rig.defaults->boolean(MenuBarPreference::key).has_value());
    EXPECT_EQ(switchValue(host, "Show in the menu bar"), "1");

    rig.answerHideIt = true;
    ASSERT_TRUE(press(host, "Show in the menu bar"));
    // The second question appears because the first was cancelled; only an accepted one is
    // remembered.
    EXPECT_EQ(rig.questions, 2);
    EXPECT_EQ(rig.defaults->boolean("com.tarnwick.dudid.menuBarHiddenConfirmed"), true);
    EXPECT_FALSE(MenuBarPreference::isOn(*rig.defaults));
    EXPECT_EQ(switchValue(host, "Show in the menu bar"), "0");
    EXPECT_EQ(findPaneNode(host.accessibilityTree(), "Show in the menu bar")->hint,
              "Hover the notch to open Quillbay. Right-click it to quit.");
    // Showing it again and hiding it once more never ask again.
    ASSERT_TRUE(press(host, "Show in the menu bar"));
    ASSERT_TRUE(press(host, "Show in the menu bar"));
    EXPECT_EQ(rig.questions, 2);
    EXPECT_FALSE(MenuBarPreference::isOn(*rig.defaults));
}

TEST(SettingsView, ALoginItemRefusalShowsItsSentenceUntilTheNextChangeWorks) {
    PaneRig rig;
    rig.loginRefusal = "the autostart folder is read-only";
    ViewHost host(rig.pane(), paneSize);
    const std::string sentence =
        "Quillbay could not add itself to your login items. Add it to the programs your desktop starts at login, in its "
        "startup applications settings.";
    EXPECT_EQ(switchValue(host, "Open Quillbay at login"), "0");  // nothing read yet
    // The effect refuses this change, so its sentence must show up in the pane. The raw refusal
    // text is not what the pane is expected to read out.
    ASSERT_TRUE(press(host, "Open Quillbay at login"));
    EXPECT_NE(findPaneNode(host.accessibilityTree(), sentence), nullptr);
    rig.loginRefusal.reset();
    ASSERT_TRUE(press(host, "Open Quillbay at login"));
    EXPECT_EQ(findPaneNode(host.accessibilityTree(), sentence), nullptr);
    // Both requests ask for on. The refused one left the switch off, so the next press asks for on
    // again; had the switch moved, the second entry would be false.
    EXPECT_EQ(rig.loginChanges, (std::vector<bool>{true, true}));
}

TEST(SettingsView, InstallOnAFolderItCannotWriteShowsTheCommandToRun) {
    PaneRig rig;
    fs::create_directories(rig.folder / "bundle");
    // Gives the tool something to link to, so that the card offers Install at all.
    std::ofstream(rig.folder / "bundle" / "quill") << "#!/bin/sh\n";
    // A file where the link's folder should be: no link can be made there, even as root.
    std::ofstream(rig.folder / "bin") << "not a folder";
    ViewHost host(rig.pane(), paneSize);
    ASSERT_TRUE(press(host, "Install"));
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("settings-pane-tool-failed"));
    // The failure arrives as one text with a line feed between the explanation and the command.
    // The card reads them out as two nodes, so they are looked up separately.
    const std::string explanation = (rig.folder / "bin").string() + " isn't writable. Run this in a terminal instead:";
    const std::string command = "sudo ln -sf \"" + (rig.folder / "bundle" / "quill").string() + "\" " + (rig.folder / "bin" / "quill").string();
    EXPECT_NE(findPaneNode(host.accessibilityTree(), explanation), nullptr);
    EXPECT_NE(findPaneNode(host.accessibilityTree(), command), nullptr);
    EXPECT_NE(findPaneNode(host.accessibilityTree(), "Install"), nullptr);  // still offered
    ASSERT_TRUE(press(host, "Copy command"));
    // The copied text is the command alone, without the explanation, so it can be pasted into a
    // terminal as it is.
    EXPECT_EQ(rig.pasteboard->string(), command);

    // Where the folder can be written, the link is made and the card says so at once.
    fs::remove(rig.folder / "bin");
    ASSERT_TRUE(press(host, "Install"));
    EXPECT_EQ(fs::read_symlink(rig.folder / "bin" / "quill"), rig.folder / "bundle" / "quill");
    EXPECT_NE(findPaneNode(host.accessibilityTree(), "Command-line tool, The quill command is ready in your terminal."), nullptr);
    EXPECT_EQ(findPaneNode(host.accessibilityTree(), explanation), nullptr);
}

// Given an install, the card shows what it answers and the tool's own install never runs:
// on a folder it could write, no link is made.
TEST(SettingsView, AnInstallEffectStandsInForTheToolsOwn) {
    PaneRig rig;
    fs::create_directories(rig.folder / "bundle");
    std::ofstream(rig.folder / "bundle" / "quill") << "#!/bin/sh\n";
    // The effect captures the count and the refusal by reference, so clearing the refusal later
    // changes the answer of the pane already on show.
    int installs = 0;
    std::optional<std::string> refusal = "The tool stays where it is.\nsudo true";
    // Set before rig.pane() copies the effects. The refusal holds a line feed, so the card must
    // split it just as it splits the tool's own failures.
    rig.effects.installTool = [&]() -> program::CommandLineTool::Result {
        ++installs;
        if (refusal) return program::CommandLineTool::Failure{*refusal};
        return program::CommandLineTool::Installed{};
    };
    ViewHost host(rig.pane(), paneSize);
    ASSERT_TRUE(press(host, "Install"));
    EXPECT_EQ(installs, 1);
    EXPECT_NE(findPaneNode(host.accessibilityTree(), "The tool stays where it is."), nullptr);
    EXPECT_NE(findPaneNode(host.accessibilityTree(), "sudo true"), nullptr);
    refusal.reset();
    ASSERT_TRUE(press(host, "Install"));
    EXPECT_EQ(installs, 2);
    EXPECT_NE(findPaneNode(host.accessibilityTree(), "Command-line tool, The quill command is ready in your terminal."), nullptr);
    EXPECT_EQ(findPaneNode(host.accessibilityTree(), "The tool stays where it is."), nullptr);
    // symlink_status looks at the link itself, so even a link with a missing target would be
    // noticed. The error code takes up the failure to look inside "bin", which was never created,
    // instead of letting it throw.
    std::error_code error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(rig.folder / "bin" / "quill", error)));
}

TEST(SettingsView, CopyPathShowsItsBadgeForTwoSeconds) {
    PaneRig rig;
    ViewHost host(rig.pane(false), paneSize);
    const std::string root = (rig.folder / "store").string();
    // The store lies directly under the folder that serves as home, hence the tilde. The clipboard
    // below gets the full path instead.
    EXPECT_NE(findPaneNode(host.accessibilityTree(), "Notes folder, ~/store"), nullptr);  // before the status: no count
    ASSERT_TRUE(press(host, "Copy the notes folder's path"));
    EXPECT_EQ(rig.pasteboard->string(), root);
    EXPECT_EQ(rig.announced, (std::vector<std::string>{"Path copied"}));
    // The badge takes the button's place, so exactly one of the two is in the tree at a time;
    // after the delay they swap back.
    EXPECT_EQ(findPaneNode(host.accessibilityTree(), "Copy the notes folder's path"), nullptr);
    EXPECT_NE(findPaneNode(host.accessibilityTree(), "Copied"), nullptr);
    // At 1.9 seconds the badge must still be there; the further 0.2 brings the clock to 2.1, just
    // past the limit. After each advance the queue is run and the host updated, so whatever the
    // timer set off reaches the tree before it is read.
    rig.clock->advance(platform::Scheduler::seconds(1.9));
    rig.queue.runPending();
    host.update();
    EXPECT_NE(findPaneNode(host.accessibilityTree(), "Copied"), nullptr);
    rig.clock->advance(platform::Scheduler::seconds(0.2));
    rig.queue.runPending();
    host.update();
    EXPECT_EQ(findPaneNode(host.accessibilityTree(), "Copied"), nullptr);
    EXPECT_NE(findPaneNode(host.accessibilityTree(), "Copy the notes folder's path"), nullptr);
}

TEST(SettingsView, TheModelsCardListsWhatNeedsAttention) {
    struct Case {
        const char* name;
        std::map<ModelFeature, ModelState> posed;
        std::vector<const char*> rows;
        bool downloadAll;
    };
    // "Download all" needs more than one model to fetch: it shows with two awaiting, but not with
    // a single awaiting or failed one. The model already downloading gets a row of its own.
    const std::vector<Case> cases = {
        {"all downloaded", {}, {}, false},
        {"one awaiting", {{ModelFeature::live, ModelState::awaiting()}}, {"Live transcription"}, false},
        {"two awaiting, one downloading",
         {{ModelFeature::live, ModelState::awaiting()},
          {ModelFeature::enhanced, ModelState::downloading(0.5)},
          {ModelFeature::speakerRecognition, ModelState::awaiting()}},
         {"Live transcription", "Enhanced transcript", "Speaker recognition"},
         true},
        {"failed", {{ModelFeature::vocabulary, ModelState::failed("No model backend on this system can run it.")}}, {"Proper nouns"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaneRig rig;
        rig.checkedModels(c.posed);
        ViewHost host(rig.pane(), paneSize);
        host.update();  // the check ended as the pane appeared
        const auto labels = labelsOf(host);
        // The card's title is there exactly when there are rows to list, so with everything
        // downloaded the whole card disappears.
        EXPECT_EQ(positionOf(labels, "Transcription models") < labels.size(), !c.rows.empty());
        for (const char* row : c.rows) EXPECT_LT(positionOf(labels, row), labels.size()) << row;
        EXPECT_EQ(positionOf(labels, "Download all") < labels.size(), c.downloadAll);
    }
    // Live, before the pane's first check has ended, only the download under way shows.
    PaneRig rig;
    ViewHost host(rig.pane(), paneSize);
    const auto labels = labelsOf(host);
    EXPECT_LT(positionOf(labels, "Enhanced transcript"), labels.size());
    EXPECT_EQ(positionOf(labels, "Speaker labels"), labels.size());
    EXPECT_EQ(positionOf(labels, "Download all"), labels.size());
}

// Given a check, the pane asks it once as it appears, in place of the library's, and lists
// the awaiting models only once the check says it has ended.
TEST(SettingsView, AModelsCheckEffectStandsInForTheLibrarys) {
    PaneRig rig;
    const std::map<ModelFeature, ModelState> states = {
        {ModelFeature::live, ModelState::downloaded()},         {ModelFeature::enhanced, ModelState::downloaded()},
        {ModelFeature::speakerLabels, ModelState::awaiting()},  {ModelFeature::speakerRecognition, ModelState::downloaded()},
        {ModelFeature::vocabulary, ModelState::downloaded()},
    };
    rig.library->models().setStates(states);
    // Keeps the callback instead of calling it, which holds the pane in the state before the check
    // has ended until the test lets it finish.
    std::vector<std::function<void()>> asked;
    rig.effects.checkModels = [&](const std::function<void()>& done) { asked.push_back(done); };
    ViewHost host(rig.pane(), paneSize);
    host.update();
    ASSERT_EQ(asked.size(), 1u);
    // Speaker labels are awaiting from the start but stay hidden, because before the check an
    // awaiting model is not yet known to be missing.
    EXPECT_EQ(positionOf(labelsOf(host), "Speaker labels"), labelsOf(host).size());
    asked.front()();
    host.update();
    const auto labels = labelsOf(host);
    EXPECT_LT(positionOf(labels, "Speaker labels"), labels.size());
    // The one awaiting model is the whole count: there are no blockers, and the last-known
    // permissions of the rig are both held.
    EXPECT_LT(positionOf(labels, "1 to fix"), labels.size());
    // Ending the check redraws the pane, and that must not make it ask again.
    EXPECT_EQ(asked.size(), 1u);
    // The library's own check would have read the disk: its inventory is as it was set.
    EXPECT_EQ(rig.library->models().states(), states);
}

TEST(SettingsView, OneBlockerIsOpenAtATime) {
    PaneRig rig(twoBlockers());
    ViewHost host(rig.pane(), paneSize);
    ASSERT_TRUE(press(host, "Blocker store-missing"));
    EXPECT_EQ(rig.library->openBlocker(), "store-missing");
    ASSERT_TRUE(press(host, "Blocker notes-unreadable"));
    EXPECT_EQ(rig.library->openBlocker(), "notes-unreadable");
    // A press on the open blocker closes it, while a press on another one moves the opening there
    // without a close in between.
    ASSERT_TRUE(press(host, "Blocker notes-unreadable"));
    EXPECT_EQ(rig.library->openBlocker(), std::nullopt);
}

TEST(SettingsView, TheUpdatesCardTellsWhereUpdatesStand) {
    using updates::UpdateInstallStep;
    using updates::UpdateNotice;
    // A case pairs the install's step with the notice from the last check; the two are
    // independent, so a case can have an offer and a running download at once.
    struct Case {
        const char* name;
        UpdateInstallStep step;
        UpdateNotice::Notice notice;
        std::string line;
        bool checkNow;
        bool install;
    };
    const std::vector<Case> cases = {
        {"up to date", UpdateInstallStep::idle(), UpdateNotice::Notice::none(), "Up to date — you're running 1.4.", true, false},
        {"offered", UpdateInstallStep::idle(), UpdateNotice::Notice::available("2.0", "https://example.org/q.tar"),
         "Quillbay 2.0 is available.", true, true},
        // An install under way hides the offer.
        {"downloading past the end", UpdateInstallStep::downloading(1.7), UpdateNotice::Notice::available("2.0", "u"),
         "Downloading… 100%", false, false},
        {"downloading", UpdateInstallStep::downloading(0.426), UpdateNotice::Notice::none(), "Downloading… 43%", false, false},
        {"refused", UpdateInstallStep::refused(UpdateInstallStep::RefusalReason::recording), UpdateNotice::Notice::none(),
         "Finish your recording first, then update.", true, false},
        {"ready", UpdateInstallStep::readyToRelaunch(), UpdateNotice::Notice::none(), "Restart Quillbay to start using the new version.",
         true, false},
    };
    // The downloading lines round and cap the fraction: 0.426 gives 43%, and 1.7 gives 100%
    // instead of 170%. While a download runs both buttons are gone; after a refusal, or when ready
    // to restart, "Check now" is back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaneRig rig;
        int presented = 0;
        rig.effects.presentUpdates = [&](std::shared_ptr<Session>) { ++presented; };
        rig.effects.updateFeedConfigured = [] { return true; };
        rig.effects.updates.automaticallyChecks = [] { return false; };
        // The step and the notice are captured by value, so the effects hold copies of their own
        // and do not refer to the table.
        rig.effects.updates.step = [step = c.step] { return step; };
        rig.effects.updates.notice = [notice = c.notice] { return notice; };
        ViewHost host(rig.pane(), paneSize);
        const auto labels = labelsOf(host);
        EXPECT_LT(positionOf(labels, c.line), labels.size());
        EXPECT_EQ(positionOf(labels, "Check now") < labels.size(), c.checkNow);
        // The tool card may have an "Install" too, but it comes after the Storage heading. Only an
        // "Install" found ahead of that heading belongs to the updates card, and a missing one
        // gives a position that is never ahead.
        EXPECT_EQ(positionOf(labels, "Install") < positionOf(labels, "Storage"), c.install);
        EXPECT_EQ(switchValue(host, "Check for updates once a day"), "0");
        if (c.checkNow) {
            ASSERT_TRUE(press(host, "Check now"));
            EXPECT_EQ(presented, 1);
        }
    }
    // Without a feed the section has no updates card.
    PaneRig rig;
    rig.effects.updateFeedConfigured = [] { return false; };
    ViewHost host(rig.pane(), paneSize);
    EXPECT_EQ(positionOf(labelsOf(host), "Check for updates once a day"), labelsOf(host).size());
}

// The Use-with-AI section alone over a library whose AI folder holds the given notes.
struct AISectionRig {
    TemporaryFolder folder;
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    // One entry for each time the chooser was opened. An entry of nullopt comes from the app card,
    // which asks for no scope in particular; a hint's button passes the scope it stands under.
    std::vector<std::optional<AIScope>> presented;
    std::vector<std::string> opened;
    std::vector<fs::path> revealed;
    std::shared_ptr<Library> library;

    // Records what the section would open, reveal or present instead of doing it. Here too the
    // environment is shared by the process, so the newest rig is the one in force.
    explicit AISectionRig(std::set<std::string> members) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        AskAI::Environment ai;
        ai.defaults = defaults;
        ai.pasteboard = pasteboard;
        ai.storeRoot = [this] { return folder / "store"; };
        ai.presentUseWithAI = [this](const std::optional<AIScope>& scope) { presented.push_back(scope); };
        ai.openURL = [this](const std::string& url) { opened.push_back(url); };
        ai.reveal = [this](const fs::path& item) { revealed.push_back(item); };
        ai.scheduler = std::make_shared<platform::ManualScheduler>();
        AskAI::setEnvironment(std::move(ai));
        AIChoice::shared().reload();
        harness::LibraryPose pose;
        pose.aiFolderMembers = std::move(members);
        library = std::shared_ptr<Library>(harness::libraryInPose(std::move(pose), QuillStore{folder / "store", false}, LibraryEffects{}));
    }
    // The recording callbacks capture this, so they are taken out of the shared environment before
    // the rig's members are destroyed.
    ~AISectionRig() { AskAI::setEnvironment(AskAI::Environment{}); }

    // The pose travels through the view environment as the section's sources, so a chosen mode or
    // a hint can be shown without making the request that would lead to it.
    View section(harness::AskAIPose pose = {}) {
        return View(UseWithAISection{library}).environment(offscreenRender, true).environment(askAISources, harness::askAISourcesIn(pose)).frame(440, std::nullopt);
    }
};

TEST(SettingsUseWithAI, TheAppCardReadsTheChosenMode) {
    struct Case {
        std::optional<std::string> modeID;
        const char* subtitle;
        const char* button;
    };
    // An id that the catalogue does not know reads the same as no choice at all, so a stale
    // preference leads back to choosing.
    const Case cases[] = {
        {std::nullopt, "Your AI app, Not chosen yet. Ask AI asks you the first time.", "Choose your AI app"},
        {"no-such-mode", "Your AI app, Not chosen yet. Ask AI asks you the first time.", "Choose your AI app"},
        {"claude-code", "Your AI app, Claude Code. It opens a folder on this computer.", "Change your AI app"},
        {"claude-chat", "Your AI app, Claude Chat. It takes what you paste into a chat.", "Change your AI app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modeID.value_or("none"));
        AISectionRig rig({});
        harness::AskAIPose pose;
        pose.modeID = c.modeID;
        ViewHost host(rig.section(pose), {440, 700});
        const auto tree = host.accessibilityTree();
        EXPECT_NE(findPaneNode(tree, c.subtitle), nullptr);
        ASSERT_TRUE(press(host, c.button));
        EXPECT_EQ(rig.presented, (std::vector<std::optional<AIScope>>{std::nullopt}));
        ASSERT_TRUE(press(host, "Full guide, opens in your browser"));
        ASSERT_EQ(rig.opened.size(), 1u);
        // The general page with nothing chosen, else the mode's own section of it.
        const bool chosen = c.button == std::string("Change your AI app");
        EXPECT_EQ(rig.opened[0].find("/ai-tools/#") != std::string::npos, chosen) << rig.opened[0];
        // With nothing chosen the address must end at the page itself, while a chosen mode adds a
        // fragment after the "#".
        EXPECT_EQ(rig.opened[0].ends_with("/ai-tools/"), !chosen) << rig.opened[0];
    }
}

TEST(SettingsUseWithAI, TheFolderCardAsksBeforeEmptyingAndFlipsTheMedia) {
    // The first rig is checked completely before the second one is made, because the second
    // replaces the shared environment. An empty folder offers neither button, as there is nothing
    // to show or take out.
    AISectionRig empty({});
    ViewHost bare(empty.section(), {440, 700});
    EXPECT_NE(findPaneNode(bare.accessibilityTree(), "AI folder, Empty. Add recordings from a note's ⋯ menu, or right-click one in the Library."),
              nullptr);
    EXPECT_EQ(findPaneNode(bare.accessibilityTree(), "Show in File Manager"), nullptr);
    EXPECT_EQ(findPaneNode(bare.accessibilityTree(), "Empty the folder…"), nullptr);

    AISectionRig rig({"a", "b", "c"});
    ViewHost host(rig.section(), {440, 700});
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("settings-use-with-ai"));
    EXPECT_NE(findPaneNode(host.accessibilityTree(), "AI folder, 3 recordings, copied for your AI app to read."), nullptr);
    ASSERT_TRUE(press(host, "Show in File Manager"));
    EXPECT_EQ(rig.revealed, (std::vector<fs::path>{rig.folder / "store" / "for-ai"}));
    ASSERT_TRUE(press(host, "Empty the folder…"));
    const std::string question =
        "Take every recording out of the AI folder? Your notes, transcripts and recordings stay in your library.";
    EXPECT_NE(findPaneNode(host.accessibilityTree(), question), nullptr);
    const auto asking = labelsOf(host);
    // An exact count, since "Copy prompt" normally appears for the folder and for the library:
    // while the question is open, the folder's own has made way for it.
    EXPECT_EQ(std::count(asking.begin(), asking.end(), "Copy prompt"), 1);  // only the library's
    ASSERT_TRUE(press(host, "Cancel"));
    EXPECT_EQ(findPaneNode(host.accessibilityTree(), question), nullptr);
    // Cancelling leaves all three members in the folder; the first press only opened the question.
    EXPECT_EQ(rig.library->aiFolderMembers().size(), 3u);

    EXPECT_EQ(switchValue(host, "Include audio and video"), "0");
    ASSERT_TRUE(press(host, "Include audio and video"));
    // The switch is checked at each level: the shared choice, the key in the rig's defaults and
    // the value the pane reads out.
    EXPECT_TRUE(AIChoice::shared().includeMedia());
    EXPECT_EQ(rig.defaults->boolean(AIChoice::includeMediaKey), true);
    EXPECT_EQ(switchValue(host, "Include audio and video"), "1");
    EXPECT_EQ(findPaneNode(host.accessibilityTree(), "Include audio and video")->hint, "Copies take each recording's audio and video too.");

    // A pose asks the question through the section's own button.
    harness::AskAIPose confirming;
    confirming.confirmingEmpty = true;
    ViewHost posed(rig.section(confirming), {440, 700});
    // The harness names the targets to press for this pose, and they are pressed in order on the
    // hosted section; a target that can't be pressed ends the test before the question is looked
    // for.
    for (const harness::InputTarget& target : harness::askAIPresses(confirming)) ASSERT_TRUE(harness::pressOn(posed, target));
    EXPECT_NE(findPaneNode(posed.accessibilityTree(), question), nullptr);
}

TEST(SettingsUseWithAI, TheHintsShowWhatTheLastRequestGave) {
    AISectionRig rig({"a"});
    const auto catalogue = AIApp::catalogue();
    // The modes are looked up by id in the catalogue and kept, because the feedback below carries
    // the mode it is about and the refusal's sentence takes the app's name from it.
    const AIMode chat = AskAI::lookup("claude-chat", catalogue)->mode;
    const AIMode code = AskAI::lookup("claude-code", catalogue)->mode;
    harness::AskAIPose pose;
    // Feedback is filed by the key of its scope, so the library and the AI folder each show their
    // own result side by side.
    pose.feedback = std::map<std::string, AskAIActivity::Feedback>{
        {AskAIActivity::key(AIScope::library()), AskAI::NotReady{AINotReady::of(AINotReady::Reason::needsLocalFolderApp), chat}},
        {AskAIActivity::key(AIScope::aiFolder()),
         AskAI::Copied{code, AskAI::Copied::Prompt{rig.folder / "store" / "for-ai"}}},
    };
    ViewHost host(rig.section(pose), {440, 900});
    const auto labels = labelsOf(host);
    // The AI folder's copy shows the badge in place of its button; the library's refusal its sentence.
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "Copy prompt"), 1);
    EXPECT_LT(positionOf(labels, "Copied"), labels.size());
    EXPECT_LT(positionOf(labels, "Claude Chat can't open a folder on this computer. "), labels.size());
    ASSERT_TRUE(press(host, "Change app"));
    // The chooser gets the library's scope, unlike the nullopt from the app card, so it opens for
    // the request that was refused.
    EXPECT_EQ(rig.presented, (std::vector<std::optional<AIScope>>{AIScope::library()}));

    // Without "Change app" for a reason another app cannot mend.
    harness::AskAIPose empty;
    empty.feedback = std::map<std::string, AskAIActivity::Feedback>{
        {AskAIActivity::key(AIScope::library()), AskAI::NotReady{AINotReady::of(AINotReady::Reason::libraryEmpty), code}}};
    ViewHost plain(rig.section(empty), {440, 900});
    EXPECT_NE(findPaneNode(plain.accessibilityTree(), "Your library is empty. Make a recording first."), nullptr);
    EXPECT_EQ(findPaneNode(plain.accessibilityTree(), "Change app"), nullptr);
}

TEST(SettingsRules, InputNamesAndStateLines) {
    EXPECT_EQ(inputName("built-in Audio"), "Built-in Audio");
    EXPECT_EQ(inputName("the microphone"), "The microphone");
    // The first letter takes two bytes in UTF-8, so capitalising has to work on the whole
    // character; changing only the first byte would leave it as it was or break it.
    EXPECT_EQ(inputName("écho USB"), "Écho USB");
    EXPECT_EQ(inputName(""), "");
    EXPECT_EQ(upToDateLine(std::string("1.4")), "Up to date — you're running 1.4.");
    // An empty version is treated like a missing one, so the sentence does not end in a blank
    // where the number belongs.
    EXPECT_EQ(upToDateLine(std::string()), "Up to date.");
    EXPECT_EQ(upToDateLine(std::nullopt), "Up to date.");
}

// On screen the pane is a lazy column in a scroll view: the wheel reaches every section, the
// last line too, and the sections scrolled far above are no longer made.
TEST(SettingsPane, OnScreenTheWheelReachesEverySection) {
    PaneRig rig;
    // Both render flags are off and the host is only 300 high, so most of the pane's length lies
    // outside the view.
    ViewHost host(rig.pane(false, false), {paneSize.width, 300});
    // Looks for the whole label, not a part of it: "Recording" is also contained in "Screen
    // Recording", which would blur the last check.
    const auto shows = [&](const std::string& label) {
        const auto labels = labelsOf(host);
        return std::find(labels.begin(), labels.end(), label) != labels.end();
    };
    host.update();
    EXPECT_FALSE(shows(uninstallLine)) << "the last line is not made while the top shows";
    // Stops as soon as the last line is made. The limit of 40 turns of 200 each, 8000 in all,
    // keeps the loop finite if the line never appears, and the check after it then fails.
    for (int i = 0; i < 40 && !shows(uninstallLine); ++i) {
        host.scrolled({paneSize.width / 2, 150}, 0, 200);
        host.update();
    }
    EXPECT_TRUE(shows(uninstallLine));
    EXPECT_FALSE(shows("Recording")) << "the first section went out of the made part";
}

}  // namespace
}  // namespace quillbay::settings
