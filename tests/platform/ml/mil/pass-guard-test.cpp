#include "platform/ml/mil/pass-guard.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::mil {
namespace {

using std::chrono::microseconds;
using Form = PassGuard::Form;

// A stand-in for the machine: each form's prediction time (µs) by the index of its run and
// of the prediction, and how many of its first runs its plan spends on its own trials.
struct Machine {
    std::function<int(Form, std::size_t run, std::size_t prediction)> time;
    std::size_t rewrittenTrialRuns = 0, plainTrialRuns = 0;
};

struct Outcome {
    std::optional<Form> settled;
    std::vector<Form> order;  // the form of each prediction until it settled
};

// Predictions of one shape as the guard asks for them, until it settles (or 100).
Outcome run(const Machine& machine) {
    PassGuard guard;
    Outcome outcome;
    std::size_t rewritten = 0, plain = 0;
    while (!guard.settled() && outcome.order.size() < 100) {
        const Form form = guard.next();
        std::size_t& runs = form == Form::rewritten ? rewritten : plain;
        const bool onTrial = runs < (form == Form::rewritten ? machine.rewrittenTrialRuns : machine.plainTrialRuns);
        outcome.order.push_back(form);
        guard.record(form, microseconds(machine.time(form, runs, outcome.order.size() - 1)), onTrial);
        ++runs;
    }
    outcome.settled = guard.settled();
    EXPECT_LE(outcome.order.size(), PassGuard::mostRuns);
    return outcome;
}

// Steady times after a plan's own trials: the first run of each form builds its plan.
std::function<int(Form, std::size_t, std::size_t)> steady(int rewritten, int plain) {
    return [=](Form form, std::size_t run, std::size_t) { return (form == Form::rewritten ? rewritten : plain) * (run == 0 ? 5 : 1); };
}

TEST(PassGuard, KeepsThePlainFormOnlyWhereItIsFasterByTheMargin) {
    struct Case {
        const char* name;
        int rewritten, plain;  // µs
        Form settles;
    };
    const std::vector<Case> cases = {
        {"the passes make it faster", 8000, 10000, Form::rewritten},
        {"the passes make it slower", 10000, 8000, Form::plain},
        {"slower by less than the margin", 10300, 10000, Form::rewritten},
        {"slower by just over it", 10600, 10000, Form::plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run({.time = steady(c.rewritten, c.plain)});
        EXPECT_EQ(outcome.settled, c.settles);
        // Each form's first run builds its plan and its second finds it ready; then the
        // counted runs take turns.
        const std::vector<Form> order = {Form::rewritten, Form::rewritten, Form::plain, Form::plain, Form::rewritten,
                                         Form::plain,     Form::rewritten, Form::plain, Form::rewritten, Form::plain};
        EXPECT_EQ(outcome.order, order);
    }
}

// However slow or fast a form's runs are while its plan times its own steps, the choice is
// that of its runs after; and one run slowed by the machine among those does not decide.
TEST(PassGuard, DecidesTheSameWhateverHappensInThePlansOwnTrials) {
    const int rewritten = 10000, plain = 9000;  // plain clearly faster
    const std::vector<std::pair<const char*, Machine>> disturbed = {
        {"the rewritten form's trials fast", {.time = [](Form form, std::size_t run, std::size_t) { return form == Form::rewritten && run < 6 ? 2000 : (form == Form::rewritten ? rewritten : plain); },
                                              .rewrittenTrialRuns = 6}},
        {"the plain form's trials slow", {.time = [](Form form, std::size_t run, std::size_t) { return form == Form::plain && run < 7 ? 40000 : (form == Form::rewritten ? rewritten : plain); },
                                          .plainTrialRuns = 7}},
        {"both on trial for different counts of runs",
         {.time = [](Form form, std::size_t run, std::size_t) { return run < 4 ? (form == Form::rewritten ? 3000 : 30000) : (form == Form::rewritten ? rewritten : plain); },
          .rewrittenTrialRuns = 4, .plainTrialRuns = 2}},
        {"the machine three times slower from the end of the plain form's trials on, long after the rewritten form's",
         {.time = [](Form form, std::size_t, std::size_t prediction) { return (form == Form::rewritten ? rewritten : plain) * (prediction >= 10 ? 3 : 1); },
          .rewrittenTrialRuns = 2, .plainTrialRuns = 8}},
        {"a counted plain run held up by the machine",
         {.time = [](Form form, std::size_t run, std::size_t) { return form == Form::plain && run == 2 ? 50000 : (form == Form::rewritten ? rewritten : plain); }}},
    };
    const auto undisturbed = run({.time = steady(rewritten, plain)});
    ASSERT_EQ(undisturbed.settled, Form::plain);
    for (const auto& [name, machine] : disturbed) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(machine).settled, undisturbed.settled);
    }
}

TEST(PassGuard, AShortPredictionRunsRewrittenWithoutTryingThePlainForm) {
    const auto outcome = run({.time = steady(400, 100)});
    EXPECT_EQ(outcome.settled, Form::rewritten);
    EXPECT_EQ(outcome.order, (std::vector<Form>{Form::rewritten, Form::rewritten}));
}

// A plan whose steps never stop trying still settles: past a form's patience its runs count.
TEST(PassGuard, AFormAlwaysOnTrialIsCountedAfterItsPatience) {
    const auto outcome = run({.time = steady(10000, 8000), .plainTrialRuns = 1000});
    EXPECT_EQ(outcome.settled, Form::plain);
    std::size_t plainRuns = 0;
    for (Form form : outcome.order) plainRuns += form == Form::plain;
    EXPECT_EQ(plainRuns, PassGuard::patience + 1 + PassGuard::trials);
}

}  // namespace
}  // namespace platform::mil
