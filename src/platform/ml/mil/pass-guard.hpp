#pragma once
// Which of a function's two forms, with the graph's passes and without, one tuple of input
// shapes runs: a pass that makes a shape slower is not applied to it. The forms are timed
// in turn once each is done with its plan's own trials (steps on the pool or alone), since
// those runs are slow on either form for as long as they last: so the choice does not hang
// on which trials happened to fall in which form's runs, nor on a stretch of time only one
// form's runs fell in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ml/mil/step-threads.hpp"

namespace platform::mil {

class PassGuard {
public:
    enum class Form : std::uint8_t { rewritten, plain };

    // The form the next prediction of the shape runs.
    Form next() const;
    // A prediction of the form and its time; onTrial when its plan was still timing its
    // steps or itself. The form the shape settles on with this run, if it does.
    std::optional<Form> record(Form form, std::chrono::nanoseconds took, bool onTrial);
    std::optional<Form> settled() const { return settled_; }

    // Runs of each form, its trials' runs not counted, whose fastest decide.
    static constexpr std::size_t trials = 3;
    // A form's runs after which those on trial count too (a plan whose steps keep trying).
    static constexpr std::size_t patience = StepThreads::mostTrialRuns;
    // The most predictions of a shape before it settles.
    static constexpr std::size_t mostRuns = 2 * (patience + 1 + trials);
    // Predictions shorter than this are not timed: a pass changes them by less than a busy
    // machine's noise, and a second plan and arena would cost more than it could gain.
    static constexpr std::chrono::microseconds timedFrom{1000};
    // The plain form must be faster by this much to be taken: the forms round differently,
    // and a shape should not flip between them on noise.
    static constexpr double margin = 1.05;

private:
    struct Runs {
        std::size_t all = 0;                // the first builds the form's plan and is not counted
        bool ready = false;                 // a run of it took no part in its plan's trials
        std::vector<std::int64_t> counted;  // nanoseconds, from once both forms were ready
    };
    Runs rewritten_, plain_;
    std::optional<Form> settled_;
};

}  // namespace platform::mil
