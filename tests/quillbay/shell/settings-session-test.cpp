// The session as the settings pane reads it: the microphone's name as the session has it
// now, a change of it heard through the model, and the session the Updates window is given.

#include <gtest/gtest.h>

#include "quillbay/harness/posed-session.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/settings/view/settings-view.hpp"
#include "quillbay/shell/app-delegate.hpp"

namespace quillbay {
namespace {

TEST(SettingsSession, WithoutASessionThePaneHasNone) { EXPECT_EQ(shell::settingsSession(nullptr), nullptr); }

TEST(SettingsSession, NamesTheSessionsMicrophoneAndHandsOnItsSession) {
    harness::SessionPose pose;
    pose.inputDevice = "Built-in Audio Analog Stereo";
    auto model = std::make_shared<SessionModel>(harness::posedSession(pose));

    const auto read = shell::settingsSession(model);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->session, model->shared());
    EXPECT_EQ(read->changes.get(), static_cast<platform::ui::ObservableObject*>(model.get()));
    ASSERT_TRUE(read->inputDeviceName);
    EXPECT_EQ(read->inputDeviceName(), "Built-in Audio Analog Stereo");

    // Another input: the card's observer hears it and reads the new name.
    int heard = 0;
    const long subscription = read->changes->subscribe([&heard] { ++heard; });
    model->session().inputDeviceName.set("USB Headset Mono");
    EXPECT_GE(heard, 1);
    EXPECT_EQ(read->inputDeviceName(), "USB Headset Mono");
    read->changes->unsubscribe(subscription);
}

}  // namespace
}  // namespace quillbay
