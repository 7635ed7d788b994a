/*
 * Plays the part of a sound server with plain lists of devices, streams and subscribers, and calls
 * back on the thread of whoever changes them. Opening a stream appends a shared record that its
 * handle also holds, and the index in that list is how deliver, change and movePlayback find it
 * later. lock_ guards the lists, and each stream's delivering lock guards its record while a
 * callback runs. lock_ is not recursive, so each path that calls out copies what it needs,
 * releases lock_ and only then runs callbacks or handlers. Device changes go to subscribers first
 * and to the affected streams after them.
 */
#include "platform/capture/fake-sound-server.hpp"

#include <algorithm>
#include <utility>

namespace platform {

SoundDevice fakeSoundDevice(std::string name, double sampleRate, std::uint32_t channelCount) {
    SoundDevice made;
    made.name = std::move(name);
    // Copied from made.name, since name itself has been moved from. The index keeps its default
    // until addSink or addSource assigns one.
    made.description = made.name;
    made.sampleRate = sampleRate;
    made.channelCount = channelCount;
    return made;
}

struct FakeSoundServer::Stream {
    StreamRecord record;
    RecordStreamCallbacks callbacks;
    // Held while a callback runs, so that stop waits for it; recursive so that a callback may stop.
    std::recursive_mutex delivering;
};

// The owner's end of a record stream. Destroying it stops the stream, but the record stays in the
// server's list, marked as not open.
class FakeSoundServer::Handle final : public RecordStream {
public:
    explicit Handle(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
    ~Handle() override { stop(); }
    double sampleRate() const override { return stream_->record.sampleRate; }
    std::uint32_t channelCount() const override { return stream_->record.channelCount; }
    const std::string& deviceName() const override { return stream_->record.device; }
    void stop() override {
        // Waits for a callback running on another thread. Once this returns, deliver and change
        // find the stream closed and call nothing.
        std::lock_guard guard(stream_->delivering);
        stream_->record.open = false;
    }

private:
    std::shared_ptr<Stream> stream_;
};

struct FakeSoundServer::Playback {
    PlaybackRecord record;
    PlaybackStreamCallbacks callbacks;
    // Recursive, so that onPlayedBack or onMoved can schedule, pause or close on the thread that
    // is running it.
    std::recursive_mutex delivering;
};

// The owner's end of a playback stream. It only moves counts in the shared record: no samples are
// kept, and time passes only in advancePlayback.
class FakeSoundServer::PlaybackHandle final : public PlaybackStream {
public:
    explicit PlaybackHandle(std::shared_ptr<Playback> playback) : playback_(std::move(playback)) {}
    ~PlaybackHandle() override { close(); }
    double sampleRate() const override { return playback_->record.sampleRate; }
    void schedule(std::shared_ptr<const AudioBuffer> mono) override {
        std::lock_guard guard(playback_->delivering);
        auto& record = playback_->record;
        // A closed stream, a null buffer or one without float samples is ignored, leaving both
        // counts as they were.
        if (!record.open || !mono || !mono->channelData<float>(0)) return;
        // The total only grows, while the queue shrinks by playing or flushing. After scheduling
        // 4800 frames and flushing, scheduledFrames is 4800 and queuedFrames is 0.
        record.scheduledFrames += mono->frameLength();
        record.queuedFrames += mono->frameLength();
    }
    void play() override { setPlaying(true); }
    void pause() override { setPlaying(false); }
    void flush() override {
        std::lock_guard guard(playback_->delivering);
        // Dropped frames do not count as played, so playedSeconds stays where it was, and
        // onPlayedBack is not called for them.
        playback_->record.queuedFrames = 0;
        ++playback_->record.flushes;
    }
    std::optional<double> playedSeconds() const override {
        std::lock_guard guard(playback_->delivering);
        // Follows the frames taken by advancePlayback, not real time: 24000 frames at 48000 a
        // second are 0.5 seconds.
        return double(playback_->record.playedFrames) / playback_->record.sampleRate;
    }
    void close() override {
        std::lock_guard guard(playback_->delivering);
        playback_->record.open = false;
        playback_->record.playing = false;
    }

private:
    void setPlaying(bool playing) {
        std::lock_guard guard(playback_->delivering);
        // A closed stream stays not playing, whatever is asked of it afterwards.
        if (playback_->record.open) playback_->record.playing = playing;
    }
    std::shared_ptr<Playback> playback_;
};

FakeSoundServer::FakeSoundServer() = default;

void FakeSoundServer::setConnection(SoundServerConnection connection) {
    std::lock_guard guard(lock_);
    // Changes only how later calls answer. Open streams and subscribers hear nothing of it.
    connection_ = connection;
}

void FakeSoundServer::addSink(SoundDevice sink) {
    SoundDevice monitor;
    {
        std::lock_guard guard(lock_);
        // The sink and its monitor take consecutive indexes from one counter shared by all
        // devices: on a new server the first sink gets 0 and its monitor 1.
        sink.index = nextIndex_++;
        monitor.index = nextIndex_++;
        monitor.name = sink.name + ".monitor";
        monitor.description = "Monitor of " + sink.description;
        monitor.sampleRate = sink.sampleRate;
        monitor.channelCount = sink.channelCount;
        monitor.isMonitor = true;
        monitor.properties["device.class"] = "monitor";
        sinks_.push_back(sink);
        sources_.push_back(monitor);
    }
    // Sent after lock_ is released, because a handler may ask the server about the new device,
    // which takes lock_ again. Both devices are listed by then, so either can be found from the
    // first event on.
    notify({SoundServerEvent::Facility::sink, SoundServerEvent::Kind::added, sink.index});
    notify({SoundServerEvent::Facility::source, SoundServerEvent::Kind::added, monitor.index});
}

void FakeSoundServer::addSource(SoundDevice source) {
    {
        std::lock_guard guard(lock_);
        source.index = nextIndex_++;
        sources_.push_back(source);
    }
    notify({SoundServerEvent::Facility::source, SoundServerEvent::Kind::added, source.index});
}

void FakeSoundServer::removeSink(const std::string& name) {
    std::optional<std::uint32_t> index;
    {
        std::lock_guard guard(lock_);
        auto found = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& sink) { return sink.name == name; });
        // An unknown name ends here, before any event and before the monitor is looked for.
        if (found == sinks_.end()) return;
        index = found->index;
        sinks_.erase(found);
    }
    notify({SoundServerEvent::Facility::sink, SoundServerEvent::Kind::removed, *index});
    // Streams recording the sink's output are on the monitor source, so they are told through its
    // removal, after the sink's own event.
    removeSource(name + ".monitor");
}

