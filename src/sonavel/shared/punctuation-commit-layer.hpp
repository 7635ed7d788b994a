#pragma once
// Turns a streaming recogniser's changing partial transcripts into text that only
// grows. A partial is committed up to its last punctuation mark; the rest stays
// ghost text that later partials may rewrite, until the utterance ends, the caller
// commits, or no partial arrives within the debounce time.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/concurrency/scheduler.hpp"

namespace sonavel {

struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Kind kind = Kind::manualCommit;
    std::string mark;  // the mark found, for punctuation only

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }
    bool operator==(const CommitReason&) const = default;
};

struct CommitLayerUpdate {
    std::string committedText;  // all committed text so far
    std::string ghostText;  // the tentative tail
    std::string totalText;  // what to display: committed text straight followed by ghost text
    std::optional<CommitReason> lastCommitReason;  // why this operation committed; absent when it did not
    std::chrono::system_clock::time_point timestamp;  // when the update was made
};

class PunctuationCommitLayer {
public:
    struct Effects {
        std::function<std::chrono::system_clock::time_point()> now;
        std::shared_ptr<platform::Scheduler> scheduler;  // runs the debounce timer
        static Effects live();
    };
    // Receives every update an operation reports, under the layer's lock: it must not
    // call back into the layer.
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // debounceTimeout is in seconds and must be finite and not negative
    // (std::invalid_argument otherwise). Marks are user-perceived characters.
    PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout,
                           Effects effects = Effects::live());
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    // The newest partial text of the uncommitted part.
    CommitLayerUpdate processPartialText(std::string_view text);
    // The utterance ended: commits the ghost text.
    CommitLayerUpdate processEOU();
    // Commits the ghost text now.
    CommitLayerUpdate manualCommit();
    // Clears everything and reports empty texts.
    void reset();
    void setUpdateCallback(UpdateCallback callback);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sonavel
