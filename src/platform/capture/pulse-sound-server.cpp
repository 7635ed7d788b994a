// The sound server over libpulse's threaded main loop. Every libpulse call is made with
// the loop's lock held; the loop's own thread already holds it while it runs callbacks.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/capture/capture-clock.hpp"
#include "platform/capture/sound-server.hpp"
#include "platform/host/shared-libraries.hpp"

namespace platform {
namespace {

// libpulse (and the sound-file libraries it brings) is opened with the first sound server
// made rather than at every program start; a start makes it on a thread of its own
// (SoundServer::connectSharedAhead).
#define QUILLBAY_PULSE_FUNCTIONS(X) \
    X(pa_context_connect) X(pa_context_disconnect) X(pa_context_errno) X(pa_context_get_server_info) \
    X(pa_context_get_sink_info_by_name) X(pa_context_get_source_info_by_name) \
    X(pa_context_get_source_info_list) X(pa_context_get_state) X(pa_context_new_with_proplist) \
    X(pa_context_rttime_new) X(pa_context_set_state_callback) X(pa_context_set_subscribe_callback) \
    X(pa_context_subscribe) X(pa_context_unref) X(pa_operation_cancel) X(pa_operation_get_state) \
    X(pa_operation_unref) X(pa_proplist_free) X(pa_proplist_gets) X(pa_proplist_iterate) \
    X(pa_proplist_new) X(pa_proplist_sets) X(pa_rtclock_now) X(pa_sample_spec_valid) \
    X(pa_stream_connect_playback) X(pa_stream_connect_record) X(pa_stream_cork) \
    X(pa_stream_disconnect) X(pa_stream_drain) X(pa_stream_drop) X(pa_stream_flush) \
    X(pa_stream_get_device_name) X(pa_stream_get_latency) X(pa_stream_get_sample_spec) \
    X(pa_stream_get_state) X(pa_stream_get_time) X(pa_stream_is_suspended) X(pa_stream_new) \
    X(pa_stream_peek) X(pa_stream_readable_size) X(pa_stream_ref) X(pa_stream_set_moved_callback) \
    X(pa_stream_set_read_callback) X(pa_stream_set_state_callback) \
    X(pa_stream_set_suspended_callback) X(pa_stream_set_write_callback) X(pa_stream_unref) \
    X(pa_stream_update_timing_info) X(pa_stream_writable_size) X(pa_stream_write) X(pa_strerror) \
    X(pa_threaded_mainloop_free) X(pa_threaded_mainloop_get_api) X(pa_threaded_mainloop_in_thread) \
    X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_new) X(pa_threaded_mainloop_signal) \
    X(pa_threaded_mainloop_start) X(pa_threaded_mainloop_stop) X(pa_threaded_mainloop_unlock) \
    X(pa_threaded_mainloop_wait) X(pa_usec_to_bytes)

// pulse() gives access to the functions listed above, so a libpulse function newly called in this
// code has to join that list.
QUILLBAY_ENTRY_POINTS(Pulse, pulse, "libpulse", QUILLBAY_PULSE_FUNCTIONS, "libpulse.so.0")

constexpr double replySeconds = 5;
// How long a failed connection tried ahead stands for the connects after it: long enough for
// a start's readings (permissions, the session's input, the settings' facts), short enough
// that later work asks afresh.
constexpr auto aheadLasts = std::chrono::seconds(2);

// libpulse leaves missing names and descriptions null, and building a std::string from null is
// undefined.
std::string text(const char* value) { return value ? value : ""; }

std::map<std::string, std::string> propertiesOf(const pa_proplist* list) {
    std::map<std::string, std::string> properties;
    void* state = nullptr;
    while (const char* key = pulse().pa_proplist_iterate(const_cast<pa_proplist*>(list), &state)) {
        // pa_proplist_gets gives null for a value that is not text, and such properties are left
        // out.
        if (const char* value = pulse().pa_proplist_gets(list, key)) properties[key] = value;
    }
    return properties;
}

// The fields sinks and sources share; libpulse gives them in two unrelated structures.
template <typename Info>
SoundDevice commonDeviceOf(const Info& info) {
    SoundDevice device;
    device.index = info.index;
    device.name = text(info.name);
    device.description = text(info.description);
    device.sampleRate = info.sample_spec.rate;
    device.channelCount = info.sample_spec.channels;
    // PA_INVALID_INDEX marks a device that belongs to no card, as virtual ones do; card then stays
    // unset.
    if (info.card != PA_INVALID_INDEX) device.card = info.card;
    // A device may have no ports at all, so the pointer is checked before its name.
    if (info.active_port && info.active_port->name) device.activePort = info.active_port->name;
    device.properties = propertiesOf(info.proplist);
    return device;
}

SoundDevice deviceOf(const pa_sink_info& info) {
    SoundDevice device = commonDeviceOf(info);
    device.isNetwork = (info.flags & PA_SINK_NETWORK) != 0;
    return device;
}

SoundDevice deviceOf(const pa_source_info& info) {
    SoundDevice device = commonDeviceOf(info);
    // For an ordinary source this field is PA_INVALID_INDEX; for a monitor it is the index of the
    // sink it listens to.
    device.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
    device.isNetwork = (info.flags & PA_SOURCE_NETWORK) != 0;
    return device;
}

// Holds the loop's lock, except on the loop's own thread, which holds it already.
class LoopLock {
public:
    // Taking the lock from the loop's own thread is avoided by asking first. That answer also
    // tells onLoopThread() whether the caller may wait for replies.
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop), locked_(!pulse().pa_threaded_mainloop_in_thread(loop)) {
        if (locked_) pulse().pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
        if (locked_) pulse().pa_threaded_mainloop_unlock(loop_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;
    bool onLoopThread() const { return !locked_; }

private:
    pa_threaded_mainloop* loop_;
    bool locked_;
};

// The loop, the one context on it and the subscribers, shared by the server and its streams. Each
// stream holds a shared pointer to it, so the loop runs until the last of them is gone. The
// context is made in connect() and replaced there after a failure, while the handlers stay across
// replacements.
class Core {
public:
    explicit Core(std::optional<std::string> address) : address_(std::move(address)) {
        loop_ = pulse().pa_threaded_mainloop_new();
        // The loop's thread runs from here on, before there is a context. Without it nothing in
        // this code could work, so failing to get one ends the process.
        if (!loop_ || pulse().pa_threaded_mainloop_start(loop_) < 0) std::abort();
    }

    ~Core() {
        {
            // The context is dropped under the lock, but the lock is released before the loop is
            // stopped: pa_threaded_mainloop_stop waits for the loop's thread, which may need the
            // lock to finish.
            LoopLock lock(loop_);
            dropContext();
        }
        pulse().pa_threaded_mainloop_stop(loop_);
        pulse().pa_threaded_mainloop_free(loop_);
    }

    pa_threaded_mainloop* loop() const { return loop_; }

    // With the lock held, off the loop's thread: connects unless someone has tried already,
    // keeping the answer for the next connect().
    void connectAhead() {
        // connect() counts each call, so this gives way to any earlier one, whatever its answer.
        // It also means ahead_ is set at most once.
        if (attempts_ != 0) return;
        const SoundServerConnection answer = connect();
        // A connected context answers for itself.
        if (answer != SoundServerConnection::connected) ahead_ = std::make_pair(answer, std::chrono::steady_clock::now());
    }
    pa_context* context() const { return context_; }

    // With the lock held.
    bool isReady() const { return context_ && pulse().pa_context_get_state(context_) == PA_CONTEXT_READY; }

    // With the lock held, off the loop's thread.
    SoundServerConnection connect() {
        // Counted even when the answer comes from a ready context or from the remembered failure.
        ++attempts_;
        if (isReady()) return SoundServerConnection::connected;
        // A failed attempt made ahead a moment ago stands for this one: each new attempt
        // would make a context and its memory pool only to fail as it did.
        if (ahead_ && std::chrono::steady_clock::now() - ahead_->second < aheadLasts) return ahead_->first;
        // An answer kept for 2 seconds has run out: a failure from 1.5 seconds ago is returned
        // above, one from 2.5 seconds ago leads to a new attempt here.
        ahead_.reset();
        // A context that has failed or ended cannot be connected again, so each attempt begins
        // with a new one.
        dropContext();
        pa_proplist* properties = pulse().pa_proplist_new();
        pulse().pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Quillbay");
        context_ = pulse().pa_context_new_with_proplist(pulse().pa_threaded_mainloop_get_api(loop_), "Quillbay", properties);
        // The context has its own copy of the properties, so the list is freed whether or not the
        // context was made.
        pulse().pa_proplist_free(properties);
        if (!context_) return SoundServerConnection::unavailable;
        // Set before connecting, since these state changes are what wake the waitFor below.
        pulse().pa_context_set_state_callback(context_, &Core::contextChanged, this);
        int failure = 0;
        // A null address lets libpulse pick the server by its usual rules. PA_CONTEXT_NOAUTOSPAWN
        // keeps it from starting a sound server when none is running.
        if (pulse().pa_context_connect(context_, address_ ? address_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            failure = pulse().pa_context_errno(context_);
        } else {
            waitFor([this] {
                auto state = pulse().pa_context_get_state(context_);
                // Ends on success and on failure alike; a context that is no longer good will not
                // become ready.
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            });
            if (!isReady()) failure = pulse().pa_context_errno(context_);
        }
        // Both conditions are needed. After a timeout the context may still be connecting with no
        // error recorded, so failure is 0 although there is no connection.
        if (failure != 0 || !isReady()) {
            dropContext();
            // Only a server that turned the client away counts as refused. A timeout, a missing
            // server and all other errors count as unavailable.
            last_ = (failure == PA_ERR_ACCESS || failure == PA_ERR_AUTHKEY) ? SoundServerConnection::refused
                                                                               : SoundServerConnection::unavailable;
            return last_;
        }
        // Events are asked for anew on each new context, which knows nothing of subscriptions made
        // on the one before.
        pulse().pa_context_set_subscribe_callback(context_, &Core::eventArrived, this);
        auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                           PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_CARD);
        // Nobody waits for this reply. Giving up the reference does not cancel the request.
        if (auto* operation = pulse().pa_context_subscribe(context_, mask, nullptr, nullptr)) pulse().pa_operation_unref(operation);
        last_ = SoundServerConnection::connected;
        return last_;
    }

    // With the lock held, off the loop's thread: waits until done() holds, the context
    // fails, or replySeconds pass. Every callback of ours signals the loop.
    template <class Done>
    bool waitFor(Done done) {
        // Lives on this stack frame, and the timer holds its address. That works because the timer
        // is freed before the function returns.
        struct Timeout {
            bool fired = false;
            pa_threaded_mainloop* loop;
        } timeout{false, loop_};
        pa_time_event* event = nullptr;
        if (context_) {
            // The loop has no timed wait, so a timer on the context's clock provides one: now plus
            // 5 seconds, in microseconds. Without a context there is no timer, and done() alone
            // ends the wait.
            event = pulse().pa_context_rttime_new(
                context_, pulse().pa_rtclock_now() + pa_usec_t(replySeconds * PA_USEC_PER_SEC),
                [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
                    auto* timeout = static_cast<Timeout*>(userdata);
                    timeout->fired = true;
                    // pa_threaded_mainloop_wait gives up the lock while it sleeps, which lets the
                    // loop's thread run this and the other callbacks. The signal makes the waiter
                    // look at its conditions again.
                    pulse().pa_threaded_mainloop_signal(timeout->loop, 0);
                },
                &timeout);
        }
        while (!done() && !timeout.fired) pulse().pa_threaded_mainloop_wait(loop_);
        if (event) pulse().pa_threaded_mainloop_get_api(loop_)->time_free(event);
        // Asked once more, so a condition that came true just as the time ran out still counts as
        // met.
        return done();
    }

    // Runs an operation and waits for it to end.
    template <class Done>
    void await(pa_operation* operation, Done done) {
        // libpulse returns null when a request could not be sent; there is no reply to wait for
        // then.
        if (!operation) return;
        // The state check covers a request that ends without its callback, as when the connection
        // is lost.
        waitFor([&] { return done() || pulse().pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        // After a timeout the reply could still arrive and write into the caller's local
        // variables, which are gone by then. Cancelling stops that; for an operation already done
        // it changes nothing.
        pulse().pa_operation_cancel(operation);
        pulse().pa_operation_unref(operation);
    }

    SoundServer::SubscriptionId addHandler(std::function<void(const SoundServerEvent&)> handler) {
        // Called with the lock held. Ids start at 1 and are not given out again.
        auto id = ++nextSubscription_;
        handlers_[id] = std::move(handler);
        return id;
    }
    void removeHandler(SoundServer::SubscriptionId id) { handlers_.erase(id); }

private:
    void dropContext() {
        if (!context_) return;
        // Both callbacks are cleared first, because disconnecting changes the state and would
        // otherwise call back into an object that may be in its destructor.
        pulse().pa_context_set_state_callback(context_, nullptr, nullptr);
        pulse().pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pulse().pa_context_disconnect(context_);
        pulse().pa_context_unref(context_);
        context_ = nullptr;
    }

    static void contextChanged(pa_context*, void* self) {
        // Does no more than wake waitFor, whose condition reads the new state itself.
        pulse().pa_threaded_mainloop_signal(static_cast<Core*>(self)->loop_, 0);
    }

    static void eventArrived(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
        auto* self = static_cast<Core*>(userdata);
        SoundServerEvent event;
        event.index = index;
        // One number holds both facility and kind, in separate bits: 0x21 is a source (0x01) that
        // was removed (0x20).
        switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
            case PA_SUBSCRIPTION_EVENT_SERVER: event.facility = SoundServerEvent::Facility::server; break;
            case PA_SUBSCRIPTION_EVENT_SINK: event.facility = SoundServerEvent::Facility::sink; break;
            case PA_SUBSCRIPTION_EVENT_SOURCE: event.facility = SoundServerEvent::Facility::source; break;
            case PA_SUBSCRIPTION_EVENT_CARD: event.facility = SoundServerEvent::Facility::card; break;
            // Facilities outside the mask given in connect() have no counterpart in
            // SoundServerEvent.
            default: return;
        }
        switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
            case PA_SUBSCRIPTION_EVENT_NEW: event.kind = SoundServerEvent::Kind::added; break;
            case PA_SUBSCRIPTION_EVENT_REMOVE: event.kind = SoundServerEvent::Kind::removed; break;
            default: event.kind = SoundServerEvent::Kind::changed; break;
        }
        // A handler may unsubscribe itself.
        auto handlers = self->handlers_;
        for (auto& [id, handler] : handlers) {
            // The loop runs over a copy, so the live map is asked before each call: a handler
            // removed by an earlier one in the same round is passed over, and one added meanwhile
            // waits for the next event.
            if (self->handlers_.count(id)) handler(event);
        }
    }

    std::optional<std::string> address_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    SoundServerConnection last_ = SoundServerConnection::unavailable;
    // Connections tried so far, and the failed answer of the one tried ahead with its time.
    std::uint64_t attempts_ = 0;
    std::optional<std::pair<SoundServerConnection, std::chrono::steady_clock::time_point>> ahead_;
    std::map<SoundServer::SubscriptionId, std::function<void(const SoundServerEvent&)>> handlers_;
    SoundServer::SubscriptionId nextSubscription_ = 0;
};

// Operations whose replies come to a stream, so that they can be cancelled when it goes.
// With the loop's lock held.
class PendingOperations {
public:
    // Keeps the operation, dropping those that are done.
    void track(pa_operation* operation) {
        // Finished operations are released here, on the next call, so the list stays about as long
        // as the number of replies still awaited.
        std::erase_if(operations_, [](pa_operation* pending) {
            if (pulse().pa_operation_get_state(pending) == PA_OPERATION_RUNNING) return false;
            pulse().pa_operation_unref(pending);
            return true;
        });
        // A null operation, from a request that could not be sent, is not kept; the tidying above
        // has still been done.
        if (operation) operations_.push_back(operation);
    }
    // Replies still to come would find the stream gone.
    void cancelAll() {
        for (auto* operation : operations_) {
            pulse().pa_operation_cancel(operation);
            pulse().pa_operation_unref(operation);
        }
        // Emptied so that a second cancelAll does not release the same references again.
        operations_.clear();
    }

private:
    std::vector<pa_operation*> operations_;
};

// With the lock held, off the loop's thread: waits for a stream that is connecting; why it
// did not become ready, or nothing when it did.
std::optional<std::string> awaitReady(Core& core, pa_stream* stream) {
    // Relies on the stream's state callback, set before connecting, to signal the loop at each
    // change.
    core.waitFor([stream] {
        auto state = pulse().pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (pulse().pa_stream_get_state(stream) == PA_STREAM_READY) return std::nullopt;
    // The stream may have failed only because the whole connection went, and then the context's
    // last error does not describe the stream.
    return std::string(core.isReady() ? pulse().pa_strerror(pulse().pa_context_errno(core.context())) : "the connection to the sound server ended");
}

// Called right after taking the lock by the calls that wait. A handler given to subscribe() runs
// on the loop's thread, so calling serverInfo() from it throws instead of hanging.
void refuseOnLoopThread(const LoopLock& lock) {
    // Waiting for a reply on the thread that delivers it would never end.
    if (lock.onLoopThread()) throw SoundServerError("the sound server was asked to wait on its own thread");
}

// Reads one source and hands its audio on with capture times. open() runs on the caller's thread
// and waits; after it, the work happens in static callbacks on the loop's thread, with the lock
// held. stop() takes the same lock, so from another thread it waits for a running callback, and
// from inside a callback it goes straight through.
class LiveRecordStream final : public RecordStream {
public:
    LiveRecordStream(std::shared_ptr<Core> core, const RecordStreamRequest& request, RecordStreamCallbacks callbacks)
        : core_(std::move(core)), callbacks_(std::move(callbacks)),
          followsDefault_(request.device == RecordStreamRequest::Device::defaultSource) {}

    ~LiveRecordStream() override { stop(); }

    // With the lock held, off the loop's thread. Throws SoundServerError.
    void open(const RecordStreamRequest& request) {
        if (core_->connect() != SoundServerConnection::connected) {
            throw SoundServerError("the sound server could not be reached");
        }
        // 48000 and 1 stand in for values the request leaves open; the flags below then make the
        // server use the device's own.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, std::uint32_t(request.sampleRate.value_or(48000)),
                            std::uint8_t(request.channelCount.value_or(1))};
        if (!pulse().pa_sample_spec_valid(&spec)) throw SoundServerError("the requested sample format is not valid");
        // With automatic updates and interpolation, pa_stream_get_latency can be answered at each
        // read without asking the server.
        int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE;
        if (!request.sampleRate) flags |= PA_STREAM_FIX_RATE;
        if (!request.channelCount) flags |= PA_STREAM_FIX_CHANNELS;
        stream_ = pulse().pa_stream_new(core_->context(), "Quillbay capture", &spec, nullptr);
        if (!stream_) throw SoundServerError(pulse().pa_strerror(pulse().pa_context_errno(core_->context())));
        // Has to come before connecting, or awaitReady would sleep through the state changes.
        pulse().pa_stream_set_state_callback(stream_, &LiveRecordStream::stateChanged, this);

        pa_buffer_attr attributes{};
        attributes.maxlength = std::uint32_t(-1);
        // The size of one read in bytes: 0.01 seconds of one float channel at 48000 a second is
        // 1920 bytes. PA_STREAM_ADJUST_LATENCY has the server fit the device's latency to it.
        attributes.fragsize = std::uint32_t(pulse().pa_usec_to_bytes(pa_usec_t(request.readSeconds * PA_USEC_PER_SEC), &spec));
        // Null means the default source. The other name is one the server resolves to the monitor
        // of the default sink.
        const char* device = followsDefault_ ? nullptr : "@DEFAULT_MONITOR@";
        if (pulse().pa_stream_connect_record(stream_, device, &attributes, pa_stream_flags_t(flags)) < 0) {
            // The message is copied first, since release() makes further libpulse calls.
            auto message = std::string(pulse().pa_strerror(pulse().pa_context_errno(core_->context())));
            release();
            throw SoundServerError(message);
        }
        if (auto failure = awaitReady(*core_, stream_)) {
            release();
            throw SoundServerError(*failure);
        }
        // The rate and channels really in use, which differ from spec where the device's own were
        // asked for.
        const pa_sample_spec* actual = pulse().pa_stream_get_sample_spec(stream_);
        sampleRate_ = actual->rate;
        channelCount_ = actual->channels;
        deviceName_ = text(pulse().pa_stream_get_device_name(stream_));
        // Frames are counted at the actual rate, so the clock cannot be made earlier than this.
        clock_.emplace(sampleRate_);
        // From now on a stream that ends is reported through onChange. Until here a failure is
        // thrown from open(), so the caller is not told of it twice.
        ready_ = true;
        // Set only now because readable() uses the clock and the channel count. The lock is still
        // held, so none of these callbacks runs before open() is finished.
        pulse().pa_stream_set_read_callback(stream_, &LiveRecordStream::readable, this);
        pulse().pa_stream_set_moved_callback(stream_, &LiveRecordStream::moved, this);
        pulse().pa_stream_set_suspended_callback(stream_, &LiveRecordStream::suspended, this);
        if (followsDefault_) {
            // The handler holds this, so release() has to remove it before the stream goes away.
            // Only server events matter, since the default source is a setting of the server.
            subscription_ = core_->addHandler([this](const SoundServerEvent& event) {
                if (event.facility == SoundServerEvent::Facility::server) checkDefault();
            });
        }
    }

    double sampleRate() const override { return sampleRate_; }
    std::uint32_t channelCount() const override { return channelCount_; }
    const std::string& deviceName() const override { return deviceName_; }

    void stop() override {
        LoopLock lock(core_->loop());
        release();
    }

private:
    // With the lock held.
    void release() {
        // The handler and the pending replies both carry a pointer to this stream, so they go even
        // when there is no stream_ left to close.
        if (subscription_) core_->removeHandler(*subscription_);
        subscription_.reset();
        pending_.cancelAll();
        if (!stream_) return;
        // Cleared before disconnecting, so that an end we cause ourselves is not reported as a
        // removed device.
        pulse().pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pulse().pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pulse().pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pulse().pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
        // A stream that has failed or ended has nothing left to disconnect; only its reference is
        // given up.
        if (PA_STREAM_IS_GOOD(pulse().pa_stream_get_state(stream_))) pulse().pa_stream_disconnect(stream_);
        pulse().pa_stream_unref(stream_);
        // Null marks the stream as stopped: the loop in readable() compares with it after each
        // callback, and a second release() ends early.
        stream_ = nullptr;
    }

    void report(RecordStreamChange change, const std::string& reason) {
        if (callbacks_.onChange) callbacks_.onChange(change, reason);
    }

    static void stateChanged(pa_stream* stream, void* userdata) {
        auto* self = static_cast<LiveRecordStream*>(userdata);
        // Wakes awaitReady while the stream is connecting; later signals find nobody waiting on
        // it.
        pulse().pa_threaded_mainloop_signal(self->core_->loop(), 0);
        if (!self->ready_ || PA_STREAM_IS_GOOD(pulse().pa_stream_get_state(stream))) return;
        // Cleared before reporting, so the loss of a stream is reported once.
        self->ready_ = false;
        // A lost connection ends its streams too, so the context tells the two cases apart: if it
        // is still ready, only this stream was ended.
        if (!self->core_->isReady()) {
            self->report(RecordStreamChange::serverGone, "the connection to the sound server ended");
        } else {
            self->report(RecordStreamChange::deviceRemoved,
                         "the sound server ended the stream (" + std::string(pulse().pa_strerror(pulse().pa_context_errno(self->core_->context()))) + ")");
        }
    }

    static void readable(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<LiveRecordStream*>(userdata);
        if (!self->timingReplied_) {
            // The first audio waits for a timing reply sent after it arrived: one from
            // before would not count it, and its time would be off by all it holds.
            if (!self->timingAsked_) {
                // The server may call again with more audio before the reply comes; one request is
                // enough.
                self->timingAsked_ = true;
                // Tracked, so that stopping the stream cancels the reply that would use it.
                self->track(pulse().pa_stream_update_timing_info(
                    stream,
                    [](pa_stream* stream, int, void* userdata) {
                        // Whether the request succeeded is not looked at. If it failed and no
                        // latency is known, the read below takes the current time instead, and
                        // audio still flows.
                        static_cast<LiveRecordStream*>(userdata)->timingReplied_ = true;
                        // Reads what has been waiting at once, without waiting for the next read
                        // callback.
                        readable(stream, 0, userdata);
                    },
                    self));
            }
            return;
        }
        // Taken before any audio is read, next to the latency query, so the two describe the same
        // moment.
        double now = captureClockSeconds();
        pa_usec_t latency = 0;
        int negative = 0;
        double firstUnread = now;
        if (pulse().pa_stream_get_latency(stream, &latency, &negative) == 0) {
            // The latency is the age of the next unread sample. At 100.000 seconds with 20000
            // microseconds, that sample was captured at 99.980. A negative latency, possible on
            // monitors, moves the time forward instead.
            firstUnread -= (negative ? -1.0 : 1.0) * double(latency) / PA_USEC_PER_SEC;
        }
        // A callback may stop the stream; the extra reference keeps it valid until we return.
        pulse().pa_stream_ref(stream);
        std::int64_t readNow = 0;
        // Samples are interleaved floats, so one stereo frame is 8 bytes.
        std::size_t frameBytes = sizeof(float) * self->channelCount_;
        while (self->stream_ == stream && pulse().pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // No bytes means the buffer is empty, and there is nothing to drop. Null data with a
            // byte count is a hole, which goes on through the loop.
            if (pulse().pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
            auto frames = std::int64_t(bytes / frameBytes);
            // The latency was read once for the whole loop, so later pieces add what was read
            // before them: after 480 frames at 48000 a second the measured time is 0.010 seconds
            // further on. place() also counts these frames, so it is called once for each piece,
            // holes included.
            double host = self->clock_->place(frames, firstUnread + double(readNow) / self->sampleRate_);
            readNow += frames;
            // A hole (no data) is lost audio: the clock has counted past it.
            if (data && frames > 0 && self->callbacks_.onAudio) {
                // The samples lie in libpulse's own buffer, which is given back by the
                // pa_stream_drop below; a callback that needs them longer has to copy them.
                self->callbacks_.onAudio(std::span(static_cast<const float*>(data), std::size_t(frames) * self->channelCount_), host);
            }
            // The callback stopped the stream, which is disconnected by now, so there is nothing
            // to drop.
            if (self->stream_ != stream) break;
            // Moves on to the next piece, after holes as well; until then pa_stream_peek keeps
            // returning the same one.
            pulse().pa_stream_drop(stream);
        }
        pulse().pa_stream_unref(stream);
    }

    static void moved(pa_stream* stream, void* userdata) {
        auto* self = static_cast<LiveRecordStream*>(userdata);
        self->report(RecordStreamChange::moved, "the stream moved to " + text(pulse().pa_stream_get_device_name(stream)));
    }

    static void suspended(pa_stream* stream, void* userdata) {
        auto* self = static_cast<LiveRecordStream*>(userdata);
        // The server calls this on resuming as well as on suspending, and only the latter is
        // reported.
        if (pulse().pa_stream_is_suspended(stream) == 1) {
            self->report(RecordStreamChange::suspended, "the sound server suspended " + self->deviceName_);
        }
    }

    // On the loop's thread, after a server event: asks for the default source without
    // waiting.
    void checkDefault() {
        // Waiting is not possible on this thread, so the answer arrives in the callback. The
        // request is tracked because that callback uses this stream.
        track(pulse().pa_context_get_server_info(
            core_->context(),
            [](pa_context*, const pa_server_info* info, void* userdata) {
                auto* self = static_cast<LiveRecordStream*>(userdata);
                // Info is null when the request failed. Two server events close together bring two
                // replies, and reportedDefault_ lets only the first difference through.
                if (!info || !self->stream_ || self->reportedDefault_) return;
                std::string current = text(info->default_source_name);
                // Server events also come for other changes, such as a new default sink, and then
                // the name is still the one this stream was opened on.
                if (!current.empty() && current != self->deviceName_) {
                    self->reportedDefault_ = true;
                    self->report(RecordStreamChange::defaultChanged, "the default input changed to " + current);
                }
            },
            this));
    }

    // Keeps an operation whose reply comes to this stream, dropping those that are done.
    void track(pa_operation* operation) { pending_.track(operation); }

    std::shared_ptr<Core> core_;
    RecordStreamCallbacks callbacks_;
    bool followsDefault_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    bool reportedDefault_ = false;
    bool timingAsked_ = false;
    bool timingReplied_ = false;
    double sampleRate_ = 0;
    std::uint32_t channelCount_ = 0;
    std::string deviceName_;
    // Empty until open() knows the actual rate, and present before the read callback is set.
    std::optional<CaptureStreamClock> clock_;
    std::optional<SoundServer::SubscriptionId> subscription_;
    PendingOperations pending_;
};

// Feeds its queue as the server asks for data, and drains once everything queued has
// been written, so the drain's reply is the end of playback.
class LivePlaybackStream final : public PlaybackStream {
public:
    LivePlaybackStream(std::shared_ptr<Core> core, PlaybackStreamCallbacks callbacks)
        : core_(std::move(core)), callbacks_(std::move(callbacks)) {}

    ~LivePlaybackStream() override { close(); }

    // With the lock held, off the loop's thread. Throws SoundServerError.
    void open() {
        if (core_->connect() != SoundServerConnection::connected) {
            throw SoundServerError("the sound server could not be reached");
        }
        // The rate is only a placeholder: PA_STREAM_FIX_RATE takes the sink's own.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
        stream_ = pulse().pa_stream_new(core_->context(), "Quillbay playback", &spec, nullptr);
        if (!stream_) throw SoundServerError(pulse().pa_strerror(pulse().pa_context_errno(core_->context())));
        // As for recording, awaitReady depends on this being set before the stream connects.
        pulse().pa_stream_set_state_callback(stream_, &LivePlaybackStream::stateChanged, this);
        // PA_STREAM_START_CORKED holds playback until play(), so buffers can be queued and written
        // ahead of it.
        auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_FIX_RATE |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
        pa_buffer_attr attributes{};
        attributes.maxlength = std::uint32_t(-1);
        // The server is asked to keep 0.1 seconds in hand: 19200 bytes for one float channel at
        // 48000 a second. The fields set to -1 are left for the server to choose.
        attributes.tlength = std::uint32_t(pulse().pa_usec_to_bytes(pa_usec_t(0.1 * PA_USEC_PER_SEC), &spec));
        attributes.prebuf = std::uint32_t(-1);
        attributes.minreq = std::uint32_t(-1);
        attributes.fragsize = std::uint32_t(-1);
        // A null device means the default sink.
        if (pulse().pa_stream_connect_playback(stream_, nullptr, &attributes, flags, nullptr, nullptr) < 0) {
            auto message = std::string(pulse().pa_strerror(pulse().pa_context_errno(core_->context())));
            release();
            throw SoundServerError(message);
        }
        if (auto failure = awaitReady(*core_, stream_)) {
            release();
            throw SoundServerError(*failure);
        }
        // The sink's rate, known only now. feed() writes samples without converting them, so
        // buffers have to be made at this rate.
        sampleRate_ = pulse().pa_stream_get_sample_spec(stream_)->rate;
        pulse().pa_stream_set_write_callback(stream_, &LivePlaybackStream::writable, this);
        pulse().pa_stream_set_moved_callback(stream_, &LivePlaybackStream::moved, this);
    }

    double sampleRate() const override { return sampleRate_; }

    void schedule(std::shared_ptr<const AudioBuffer> mono, std::uint32_t firstFrame) override {
        LoopLock lock(core_->loop());
        // A first frame at or past the end is refused too: for a buffer of 480 frames, 479 is the
        // last start that leaves something to write.
        if (!stream_ || !mono || !mono->channelData<float>(0) || firstFrame >= mono->frameLength()) return;
        // written_ belongs to the buffer at the front. If others are ahead, feed() sets it from
        // this buffer's pair when its turn comes.
        if (queue_.empty()) written_ = firstFrame;
        queue_.push_back({std::move(mono), firstFrame});
        // A drain sent earlier would report the end of playback although this buffer is still to
        // come.
        cancelDrain();  // more follows
        // Writes at once, because a write callback that found the queue empty wrote nothing, and
        // another may not come for the space it left.
        feed();
    }

    void play() override { cork(false); }
    void pause() override { cork(true); }

    void flush() override {
        LoopLock lock(core_->loop());
        if (!stream_) return;
        queue_.clear();
        written_ = 0;
        // Flushed audio was not played back, so its drain must not call onPlayedBack.
        cancelDrain();
        // Clearing the queue drops what was not yet written; this drops what the server already
        // holds.
        track(pulse().pa_stream_flush(stream_, nullptr, nullptr));
    }

    std::optional<double> playedSeconds() const override {
        LoopLock lock(core_->loop());
        if (!stream_) return std::nullopt;
        // libpulse's interpolated clock runs on through a cork, so the time is the server's
        // last report, and every reading asks for the next one (the automatic updates
        // come too seldom to follow playback).
        track(pulse().pa_stream_update_timing_info(stream_, nullptr, nullptr));
        pa_usec_t time = 0;
        // Fails until a first timing report has arrived, and the position is then given as
        // unknown.
        if (pulse().pa_stream_get_time(stream_, &time) < 0) return std::nullopt;
        return double(time) / PA_USEC_PER_SEC;
    }

    void close() override {
        LoopLock lock(core_->loop());
        release();
    }

private:
    // With the lock held.
    void release() {
        // The drain is kept apart from pending_, so it needs its own cancelling before the stream
        // goes.
        cancelDrain();
        pending_.cancelAll();
        if (!stream_) return;
        // Callbacks are cleared before disconnecting, since they hold a pointer to this object.
        pulse().pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pulse().pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pulse().pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pulse().pa_stream_get_state(stream_))) pulse().pa_stream_disconnect(stream_);
        pulse().pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    void cork(bool paused) {
        LoopLock lock(core_->loop());
        if (!stream_) return;
        // Returns before the server has acted on it. Corking stops the playing but keeps what is
        // queued.
        track(pulse().pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr));
    }

    void cancelDrain() {
        if (!drain_) return;
        // A cancelled operation does not call drained(), so its reference is released here;
        // otherwise drained() releases it.
        pulse().pa_operation_cancel(drain_);
        pulse().pa_operation_unref(drain_);
        drain_ = nullptr;
    }

    // With the lock held: writes what the server takes, then drains after the last frame.
    void feed() {
        // Called from schedule() and from the write callback, so it may find the queue empty.
        // Returning then also keeps it from draining again.
        if (!stream_ || pulse().pa_stream_get_state(stream_) != PA_STREAM_READY || queue_.empty()) return;
        // One channel, so a sample is a frame: 19200 writable bytes are room for 4800 frames.
        std::size_t room = pulse().pa_stream_writable_size(stream_) / sizeof(float);
        while (room > 0 && !queue_.empty()) {
            const AudioBuffer& front = *queue_.front().first;
            // With room for 4800 and a front buffer of 3000 frames of which 1000 are written, 2000
            // go out now and 2800 are left for the next buffer.
            std::size_t frames = std::min<std::size_t>(room, front.frameLength() - written_);
            // With no free callback given, libpulse copies the samples, so the buffer can leave
            // the queue as soon as it is written.
            if (pulse().pa_stream_write(stream_, front.channelData<float>(0) + written_, frames * sizeof(float), nullptr, 0,
                                PA_SEEK_RELATIVE) < 0) {
                // written_ has not moved, so the next feed() tries the same frames again.
                return;
            }
            written_ += frames;
            room -= frames;
            if (written_ == front.frameLength()) {
                queue_.pop_front();
                // The next buffer begins at the first frame it was scheduled with, which need not
                // be 0.
                written_ = queue_.empty() ? 0 : queue_.front().second;
            }
        }
        // Reached with an empty queue only when this call wrote the last frame. The server replies
        // to a drain once all it holds has been played.
        if (queue_.empty() && !drain_) drain_ = pulse().pa_stream_drain(stream_, &LivePlaybackStream::drained, this);
    }

    static void writable(pa_stream*, std::size_t, void* userdata) { static_cast<LivePlaybackStream*>(userdata)->feed(); }

    static void drained(pa_stream*, int success, void* userdata) {
        auto* self = static_cast<LivePlaybackStream*>(userdata);
        // Released and cleared before the callback, so that scheduling more from onPlayedBack does
        // not cancel this finished drain and can lead to a new one.
        if (self->drain_) {
            pulse().pa_operation_unref(self->drain_);
            self->drain_ = nullptr;
        }
        if (!success) return;  // flushed or ended
        if (self->callbacks_.onPlayedBack) self->callbacks_.onPlayedBack();
    }

    static void moved(pa_stream*, void* userdata) {
        auto* self = static_cast<LivePlaybackStream*>(userdata);
        if (self->callbacks_.onMoved) self->callbacks_.onMoved();
    }

    static void stateChanged(pa_stream*, void* userdata) {
        // Wakes awaitReady, which reads the state itself.
        pulse().pa_threaded_mainloop_signal(static_cast<LivePlaybackStream*>(userdata)->core_->loop(), 0);
    }

    void track(pa_operation* operation) const { pending_.track(operation); }

    std::shared_ptr<Core> core_;
    PlaybackStreamCallbacks callbacks_;
    pa_stream* stream_ = nullptr;
    double sampleRate_ = 0;
    // Buffers still to be written with their first frames; the front one from written_ on.
    std::deque<std::pair<std::shared_ptr<const AudioBuffer>, std::uint32_t>> queue_;
    std::size_t written_ = 0;
    pa_operation* drain_ = nullptr;
    // Mutable because playedSeconds() is const and still sends a request that has to be tracked.
    mutable PendingOperations pending_;
};

// The public calls, each under the loop's lock. Those that need a reply refuse the loop's thread,
// connect if there is no ready context, then send the request and wait. Streams get a share of the
// Core, so they may outlive the server object.
class LiveSoundServer final : public SoundServer {
public:
    explicit LiveSoundServer(std::optional<std::string> address) : core_(std::make_shared<Core>(std::move(address))) {}

    SoundServerConnection connect() override {
        LoopLock lock(core_->loop());
        refuseOnLoopThread(lock);
        return core_->connect();
    }
    void connectAhead() override {
        LoopLock lock(core_->loop());
        refuseOnLoopThread(lock);
        core_->connectAhead();
    }

    std::optional<SoundServerInfo> serverInfo() override {
        LoopLock lock(core_->loop());
        refuseOnLoopThread(lock);
        if (core_->connect() != SoundServerConnection::connected) return std::nullopt;
        // The callback writes into this local through its address. await() cancels an unanswered
        // request before returning, so nothing writes to it later.
        struct Reply {
            std::optional<SoundServerInfo> info;
            bool done = false;
            pa_threaded_mainloop* loop;
        } reply{std::nullopt, false, core_->loop()};
        core_->await(pulse().pa_context_get_server_info(
                         core_->context(),
                         [](pa_context*, const pa_server_info* info, void* userdata) {
                             auto* reply = static_cast<Reply*>(userdata);
                             // Null when the server could not answer; done is still set, so the
                             // wait ends and the result stays empty.
                             if (info) {
                                 reply->info = SoundServerInfo{text(info->server_name), text(info->server_version),
                                                               text(info->default_sink_name), text(info->default_source_name)};
                             }
                             reply->done = true;
                             pulse().pa_threaded_mainloop_signal(reply->loop, 0);
                         },
                         &reply),
                     [&] { return reply.done; });
        return reply.info;
    }

    std::optional<SoundDevice> sink(const std::string& name) override {
        // A lookup by name goes through list() like a full listing and yields one device, or none
        // when the name is unknown or there is no connection.
        auto devices = list<pa_sink_info>([&](pa_context* context, auto callback, void* userdata) {
            return pulse().pa_context_get_sink_info_by_name(context, name.c_str(), callback, userdata);
        });
        if (devices.empty()) return std::nullopt;
        return devices.front();
    }

    std::optional<SoundDevice> source(const std::string& name) override {
        auto devices = list<pa_source_info>([&](pa_context* context, auto callback, void* userdata) {
            return pulse().pa_context_get_source_info_by_name(context, name.c_str(), callback, userdata);
        });
        if (devices.empty()) return std::nullopt;
        return devices.front();
    }

    std::vector<SoundDevice> sources() override {
        return list<pa_source_info>([](pa_context* context, auto callback, void* userdata) {
            return pulse().pa_context_get_source_info_list(context, callback, userdata);
        });
    }

    std::unique_ptr<RecordStream> openRecordStream(const RecordStreamRequest& request,
                                                   RecordStreamCallbacks callbacks) override {
        // Made before the lock is taken, so it is destroyed after the lock is released if open()
        // throws. Its destructor then takes the lock itself.
        auto stream = std::make_unique<LiveRecordStream>(core_, request, std::move(callbacks));
        LoopLock lock(core_->loop());
        refuseOnLoopThread(lock);
        stream->open(request);
        return stream;
    }

    std::unique_ptr<PlaybackStream> openPlaybackStream(PlaybackStreamCallbacks callbacks) override {
        auto stream = std::make_unique<LivePlaybackStream>(core_, std::move(callbacks));
        LoopLock lock(core_->loop());
        refuseOnLoopThread(lock);
        stream->open();
        return stream;
    }

    SubscriptionId subscribe(std::function<void(const SoundServerEvent&)> handler) override {
        LoopLock lock(core_->loop());
        // Connecting starts the flow of events, but it waits, so it is left out on the loop's
        // thread. A failure is not reported: the handler is kept in the Core and gets events once
        // a later call connects.
        if (!lock.onLoopThread()) core_->connect();
        return core_->addHandler(std::move(handler));
    }

    void unsubscribe(SubscriptionId subscription) override {
        // Handlers run with this lock held, so from another thread this waits for a running one,
        // and the handler is not called after it returns.
        LoopLock lock(core_->loop());
        core_->removeHandler(subscription);
    }

private:
    // Runs an introspection call whose callback is called once per item and once at the end.
    template <class Info, class Start>
    std::vector<SoundDevice> list(Start start) {
        LoopLock lock(core_->loop());
        refuseOnLoopThread(lock);
        if (core_->connect() != SoundServerConnection::connected) return {};
        struct Reply {
            std::vector<SoundDevice> devices;
            bool done = false;
            pa_threaded_mainloop* loop;
        } reply{{}, false, core_->loop()};
        auto callback = [](pa_context*, const Info* info, int endOfList, void* userdata) {
            auto* reply = static_cast<Reply*>(userdata);
            // endOfList is positive after the last item and negative on an error. Both end the
            // wait, and an error leaves the list with what came before it.
            if (endOfList != 0 || !info) {
                reply->done = true;
                pulse().pa_threaded_mainloop_signal(reply->loop, 0);
                return;
            }
            // The overload of deviceOf follows Info, which is the structure for either sinks or
            // sources. The info is libpulse's and lasts only for this call, so it is copied out
            // here.
            reply->devices.push_back(deviceOf(*info));
        };
        // The plus sign turns the lambda into the plain function pointer libpulse takes, which
        // works only while it captures nothing.
        core_->await(start(core_->context(), +callback, &reply), [&] { return reply.done; });
        return reply.devices;
    }

    std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<SoundServer> makeLiveSoundServer(std::optional<std::string> serverAddress) {
    return std::make_shared<LiveSoundServer>(std::move(serverAddress));
}

std::unique_ptr<PlaybackStream> SoundServer::openPlaybackStream(PlaybackStreamCallbacks) {
    // What a sound server does unless it overrides this: opening fails with an error the caller
    // can show, and no null stream is returned.
    throw SoundServerError("this sound server plays nothing");
}

std::shared_ptr<SoundServer> SoundServer::shared() {
    // Made on the first call, and callers on other threads wait until it is made. If making it
    // throws, nothing is kept and the next call tries again.
    static std::shared_ptr<SoundServer> server = makeLiveSoundServer();
    return server;
}

void SoundServer::connectSharedAhead() {
    // Detached: a process that ends first does not wait for the server.
    std::thread([] {
        // An exception that left the thread's function would end the whole process.
        try {
            shared()->connectAhead();
        } catch (const std::exception&) {
            // libpulse could not be loaded: the first use on its own path says so.
        }
    }).detach();
}

}  // namespace platform
