// The pill check over the real pill, offscreen: the main screen's frame and the pill's
// screens are the test's, so that a state can be made to fall outside.

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "quillbay/checks/self-test.hpp"
#include "quillbay/dictation/view/dictation-pill.hpp"

namespace quillbay::SelfTest {
namespace {

using platform::JsonValue;
using platform::ui::Rect;

struct OffscreenPillCheck {
    // The pill is placed over pillScreens; the check holds it against mainScreen.
    OffscreenPillCheck(std::optional<Rect> mainScreen, std::vector<Rect> pillScreens, bool reduceMotion) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        effects.mainQueue = &queue;
        effects.mainScreenFrame = [mainScreen] { return mainScreen; };
        effects.makePill = [this, pillScreens, reduceMotion] {
            dictation::DictationPill::Effects pill;
            pill.screens = [pillScreens] { return pillScreens; };
            pill.reduceMotion = [reduceMotion] { return reduceMotion; };
            pill.blends = [] { return true; };
            pill.scheduler = platform::Scheduler::shared();
            pill.queue = &queue;
            return std::make_unique<dictation::DictationPill>(std::move(pill));
        };
        effects.console.write = [this](std::string_view piece) { printed += piece; };
    }
    int run() { return pillCheck(effects); }
    JsonValue verdict() const { return JsonValue::parse(printed); }

    platform::MainQueue queue;
    PillCheckEffects effects;
    std::string printed;
};

std::vector<std::string> frameNames(const JsonValue& verdict) {
    std::vector<std::string> names;
    for (const auto& member : verdict.at("frames").asObject()) names.push_back(member.first);
    return names;
}

const std::vector<std::string> everyPosedState{"gettingReady", "listening", "listeningWords", "message", "typing"};

TEST(PillCheck, EveryStatePassesOnAScreenWithRoomAfterTheFadeIn) {
    // The fade runs on the real clock: the 0.2 s settle has to cover it.
    OffscreenPillCheck check(Rect{0, 0, 1440, 875}, {{0, 0, 1440, 875}}, false);
    EXPECT_EQ(check.run(), 0) << check.printed;
    const JsonValue verdict = check.verdict();
    EXPECT_TRUE(verdict.at("ok").asBool());
    EXPECT_EQ(frameNames(verdict), everyPosedState);
    // The live row is 280 × 32, 16 points left of the caret at the centre and 8 above it.
    EXPECT_EQ(verdict.at("frames").at("listening").asString(), "704,463 280x32");
    EXPECT_TRUE(check.printed.ends_with("}\n"));
}

TEST(PillCheck, AStateOutsideTheMainScreenFailsAndEveryStateIsStillReported) {
    struct Case {
        const char* what;
        std::optional<Rect> mainScreen;
    };
    const Case cases[] = {
        // The pill's own screens give it room; the main screen's frame is narrower than the live row.
        {"a narrow main screen", Rect{620, 400, 260, 200}},
        {"no main screen", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OffscreenPillCheck check(c.mainScreen, {{0, 0, 1440, 875}}, true);
        EXPECT_EQ(check.run(), 1);
        const JsonValue verdict = check.verdict();
        EXPECT_FALSE(verdict.at("ok").asBool());
        EXPECT_EQ(frameNames(verdict), everyPosedState);
    }
}

}  // namespace
}  // namespace quillbay::SelfTest
