/*
 * Shows one pill in a series of posed states at the middle of the main screen, waits for each to
 * settle and tests its frame, visibility and opacity. The display, queue, pill and console all
 * come in through the effects, so the check itself does not depend on where they come from. The
 * entry without arguments builds the live effects, or reports the display's problem as a failed
 * verdict when there are none.
 */
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/host/x11-display.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/screens.hpp"
#include "quillbay/checks/self-test.hpp"
#include "quillbay/dictation/view/dictation-pill.hpp"

namespace quillbay::SelfTest {

using platform::JsonValue;
using platform::ui::Rect;
using dictation::PillState;

namespace {

// The name becomes the key of the pose's frame in the verdict.
struct PosedState {
    const char* name;
    PillState state;
};

// Built once, on the first call, and posed in this order. Listening appears both without words and
// with a long line, so an empty and a filled text are both laid out.
const std::vector<PosedState>& posedStates() {
    static const std::vector<PosedState> states = {
        {"gettingReady", PillState::gettingReady()},
        {"listening", PillState::listening(0.5f, "")},
        {"listeningWords", PillState::listening(0.5f, "so the plan for this week is to ship the pill")},
        {"typing", PillState::typing()},
        {"message", PillState::message("Can't dictate into a password field")},
    };
    return states;
}

// Edges may touch: in an outer rect from 0 to 100, an inner one at x 60 passes with width 40 and
// fails with 41.
bool contains(const Rect& outer, const Rect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.maxX() <= outer.maxX() && inner.maxY() <= outer.maxY();
}

// "712,433 148x36": each number truncated.
std::string frameText(const Rect& frame) {
    // Truncation goes towards zero, so -3.7 prints as -3. Only the printed text is cut; the check
    // compares the full values.
    const auto whole = [](double value) { return static_cast<std::int64_t>(std::trunc(value)); };
    return fmt::format("{},{} {}x{}", whole(frame.x), whole(frame.y), whole(frame.width), whole(frame.height));
}

}  // namespace

std::optional<PillCheckEffects> PillCheckEffects::live() {
    // Tested before the application is set up, so without a usable display no window work begins.
    if (platform::x11DisplayProblem()) return std::nullopt;
    platform::ui::ensureApplication();
    PillCheckEffects live;
    // A borrowed pointer to the shared queue; the effects do not own it.
    live.mainQueue = &platform::MainQueue::shared();
    live.mainScreenFrame = []() -> std::optional<Rect> {
        for (const auto& screen : platform::ui::screens())
            if (screen.isMain) return screen.visibleFrame;
        return std::nullopt;
    };
    live.makePill = [] { return std::make_unique<dictation::DictationPill>(); };
    live.processWindowEvents = [] { platform::ui::processEvents(0); };
    live.console = Console::standardOutput();
    return live;
}

int pillCheck(const PillCheckEffects& effects) {
    const Rect screen = effects.mainScreenFrame ? effects.mainScreenFrame().value_or(Rect{}) : Rect{};
    // A caret-sized anchor, 2 by 18, placed at the centre: a screen at 0,0 of 1920x1080 puts it at
    // 960,540.
    const ::dictation::Anchor anchor{::dictation::Anchor::Kind::caret, Rect(screen.midX(), screen.midY(), 2, 18)};
    const std::unique_ptr<dictation::DictationPill> pill = effects.makePill();
    pill->show(PillState::gettingReady(), anchor);

    bool ok = true;
    JsonValue::Object frames;
    for (const PosedState& posed : posedStates()) {
        // Shown already: the content is replaced in place and laid out beside the anchor.
        pill->show(posed.state, anchor);
        // The deadline is computed anew for each pose, so a slow one does not use up the next
        // one's time. Window events are pumped during the wait, before the frame is read.
        runLoopWait(*effects.mainQueue, [] { return true; }, secondsFromNow(pillSettleSeconds), [&] {
            if (effects.processWindowEvents) effects.processWindowEvents();
            return false;
        });
        const Rect frame = pill->frame();
        // Recorded before the test, so a failing pose still shows its frame in the verdict.
        frames.emplace_back(posed.name, JsonValue::string(frameText(frame)));
        const bool passes = frame.width >= pillMinimumSide && frame.height >= pillMinimumSide && contains(screen, frame) &&
                            pill->isOnScreen() && pill->opacity() > 0;
        // ok is only ever cleared, and the loop goes on, so one failure neither hides later poses
        // nor is undone by them.
        if (!passes) ok = false;
    }
    // Hidden only after the last pose, because being on screen is part of each test.
    pill->hide();

    Verdict verdict;
    verdict.set("ok", JsonValue::boolean(ok));
    verdict.set("frames", JsonValue::object(std::move(frames)));
    return effects.console.finish(verdict, ok);
}

int pillCheck() {
    if (auto effects = PillCheckEffects::live()) return pillCheck(*effects);
    Verdict verdict;
    // live() is empty only when the display reports a problem, so the dereference relies on the
    // second call reporting it again.
    return Console::standardOutput().fail(verdict, *platform::x11DisplayProblem());
}

}  // namespace quillbay::SelfTest
