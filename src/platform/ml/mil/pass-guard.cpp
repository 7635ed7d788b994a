#include "platform/ml/mil/pass-guard.hpp"

#include <algorithm>

namespace platform::mil {

PassGuard::Form PassGuard::next() const {
    if (settled_) return *settled_;
    // The rewritten form runs twice first, so that a shape too short to time settles before
    // a plain plan is made.
    if (rewritten_.all < 2) return Form::rewritten;
    if (plain_.all == 0) return Form::plain;
    // The form short of counted runs (still on trial) goes on; else they take turns.
    if (rewritten_.counted.size() != plain_.counted.size()) return rewritten_.counted.size() < plain_.counted.size() ? Form::rewritten : Form::plain;
    return plain_.all < rewritten_.all ? Form::plain : Form::rewritten;
}

std::optional<PassGuard::Form> PassGuard::record(Form form, std::chrono::nanoseconds took, bool onTrial) {
    if (settled_) return std::nullopt;
    Runs& runs = form == Form::rewritten ? rewritten_ : plain_;
    ++runs.all;
    // One run of the rewritten form under the limit after its first is enough: on a busy
    // machine a short prediction is sometimes held for longer than it ran.
    if (form == Form::rewritten && runs.all >= 2 && took < timedFrom) return settled_ = Form::rewritten;
    if (runs.all == 1 || (onTrial && runs.all <= patience)) return std::nullopt;
    runs.counted.push_back(took.count());
    if (rewritten_.counted.size() < trials || plain_.counted.size() < trials) return std::nullopt;
    // The fastest of each: a busy machine only ever adds to a time.
    const auto fastest = [](const Runs& runs) { return static_cast<double>(*std::min_element(runs.counted.begin(), runs.counted.end())); };
    return settled_ = fastest(rewritten_) > margin * fastest(plain_) ? Form::plain : Form::rewritten;
}

}  // namespace platform::mil
