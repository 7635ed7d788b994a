#pragma once
// The sound server (PulseAudio, or PipeWire through pipewire-pulse): what it says about
// its sinks and sources, float32 record streams on the default source or on the default
// sink's monitor, and its change events. The live server speaks libpulse; the fake one
// keeps everything in memory for tests.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/audio-buffer.hpp"

namespace platform {

// A sink (an output) or a source (an input) as the server describes it.
struct SoundDevice {
    std::uint32_t index = 0;
    std::string name;  // the server's name, stable across restarts
    std::string description;  // for people
    double sampleRate = 0;  // Hz
    std::uint32_t channelCount = 0;
    std::optional<std::uint32_t> card;  // the card the device belongs to
    std::optional<std::string> activePort;  // name of the active port, when the device has ports
    std::map<std::string, std::string> properties;  // "device.bus", "device.form_factor", ...
    bool isMonitor = false;  // a source that records what a sink plays
    bool isNetwork = false;  // a device of another machine
    bool operator==(const SoundDevice&) const = default;
};

struct SoundServerInfo {
    std::string serverName;
    std::string serverVersion;
    std::string defaultSinkName;
    std::string defaultSourceName;
};

// How the last attempt to reach the server ended.
enum class SoundServerConnection {
    connected,
    refused,  // the server answered and denied this user access
    unavailable,  // no server answered
};

class SoundServerError : public std::exception {
public:
    explicit SoundServerError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

struct SoundServerEvent {
    enum class Facility { server, sink, source, card };
    enum class Kind { added, changed, removed };
    Facility facility = Facility::server;
    Kind kind = Kind::changed;
    std::uint32_t index = 0;
};

struct RecordStreamRequest {
    enum class Device {
        defaultSource,  // follows the default source
        defaultSinkMonitor,  // the monitor of the sink that is the default when the stream opens
    };
    Device device = Device::defaultSource;
    std::optional<double> sampleRate{};  // Hz; absent: the device's own
    std::optional<std::uint32_t> channelCount{};  // absent: the device's own
    double readSeconds = 0.02;  // the audio each read should bring
};

// Why a record stream stopped delivering, or may now deliver from elsewhere.
enum class RecordStreamChange {
    defaultChanged,  // another source became the default
    moved,  // the server moved the stream to another device
    suspended,  // the server suspended the device
    deviceRemoved,  // the device went away and the server ended the stream
    serverGone,  // the connection to the server ended
};

struct RecordStreamCallbacks {
    // Interleaved frames of the stream's channels and the capture-clock time of the first
    // frame. Runs on the server's thread; must not wait for the server.
    std::function<void(std::span<const float> interleaved, double hostSeconds)> onAudio;
    // Runs on the server's thread, with a reason for people.
    std::function<void(RecordStreamChange change, const std::string& reason)> onChange;
};

class RecordStream {
public:
    virtual ~RecordStream() = default;
    virtual double sampleRate() const = 0;
    virtual std::uint32_t channelCount() const = 0;
    // The device the stream records, as it was when it opened.
    virtual const std::string& deviceName() const = 0;
    // No callback runs once stop has returned. Destroying the stream stops it.
    virtual void stop() = 0;
};

struct PlaybackStreamCallbacks {
    // Runs on the server's thread once all scheduled data has been played, never for data
    // that a flush dropped.
    std::function<void()> onPlayedBack;
    // The server moved the stream to another device (its queued data stays), on the
    // server's thread.
    std::function<void()> onMoved;
};

// One mono float32 stream at the default sink's rate; it opens paused.
class PlaybackStream {
public:
    virtual ~PlaybackStream() = default;
    virtual double sampleRate() const = 0;
    // Queues the frames of a mono float32 buffer at the stream's rate from firstFrame on,
    // after what is queued, keeping the buffer until they are written; onPlayedBack
    // follows the last.
    virtual void schedule(std::shared_ptr<const AudioBuffer> mono, std::uint32_t firstFrame = 0) = 0;
    virtual void play() = 0;  // resumes where it paused
    virtual void pause() = 0;
    // Drops what is queued and not yet played.
    virtual void flush() = 0;
    // Seconds of audio played since the stream opened; nothing before the server has said.
    virtual std::optional<double> playedSeconds() const = 0;
    // No callback runs once close has returned. Destroying the stream closes it.
    virtual void close() = 0;
};

class SoundServer {
public:
    using SubscriptionId = std::uint64_t;

    virtual ~SoundServer() = default;

    // Reaches the server when not connected (again, after it went away).
    virtual SoundServerConnection connect() = 0;
    // The readings give nothing when the server cannot be reached.
    virtual std::optional<SoundServerInfo> serverInfo() = 0;
    virtual std::optional<SoundDevice> sink(const std::string& name) = 0;
    virtual std::optional<SoundDevice> source(const std::string& name) = 0;
    virtual std::vector<SoundDevice> sources() = 0;

    // Opens and starts a float32 record stream; throws SoundServerError when it cannot.
    virtual std::unique_ptr<RecordStream> openRecordStream(const RecordStreamRequest& request,
                                                           RecordStreamCallbacks callbacks) = 0;

    // Opens a paused mono playback stream on the default sink; throws SoundServerError.
    virtual std::unique_ptr<PlaybackStream> openPlaybackStream(PlaybackStreamCallbacks callbacks);

    // Change events of the server, its sinks, sources and cards, on the server's thread.
    virtual SubscriptionId subscribe(std::function<void(const SoundServerEvent&)> handler) = 0;
    virtual void unsubscribe(SubscriptionId subscription) = 0;

    // The process's live server, at the address libpulse finds ($PULSE_SERVER, the user's
    // runtime folder), made on first use. Never starts a server.
    static std::shared_ptr<SoundServer> shared();

    // Connects now, off the loop's thread, so that the next connect() (a start's permissions
    // read) takes this attempt's answer, or waits for it, instead of asking the server
    // itself. A failed answer stands for every connect() in the two seconds after it (a
    // start's other readings), then is let go, and a connect() made before the attempt
    // leaves it nothing to do. A server that needs no connecting does nothing.
    virtual void connectAhead() {}
    // Makes the shared server (loading libpulse) and connects it ahead, both on a thread of
    // their own.
    static void connectSharedAhead();
};

// A live server at serverAddress ("unix:/path/native"), else where libpulse looks.
std::shared_ptr<SoundServer> makeLiveSoundServer(std::optional<std::string> serverAddress = {});

}  // namespace platform
