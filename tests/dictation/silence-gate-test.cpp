/*
 * Checks when dictation goes on waiting, inserts its words, gives up or reaches its cap. Each row
 * reports words, sound levels or voice to a new gate and then asks for the verdict at one moment;
 * the times are passed in, so no clock is involved.
 */
#include "dictation/silence-gate.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace dictation {
namespace {

using Verdict = SilenceGate::Verdict;

TEST(SilenceGate, Verdicts) {
    struct Case {
        const char* name;
        std::function<void(SilenceGate&)> events;
        double at;
        Verdict verdict;
    };
    // The limits are inclusive: exactly 2 s, 5 s and 120 s already change the verdict, and a level
    // of exactly 0.02 is loud. Once voice() has been called, the word end at 2.2 outlasts the
    // voice at 1.5 and gives 2.2 + 2 = 4.2, even though a word was heard at 4.0. At the cap, words
    // give cap and their absence gives giveUp.
    const std::vector<Case> cases = {
        {"nothing heard yet", [](SilenceGate&) {}, 4.9, Verdict::waiting},
        {"nothing heard for 5 s", [](SilenceGate&) {}, 5.0, Verdict::giveUp},
        {"a word, then 1.9 s", [](SilenceGate& g) { g.heard(1, 1.0); }, 2.9, Verdict::waiting},
        {"a word, then 2 s", [](SilenceGate& g) { g.heard(1, 1.0); }, 3.0, Verdict::insert},
        {"the same count again is no speech", [](SilenceGate& g) { g.heard(2, 1.0); g.heard(2, 2.5); }, 3.0, Verdict::insert},
        {"loud audio after a word is speech", [](SilenceGate& g) { g.heard(1, 1.0); g.level(0.02f, 2.0); }, 3.0, Verdict::waiting},
        {"quiet audio is not", [](SilenceGate& g) { g.heard(1, 1.0); g.level(0.019f, 2.0); }, 3.0, Verdict::insert},
        {"loud audio before any word is not",
         [](SilenceGate& g) { g.level(0.5f, 2.0); g.heard(1, 1.0); }, 3.0, Verdict::insert},
        {"once voiced, the level no longer counts",
         [](SilenceGate& g) { g.heard(1, 1.0); g.voice(false, 0.5); g.level(0.5f, 2.5); }, 3.0, Verdict::insert},
        {"voiced: the later of voice and word end",
         [](SilenceGate& g) { g.heard(1, 1.0); g.voice(true, 1.5); g.spoke(2.2); }, 4.1, Verdict::waiting},
        {"voiced: 2 s after the word end", [](SilenceGate& g) { g.heard(1, 4.0); g.voice(true, 1.5); g.spoke(2.2); }, 4.2, Verdict::insert},
        {"voiced without voice or word end: the speech", [](SilenceGate& g) { g.heard(1, 1.0); g.voice(false, 1.5); }, 2.9, Verdict::waiting},
        {"the cap with words", [](SilenceGate& g) { g.heard(3, 119.9); }, 120.0, Verdict::cap},
        {"the cap without", [](SilenceGate& g) { g.voice(true, 100); }, 120.0, Verdict::giveUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start time, pause after speech, wait for a first word, cap and loudness limit.
        SilenceGate gate(0, 2.0, 5.0, 120.0, 0.02f);
        c.events(gate);
        EXPECT_EQ(gate.verdict(c.at), c.verdict);
    }
    // The wait counts from the gate's start and not from zero: 10 + 5 = 15.
    SilenceGate late(10, 2.0, 5.0, 120.0, 0.02f);
    EXPECT_EQ(late.verdict(14.9), Verdict::waiting);
    EXPECT_EQ(late.verdict(15.0), Verdict::giveUp);
}

}  // namespace
}  // namespace dictation
