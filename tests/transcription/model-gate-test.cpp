/*
 * Tables of inputs and expected results pin down the rules that decide when the app may go on with
 * its speech models. The gate combines two readiness signals into one state, the readiness wait
 * sets limits on waiting and flushing, and the memory budget compares a byte count with what the
 * models need. The functions are called directly with plain values, so no clock, model or device
 * is involved.
 */
#include "transcription/model-gate.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "transcription/memory-budget.hpp"
#include "transcription/model-readiness-wait.hpp"

namespace transcription {
namespace {

using State = ModelGateState;
using Event = ModelGateEvent;

TEST(ModelGate, ReduceOverEveryStateAndEvent) {
    // Serves as start and as expected result, so the rows also check that a later event leaves the
    // model and the reason of the first failure untouched.
    const State fail = State::failed(GateModel::labels, "no disk");
    struct Case {
        const char* name;
        State from;
        Event event;
        State expected;
    };
    // The loading flags stand for transcription and labels, in that order. Either may arrive
    // first, and the second turns the state to ready: loading(true, false) with labelsReady gives
    // ready, not loading(true, true). A start resets from loading, failed or ready, whereas a
    // retry acts on a failure alone, so a stray one can't throw away progress.
    const Case cases[] = {
        {"start from loading", State::loading(true, false), Event::started(), State::loading(false, false)},
        {"start from failed", fail, Event::started(), State::loading(false, false)},
        {"start from ready", State::ready(), Event::started(), State::loading(false, false)},
        {"transcription first", State::loading(false, false), Event::transcriptionReady(), State::loading(true, false)},
        {"transcription twice", State::loading(true, false), Event::transcriptionReady(), State::loading(true, false)},
        {"transcription after labels", State::loading(false, true), Event::transcriptionReady(), State::ready()},
        {"labels first", State::loading(false, false), Event::labelsReady(), State::loading(false, true)},
        {"labels after transcription", State::loading(true, false), Event::labelsReady(), State::ready()},
        {"ready events once failed", fail, Event::transcriptionReady(), fail},
        {"labels once ready", State::ready(), Event::labelsReady(), State::ready()},
        {"failure while loading", State::loading(true, false), Event::failed(GateModel::transcription, "x"),
         State::failed(GateModel::transcription, "x")},
        {"the first failure wins", fail, Event::failed(GateModel::transcription, "y"), fail},
        {"failure after ready", State::ready(), Event::failed(GateModel::labels, "z"), State::ready()},
        {"retry while loading", State::loading(false, true), Event::retry(), State::loading(false, true)},
        {"retry from failed", fail, Event::retry(), State::loading(false, false)},
        {"retry from ready", State::ready(), Event::retry(), State::ready()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ModelGate::reduce(c.from, c.event), c.expected);
    }
}

TEST(ModelGate, ProgressAndFailureTitles) {
    EXPECT_EQ(ModelGate::progress(State::loading(false, false)), 0.0);
    EXPECT_EQ(ModelGate::progress(State::loading(true, false)), 0.5);
    EXPECT_EQ(ModelGate::progress(State::loading(false, true)), 0.5);
    // No row of the table above ends in this state, since the second signal gives ready, but
    // progress must still count both halves.
    EXPECT_EQ(ModelGate::progress(State::loading(true, true)), 1.0);
    // A failure shows no progress, even if one model had been ready before it.
    EXPECT_EQ(ModelGate::progress(State::failed(GateModel::labels, "r")), 0.0);
    EXPECT_EQ(ModelGate::progress(State::ready()), 1.0);
    EXPECT_EQ(ModelGate::failureTitle(GateModel::transcription), "Couldn't prepare Live transcription");
    EXPECT_EQ(ModelGate::failureTitle(GateModel::labels), "Couldn't prepare Speaker labels");
}

TEST(ModelReadinessWait, WaitsAndFlushBounds) {
    EXPECT_EQ(ModelReadinessWait::limit(true), 60.0);
    // A limit of 0 means no wait at all, because keepWaiting() needs the time waited to be below
    // the limit and 0 is not below 0.
    EXPECT_EQ(ModelReadinessWait::limit(false), 0.0);
    struct Wait {
        bool preparing, ready;
        double waited, limit;
        bool expected;
    };
    // Waiting goes on only while models are being prepared, are not ready and the limit isn't
    // reached: 59.9 of 60 continues, 60 stops. A NaN time stops it too; otherwise a broken clock
    // value could hold the wait open.
    const Wait waits[] = {
        {true, false, 0, 0, false},   // models not on disk: never waited for
        {true, false, 59.9, 60, true}, {true, false, 60, 60, false}, {false, false, 1, 60, false},
        {true, true, 1, 60, false},   {true, false, NAN, 60, false},
    };
    for (const Wait& w : waits) {
        SCOPED_TRACE(w.waited);
        EXPECT_EQ(ModelReadinessWait::keepWaiting(w.preparing, w.ready, w.waited, w.limit), w.expected);
    }
    struct Flush {
        double sinceProgress, elapsed;
        bool expected;
    };
    // Two strict bounds apply together: less than 6 since the last progress and less than 3600 in
    // all. Steady progress can't pass the second, as 0 and 3600 shows, and NaN ends the flush.
    const Flush flushes[] = {{5.99, 3599, true}, {6, 0, false}, {6, 3599, false}, {0, 3600, false}, {NAN, 1, false}};
    for (const Flush& f : flushes) {
        SCOPED_TRACE(f.sinceProgress);
        EXPECT_EQ(ModelReadinessWait::keepFlushing(f.sinceProgress, f.elapsed), f.expected);
    }
    // The deadline has a floor of 6. An input of 40 adds 10 to it, and a negative one counts as
    // zero rather than shortening it.
    EXPECT_EQ(ModelReadinessWait::flushDeadline(40), 16.0);
    EXPECT_EQ(ModelReadinessWait::flushDeadline(0), 6.0);
    EXPECT_EQ(ModelReadinessWait::flushDeadline(-3), 6.0);
}

TEST(MemoryBudget, AllowsAndShortage) {
    // A reading of 0 is let through although it is below the budget, so zero must not be taken for
    // a shortage.
    EXPECT_TRUE(MemoryBudget::allows(0, MemoryBudget::liveModels));
    // 1200 * 1024 * 1024 is 1,258,291,200: exactly that much is enough, one byte less is refused.
    EXPECT_FALSE(MemoryBudget::allows(1'258'291'199, MemoryBudget::liveModels));
    EXPECT_TRUE(MemoryBudget::allows(1'258'291'200, MemoryBudget::liveModels));
    EXPECT_EQ(MemoryBudget::liveModels, 1200ull * 1024 * 1024);
    EXPECT_EQ(MemoryBudget::enhance, 1000ull * 1024 * 1024);
    EXPECT_EQ(MemoryBudget::shortage(DeviceKind::iPhone),
              "This iPhone doesn't have enough memory for the on-device speech models.");
    EXPECT_EQ(MemoryBudget::shortage(DeviceKind::iPad), "This iPad doesn't have enough memory for the on-device speech models.");
    // A shortage is recognised from the message text, so the wording and this check have to change
    // together. The same sentence about a Mac is not recognised.
    EXPECT_TRUE(MemoryBudget::isShortage(MemoryBudget::shortage(DeviceKind::iPad)));
    EXPECT_FALSE(MemoryBudget::isShortage("This Mac doesn't have enough memory for the on-device speech models."));
}

}  // namespace
}  // namespace transcription
