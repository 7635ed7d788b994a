/*
 * Checks how DictationVocabulary::correct chooses between plain alias replacement in the finished
 * text and the answer of an acoustic boost that has a time budget. BoostStandIn takes the boost's
 * place: it counts calls and either answers at once or blocks until its token is cancelled. Time
 * is a ManualScheduler, so the budget runs down only when the test advances it. The expected
 * values hold the text, whether the budget ran out, and the time spent on the boost, which is
 * absent if it was not asked.
 */
#include "pipeline/dictation-vocabulary.hpp"

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/concurrency/deadline-race.hpp"
#include "platform/concurrency/scheduler.hpp"

namespace pipeline {
namespace {

using namespace std::chrono_literals;
using transcription::VocabularyRescoring::Replacement;

// A leading U+2581 opens a new word, so a piece without it continues the last one: the third and
// fourth pieces below join into "kubectal".
sonavel::TokenTiming piece(const std::string& token, double start) { return {token, 0, start, start + 0.2, 1.0f}; }

// The recogniser heard "we use kubectal daily"; the text to type was tidied to "We use kubectal daily.".
const DictationTranscriber::Finished dictated{
    "We use kubectal daily.", {piece("\u2581we", 0), piece("\u2581use", 0.3), piece("\u2581kube", 0.6),
                               piece("ctal", 0.8), piece("\u2581daily", 1.1)}};
const std::vector<float> audio(16000, 0.1f);
const std::vector<tarnwick::VocabularyTerm> kubectl = {{"Kubectl", {"kubectal"}}};

struct BoostStandIn {
    std::vector<Replacement> answer;
    bool waitsUntilCancelled = false;
    std::atomic<int> calls{0};
    std::promise<void> entered;
    std::promise<void> cancelled;

    VocabularyBoost::Boost boost() {
        return [this](std::span<const sonavel::TokenTiming>, std::span<const float>,
                      const std::vector<tarnwick::VocabularyTerm>&, const platform::CancellationToken& token) {
            ++calls;
            entered.set_value();
            if (waitsUntilCancelled) {
                std::mutex lock;
                // Nothing notifies this condition and its predicate stays false, so only a stop
                // request on the token ends the wait.
                std::condition_variable_any never;
                std::unique_lock guard(lock);
                never.wait(guard, token.stopToken(), [] { return false; });
                cancelled.set_value();
            }
            return answer;
        };
    }
};

TEST(DictationVocabulary, WithoutABoostToAskOnlyTheAliasesApply) {
    struct Case {
        const char* name;
        DictationTranscriber::Finished finished;
        std::vector<tarnwick::VocabularyTerm> terms;
        std::vector<float> samples;
        std::string text;
    };
    // Each row takes away one thing the boost needs. The aliases still work on the tidied text, so
    // its capital and full stop remain, and even the term too short for the boost is replaced.
    const std::vector<Case> cases = {
        {"no terms", dictated, {}, audio, "We use kubectal daily."},
        {"only short terms", dictated, {{"K8", {"kubectal"}}}, audio, "We use K8 daily."},
        {"no token timings", {dictated.text, {}}, kubectl, audio, "We use Kubectl daily."},
        {"no samples", dictated, kubectl, {}, "We use Kubectl daily."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoostStandIn standIn;
        const auto corrected = DictationVocabulary::correct(c.finished, c.samples, c.terms,
                                                            DictationVocabulary::boostBudget, standIn.boost());
        // The missing duration tells a boost that was not asked from one that answered in 0ns.
        EXPECT_EQ(corrected, (DictationVocabulary::Corrected{c.text, false, std::nullopt}));
        EXPECT_EQ(standIn.calls, 0);
    }
}

TEST(DictationVocabulary, TheBoostCountsOnlyWithinTheBudget) {
    auto scheduler = std::make_shared<platform::ManualScheduler>();
    // In time with rules: the text follows the word segments, then the aliases (none apply here).
    {
        BoostStandIn standIn;
        standIn.answer = {{"kubectal", "Kubectl"}};
        // "cube" is not in the text, so the boost's rule alone makes the change. The result is
        // built from the token pieces, hence the small "we" and no full stop.
        const auto corrected = DictationVocabulary::correct(dictated, audio, {{"Kubectl", {"cube"}}}, 300ms,
                                                            standIn.boost(), scheduler);
        EXPECT_EQ(corrected, (DictationVocabulary::Corrected{"we use Kubectl daily", false, 0ns}));
    }
    // In time with nothing to change: the alias text, and no time-out.
    {
        BoostStandIn standIn;
        // An empty answer leaves the tidied text in place, with the alias applied to it.
        const auto corrected =
            DictationVocabulary::correct(dictated, audio, kubectl, 300ms, standIn.boost(), scheduler);
        EXPECT_EQ(corrected, (DictationVocabulary::Corrected{"We use Kubectl daily.", false, 0ns}));
    }
    // Too late: the alias text after the budget, and the boost is cancelled.
    {
        BoostStandIn standIn;
        standIn.answer = {{"daily", "Daily"}};
        standIn.waitsUntilCancelled = true;
        // correct blocks until the budget is gone, so it needs a thread of its own while this one
        // moves the clock.
        auto correcting = std::async(std::launch::async, [&] {
            return DictationVocabulary::correct(dictated, audio, kubectl, 300ms, standIn.boost(), scheduler);
        });
        // The clock may move only once the boost is running, so that the 300 ms are spent on it.
        standIn.entered.get_future().wait();
        // At 299 ms the call must still be waiting; the last millisecond ends it. The late "Daily"
        // must not reach the text.
        scheduler->advance(299ms);
        EXPECT_EQ(correcting.wait_for(0s), std::future_status::timeout);
        scheduler->advance(1ms);
        EXPECT_EQ(correcting.get(), (DictationVocabulary::Corrected{"We use Kubectl daily.", true, 300ms}));
        standIn.cancelled.get_future().wait();
        platform::awaitRaceOperations();  // the cancelled boost still reads the stand-in
    }
}

}  // namespace
}  // namespace pipeline
