/*
 * Checks when the record button is held back and what it says meanwhile. A phase and the readiness
 * of the models give either no gate or a gate with a title and a detail.
 */
#include "quillbay/recording/model/record-gate.hpp"

#include <gtest/gtest.h>

namespace quillbay {
namespace {

using Phase = PanelHold::Phase;

TEST(RecordGate, ReasonByPhaseAndModels) {
    struct Case {
        Phase phase;
        bool modelsReady;
        std::optional<RecordGate> expected;
    };
    // A busy phase wins over missing models, so the gate names the phase there. While recording
    // there is no gate even without models, which keeps the stop reachable.
    const Case cases[] = {
        {Phase::idle, true, std::nullopt},
        {Phase::idle, false, RecordGate::modelsLoading()},
        {Phase::saved, true, std::nullopt},
        {Phase::saved, false, RecordGate::modelsLoading()},
        {Phase::failed, true, std::nullopt},
        {Phase::failed, false, RecordGate::modelsLoading()},
        {Phase::requesting, true, RecordGate::busy(Phase::requesting)},
        {Phase::requesting, false, RecordGate::busy(Phase::requesting)},
        {Phase::saving, true, RecordGate::busy(Phase::saving)},
        {Phase::saving, false, RecordGate::busy(Phase::saving)},
        {Phase::recording, true, std::nullopt},
        {Phase::recording, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // Gives a different number for each pair: a phase with value 3 traces as 6 without models
        // and 7 with them.
        SCOPED_TRACE(static_cast<int>(c.phase) * 2 + c.modelsReady);
        EXPECT_EQ(RecordGate::reason(c.phase, c.modelsReady), c.expected);
    }
}

TEST(RecordGate, TitlesAndDetails) {
    struct Case {
        RecordGate gate;
        const char* title;
        const char* detail;
    };
    const Case cases[] = {
        {RecordGate::busy(Phase::saving), "Saving\u2026", ""},
        {RecordGate::modelsLoading(), "Getting the models ready", "One-time setup after an update. Nothing leaves this computer."},
        {RecordGate::busy(Phase::requesting), "One moment\u2026", ""},
        {RecordGate::busy(Phase::idle), "One moment\u2026", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.gate.title(), c.title);
        EXPECT_EQ(c.gate.detail(), c.detail);
        EXPECT_FALSE(c.gate.blocksStopping());
    }
    // Gates of the same kind still differ by their phase.
    EXPECT_NE(RecordGate::busy(Phase::saving), RecordGate::busy(Phase::requesting));
}

}  // namespace
}  // namespace quillbay
