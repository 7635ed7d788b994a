/*
 * Checks the decisions that lead from an output device to what is captured. The device's
 * transport, data source and use as an input give a route, and that route, the permission and the
 * wish for a screen recording give the plan for video and system audio. The text form of a route
 * is checked in both directions.
 */
#include "quillbay/recording/model/output-route.hpp"

#include <gtest/gtest.h>

namespace quillbay {
namespace {

using R = AudioOutputRoute;
using S = BuiltInOutputSource;
using T = AudioTransport;

TEST(OutputRouteDecision, DecideTable) {
    struct Case {
        const char* name;
        T transport;
        S source;
        bool alsoInput;
        R route;
    };
    // Bluetooth, or a device that is also the input, gives headphones. Otherwise the data source
    // matters for the built-in output alone: a display that claims headphones still plays into the
    // room, and so does an unknown built-in source.
    const Case cases[] = {
        {"Bluetooth earphones", T::bluetooth, S::unknown, false, R::intoHeadphones},
        {"USB headset that is also the input", T::usb, S::unknown, true, R::intoHeadphones},
        {"USB speakers", T::usb, S::unknown, false, R::intoTheRoom},
        {"built-in with headphones plugged in", T::builtIn, S::headphones, false, R::intoHeadphones},
        {"built-in speakers", T::builtIn, S::speaker, false, R::intoTheRoom},
        {"built-in, data source unknown", T::builtIn, S::unknown, false, R::intoTheRoom},
        {"HDMI display", T::displayLink, S::headphones, false, R::intoTheRoom},
        {"network receiver", T::airPlay, S::unknown, false, R::intoTheRoom},
        {"other", T::other, S::headphones, false, R::intoTheRoom},
        {"other, also the input", T::other, S::speaker, true, R::intoHeadphones},
    };
    for (const Case& c : cases) EXPECT_EQ(OutputRouteDecision::decide(c.transport, c.source, c.alsoInput), c.route) << c.name;
}

TEST(ScreenCaptureDecision, PlanTable) {
    struct Case {
        bool wantsScreen;
        bool permitted;
        R route;
        bool video;
        bool audio;
        bool needsStream;
    };
    // Video needs the wish and the permission; audio needs the permission and headphones, whether
    // or not the screen is wanted. Either one needs a stream, so audio alone opens it too.
    const Case cases[] = {
        {true, false, R::intoHeadphones, false, false, false}, {false, false, R::intoTheRoom, false, false, false},
        {false, true, R::intoTheRoom, false, false, false},    {false, true, R::intoHeadphones, false, true, true},
        {true, true, R::intoTheRoom, true, false, true},       {true, true, R::intoHeadphones, true, true, true},
    };
    for (const Case& c : cases) {
        const auto plan = ScreenCaptureDecision::plan(c.wantsScreen, c.permitted, c.route);
        EXPECT_EQ(plan, (ScreenCaptureDecision::Plan{c.video, c.audio}));
        EXPECT_EQ(plan.needsStream(), c.needsStream);
        // The separate audio decision must agree with the plan, or the two would differ on whether
        // system audio is recorded.
        EXPECT_EQ(SystemAudioDecision::capture(c.permitted, c.route), c.audio);
    }
}

TEST(AudioOutputRoute, RawValuesMatchExactly) {
    for (R route : {R::intoTheRoom, R::intoHeadphones}) EXPECT_EQ(audioOutputRoute(rawValue(route)), route);
    EXPECT_EQ(rawValue(R::intoHeadphones), "intoHeadphones");
    // Matching is case-sensitive, and unknown text gives no route rather than a default one.
    EXPECT_FALSE(audioOutputRoute("intoheadphones"));
    EXPECT_FALSE(audioOutputRoute("IntoTheRoom"));
    EXPECT_FALSE(audioOutputRoute(""));
}

}  // namespace
}  // namespace quillbay