void FakeSoundServer::removeSource(const std::string& name) {
    std::optional<std::uint32_t> index;
    std::vector<std::size_t> ended;
    {
        std::lock_guard guard(lock_);
        auto found = std::find_if(sources_.begin(), sources_.end(), [&](auto& source) { return source.name == name; });
        if (found == sources_.end()) return;
        index = found->index;
        sources_.erase(found);
        // Indexes are gathered under lock_ and used after it is released. Closed streams may be
        // among them; change() passes over those.
        for (std::size_t i = 0; i < streams_.size(); ++i) {
            if (streams_[i]->record.device == name) ended.push_back(i);
        }
    }
    notify({SoundServerEvent::Facility::source, SoundServerEvent::Kind::removed, *index});
    for (auto i : ended) change(i, RecordStreamChange::deviceRemoved, "the sound server ended the stream (Entity killed)");
}

void FakeSoundServer::setDefaultSink(const std::string& name) {
    {
        std::lock_guard guard(lock_);
        // The name is not checked against the sinks. A default that names no sink shows only when
        // a stream is opened and fails.
        defaultSink_ = name;
    }
    notify({SoundServerEvent::Facility::server, SoundServerEvent::Kind::changed, 0});
}

void FakeSoundServer::setDefaultSource(const std::string& name) {
    std::vector<std::size_t> following;
    {
        std::lock_guard guard(lock_);
        defaultSource_ = name;
        for (std::size_t i = 0; i < streams_.size(); ++i) {
            auto& record = streams_[i]->record;
            // Compares with the device the stream was opened on, which stays as it was. A stream
            // opened on "a" is told when the default becomes "b", and not when it goes back to
            // "a".
            if (record.request.device == RecordStreamRequest::Device::defaultSource && record.device != name) {
                following.push_back(i);
            }
        }
    }
    notify({SoundServerEvent::Facility::server, SoundServerEvent::Kind::changed, 0});
    for (auto i : following) change(i, RecordStreamChange::defaultChanged, "the default input changed to " + name);
}

