#include "platform/ml/mil/pass-guard.hpp"

#include <algorithm>

namespace platform::mil {

PassGuard::Form PassGuard::next() const {
    if (settled_) return *settled_;
    // The rewritten form runs twice first, so that a shape too short to time settles before
    // a plain plan is made.
    if (rewritten_.all < 2) return Form::rewritten;
    if (plain_.all == 0) return Form::plain;
    // A form whose plan is still on its own trials goes on until it is done with them; then
    // they take turns, so that the runs compared come from the same stretch of time.
    if (!rewritten_.ready) return Form::rewritten;
    if (!plain_.ready) return Form::plain;
    return plain_.counted.size() < rewritten_.counted.size() ? Form::plain : Form::rewritten;
}

std::optional<PassGuard::Form> PassGuard::record(Form form, std::chrono::nanoseconds took, bool onTrial) {
    if (settled_) return std::nullopt;
    Runs& runs = form == Form::rewritten ? rewritten_ : plain_;
    ++runs.all;
    // One run of the rewritten form under the limit after its first is enough: on a busy
    // machine a short prediction is sometimes held for longer than it ran.
    if (form == Form::rewritten && runs.all >= 2 && took < timedFrom) return settled_ = Form::rewritten;
    if (runs.all == 1 || (onTrial && runs.all <= patience)) return std::nullopt;
    // Counted only once both are ready: a run of one while the other still tries its ways
    // is from another stretch of time.
    const bool bothReady = rewritten_.ready && plain_.ready;
    runs.ready = true;
    if (!bothReady) return std::nullopt;
    runs.counted.push_back(took.count());
    if (rewritten_.counted.size() < trials || plain_.counted.size() < trials) return std::nullopt;
    // The fastest of each: a busy machine only ever adds to a time.
    const auto fastest = [](const Runs& runs) { return static_cast<double>(*std::min_element(runs.counted.begin(), runs.counted.end())); };
    return settled_ = fastest(rewritten_) > margin * fastest(plain_) ? Form::plain : Form::rewritten;
}

}  // namespace platform::mil
