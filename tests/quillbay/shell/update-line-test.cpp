// The update surfaces over a poller and an updater whose engine is the test's own: what the
// settings card reads and what its controls do reach the two objects themselves.

#include "quillbay/shell/update-line.hpp"

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "quillbay/updates/model/update-framework.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "quillbay/updates/model/updater.hpp"

namespace quillbay {
namespace {

using updates::UpdateInstallStep;
using updates::UpdateNotice;

// The engine does nothing and reports no session, so a change of step seen in these tests comes
// from the updater or from the test itself.
struct QuietEngine final : UpdateFramework {
    void start() override {}
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    bool sessionInProgress() const override { return false; }
    void checkForUpdates() override {}
    void applicationWillTerminate() override {}
};

// The order of the members matters. The poller takes the queue's address and the updater takes
// both poller and queue, so the queue is built first and destroyed last.
struct UpdateRig {
    platform::MainQueue queue;
    UpdatePoller poller{UpdatePollerEnvironment{.defaults = platform::UserDefaults::volatileDomain(),
                                                .currentVersion = "1.0",
                                                .feedConfigured = true,
                                                .mainQueue = &queue}};
    Updater updater{poller, [](updates::UpdateDriver&) { return std::make_unique<QuietEngine>(); }, queue};
};

TEST(UpdateLine, TheSettingsCardReadsAndDrivesThePollerAndTheUpdater) {
    UpdateRig rig;
    const settings::SettingsUpdates sources = settingsUpdatesOver(rig.poller, rig.updater);
    // The comparison is by address and in order: the card lists the updater first, while the panel
    // line below lists the poller first.
    EXPECT_EQ(sources.follows, (std::vector<platform::ui::ObservableObject*>{&rig.updater, &rig.poller}));

    EXPECT_EQ(sources.notice(), UpdateNotice::Notice::none());
    ASSERT_TRUE(rig.poller.offered("2.0", std::nullopt, "https://updates.example/q.tar.gz", std::nullopt, std::nullopt));
    // The sources were built before the offer, so seeing the new notice shows that they read the
    // live poller and hold no snapshot of it.
    EXPECT_EQ(sources.notice(), rig.poller.notice());
    EXPECT_EQ(sources.notice().kind, UpdateNotice::Notice::Kind::available);

    // The step is set on the updater directly, without a download, to show that the card reads it
    // from there.
    rig.updater.setStep(UpdateInstallStep::downloading(0.3));
    EXPECT_EQ(sources.step(), UpdateInstallStep::downloading(0.3));

    // Trying both values keeps a setter that does nothing from passing by matching the initial
    // setting. Each value is read back from the updater and through the card.
    for (const bool on : {true, false}) {
        sources.setAutomaticallyChecks(on);
        EXPECT_EQ(rig.updater.automaticallyChecks(), on);
        EXPECT_EQ(sources.automaticallyChecks(), on);
    }

    // Install asks the updater, which never started and says so.
    sources.install();
    EXPECT_EQ(rig.updater.step(), UpdateInstallStep::failed(Updater::neverStartedReason));
}

TEST(UpdateLine, ThePanelLineSaysThePollersNoticeAndItsButtonsReachBoth) {
    UpdateRig rig;
    const UpdateLine line = updateLineOver(rig.poller, rig.updater, nullptr);
    EXPECT_EQ(line.follows, (std::vector<platform::ui::ObservableObject*>{&rig.poller, &rig.updater}));
    // The expected value is asked of the poller with the same null argument that built the line.
    // It is compared before and after the offer, so a notice fixed at construction would fail the
    // second time.
    EXPECT_EQ(line.notice(), rig.poller.panelNotice(nullptr));
    ASSERT_TRUE(rig.poller.offered("2.0", std::nullopt, "https://updates.example/q.tar.gz", std::nullopt, std::nullopt));
    EXPECT_EQ(line.notice(), rig.poller.panelNotice(nullptr));
    // Putting the update off clears the poller's notice, while the next two actions change the
    // updater's step. Their order matters: install leaves a failed step behind, which gives
    // dismiss something to turn back to idle.
    line.actions.later();
    EXPECT_EQ(rig.poller.notice(), UpdateNotice::Notice::none());
    line.actions.install();
    EXPECT_EQ(rig.updater.step(), UpdateInstallStep::failed(Updater::neverStartedReason));
    line.actions.dismiss();
    EXPECT_EQ(rig.updater.step(), UpdateInstallStep::idle());
}

}  // namespace
}  // namespace quillbay
