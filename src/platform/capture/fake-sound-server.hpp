#pragma once
// A sound server in memory, for tests: devices and defaults the test sets, record streams
// that receive the audio and changes the test hands them, and playback streams on a
// virtual clock the test advances, all on the test's thread.

#include <mutex>

#include "platform/capture/sound-server.hpp"

namespace platform {

// A device as tests describe one: its name (also its description), rate and channels.
SoundDevice fakeSoundDevice(std::string name, double sampleRate, std::uint32_t channelCount);

class FakeSoundServer final : public SoundServer {
public:
    struct StreamRecord {
        RecordStreamRequest request;
        std::string device;
        double sampleRate = 0;
        std::uint32_t channelCount = 0;
        bool open = true;
    };

    // Connected, with no devices.
    FakeSoundServer();

    void setConnection(SoundServerConnection connection);
    // A sink comes with its monitor source, "<name>.monitor".
    void addSink(SoundDevice sink);
    void addSource(SoundDevice source);
    // Removing a device ends the open streams on it (deviceRemoved) and tells subscribers.
    void removeSink(const std::string& name);
    void removeSource(const std::string& name);
    void setDefaultSink(const std::string& name);
    // Tells the streams that follow the default (defaultChanged) when it differs from their device.
    void setDefaultSource(const std::string& name);
    // The next open fails with this message.
    void failNextOpen(std::string message);

    struct PlaybackRecord {
        std::string device;
        double sampleRate = 0;
        bool open = true;
        bool playing = false;
        std::int64_t queuedFrames = 0;  // scheduled and not yet played
        std::int64_t playedFrames = 0;  // since the stream opened
        std::int64_t scheduledFrames = 0;  // every frame ever scheduled
        std::int64_t flushes = 0;
    };

    // Every stream opened so far, in order; stopped ones are listed as not open.
    std::vector<StreamRecord> streams() const;
    // Hands audio to stream number index; false when it is not open.
    bool deliver(std::size_t index, std::vector<float> interleaved, double hostSeconds);
    bool change(std::size_t index, RecordStreamChange change, const std::string& reason);

    // Playback streams in the order opened; closed ones are listed as not open.
    std::vector<PlaybackRecord> playbackStreams() const;
    // Lets seconds of audio pass: every open stream that plays takes up to that much of its
    // queue, and one that empties its queue reports it played back.
    void advancePlayback(double seconds);
    // The server moves playback stream number index elsewhere; its queue stays.
    bool movePlayback(std::size_t index);

    SoundServerConnection connect() override;
    std::optional<SoundServerInfo> serverInfo() override;
    std::optional<SoundDevice> sink(const std::string& name) override;
    std::optional<SoundDevice> source(const std::string& name) override;
    std::vector<SoundDevice> sources() override;
    std::unique_ptr<RecordStream> openRecordStream(const RecordStreamRequest& request,
                                                   RecordStreamCallbacks callbacks) override;
    std::unique_ptr<PlaybackStream> openPlaybackStream(PlaybackStreamCallbacks callbacks) override;
    SubscriptionId subscribe(std::function<void(const SoundServerEvent&)> handler) override;
    void unsubscribe(SubscriptionId subscription) override;

private:
    struct Stream;
    class Handle;
    struct Playback;
    class PlaybackHandle;
    void notify(SoundServerEvent event);
    std::shared_ptr<Stream> streamAt(std::size_t index) const;

    mutable std::mutex lock_;
    SoundServerConnection connection_ = SoundServerConnection::connected;
    std::vector<SoundDevice> sinks_;
    std::vector<SoundDevice> sources_;
    std::string defaultSink_;
    std::string defaultSource_;
    std::optional<std::string> openFailure_;
    std::vector<std::shared_ptr<Stream>> streams_;
    std::vector<std::shared_ptr<Playback>> playbacks_;
    std::map<SubscriptionId, std::function<void(const SoundServerEvent&)>> handlers_;
    SubscriptionId nextSubscription_ = 0;
    std::uint32_t nextIndex_ = 0;
};

}  // namespace platform
