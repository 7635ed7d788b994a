/*
 * Checks the menu behind the tray icon on two levels. The first tests feed a TrayState to free
 * functions and compare entries, icon mark and record action with fixed expectations. The
 * fixture's tests drive a MenuBarItem surrounded by fakes: a tray, volatile defaults and closures
 * that note what was asked. A choice goes from the tray through the item to the defaults, the
 * login item, an alert or a screen's action. A default changed from outside arrives over the main
 * queue, so the tests run it by hand before they look at the tray.
 */
#include "quillbay/shell/menu-bar-item.hpp"

#include <deque>
#include <regex>

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/shell/model-warmup.hpp"
#include "fake-status-item.hpp"
#include "support/environment.hpp"
#include "support/project-version.hpp"
#include "support/support.hpp"

namespace quillbay::shell {
namespace {

namespace fs = std::filesystem;
using Phase = PanelHold::Phase;

// The result points into menu, so the vector has to outlive it: calling this on a temporary would
// leave a dangling reference. An unknown id throws, which fails the test with the id in the
// message.
const TrayEntry& entryOf(const std::vector<TrayEntry>& menu, const std::string& id) {
    for (const TrayEntry& entry : menu)
        if (entry.id == id) return entry;
    throw std::runtime_error("no entry " + id);
}

TEST(TrayMenu, ThirteenEntriesInOrder) {
    const std::vector<TrayEntry> menu = trayMenu({});
    std::vector<std::string> titles;
    // Separators are the entries without a command. Writing them as --- lets one comparison cover
    // titles, order and where the groups break.
    for (const TrayEntry& entry : menu) titles.push_back(entry.command ? entry.title : "---");
    EXPECT_EQ(titles, (std::vector<std::string>{"Start recording", "Library", "Settings\u2026", "---", "Welcome Tour\u2026",
                                                "Check for Updates\u2026", "Open at Login", "Glow While Recording",
                                                "Show the Dudid", "Stealth Mode", "---", "About Quillbay", "Quit Quillbay"}));
    // Both sides are booleans, so this checks two things at once: Quit has a shortcut, and no
    // other entry has one.
    for (const TrayEntry& entry : menu) EXPECT_EQ(entry.shortcut.empty(), entry.id != "tray.quit") << entry.id;
    EXPECT_EQ(entryOf(menu, "tray.quit").shortcut, "Ctrl+Q");
    EXPECT_EQ(entryOf(menu, "tray.glow-while-recording").toolTip, "A soft halo around the notch whenever you're recording");
    EXPECT_EQ(entryOf(menu, "tray.show-the-dudid").toolTip, "Off: Quillbay lives in the menu bar alone");
    EXPECT_EQ(entryOf(menu, "tray.stealth-mode").toolTip, "Record with no timer, no dot and no glow on screen");
    // Entries whose screen is not in this build are off and say so; once built they are on.
    EXPECT_FALSE(entryOf(menu, "tray.library").enabled);
    EXPECT_EQ(entryOf(menu, "tray.library").toolTip, "Not built yet");
    TrayState built;
    built.libraryBuilt = built.settingsBuilt = built.welcomeTourBuilt = built.updatesBuilt = true;
    for (const TrayEntry& entry : trayMenu(built)) EXPECT_TRUE(entry.enabled || !entry.command) << entry.id;
}

TEST(TrayMenu, TheRecordEntryFollowsThePhaseAndTheGate) {
    struct Case {
        Phase phase;
        bool modelsReady;
        bool stealth;
        std::string title;
        bool enabled;
        std::string toolTip;
        MenuBarMark mark;
        RecordAction action;
    };
    const std::string setup = "One-time setup after an update. Nothing leaves this computer.";
    // While recording, the models' readiness must not matter, since a running recording has to be
    // stoppable: ready or not gives RecordAction::stop. Stealth changes only the mark, from
    // recording to idle, and leaves title and action alone. After a failure the entry depends on
    // the models again, as it does when idle.
    const Case cases[] = {
        {Phase::idle, true, false, "Start recording", true, "", MenuBarMark::idle, RecordAction::start},
        {Phase::idle, false, false, "Getting the models ready", false, setup, MenuBarMark::idle, RecordAction::nothing},
        {Phase::requesting, true, false, "One moment\u2026", false, "", MenuBarMark::idle, RecordAction::nothing},
        {Phase::recording, true, false, "Stop recording", true, "", MenuBarMark::recording, RecordAction::stop},
        {Phase::recording, false, false, "Stop recording", true, "", MenuBarMark::recording, RecordAction::stop},
        {Phase::recording, true, true, "Stop recording", true, "", MenuBarMark::idle, RecordAction::stop},
        {Phase::saving, true, false, "Saving\u2026", false, "", MenuBarMark::saving, RecordAction::nothing},
        {Phase::saved, true, false, "Start recording", true, "", MenuBarMark::idle, RecordAction::start},
        {Phase::failed, true, false, "Start recording", true, "", MenuBarMark::idle, RecordAction::start},
        {Phase::failed, false, false, "Getting the models ready", false, setup, MenuBarMark::idle, RecordAction::nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.phase) << " ready " << c.modelsReady << " stealth " << c.stealth);
        TrayState state;
        state.phase = c.phase;
        state.recordGate = RecordGate::reason(c.phase, c.modelsReady);
        state.stealthMode = c.stealth;
        // Taken by value because front() refers into a temporary vector that is gone after this
        // statement.
        const TrayEntry record = trayMenu(state).front();
        EXPECT_EQ(record.title, c.title);
        EXPECT_EQ(record.enabled, c.enabled);
        EXPECT_EQ(record.toolTip, c.toolTip);
        EXPECT_EQ(trayMark(c.phase, c.stealth), c.mark);
        EXPECT_EQ(recordAction(c.phase, state.recordGate), c.action);
    }
}

using fakes::FakeStatusItem;
using fakes::FakeTray;

class MenuBarItemTest : public ::testing::Test {
protected:
    // The session is made while warmup is still null. Its modelsReady closure reads the member at
    // call time, so nothing may ask it before the warm-up exists at the end of this function.
    void SetUp() override {
        SessionEffects sessionEffects;
        sessionEffects.mainQueue = &queue;
        sessionEffects.scheduler = scheduler;
        sessionEffects.defaults = defaults;
        sessionEffects.modelsReady = [this] { return warmup->isReady(); };
        session = Session::make(sessionEffects);

        ModelWarmupEffects warmupEffects;
        // With every model reported missing, a started warm-up settles at once, so no loaders are
        // set here.
        warmupEffects.isDownloaded = [](transcription::ModelFeature) { return false; };
        warmupEffects.mainQueue = &queue;
        warmupEffects.scheduler = scheduler;
        warmup = std::make_unique<ModelWarmup>(warmupEffects);
    }
    // Builds the item over the fixture's shared fakes, so a test can change a default or loginOn
    // afterwards and see the effect. Reset an existing item first: the assignment makes the new
    // one before destroying the old, and both would use the same tray.
    void makeItem(MenuBarItem::Actions actions = {}) {
        MenuBarItemEffects effects;
        effects.defaults = defaults;
        effects.main = MainThread::of(queue);
        effects.makeStatusItem = [this] { return std::make_unique<FakeStatusItem>(tray); };
        effects.loginItemStatus = [this] { return loginOn ? program::LoginItem::Status::enabled : program::LoginItem::Status::notRegistered; };
        effects.setLoginItem = [this](bool enabled) -> std::optional<program::LoginItem::Failure> {
            // Noted before the refusal is looked at, so failed attempts are recorded too. loginOn
            // moves only on success, so loginItemStatus goes on reporting the old state after a
            // failure.
            loginAsked.push_back(enabled);
            if (loginRefusal) return program::LoginItem::Failure{*loginRefusal};
            loginOn = enabled;
            return std::nullopt;
        };
        effects.loginItemEntry = "/home/u/.config/autostart/quillbay.desktop";
        effects.alert = [this](const platform::ui::Alert& alert) { alerts.push_back(alert); };
        effects.quit = [this] { ++quits; };
        effects.warmup = warmup.get();
        item = std::make_unique<MenuBarItem>(session, std::move(actions), std::move(effects));
    }

