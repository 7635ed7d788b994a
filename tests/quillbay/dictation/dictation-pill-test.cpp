// The pill's floating window offscreen, on a clock the test moves: where it goes, its fades
// in and out, and the states swapped in place.

#include "quillbay/dictation/view/dictation-pill.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "dictation/pill-placement.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/panel-window.hpp"
#include "quillbay/dictation/model/dictation-texts.hpp"

namespace quillbay::dictation {
namespace {

using platform::ui::Rect;

struct PillOnAClock {
    explicit PillOnAClock(bool blends = true, bool reduceMotion = false) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        DictationPill::Effects effects;
        effects.screens = [] { return std::vector<Rect>{{0, 0, 1440, 875}}; };
        effects.reduceMotion = [reduceMotion] { return reduceMotion; };
        effects.blends = [blends] { return blends; };
        effects.scheduler = scheduler;
        effects.queue = &queue;
        pill = std::make_unique<DictationPill>(std::move(effects));
    }
    // Moves the clock in the fade's steps, running what each step posts.
    void advance(double seconds) {
        for (double moved = 0; moved < seconds - 1e-9; moved += DictationPill::fadeStep) {
            scheduler->advance(platform::Scheduler::seconds(std::min(DictationPill::fadeStep, seconds - moved)));
            queue.runPending();
        }
    }
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    platform::MainQueue queue;
    std::unique_ptr<DictationPill> pill;
};

const ::dictation::Anchor caret{::dictation::Anchor::Kind::caret, {500, 300, 2, 18}};

TEST(DictationPill, GoesBesideItsAnchorAtItsOwnSize) {
    PillOnAClock clock;
    // A live row is 280 points wide: 8 points above the caret, 16 to its left.
    clock.pill->show(PillState::listening(0.3f, ""), caret);
    EXPECT_EQ(clock.pill->frame(), Rect(484, 326, 280, 32));
    EXPECT_TRUE(clock.pill->window().clickThrough());
    EXPECT_FALSE(clock.pill->window().isKey());

    // A message in place: its own width, the same place, the text in the tree.
    clock.pill->show(PillState::message(DictationTexts::microphoneUnavailable), caret);
    const Rect frame = clock.pill->frame();
    EXPECT_LT(frame.width, 280);
    EXPECT_EQ(frame.height, 32);
    const auto origin = ::dictation::PillPlacement::origin({frame.width, frame.height}, caret, {{0, 0, 1440, 875}});
    EXPECT_EQ(frame.x, origin.x);
    EXPECT_EQ(frame.y, origin.y);
    EXPECT_EQ(clock.pill->state(), PillState::message(DictationTexts::microphoneUnavailable));
    EXPECT_NE(clock.pill->window().host().accessibilityTree().find(DictationTexts::microphoneUnavailable), nullptr);

    // Near the screen's top it goes below the caret.
    clock.pill->show(PillState::typing(), {::dictation::Anchor::Kind::caret, {500, 860, 2, 14}});
    EXPECT_EQ(clock.pill->frame(), Rect(484, 820, 280, 32));
}

TEST(DictationPill, FadesInOnceAndAShowDuringTheFadeOutKeepsIt) {
    PillOnAClock clock;
    clock.pill->show(PillState::gettingReady(), caret);
    EXPECT_TRUE(clock.pill->isOnScreen());
    EXPECT_EQ(clock.pill->opacity(), 0);
    clock.advance(0.06);
    EXPECT_GT(clock.pill->opacity(), 0.2);
    EXPECT_LT(clock.pill->opacity(), 0.8);
    clock.advance(0.07);
    EXPECT_EQ(clock.pill->opacity(), 1);

    // Shown already: new content, no second fade.
    clock.pill->show(PillState::listening(0.5f, "hello"), caret);
    EXPECT_EQ(clock.pill->opacity(), 1);

    clock.pill->hide();
    EXPECT_FALSE(clock.pill->isShown());
    EXPECT_FALSE(clock.pill->anchor().has_value());
    clock.advance(0.06);
    EXPECT_TRUE(clock.pill->isOnScreen());
    const double halfway = clock.pill->opacity();
    EXPECT_GT(halfway, 0);
    EXPECT_LT(halfway, 1);

    // Back before the fade-out ends: it fades in again and stays.
    clock.pill->show(PillState::typing(), caret);
    EXPECT_TRUE(clock.pill->isShown());
    clock.advance(0.3);
    EXPECT_TRUE(clock.pill->isOnScreen());
    EXPECT_EQ(clock.pill->opacity(), 1);

    clock.pill->hide();
    clock.advance(0.11);
    EXPECT_TRUE(clock.pill->isOnScreen());
    clock.advance(0.03);
    EXPECT_FALSE(clock.pill->isOnScreen());
    EXPECT_EQ(clock.pill->opacity(), 0);
    clock.pill->hide();  // hidden already: nothing happens
    EXPECT_FALSE(clock.pill->isOnScreen());
}

TEST(DictationPill, ShowsAndHidesAtOnceWithoutBlendingOrWithLessMotion) {
    for (const auto& [blends, reduceMotion] : {std::pair{false, false}, std::pair{true, true}}) {
        SCOPED_TRACE(blends ? "less motion" : "no compositing manager");
        PillOnAClock clock(blends, reduceMotion);
        clock.pill->show(PillState::listening(0, ""), caret);
        EXPECT_TRUE(clock.pill->isOnScreen());
        EXPECT_EQ(clock.pill->opacity(), 1);
        clock.pill->hide();
        EXPECT_FALSE(clock.pill->isOnScreen());
        clock.pill->show(PillState::typing(), caret);
        EXPECT_TRUE(clock.pill->isOnScreen());
        EXPECT_EQ(clock.pill->opacity(), 1);
    }
}

}  // namespace
}  // namespace quillbay::dictation
