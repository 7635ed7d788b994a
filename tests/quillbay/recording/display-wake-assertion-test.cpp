/*
 * Checks that a recording holds one screen-saver inhibition, asked for over D-Bus from a mock
 * service whose address is put in the environment. begin and end may be repeated without further
 * calls, and a refusal is reported on standard error. The state follows the recording rather than
 * the answer of the service.
 */
#include "quillbay/recording/model/display-wake-assertion.hpp"

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/screen-saver-mock.hpp"

namespace quillbay {
namespace {

using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;
using quillbay::DisplayWakeAssertionEvent;
using quillbay::DisplayWakeAssertionState;

TEST(DisplayWakeAssertion, OneInhibitionPerRecordingOnTheSessionBus) {
    testsupport::ScreenSaverMock mock;
    // Set before begin, so that the request reaches the mock and not the desktop's own bus.
    testsupport::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", mock.address());
    DisplayWakeAssertion wake;
    testing::internal::CaptureStderr();
    wake.begin();
    wake.begin();
    EXPECT_EQ(wake.state(), DisplayWakeAssertionState::held);
    auto calls = mock.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (Calls::value_type{"Inhibit", {"Quillbay", "Quillbay is recording"}}));
    wake.end();
    wake.end();
    EXPECT_EQ(wake.state(), DisplayWakeAssertionState::idle);
    calls = mock.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].first, "UnInhibit");
    // A granted request writes nothing, so the captured text must be empty.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DisplayWakeAssertion, ARefusalIsWrittenOnceAndAskedAgainAfterEnd) {
    testsupport::ScreenSaverMock mock;
    testsupport::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", mock.address());
    mock.refuse("org.freedesktop.DBus.Error.AccessDenied");
    DisplayWakeAssertion wake;
    testing::internal::CaptureStderr();
    wake.begin();
    wake.begin();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "display-wake assertion refused by IOKit (org.freedesktop.DBus.Error.AccessDenied) \u2014 the display "
              "may sleep during this recording, which ends the system-audio capture\n");
    // Held even though the request was refused: this is what keeps the second begin from asking
    // and writing again.
    EXPECT_EQ(wake.state(), DisplayWakeAssertionState::held);
    wake.end();  // nothing to release
    // The mock counts the refused Inhibit as a call; an UnInhibit sent by end would make it two.
    EXPECT_EQ(mock.calls().size(), 1u);
    EXPECT_EQ(wake.state(), DisplayWakeAssertionState::idle);
    testing::internal::CaptureStderr();
    wake.begin();  // asks again
    // Ends the capture and drops the second refusal message, which is not under test here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mock.calls().size(), 2u);
}

TEST(DisplayWakeAssertion, StateReducer) {
    // The event alone decides the next state, so repeated starts or ends are harmless to the
    // reducer.
    for (auto state : {DisplayWakeAssertionState::idle, DisplayWakeAssertionState::held}) {
        EXPECT_EQ(reduceDisplayWakeAssertionState(state, DisplayWakeAssertionEvent::recordingStarted),
                  DisplayWakeAssertionState::held);
        EXPECT_EQ(reduceDisplayWakeAssertionState(state, DisplayWakeAssertionEvent::recordingEnded),
                  DisplayWakeAssertionState::idle);
    }
}

}  // namespace
}  // namespace quillbay