    // Declared first so that it is destroyed last: the session, the warm-up and the item are all
    // given access to it.
    platform::MainQueue queue;
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    std::shared_ptr<Session> session;
    std::unique_ptr<ModelWarmup> warmup;
    FakeTray tray;
    bool loginOn = false;
    std::optional<std::string> loginRefusal;
    std::vector<bool> loginAsked;
    std::vector<platform::ui::Alert> alerts;
    int quits = 0;
    // Last member, so it is destroyed first: it holds a plain pointer to the warm-up and closures
    // over the fields above.
    std::unique_ptr<MenuBarItem> item;
};

// The item is shown if the preference is on or the notch is off, so of the four combinations only
// one hides it. The second half walks the same rule on a living item, through the defaults and
// through the menu.
TEST_F(MenuBarItemTest, ShowsUnlessTheNotchIsShownAndTheUserTurnedItOff) {
    struct Case {
        bool dudid, preference, shown;
    };
    // The order counts: the last case leaves the notch on and the preference off, the state the
    // part after the loop starts from.
    for (const Case& c : {Case{true, true, true}, Case{false, true, true}, Case{false, false, true}, Case{true, false, false}}) {
        SCOPED_TRACE(::testing::Message() << "dudid " << c.dudid << " preference " << c.preference);
        defaults->setBool("com.tarnwick.dudid.showDudid", c.dudid);
        defaults->setBool("com.tarnwick.dudid.showMenuBarItem", c.preference);
        makeItem();
        EXPECT_EQ(item->isShown(), c.shown);
        EXPECT_EQ(tray.alive, c.shown);
        item.reset();
    }

    // Preference off, notch shown: no item; turning the preference on makes a new, complete one.
    makeItem();
    EXPECT_FALSE(tray.alive);
    // Counted from here because the loop has already made status items of its own.
    const int made = tray.made;
    defaults->setBool("com.tarnwick.dudid.showMenuBarItem", true);
    queue.runPending();
    EXPECT_TRUE(tray.alive);
    EXPECT_EQ(tray.made, made + 1);
    EXPECT_EQ(tray.menu.size(), 13u);
    EXPECT_EQ(tray.toolTip, "Quillbay");

    // Turning the notch off from the menu keeps the item even with the preference off...
    defaults->setBool("com.tarnwick.dudid.showMenuBarItem", false);
    queue.runPending();
    EXPECT_FALSE(tray.alive);
    defaults->setBool("com.tarnwick.dudid.showDudid", false);
    queue.runPending();
    ASSERT_TRUE(tray.alive);
    EXPECT_EQ(tray.entry("tray.show-the-dudid").checked, false);
    // ...and turning it on again from the menu removes the item.
    tray.choose("tray.show-the-dudid");
    queue.runPending();
    EXPECT_FALSE(tray.alive);
    EXPECT_TRUE(DudidVisibility::isOn(*defaults));
}

// No queue run follows a choice here: the menu has to show the new state as soon as the choice
// returns. Only the change made past the item needs the queue.
TEST_F(MenuBarItemTest, TheSwitchesWriteTheirDefaultsAndTheMenuFollows) {
    makeItem();
    EXPECT_EQ(tray.entry("tray.glow-while-recording").checked, false);
    tray.choose("tray.glow-while-recording");
    EXPECT_TRUE(GlowWhileRecording::isOn(*defaults));
    EXPECT_EQ(tray.entry("tray.glow-while-recording").checked, true);
    tray.choose("tray.stealth-mode");
    EXPECT_TRUE(StealthMode::isOn(*defaults));
    EXPECT_EQ(tray.entry("tray.stealth-mode").checked, true);
    // A change made elsewhere (the settings, another process) shows too.
    defaults->setBool("com.tarnwick.dudid.stealthMode", false);
    queue.runPending();
    EXPECT_EQ(tray.entry("tray.stealth-mode").checked, false);

    tray.choose("tray.quit");
    EXPECT_EQ(quits, 1);
}

// The walk-through writes the autostart entry behind the tray's back: opening the menu
// reads the switch afresh.
TEST_F(MenuBarItemTest, OpeningTheMenuReadsOpenAtLoginAfresh) {
    makeItem();
    EXPECT_EQ(tray.entry("tray.open-at-login").checked, false);
    // Set behind the item's back, with no call that could tell it; the tray.open() that follows is
    // its occasion to ask loginItemStatus again.
    loginOn = true;
    tray.open();
    EXPECT_EQ(tray.entry("tray.open-at-login").checked, true);
    loginOn = false;
    tray.open();
    EXPECT_EQ(tray.entry("tray.open-at-login").checked, false);
}

TEST_F(MenuBarItemTest, TheRecordEntryChangesWhenTheWarmupSettles) {
    makeItem();
    // Used only before the warm-up settles: a refresh may replace the entries, so the later checks
    // look the entry up again.
    const auto& record = tray.entry("tray.record");
    EXPECT_EQ(record.title, "Getting the models ready");
    EXPECT_FALSE(record.enabled);
    EXPECT_EQ(record.toolTip, "One-time setup after an update. Nothing leaves this computer.");
    // Choosing it while it cannot start does nothing.
    tray.choose("tray.record");
    EXPECT_EQ(session->phase.get().kind, Session::Phase::Kind::idle);

    warmup->start();
    queue.runPending();  // the models are missing: it settles at once
    ASSERT_TRUE(warmup->isReady());
    queue.runPending();
    EXPECT_EQ(tray.entry("tray.record").title, "Start recording");
    EXPECT_TRUE(tray.entry("tray.record").enabled);
    EXPECT_EQ(tray.entry("tray.record").toolTip, "");
}

// The checkmark has to come from loginItemStatus and not from what was asked for. The first choice
// asks for true and gets it; the second asks for false, is refused, and the entry stays checked.
TEST_F(MenuBarItemTest, OpenAtLoginFollowsTheSystemAndAFailureIsShown) {
    makeItem();
    EXPECT_EQ(tray.entry("tray.open-at-login").checked, false);
    tray.choose("tray.open-at-login");
    EXPECT_EQ(loginAsked, std::vector<bool>{true});
    EXPECT_EQ(tray.entry("tray.open-at-login").checked, true);
    EXPECT_TRUE(alerts.empty());

    // Turning it off fails: the same alert as for turning it on, and the state the system has.
    loginRefusal = "Permission denied";
    tray.choose("tray.open-at-login");
    EXPECT_EQ(loginAsked, (std::vector<bool>{true, false}));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Couldn't change your login items");
    // rfind from position 0 can match only at the start, so a result of 0 means the text begins
    // with this sentence.
    EXPECT_EQ(alerts[0].informativeText.rfind("Quillbay could not add itself to your login items. Add it to the programs your "
                                              "desktop starts at login, in its startup applications settings.",
                                              0),
              0u);
    EXPECT_NE(alerts[0].informativeText.find("/home/u/.config/autostart/quillbay.desktop (Permission denied)"), std::string::npos);
    EXPECT_EQ(tray.entry("tray.open-at-login").checked, true);
}

TEST_F(MenuBarItemTest, AboutTellsTheVersionTheLicenceAndWhereTheNotesAre) {
    makeItem();
    // This item has to go before another takes over the same tray. The next one is built by hand
    // because makeItem sets no about effect.
    item.reset();
    MenuBarItemEffects effects;
    effects.defaults = defaults;
    effects.main = MainThread::of(queue);
    effects.makeStatusItem = [this] { return std::make_unique<FakeStatusItem>(tray); };
    effects.alert = [this](const platform::ui::Alert& alert) { alerts.push_back(alert); };
    effects.about = [] { return AboutFacts{"2.1 (v2.1-3-gabcdef1234)", "GPL-3.0-or-later", "/home/u/quill"}; };
    item = std::make_unique<MenuBarItem>(session, MenuBarItem::Actions{}, std::move(effects));
    EXPECT_TRUE(tray.entry("tray.about").enabled);
    tray.choose("tray.about");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "About Quillbay");
    EXPECT_EQ(alerts[0].informativeText,
              "Version 2.1 (v2.1-3-gabcdef1234)\nLicence: GPL-3.0-or-later\nYour notes are in /home/u/quill");
    EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{"OK"});
}

