#pragma once
// The two lanes of a recording, the microphone and the system audio, aligned on one
// timeline into fixed-length stereo frames: left the microphone, right the system audio.
// Sample 0 of the timeline is the first microphone buffer that carries a host time; the
// other buffers are placed by their host times. The microphone is the master clock.
// A lane whose host time jumps further ahead than any frame could wait for is not filled
// with the whole jump: it gets silence to that bound and goes on from there, so memory
// stays flat whatever the clock does.
// Not safe for concurrent use: the recorder calls it on one serial queue.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillbay {

enum class MixerChannel { mic = 0, system = 1 };

// The channel of a lane index; none for any other value.
std::optional<MixerChannel> mixerChannel(int rawValue);

struct MixedFrame {
    std::int64_t startSample = 0;  // on the timeline, at the mixer's rate
    std::vector<float> stereo;  // interleaved: mic, system, mic, system, ...
    std::vector<float> mic;
    std::vector<float> system;

    bool operator==(const MixedFrame&) const = default;
};

class RecordingMixer {
public:
    RecordingMixer(double sampleRate, int frameLength, double lagSeconds, bool expectsSystem);

    // Places samples (mono, at the mixer's rate) on the lane at their host time, in
    // seconds, when they carry one, and returns the frames that became due, oldest first.
    // A host time that is not finite counts as absent.
    std::vector<MixedFrame> push(MixerChannel channel, std::span<const float> samples,
                                 std::optional<double> hostSeconds);
    // Pads both lanes with silence to a whole frame past the furthest one and returns
    // everything left, whatever the system lane is expected to do.
    std::vector<MixedFrame> flush();

    // Seconds the microphone lane has covered.
    double elapsedSeconds() const;
    double sampleRate() const { return sampleRate_; }
    int frameLength() const { return frameLength_; }
    // How far the microphone runs past a frame's end before the frame goes without the
    // system lane.
    std::int64_t lagSamples() const { return lagSamples_; }
    bool expectsSystem() const { return expectsSystem_; }
    // Takes effect at the next emission check.
    void setExpectsSystem(bool expects) { expectsSystem_ = expects; }
    // Host time of sample 0 as the microphone lane now places it: the first microphone host
    // time, later by the clock jumps it skipped.
    std::optional<double> originHostSeconds() const;

private:
    std::vector<float>& lane(MixerChannel channel) { return lanes_[static_cast<int>(channel)]; }
    std::int64_t& cursor(MixerChannel channel) { return cursors_[static_cast<int>(channel)]; }
    std::int64_t expectedPosition(MixerChannel channel, double hostSeconds);
    void place(MixerChannel channel, std::span<const float> samples, std::optional<double> hostSeconds);
    void emitDue(std::vector<MixedFrame>& frames);
    MixedFrame take();

    double sampleRate_;
    int frameLength_;
    std::int64_t lagSamples_;
    std::int64_t tolerance_;  // differences up to 2 ms are absorbed
    bool expectsSystem_;
    std::optional<double> originHostSeconds_;  // the first microphone host time
    // Samples placed; from its head on, each holds its cursor - emitted_ samples not yet
    // emitted. What lies before the head goes once it is half the lane, so that a lane far
    // ahead of the other is not moved again at every frame.
    std::array<std::vector<float>, 2> lanes_;
    std::array<std::size_t, 2> heads_{0, 0};
    // Per lane, the samples of host time that clock jumps took out of its timeline.
    std::array<std::int64_t, 2> skipped_{0, 0};
    std::array<std::int64_t, 2> cursors_{0, 0};  // just past each lane's last placed sample
    std::int64_t emitted_ = 0;  // where the next frame starts; a multiple of frameLength_
};

}  // namespace quillbay
