#include "quillbay/dictation/model/mic-feed.hpp"

namespace quillbay::dictation {

void MicFeed::yield(std::vector<float> samples) {
    std::lock_guard guard(lock_);
    if (finished_) return;
    const auto count = std::int64_t(samples.size());
    counts_.total += count;
    if (rate_)
        counts_.captured += double(count) / *rate_;
    else
        counts_.capturedWithoutRate += count;
    chunks_.push_back({std::move(samples), rate_});
    wake();
}

void MicFeed::setRate(double rate) {
    std::lock_guard guard(lock_);
    rate_ = rate;
}

void MicFeed::finish() {
    std::lock_guard guard(lock_);
    finished_ = true;
    wake();
}

MicFeed::Counts MicFeed::counts() const {
    std::lock_guard guard(lock_);
    return counts_;
}

void MicFeed::wake() {
    if (!waiting_) return;
    queue_.post([resumption = std::move(waiting_)] { resumption->fire(); });
    waiting_.reset();
}

MicFeed::Next::~Next() {
    if (!resumption_) return;
    std::lock_guard guard(feed_.lock_);
    resumption_->armed = false;
    if (feed_.waiting_ == resumption_) feed_.waiting_.reset();
}

bool MicFeed::Next::await_ready() {
    std::lock_guard guard(feed_.lock_);
    return !feed_.chunks_.empty() || feed_.finished_;
}

bool MicFeed::Next::await_suspend(std::coroutine_handle<> handle) {
    std::lock_guard guard(feed_.lock_);
    if (!feed_.chunks_.empty() || feed_.finished_) return false;
    resumption_ = std::make_shared<platform::detail::Resumption>(handle);
    feed_.waiting_ = resumption_;
    return true;
}

std::optional<MicChunk> MicFeed::Next::await_resume() {
    std::lock_guard guard(feed_.lock_);
    if (feed_.chunks_.empty()) return std::nullopt;
    MicChunk chunk = std::move(feed_.chunks_.front());
    feed_.chunks_.pop_front();
    return chunk;
}

void Capture::stop() {
    if (stopped) return;
    stopped = true;
    mic->stop();
    feed->finish();
}

}  // namespace quillbay::dictation
