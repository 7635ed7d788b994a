/*
 * Splits each partial transcript at its last punctuation mark, adding the front to the committed
 * text and replacing the ghost text with the rest. A partial without a mark becomes ghost text as
 * a whole and, if timeouts may commit, starts the debounce timer. The end of an utterance, a
 * manual commit and the timer all move the ghost text over through the same helper. The texts, the
 * timer and the callback live in a shared State behind one mutex, which the timer's task reaches
 * through a weak pointer. Each operation builds its update and reports it before releasing that
 * mutex.
 */
#include "sonavel/shared/punctuation-commit-layer.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "platform/concurrency/timer.hpp"
#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

// A character counts as white space when its first scalar does.
bool isWhiteSpace(std::string_view character) {
    auto scalars = platform::toScalars(character);
    return !scalars.empty() && platform::isWhiteSpace(scalars.front());
}

platform::Scheduler::Duration durationOf(double seconds) {
    std::chrono::duration<double> requested(seconds);
    // Clamped before the cast, because a timeout such as 1e300 seconds may not be representable as
    // a Duration.
    if (requested >= platform::Scheduler::Duration::max()) return platform::Scheduler::Duration::max();
    return std::chrono::duration_cast<platform::Scheduler::Duration>(requested);
}

}  // namespace

// Held by shared pointer so that a timer task already running can keep it alive while the layer is
// being destroyed.
struct PunctuationCommitLayer::State {
    State(double debounceTimeout, std::set<std::string> marks, bool commitOnTimeout, Effects effects)
        : debounceTimeout(durationOf(debounceTimeout)),
          punctuationMarks(std::move(marks)),
          commitOnTimeout(commitOnTimeout),
          now(std::move(effects.now)),
          debounce(std::move(effects.scheduler)) {}

    // The update of the current texts; the caller holds lock.
    CommitLayerUpdate update(std::optional<CommitReason> reason) const {
        std::string total = committedText.empty() ? ghostText : ghostText.empty() ? committedText : committedText + ghostText;
        return {committedText, ghostText, std::move(total), std::move(reason), now()};
    }

    void report(const CommitLayerUpdate& update) const {
        if (updateCallback) updateCallback(update);
    }

    // Appends the ghost text to the committed text, one space apart; false when
    // there was none. The caller holds lock.
    bool commitGhostText() {
        if (ghostText.empty()) return false;
        // The committed text is known to be non-empty here, so back() has a character to return.
        // "Hello" and "world" become "Hello world", while "Hello. " gets no second space.
        if (!committedText.empty() && !isWhiteSpace(platform::graphemeClusters(committedText).back())) committedText += ' ';
        committedText += ghostText;
        ghostText.clear();
        return true;
    }

    // An end of utterance or a manual commit: always reports, even with nothing to commit.
    CommitLayerUpdate commitNow(CommitReason reason) {
        std::lock_guard guard(lock);
        // Cancels the pending timeout first, so it cannot commit ghost text that arrives after
        // this commit.
        debounce.invalidate();
        commitGhostText();
        auto made = update(std::move(reason));
        report(made);
        return made;
    }

    // Every path that changes the ghost text invalidates first, so a timer that wakes
    // late finds its generation stale and cannot commit over newer input.
    void startDebounce(const std::shared_ptr<State>& self) {
        if (!commitOnTimeout) return;
        // A weak pointer keeps a waiting timer from prolonging the life of a layer that is gone.
        std::weak_ptr<State> weak = self;
        debounce.scheduleOnce(debounceTimeout, [weak](platform::Timer::Generation generation) {
            // Declared before the guard, so the mutex is unlocked before this pointer, possibly
            // the last one, releases the State.
            auto state = weak.lock();
            if (!state) return;
            std::lock_guard guard(state->lock);
            // The generation is checked under the lock, where no operation can change it in
            // between. With no ghost text the timeout passes without a report.
            if (!state->debounce.isCurrent(generation) || !state->commitGhostText()) return;
            state->report(state->update(CommitReason::debounceTimeout()));
        });
    }

    const platform::Scheduler::Duration debounceTimeout;
    const std::set<std::string> punctuationMarks;
    const bool commitOnTimeout;
    const std::function<std::chrono::system_clock::time_point()> now;

    // Guards the texts, the timer and the callback below; the constant members above are set once
    // at construction.
    std::mutex lock;
    std::string committedText;
    std::string ghostText;
    platform::Timer debounce;
    UpdateCallback updateCallback;
};

PunctuationCommitLayer::Effects PunctuationCommitLayer::Effects::live() {
    return {[] { return std::chrono::system_clock::now(); }, platform::Scheduler::shared()};
}

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout, Effects effects) {
    // Checked before the State is built, since its constructor converts the seconds at once. NaN
    // and infinity fail the first test; zero is accepted.
    if (!std::isfinite(debounceTimeout) || debounceTimeout < 0) {
        throw std::invalid_argument("The debounce timeout must be a finite number of seconds, not negative.");
    }
    state_ = std::make_shared<State>(debounceTimeout, std::move(punctuationMarks), commitOnTimeout, std::move(effects));
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
    // Waits for a timer task that is inside its locked section; one that gets the lock later finds
    // its generation stale.
    std::lock_guard guard(state_->lock);
    state_->debounce.invalidate();
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(std::string_view text) {
    std::lock_guard guard(state_->lock);
    state_->debounce.invalidate();
    auto characters = platform::graphemeClusters(text);
    std::optional<std::size_t> markAt;
    // Searches from the end, so everything up to the last mark is committed in one step: "Yes. No,
    // may" with both marks in the set commits "Yes. No, " and leaves "may".
    for (std::size_t i = characters.size(); i-- > 0;) {
        // A whole grapheme cluster is compared, so a mark with a combining scalar attached is a
        // different character and does not match.
        if (state_->punctuationMarks.contains(std::string(characters[i]))) {
            markAt = i;
            break;
        }
    }
    std::optional<CommitReason> reason;
    if (markAt) {
        // Turns a character index into a byte offset, relying on the clusters being views into the
        // text; an index past the last character gives the text's end.
        auto offsetOf = [&](std::size_t index) {
            return index < characters.size() ? static_cast<std::size_t>(characters[index].data() - text.data()) : text.size();
        };
        std::size_t restAt = *markAt + 1;
        while (restAt < characters.size() && isWhiteSpace(characters[restAt])) ++restAt;
        std::size_t afterMark = offsetOf(*markAt + 1), rest = offsetOf(restAt);
        state_->committedText += text.substr(0, afterMark);
        // White space after the mark is committed as it stands. Where there is none, one space is
        // added, so "Hi." is committed as "Hi. " and the next piece starts apart from it.
        state_->committedText += rest > afterMark ? text.substr(afterMark, rest - afterMark) : std::string_view(" ");
        state_->ghostText = std::string(text.substr(rest));
        reason = CommitReason::punctuation(std::string(characters[*markAt]));
    } else {
        // Replaces the earlier ghost text instead of appending, because each partial restates the
        // whole uncommitted part.
        state_->ghostText = std::string(text);
        state_->startDebounce(state_);
    }
    auto update = state_->update(std::move(reason));
    state_->report(update);
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return state_->commitNow(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return state_->commitNow(CommitReason::manualCommit()); }

void PunctuationCommitLayer::reset() {
    std::lock_guard guard(state_->lock);
    state_->debounce.invalidate();
    state_->committedText.clear();
    state_->ghostText.clear();
    state_->report(state_->update(std::nullopt));
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard guard(state_->lock);
    state_->updateCallback = std::move(callback);
}

}  // namespace sonavel
