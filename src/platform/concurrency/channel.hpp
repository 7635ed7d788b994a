#pragma once
// An unbounded stream of values from senders to receivers that ends once, either
// normally or with a failure. Receiving blocks until a value arrives or the stream
// ends; sending never waits. When the last sender handle goes away the stream ends
// normally, so a reader never waits for a writer that no longer exists. A termination
// handler learns, once, that the stream ended or that its last reader went away.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/concurrency/cancellation.hpp"

namespace platform {

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> makeChannel();

namespace detail {

template <class T>
class ChannelState {
public:
    bool send(T value) {
        {
            std::lock_guard guard(lock_);
            if (ended_) return false;
            values_.push_back(std::move(value));
        }
        arrived_.notify_one();
        return true;
    }

    void end(std::exception_ptr failure) {
        {
            std::lock_guard guard(lock_);
            if (ended_) return;
            ended_ = true;
            failure_ = std::move(failure);
        }
        arrived_.notify_all();
        terminate();
    }

    // Runs at once when the stream has already terminated.
    void setTerminationHandler(std::function<void()> handler) {
        {
            std::lock_guard guard(lock_);
            if (!terminated_) {
                onTermination_ = std::move(handler);
                return;
            }
        }
        if (handler) handler();
    }

    // The handler runs once, outside the lock, on the thread that ended the stream or
    // released its last reader.
    void terminate() {
        std::function<void()> handler;
        {
            std::lock_guard guard(lock_);
            if (terminated_) return;
            terminated_ = true;
            handler = std::move(onTermination_);
        }
        if (handler) handler();
    }

    std::optional<T> next(const std::stop_token& stop) {
        std::unique_lock guard(lock_);
        arrived_.wait(guard, stop, [&] { return !values_.empty() || ended_; });
        if (!values_.empty()) {
            T value = std::move(values_.front());
            values_.pop_front();
            return value;
        }
        // The failure reaches one reader once; after it the stream reads as ended.
        if (auto failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
        return std::nullopt;
    }

private:
    std::mutex lock_;
    std::condition_variable_any arrived_;
    std::deque<T> values_;
    bool ended_ = false;
    bool terminated_ = false;
    std::exception_ptr failure_;
    std::function<void()> onTermination_;
};

// Ends the stream when the last sender copy is released.
template <class T>
struct SenderLife {
    std::shared_ptr<ChannelState<T>> state;
    ~SenderLife() { state->end(nullptr); }
};

// Tells the stream when the last receiver copy is released.
template <class T>
struct ReceiverLife {
    std::shared_ptr<ChannelState<T>> state;
    ~ReceiverLife() { state->terminate(); }
};

}  // namespace detail

template <class T>
class ChannelSender {
public:
    // False once the stream has ended; the value is then dropped.
    bool send(T value) const { return life_->state->send(std::move(value)); }
    // Ends the stream normally after the values already sent. Later ends do nothing.
    void finish() const { life_->state->end(nullptr); }
    // Ends the stream with a failure that readers receive after the values already sent.
    void fail(std::exception_ptr failure) const { life_->state->end(std::move(failure)); }
    // Called once when the stream ends or its last receiver goes away (at once when
    // either has happened already); from whichever thread does that.
    void onTermination(std::function<void()> handler) const { life_->state->setTerminationHandler(std::move(handler)); }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> makeChannel();
    explicit ChannelSender(std::shared_ptr<detail::SenderLife<T>> life) : life_(std::move(life)) {}
    std::shared_ptr<detail::SenderLife<T>> life_;
};

template <class T>
class ChannelReceiver {
public:
    // The next value, or nothing once the stream has ended; rethrows the failure the
    // stream ended with (once, after the values sent before it).
    std::optional<T> next() const { return life_->state->next(std::stop_token()); }
    // The same, also giving nothing when cancellation comes first.
    std::optional<T> next(const CancellationToken& cancellation) const { return life_->state->next(cancellation.stopToken()); }

    // Receivers of the same stream are equal.
    bool operator==(const ChannelReceiver& other) const { return life_->state == other.life_->state; }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> makeChannel();
    explicit ChannelReceiver(std::shared_ptr<detail::ReceiverLife<T>> life) : life_(std::move(life)) {}
    std::shared_ptr<detail::ReceiverLife<T>> life_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> makeChannel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    auto life = std::shared_ptr<detail::SenderLife<T>>(new detail::SenderLife<T>{state});
    auto readers = std::shared_ptr<detail::ReceiverLife<T>>(new detail::ReceiverLife<T>{state});
    return {ChannelSender<T>(std::move(life)), ChannelReceiver<T>(std::move(readers))};
}

}  // namespace platform
