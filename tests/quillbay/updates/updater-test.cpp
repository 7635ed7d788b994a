/*
 * Tests Updater and UpdatePoller without a network or a real engine. The updater is handed a
 * ScriptedEngine that counts what is asked of it; the test then calls the updater's driver as an
 * engine would and checks the updater's step, the poller's status and notice, and the replies.
 * Work that is put off waits in the fixture's main queue until the test runs it. Two further
 * groups cover the what's-new record, kept across launches in a defaults file, and the rule for
 * when an installed copy may be replaced.
 */
#include "quillbay/updates/model/updater.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/http/http-error.hpp"
#include "quillbay/program/perf-probe.hpp"
#include "quillbay/shell/app-delegate.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using updates::PanelNotice;
using updates::UpdateChoice;
using updates::UpdateEngineError;
using updates::UpdateInstallStep;
using updates::UpdateNotice;
using updates::UpdateStatus;
using Code = UpdateEngineError::Code;
using Failure = UpdateStatus::Failure;

// The engine as the updater sees it; the tests play its callbacks on the driver themselves.
struct ScriptedEngine final : UpdateFramework {
    explicit ScriptedEngine(updates::UpdateDriver& driver) : driver(driver) {}
    void start() override {
        // Counted before the throw, so a failed start still shows as an attempt.
        ++starts;
        if (startError) throw *startError;
    }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    // Keeps a list of the writes beside the value, because a test has to show that no write took
    // place, which the value alone could not tell.
    void setAutomaticallyChecksForUpdates(bool on) override {
        automatic = on;
        automaticWrites.push_back(on);
    }
    bool sessionInProgress() const override { return busy; }
    void checkForUpdates() override { ++checks; }
    void applicationWillTerminate() override { ++terminations; }

    updates::UpdateDriver& driver;
    // When set, start() throws it, as an engine does that cannot begin.
    std::optional<UpdateEngineError> startError;
    bool automatic = true;
    // What sessionInProgress reports; while it is true the updater must not ask for another check.
    bool busy = false;
    int starts = 0, checks = 0, terminations = 0;
    std::vector<bool> automaticWrites;
};

// An offer with fixed notes and a fixed publication time, 31 January 2025 at 23:00 UTC. Tests vary
// the version, and the address where they need one that is not https.
updates::UpdateItem offer(const std::string& version, const std::string& url = "https://updates.example/quillbay.tar.gz") {
    updates::UpdateItem item;
    item.feed = {version, std::nullopt, url, "Faster start.", std::nullopt};
    item.published = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours{23};
    return item;
}

// Wraps a network failure in an engine error. The step shows the outer text, while the inner kind
// decides which failure the poller's status names.
UpdateEngineError httpFailure(Code code, platform::HttpErrorKind kind) {
    return UpdateEngineError(code, "the update could not be fetched.", platform::HttpError(kind, "https://updates.example", ""));
}

// Holds one poller, one updater and one scripted engine over a shared queue and shared settings.
// make() replaces the first three but keeps queue and settings, so a test can look at what an
// earlier updater left behind.
class UpdaterTest : public ::testing::Test {
public:
    UpdatePollerEnvironment environment(const std::string& running = "1.0", bool feed = true) {
        return {.defaults = defaults, .currentVersion = running, .feedConfigured = feed, .osVersion = {12, 0, 0}, .mainQueue = &queue};
    }
    void make(bool feed = true) {
        // The updater refers to the old poller, so it has to go before that poller is replaced.
        updater.reset();
        poller = std::make_unique<UpdatePoller>(environment("1.0", feed));
        updater = std::make_unique<Updater>(
            *poller,
            [this](updates::UpdateDriver& driver) {
                auto made = std::make_unique<ScriptedEngine>(driver);
                // The updater takes ownership of the engine; this plain pointer is good only until
                // the next make(). It is set while the updater is being built, so a test can
                // prepare the engine before start().
                engine = made.get();
                return made;
            },
            queue);
    }
    // Starts with the shell's install gate over the test's recording and writability.
    void start() {
        // The gate reads recording and writable when it is asked, not when it is installed, so a
        // test may change them later. gateCalls tells whether this gate was the one used.
        updater->start([this](const updates::UpdateItem&) {
            ++gateCalls;
            return shell::AppDelegate::installGate(*updater, recording, writable);
        });
    }
    // Turns the reply that a driver callback expects into an entry in answers. A choice other than
    // install is noted as dismiss.
    std::function<void(UpdateChoice)> reply() {
        return [this](UpdateChoice choice) { answers.push_back(choice == UpdateChoice::install ? "install" : "dismiss"); };
    }
    updates::UpdateDriver& driver() { return *updater->driver(); }