void FakeSoundServer::failNextOpen(std::string message) {
    std::lock_guard guard(lock_);
    // Held for one open, of either kind, whichever comes first. A second call before that replaces
    // the message.
    openFailure_ = std::move(message);
}

std::vector<FakeSoundServer::StreamRecord> FakeSoundServer::streams() const {
    std::lock_guard guard(lock_);
    std::vector<StreamRecord> records;
    for (auto& stream : streams_) {
        // lock_ is taken before delivering here, and each record is copied whole between callbacks
        // of other threads.
        std::lock_guard delivering(stream->delivering);
        records.push_back(stream->record);
    }
    return records;
}

std::shared_ptr<FakeSoundServer::Stream> FakeSoundServer::streamAt(std::size_t index) const {
    std::lock_guard guard(lock_);
    // The shared pointer keeps the stream alive after lock_ is released, so the caller can take
    // delivering without holding both locks.
    return index < streams_.size() ? streams_[index] : nullptr;
}

bool FakeSoundServer::deliver(std::size_t index, std::vector<float> interleaved, double hostSeconds) {
    auto stream = streamAt(index);
    if (!stream) return false;
    std::lock_guard delivering(stream->delivering);
    if (!stream->record.open) return false;
    // The samples and their time are passed on as given; their number is not checked against the
    // channel count. A stream without onAudio still makes deliver return true.
    if (stream->callbacks.onAudio) stream->callbacks.onAudio(interleaved, hostSeconds);
    return true;
}

bool FakeSoundServer::change(std::size_t index, RecordStreamChange change, const std::string& reason) {
    auto stream = streamAt(index);
    if (!stream) return false;
    std::lock_guard delivering(stream->delivering);
    if (!stream->record.open) return false;
    // Only reports. The record stays open until the stream's handle stops it, so a stream whose
    // device was removed can still be handed audio.
    if (stream->callbacks.onChange) stream->callbacks.onChange(change, reason);
    return true;
}

SoundServerConnection FakeSoundServer::connect() {
    std::lock_guard guard(lock_);
    return connection_;
}

std::optional<SoundServerInfo> FakeSoundServer::serverInfo() {
    std::lock_guard guard(lock_);
    // Any state but connected gives no answer, and the device lookups below do the same.
    if (connection_ != SoundServerConnection::connected) return std::nullopt;
    return SoundServerInfo{"fake", "1.0", defaultSink_, defaultSource_};
}

std::optional<SoundDevice> FakeSoundServer::sink(const std::string& name) {
    std::lock_guard guard(lock_);
    if (connection_ != SoundServerConnection::connected) return std::nullopt;
    for (auto& sink : sinks_) {
        if (sink.name == name) return sink;
    }
    return std::nullopt;
}

std::optional<SoundDevice> FakeSoundServer::source(const std::string& name) {
    std::lock_guard guard(lock_);
    if (connection_ != SoundServerConnection::connected) return std::nullopt;
    for (auto& source : sources_) {
        if (source.name == name) return source;
    }
    return std::nullopt;
}

std::vector<SoundDevice> FakeSoundServer::sources() {
    std::lock_guard guard(lock_);
    if (connection_ != SoundServerConnection::connected) return {};
    return sources_;
}

std::unique_ptr<RecordStream> FakeSoundServer::openRecordStream(const RecordStreamRequest& request,
                                                                RecordStreamCallbacks callbacks) {
    std::lock_guard guard(lock_);
    if (connection_ != SoundServerConnection::connected) throw SoundServerError("the sound server could not be reached");
    // Exchanging empties the stored failure before the throw, so the open after this one can
    // succeed. An open refused for want of a connection, just above, leaves the failure waiting.
    if (auto failure = std::exchange(openFailure_, std::nullopt)) throw SoundServerError(*failure);
    // Any request other than the default source records the default sink's output: with "speakers"
    // as the default sink the name is "speakers.monitor".
    std::string name = request.device == RecordStreamRequest::Device::defaultSource ? defaultSource_
                                                                                     : defaultSink_ + ".monitor";
    auto device = std::find_if(sources_.begin(), sources_.end(), [&](auto& source) { return source.name == name; });
    if (device == sources_.end()) throw SoundServerError("No such entity");
    auto stream = std::make_shared<Stream>();
    // A rate or channel count left out of the request is taken from the device, so the handle
    // reports the actual values.
    stream->record = {request, name, request.sampleRate.value_or(device->sampleRate),
                      request.channelCount.value_or(device->channelCount), true};
    stream->callbacks = std::move(callbacks);
    streams_.push_back(stream);
    return std::make_unique<Handle>(stream);
}