// This build's facts: its version, the licence it was configured with and the store the
// library reads (QUILL_HOME here).
TEST(AboutFacts, OfThisBuildAreItsVersionLicenceAndStore) {
    const std::string revision = testsupport::gitRevision();
    // The build folder is found from the running program: two parents up from
    // build/tests/menu-bar-test, for example, is build, where CMakeCache.txt is expected. The
    // program therefore has to lie exactly one folder below the cache.
    const std::string cache = testsupport::readFile(fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "CMakeCache.txt");
    std::smatch licence;
    ASSERT_TRUE(std::regex_search(cache, licence, std::regex("QUILLBAY_LICENSE:STRING=(.*)")));
    testsupport::ScopedEnvironmentVariable store("QUILL_HOME", "/srv/notes/quill");
    const AboutFacts facts = AboutFacts::ofThisBuild();
    // Without a git revision the version stands alone; with one it follows in brackets.
    EXPECT_EQ(facts.version, testsupport::projectVersion() + (revision.empty() ? "" : " (" + revision + ")"));
    EXPECT_EQ(facts.licence, licence[1].str());
    EXPECT_EQ(facts.store, "/srv/notes/quill");
}

TEST_F(MenuBarItemTest, ScreensOpenThroughTheirActions) {
    int library = 0, settings = 0, updates = 0, tour = 0;
    // The closures go in by position and hold references to this test's counters, while the item
    // lives on in the fixture after the body; nothing may choose these entries once the body has
    // ended.
    makeItem({[&] { ++library; }, [&] { ++settings; }, [&] { ++updates; }, [&] { ++tour; }});
    for (const char* id : {"tray.library", "tray.settings", "tray.check-for-updates", "tray.welcome-tour"}) {
        EXPECT_TRUE(tray.entry(id).enabled) << id;
        tray.choose(id);
    }
    EXPECT_EQ(std::vector<int>({library, settings, updates, tour}), std::vector<int>({1, 1, 1, 1}));
    // The icon is drawn once per mark, not at every refresh.
    const int icons = tray.iconsSet;
    item->refresh();
    EXPECT_EQ(tray.iconsSet, icons);
}

}  // namespace
}  // namespace quillbay::shell