    void SetUp() override { make(); }

    // The order matters at the end of a test: members are destroyed in reverse, so the updater
    // goes first, then the poller it refers to, and the queue after both.
    platform::MainQueue queue;
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    std::unique_ptr<UpdatePoller> poller;
    std::unique_ptr<Updater> updater;
    ScriptedEngine* engine = nullptr;
    bool recording = false;
    bool writable = true;
    int gateCalls = 0;
    std::vector<std::string> answers;
};

TEST_F(UpdaterTest, CallbackSequencesGiveTheirStepStatusNoticeAndAnswers) {
    const auto available = UpdateNotice::Notice::available("2.0", "https://updates.example/quillbay.tar.gz");
    struct Row {
        std::string name;
        bool userAsked;
        bool recording;
        // Runs after start() and, for a row the user asked for, after the check was requested, so
        // it plays nothing but the engine's side.
        std::function<void(UpdaterTest&)> play;
        UpdateInstallStep step;
        UpdateStatus status;
        UpdateNotice::Notice notice;
        std::vector<std::string> answers;
    };
    // Who asked decides how a refusal shows. After a user's check the step becomes failed or
    // refused; after a background one it stays idle, with the same status in both cases. An offer
    // refused by the decision, such as 1.0 while 1.0 is running or one with an http address,
    // leaves no notice. An offer held back by the gate keeps its notice.
    const std::vector<Row> rows = {
        {"user check found and accepted", true, false,
         [](UpdaterTest& t) {
             t.driver().userInitiatedCheckStarted([] {});
             // The offer is newer, comes over https and passes the gate, so the reply is install
             // and is given within this call.
             t.driver().updateFound(offer("2.0"), t.reply());
             t.driver().downloadStarted([] {});
         },
         UpdateInstallStep::downloading(0), UpdateStatus::available(available), available, {"install"}},
        {"refused by the decision, user-asked", true, false,
         [](UpdaterTest& t) { t.driver().updateFound(offer("1.0"), t.reply()); },
         UpdateInstallStep::failed(Updater::unsafeOfferReason), UpdateStatus::failed(Failure::unreadableFeed()),
         UpdateNotice::Notice::none(), {"dismiss"}},
        {"refused by the decision (http), background", false, false,
         [](UpdaterTest& t) { t.driver().updateFound(offer("2.0", "http://updates.example/q.tar.gz"), t.reply()); },
         UpdateInstallStep::idle(), UpdateStatus::failed(Failure::unreadableFeed()), UpdateNotice::Notice::none(), {"dismiss"}},
        {"refused by the gate, user-asked", true, true,
         [](UpdaterTest& t) { t.driver().updateFound(offer("2.0"), t.reply()); },
         UpdateInstallStep::refused(UpdateInstallStep::RefusalReason::recording), UpdateStatus::available(available),
         available, {"dismiss"}},
        {"refused by the gate, background; the cycle's end leaves the offer", false, true,
         [](UpdaterTest& t) {
             // The recording makes the gate refuse, and the engine then ends its cycle without an
             // error. That end must not wipe the offer from the status.
             t.driver().updateFound(offer("2.0"), t.reply());
             t.driver().updateCycleFinished(nullptr);
             t.queue.runPending();
         },
         UpdateInstallStep::idle(), UpdateStatus::available(available), available, {"dismiss"}},
        {"busy", true, false, [](UpdaterTest&) {}, UpdateInstallStep::idle(), UpdateStatus::idle(),
         UpdateNotice::Notice::none(), {}},
        {"error while idle dropped", false, false,
         [](UpdaterTest& t) { t.driver().updaterFailed(httpFailure(Code::feedFailed, platform::HttpErrorKind::timedOut)); },
         UpdateInstallStep::idle(), UpdateStatus::idle(), UpdateNotice::Notice::none(), {}},
        {"error while downloading reported", false, false,
         [](UpdaterTest& t) {
             t.driver().updateFound(offer("2.0"), t.reply());
             t.driver().downloadStarted([] {});
             // Unlike the error in the idle row, this one is shown although nobody asked for the
             // check, because a download was under way. The notice still names 2.0: the offer
             // stands even though fetching it failed.
             t.driver().updaterFailed(httpFailure(Code::downloadFailed, platform::HttpErrorKind::networkConnectionLost));
         },
         UpdateInstallStep::failed("the update could not be fetched."), UpdateStatus::failed(Failure::offline()), available,
         {"install"}},
        {"cycle end with 1001 while checking", false, false,
         [](UpdaterTest& t) {
             // Puts the poller into a running check by hand, so that the end of the cycle has
             // something to settle.
             t.poller->setStatus(UpdateStatus::checking());
             // Finding nothing newer arrives as an error but is no failure: the status becomes up
             // to date and the step stays idle.
             const UpdateEngineError nothing(Code::noUpdate, "no newer version of Quillbay is available.");
             t.driver().updateCycleFinished(&nothing);
             t.queue.runPending();
         },
         UpdateInstallStep::idle(), UpdateStatus::upToDate(), UpdateNotice::Notice::none(), {}},
        {"cycle end with another error while checking", false, false,
         [](UpdaterTest& t) {
             t.poller->setStatus(UpdateStatus::checking());
             // The inner kind picks the status: a host that cannot be connected to gives
             // unreachable, whereas the lost connection in the download row gives offline.
             const auto error = httpFailure(Code::feedFailed, platform::HttpErrorKind::cannotConnectToHost);
             t.driver().updateCycleFinished(&error);
             t.queue.runPending();
         },
         UpdateInstallStep::idle(), UpdateStatus::failed(Failure::unreachable()), UpdateNotice::Notice::none(), {}},
        {"no update", true, false,
         [](UpdaterTest& t) {
             t.driver().userInitiatedCheckStarted([] {});
             t.driver().updateNotFound(UpdateEngineError(Code::noUpdate, "no newer version of Quillbay is available."));
         },
         UpdateInstallStep::idle(), UpdateStatus::upToDate(), UpdateNotice::Notice::none(), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Poller, updater and engine are new for each row. The settings are not, so a row that
        // stored something there could affect the ones after it.
        make();
        answers.clear();
        recording = row.recording;
        start();
        // The busy row is recognised by its name, so renaming it would quietly change what is
        // tested.
        engine->busy = row.name == "busy";
        if (row.userAsked) {
            updater->checkForUpdates();
            // While a session is in progress the engine is not asked, and the check is not marked
            // as the user's either, so that session is not mistaken for one the user started.
            EXPECT_EQ(engine->checks, engine->busy ? 0 : 1);
            EXPECT_EQ(updater->checkWasUserInitiated(), !engine->busy);
        }
        row.play(*this);
        EXPECT_EQ(updater->step(), row.step) << updater->step().userFacingText();
        EXPECT_EQ(poller->status(), row.status);
        EXPECT_EQ(poller->notice(), row.notice);
        EXPECT_EQ(poller->offeredVersion(), row.notice == available ? std::optional<std::string>("2.0") : std::nullopt);
        EXPECT_EQ(answers, row.answers);
        // The mark has to be gone after each row, whether it ended in an offer, a refusal or an
        // error. Left standing, it would make a later background check report like one the user
        // asked for.
        EXPECT_FALSE(updater->checkWasUserInitiated());
    }
}

TEST_F(UpdaterTest, ProgressDismissAndTheHeldRelaunchAnswer) {
    start();
    auto& d = driver();
    d.downloadStarted([] {});
    d.downloadReceivedData(10);  // nothing announced
    // With no expected length there is nothing to divide by, so the fraction stays at 0.
    EXPECT_EQ(updater->step(), UpdateInstallStep::downloading(0));
    d.downloadStarted([] {});
    d.downloadExpectedLength(200);
    // 50 of 200 gives 0.25. Had the 10 bytes from before the second downloadStarted been added in,
    // it would be 0.3.
    d.downloadReceivedData(50);
    EXPECT_EQ(updater->step(), UpdateInstallStep::downloading(0.25));
    d.downloadReceivedData(400);  // more than announced
    // The fraction is held at 1 once more has arrived than was announced.
    EXPECT_EQ(updater->step(), UpdateInstallStep::downloading(1));
    // Dismissing does not touch a step that is still in progress: neither this download nor the
    // held restart further down goes back to idle.
    updater->dismiss();
    EXPECT_EQ(updater->step(), UpdateInstallStep::downloading(1));
    d.extractionStarted();
    EXPECT_EQ(updater->step(), UpdateInstallStep::verifying());
    d.extractionProgress(0.4);
    // The first progress report moves the step from verifying to extracting. The amount, 0.4, is
    // not part of the step.
    EXPECT_EQ(updater->step(), UpdateInstallStep::extracting());

    // Without an accepted item nothing is recorded for what's new, and the step still moves.
    d.readyToInstallAndRelaunch(reply());
    EXPECT_EQ(updater->step(), UpdateInstallStep::readyToRelaunch());
    EXPECT_FALSE(defaults->string(UpdatePoller::installedVersionKey));
    updater->dismiss();
    EXPECT_EQ(updater->step(), UpdateInstallStep::readyToRelaunch());
    // The reply handed over with readyToInstallAndRelaunch is held until the restart is asked for.
    // The first call uses it up and the second finds none, so the engine is answered once.
    updater->relaunchNow();
    updater->relaunchNow();
    EXPECT_EQ(answers, std::vector<std::string>{"install"});

    // Called with false, the driver keeps the callback for trying the quit again; called with
    // true, it lets the callback go, as there is nothing left to retry.
    d.installing(false, [] {});
    EXPECT_EQ(updater->step(), UpdateInstallStep::staging());
    EXPECT_TRUE(updater->driver()->retryTerminatingApplication);
    d.installing(true, [] {});
    EXPECT_FALSE(updater->driver()->retryTerminatingApplication);
    d.dismissUpdateInstallation();
    EXPECT_EQ(updater->step(), UpdateInstallStep::idle());

    // These steps end an attempt without an install, and for them dismissing does lead back to
    // idle.
    for (const auto& terminal : {UpdateInstallStep::failed("x."), UpdateInstallStep::refused(UpdateInstallStep::RefusalReason::recording),
                                 UpdateInstallStep::fellBackToManual("/tmp/q.dmg")}) {
        updater->setStep(terminal);
        updater->dismiss();
        EXPECT_EQ(updater->step(), UpdateInstallStep::idle()) << terminal.userFacingText();
    }
}

TEST_F(UpdaterTest, AnAcceptedItemLeavesTheWhatsNewRecordForTheNextLaunch) {
    start();
    // The acceptance has to come first: readyToInstallAndRelaunch records the accepted item, and
    // without one it would record nothing.
    driver().updateFound(offer("2.0"), reply());
    driver().readyToInstallAndRelaunch(reply());
    EXPECT_EQ(defaults->string(UpdatePoller::installedVersionKey), "2.0");
    EXPECT_EQ(defaults->string(UpdatePoller::installedNotesKey), "Faster start.");
    EXPECT_FALSE(poller->whatsNew());  // not in this run
    updater->applicationWillTerminate();
    // The quit has to be passed on to the engine, since that is when it carries out the swap.
    EXPECT_EQ(engine->terminations, 1);
}

TEST_F(UpdaterTest, StartingAndCheckingBeforeOrAfterAFailedStart) {
    // A check before start() is not swallowed: the step says why it failed, the status turns to
    // failed, and the engine is left alone.
    updater->checkForUpdates();
    EXPECT_EQ(updater->step(), UpdateInstallStep::failed(Updater::neverStartedReason));
    EXPECT_EQ(poller->status(), UpdateStatus::failed(Failure::unknown()));
    EXPECT_EQ(engine->checks, 0);

    // The error's text ends up in brackets inside the updater's own sentence, and that whole
    // sentence is both the start failure and the text of the step.
    engine->startError = UpdateEngineError(Code::startFailed, "the update feed's address is not https.");
    start();
    const std::string failure = "the updater could not start (the update feed's address is not https.).";
    EXPECT_EQ(updater->startFailure(), failure);
    EXPECT_EQ(updater->step(), UpdateInstallStep::failed(failure));
    // The cause is taken away, yet the second start() is not tried: starts stays at 1 and the
    // first failure remains.
    engine->startError.reset();
    start();
    EXPECT_EQ(engine->starts, 1);
    // Clears the step, so that the failure seen next can only come from the new check.
    updater->setStep(UpdateInstallStep::idle());
    updater->checkForUpdates();
    EXPECT_EQ(updater->step(), UpdateInstallStep::failed(failure));
    EXPECT_EQ(engine->checks, 0);

    // A second start keeps the first gate.
    make();
    start();
    // This gate would refuse. Had it replaced the first, the offer below would be dismissed and
    // gateCalls would stay 0.
    updater->start([](const updates::UpdateItem&) { return false; });
    EXPECT_EQ(engine->starts, 1);
    driver().updateFound(offer("2.0"), reply());
    EXPECT_EQ(gateCalls, 1);
    EXPECT_EQ(answers, std::vector<std::string>{"install"});
}

TEST_F(UpdaterTest, ChecksTheUserAsksForAndTheWindowsOpening) {
    start();
    int notified = 0;
    poller->subscribe([&] { ++notified; });
    poller->checkNow();
    // The second call finds a check already under way, so subscribers hear of one change and the
    // engine is asked once.
    poller->checkNow();
    EXPECT_EQ(poller->status(), UpdateStatus::checking());
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(engine->checks, 0);  // asked after checkNow returned
    queue.runPending();
    EXPECT_EQ(engine->checks, 1);
    EXPECT_EQ(poller->status(), UpdateStatus::checking());

    // Opening the window: checks while automatic checks are on, else says they are off.
    make();
    start();
    poller->windowOpened();
    EXPECT_EQ(poller->status(), UpdateStatus::checking());
    // With a download under way, opening the window starts no check, so the status set by hand in
    // the next line has to survive.
    updater->setStep(UpdateInstallStep::downloading(0.5));
    poller->setStatus(UpdateStatus::upToDate());
    poller->windowOpened();
    EXPECT_EQ(poller->status(), UpdateStatus::upToDate());
    updater->setStep(UpdateInstallStep::idle());
    // With automatic checks off, the opened window reports disabled instead of checking.
    updater->setAutomaticallyChecks(false);
    poller->windowOpened();
    EXPECT_EQ(poller->status(), UpdateStatus::disabled());

    // A build without a feed: every check says so and the engine is never asked.
    make(false);
    start();
    // Done twice, so that the state left by the first refusal is shown not to let a second check
    // through.
    for (int i = 0; i < 2; ++i) {
        poller->checkNow();
        queue.runPending();
        EXPECT_EQ(poller->status(), UpdateStatus::notConfigured());
    }
    // Reset by hand, so that notConfigured has to come from the calls that follow and not from the
    // loop above.
    poller->setStatus(UpdateStatus::idle());
    updater->checkForUpdates();
    poller->windowOpened();
    EXPECT_EQ(poller->status(), UpdateStatus::notConfigured());
    EXPECT_EQ(engine->checks, 0);
}

TEST_F(UpdaterTest, TheLegacyChecksPreferenceIsAdoptedOnceAndOnlyAsABool) {
    // The old preference is handed to the engine and its key then removed, which is what keeps it
    // from being adopted again at a later start and undoing a newer choice.
    defaults->setBool(UpdatePoller::legacyChecksKey, false);
    start();
    EXPECT_FALSE(updater->automaticallyChecks());
    EXPECT_FALSE(engine->automatic);
    EXPECT_FALSE(defaults->object(UpdatePoller::legacyChecksKey));

    make();
    // A text that reads "true" is not a boolean, so it is neither adopted nor removed. The engine
    // is set to off beforehand, so that adopting it would show up as a write.
    defaults->setString(UpdatePoller::legacyChecksKey, "true");
    engine->automatic = false;
    start();
    EXPECT_EQ(defaults->string(UpdatePoller::legacyChecksKey), "true");
    // The mirror only reads: writing its first read back would turn an unanswered choice into
    // a refusal the engine never asks about.
    EXPECT_EQ(engine->automaticWrites, std::vector<bool>{});
}

TEST_F(UpdaterTest, PanelNoticeFollowsTheStepTheOfferAndTheProbe) {
    start();
    EXPECT_EQ(poller->panelNotice(nullptr), PanelNotice::silent());
    EXPECT_TRUE(poller->offered("2.1", std::nullopt, "https://updates.example/q.tar.gz", std::nullopt, std::nullopt));
    EXPECT_EQ(poller->panelNotice(nullptr).text(), "Quillbay 2.1 is available.");
    // The step outranks the offer: 2.1 is still available, but the panel now says what holds the
    // update back.
    updater->setStep(UpdateInstallStep::refused(UpdateInstallStep::RefusalReason::recording));
    EXPECT_EQ(poller->panelNotice(nullptr).text(), "Finish your recording first, then update.");

    // The counter's enum value serves as its index into the probe's counts.
    const auto panelNoticeCount = [] { return PerfProbe::counts()[static_cast<std::size_t>(PerfProbe::Counter::panelNotice)]; };
    const std::int64_t before = panelNoticeCount();
    const std::size_t events = PerfProbe::events().size();
    // The probe is shared by the whole process and may already be on. That a disabled probe
    // records nothing can therefore be checked only when it is still off.
    if (!PerfProbe::enabled()) {
        poller->panelNotice(nullptr);
        EXPECT_EQ(panelNoticeCount(), before);
        EXPECT_EQ(PerfProbe::events().size(), events);
    }
    PerfProbe::enable();
    poller->panelNotice(nullptr);
    EXPECT_EQ(panelNoticeCount(), before + 1);
    ASSERT_EQ(PerfProbe::events().size(), events + 1);
    EXPECT_EQ(PerfProbe::events().back().counter, PerfProbe::Counter::panelNotice);
    EXPECT_GE(PerfProbe::events().back().duration, 0);
}

TEST(UpdatePollerWhatsNew, AcrossLaunchesOverOneDefaultsFile) {
    testsupport::TemporaryFolder folder;
    struct Row {
        std::string name;
        std::string installed;
        std::optional<std::string> notes;
        std::string running;
        std::optional<PanelNotice::WhatsNew> expected;
    };
    // Versions are matched as text here: a record of 2.0 says nothing to a running 2.0.0, although
    // the engine treats a trailing .0 as no difference. Empty notes count as no notes.
    const std::vector<Row> rows = {
        {"installed 2.0 running 2.0", "2.0", "Faster start.", "2.0", PanelNotice::WhatsNew{"2.0", "Faster start."}},
        {"without notes", "2.0", std::nullopt, "2.0", PanelNotice::WhatsNew{"2.0", std::nullopt}},
        {"empty notes", "2.0", "", "2.0", PanelNotice::WhatsNew{"2.0", std::nullopt}},
        {"2.0 vs 2.0.0, by text", "2.0", "Faster start.", "2.0.0", std::nullopt},
        {"running 1.9: the install did not happen", "2.0", "Faster start.", "1.9", std::nullopt},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // A file for each row, so that a version marked as seen in one row does not silence the
        // next.
        const fs::path file = folder / ("defaults-" + std::to_string(i) + ".json");
        platform::MainQueue queue;
        // Each call plays one launch: a new poller over the same file, with only the running
        // version changed.
        const auto launch = [&](const std::string& running) {
            return std::make_unique<UpdatePoller>(UpdatePollerEnvironment{.defaults = platform::UserDefaults::atFile(file),
                                                                          .currentVersion = running,
                                                                          .feedConfigured = true,
                                                                          .mainQueue = &queue});
        };
        {
            // The scope ends the first poller before the second is made, as one launch ends before
            // the next.
            auto before = launch("1.0");
            before->recordInstalled(row.installed, row.notes);
            EXPECT_FALSE(before->whatsNew());
        }
        auto after = launch(row.running);
        // Made but not started: the what's-new line does not wait for the engine.
        const Updater updater(*after, [](updates::UpdateDriver& driver) { return std::make_unique<ScriptedEngine>(driver); }, queue);
        EXPECT_EQ(after->whatsNew(), row.expected);
        if (!row.expected) continue;
        EXPECT_EQ(after->panelNotice(nullptr).text(), "Updated to Quillbay 2.0." + (row.notes && !row.notes->empty() ? " " + *row.notes : ""));
        after->markWhatsNewSeen();
        EXPECT_FALSE(after->whatsNew());
        EXPECT_EQ(platform::UserDefaults::atFile(file)->string(UpdatePoller::lastSeenVersionKey), "2.0");
        // A further launch of the same version stays silent, because the seen mark was kept in the
        // file and not just in the poller.
        EXPECT_FALSE(launch(row.running)->whatsNew());  // seen
    }
}

// Whether a process that is not root sees the copy as replaceable: root may write anywhere.
bool replaceableAsAnotherUser(const fs::path& executable) {
    if (::geteuid() != 0) return UpdatePoller::applicationsWritable(executable);
    // Permission bits do not hold root back, so the question is asked by a child that gives root
    // up. A process cannot take that step back, which is why the test process does not do it
    // itself.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // do so. Exit code 2 marks a failed change, apart from 1 for replaceable and 0 for not.
        // _exit leaves without running the exit handlers inherited from the test program.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(UpdatePoller::applicationsWritable(executable) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that was killed or could not change its user fails the test here. Otherwise it would
    // pass for "not replaceable", which several checks expect.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(UpdatePollerApplicationsWritable, OnlyASelfContainedCopyInAWritableFolder) {
    testsupport::TemporaryFolder folder;
    // Lets other users pass through the temporary folder. Without that the child could reach none
    // of the copies, and all of them would look as if they could not be replaced.
    fs::permissions(folder.path(), fs::perms(0755));
    // Builds a small copy under the given parent folder, with or without the marker file, and
    // returns the path of its program.
    const auto install = [&](const std::string& parent, bool marker) {
        const fs::path copy = folder / parent / "quillbay";
        fs::create_directories(copy / "bin");
        testsupport::writeFile(copy / "bin" / "quillbay", "#!/bin/sh\n");
        fs::permissions(copy / "bin" / "quillbay", fs::perms(0755));
        if (marker) testsupport::writeFile(copy / "quillbay-install.json", "{\"version\": \"1.0\"}\n");
        return copy / "bin" / "quillbay";
    };
    const fs::path writable = install("writable", true);
    const fs::path readOnly = install("read-only", true);
    const fs::path unmarked = install("unmarked", false);
    // Permissions are set once the copies exist, since a folder without write permission could not
    // take its copy. They are set on the folder that holds the copy. The unmarked copy sits in a
    // folder open to everyone, so only the missing marker can be the reason for refusing it.
    fs::permissions(folder / "writable", fs::perms(0777));
    fs::permissions(folder / "read-only", fs::perms(0555));
    fs::permissions(folder / "unmarked", fs::perms(0777));
    fs::create_symlink(writable, folder / "linked-quillbay");

    EXPECT_TRUE(replaceableAsAnotherUser(writable));
    EXPECT_TRUE(replaceableAsAnotherUser(folder / "linked-quillbay"));  // the copy the link leads to
    EXPECT_FALSE(replaceableAsAnotherUser(readOnly));
    EXPECT_FALSE(replaceableAsAnotherUser(unmarked));
    EXPECT_FALSE(replaceableAsAnotherUser("/usr/bin/sh"));
    // Write permission is given back so that the temporary folder can be emptied and removed by a
    // user who is not root.
    fs::permissions(folder / "read-only", fs::perms(0755));
}

}  // namespace
}  // namespace quillbay