std::unique_ptr<PlaybackStream> FakeSoundServer::openPlaybackStream(PlaybackStreamCallbacks callbacks) {
    std::lock_guard guard(lock_);
    if (connection_ != SoundServerConnection::connected) throw SoundServerError("the sound server could not be reached");
    // The same stored failure as for record streams, used up here in the same way.
    if (auto failure = std::exchange(openFailure_, std::nullopt)) throw SoundServerError(*failure);
    auto device = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& sink) { return sink.name == defaultSink_; });
    if (device == sinks_.end()) throw SoundServerError("No such entity");
    auto playback = std::make_shared<Playback>();
    // The device and its rate are fixed at opening. A later setDefaultSink or movePlayback does
    // not alter the record.
    playback->record.device = device->name;
    playback->record.sampleRate = device->sampleRate;
    playback->callbacks = std::move(callbacks);
    playbacks_.push_back(playback);
    return std::make_unique<PlaybackHandle>(playback);
}

std::vector<FakeSoundServer::PlaybackRecord> FakeSoundServer::playbackStreams() const {
    std::lock_guard guard(lock_);
    std::vector<PlaybackRecord> records;
    for (auto& playback : playbacks_) {
        std::lock_guard delivering(playback->delivering);
        records.push_back(playback->record);
    }
    return records;
}

void FakeSoundServer::advancePlayback(double seconds) {
    std::vector<std::shared_ptr<Playback>> playbacks;
    {
        std::lock_guard guard(lock_);
        // A copy of the list, so that a callback may open another stream. One opened during this
        // call takes no part in it.
        playbacks = playbacks_;
    }
    for (auto& playback : playbacks) {
        std::lock_guard delivering(playback->delivering);
        auto& record = playback->record;
        // Skipping an empty queue makes onPlayedBack come once for each time a queue runs out, not
        // on every advance.
        if (!record.open || !record.playing || record.queuedFrames == 0) continue;
        // Adding 0.5 rounds to the nearest frame. At 48000 a second, 0.01 seconds is 480 frames;
        // with 300 queued, 300 are played and the rest of the time is not carried over.
        auto frames = std::min(record.queuedFrames, std::int64_t(seconds * record.sampleRate + 0.5));
        record.queuedFrames -= frames;
        record.playedFrames += frames;
        // The counts are settled before the call, so a callback that schedules more adds to an
        // empty queue.
        if (record.queuedFrames == 0 && playback->callbacks.onPlayedBack) playback->callbacks.onPlayedBack();
    }
}

bool FakeSoundServer::movePlayback(std::size_t index) {
    std::shared_ptr<Playback> playback;
    {
        std::lock_guard guard(lock_);
        if (index >= playbacks_.size()) return false;
        playback = playbacks_[index];
    }
    std::lock_guard delivering(playback->delivering);
    if (!playback->record.open) return false;
    if (playback->callbacks.onMoved) playback->callbacks.onMoved();
    return true;
}

SoundServer::SubscriptionId FakeSoundServer::subscribe(std::function<void(const SoundServerEvent&)> handler) {
    std::lock_guard guard(lock_);
    // Counts up before use, so the first id is 1 and ids are not used again after unsubscribe.
    auto id = ++nextSubscription_;
    handlers_[id] = std::move(handler);
    return id;
}

void FakeSoundServer::unsubscribe(SubscriptionId subscription) {
    std::lock_guard guard(lock_);
    handlers_.erase(subscription);
}

void FakeSoundServer::notify(SoundServerEvent event) {
    std::map<SubscriptionId, std::function<void(const SoundServerEvent&)>> handlers;
    {
        std::lock_guard guard(lock_);
        // Handlers run from a copy with lock_ free, so they can subscribe and unsubscribe. Such
        // changes count from the next event on.
        handlers = handlers_;
    }
    for (auto& [id, handler] : handlers) handler(event);
}

}  // namespace platform
