/*
 * Turns two streams of irregular buffers into equal stereo frames. A push maps a buffer's host
 * time to a sample position, fills a gap with silence or trims an overlap, appends what remains to
 * its lane, and then emits the frames that have become due. Each lane's cursor counts silence as
 * well as sound, so comparing the cursors with the emission point decides when a frame leaves. A
 * push without samples still runs that check, and a flush empties both lanes at the end.
 */
#include "quillbay/recording/model/recording-mixer.hpp"

#include <algorithm>
#include <cmath>

namespace quillbay {

std::optional<MixerChannel> mixerChannel(int rawValue) {
    if (rawValue == 0) return MixerChannel::mic;
    if (rawValue == 1) return MixerChannel::system;
    return std::nullopt;
}

RecordingMixer::RecordingMixer(double sampleRate, int frameLength, double lagSeconds, bool expectsSystem)
    : sampleRate_(sampleRate),
      frameLength_(frameLength),
      lagSamples_(std::llround(sampleRate * lagSeconds)),
      tolerance_(std::llround(sampleRate * 0.002)),
      expectsSystem_(expectsSystem) {}

std::vector<MixedFrame> RecordingMixer::push(MixerChannel channel, std::span<const float> samples,
                                             std::optional<double> hostSeconds) {
    // A NaN kept as the origin would spoil the position of each later timed buffer.
    if (hostSeconds && !std::isfinite(*hostSeconds)) hostSeconds.reset();
    std::vector<MixedFrame> frames;
    bool keep = true;
    // Microphone buffers without a host time are still placed end to end here, and leave the
    // origin open for a later one.
    if (!originHostSeconds_) {
        // System audio before the microphone has fixed the origin is never recorded.
        if (channel == MixerChannel::system) keep = false;
        else if (hostSeconds) originHostSeconds_ = hostSeconds;
    }
    if (keep && !samples.empty()) place(channel, samples, hostSeconds);
    emitDue(frames);
    return frames;
}

void RecordingMixer::place(MixerChannel channel, std::span<const float> samples, std::optional<double> hostSeconds) {
    std::int64_t& at = cursor(channel);
    std::vector<float>& placed = lane(channel);
    const std::int64_t expected = hostSeconds && originHostSeconds_ ? expectedPosition(channel, *hostSeconds) : at;
    // Smaller differences are ignored, so timing jitter cuts no tiny gaps into the sound. At 48
    // kHz the tolerance is 96 samples: a buffer 96 late is simply appended, one 97 late gets 97
    // zeros first.
    if (at + tolerance_ < expected) {
        // Late: silence up to where the buffer belongs.
        placed.insert(placed.end(), static_cast<std::size_t>(expected - at), 0.0f);
        at = expected;
    } else if (expected < at - tolerance_) {
        // Early: what falls before the cursor is already covered.
        const std::int64_t overlap = at - expected;
        // With the cursor at 4800 and the buffer expected at 4000, the overlap is 800: a buffer of
        // 960 keeps its last 160 samples, one of 480 is dropped whole and the cursor stays.
        if (static_cast<std::int64_t>(samples.size()) <= overlap) return;
        samples = samples.subspan(static_cast<std::size_t>(overlap));
    }
    placed.insert(placed.end(), samples.begin(), samples.end());
    at += static_cast<std::int64_t>(samples.size());
}

std::int64_t RecordingMixer::expectedPosition(MixerChannel channel, double hostSeconds) {
    const int lane = static_cast<int>(channel);
    const std::int64_t onClock = std::llround((hostSeconds - *originHostSeconds_) * sampleRate_);
    const std::int64_t expected = onClock - skipped_[lane];
    // No frame waits for samples further ahead than this: a gap beyond it is a jump of the
    // clock, whose silence would only fill memory.
    const std::int64_t reach = lagSamples_ + frameLength_;
    // Measured from the lane further ahead, so a lane that fell behind can still catch up with the
    // other in full.
    const std::int64_t limit = std::max(cursors_[0], cursors_[1]) + reach;
    if (expected <= limit) return expected;
    // The other lane may have jumped with the same clock already: follow it, so that both
    // stay aligned (what falls before the cursor went out without this lane, as any late
    // buffer's would).
    const std::int64_t withOther = onClock - skipped_[1 - lane];
    if (withOther >= cursors_[lane] - reach && withOther <= limit) {
        skipped_[lane] = skipped_[1 - lane];
        return withOther;
    }
    // Remembering the excess keeps later buffers contiguous. With both cursors at 48000, a reach
    // of 10560 and nothing skipped, a buffer of 960 at 500000 lands at 58560 and 441440 is
    // skipped; the next, at 500960, maps to 59520, right behind it.
    skipped_[lane] += expected - limit;
    return limit;
}

std::optional<double> RecordingMixer::originHostSeconds() const {
    if (!originHostSeconds_) return std::nullopt;
    return *originHostSeconds_ + static_cast<double>(skipped_[static_cast<int>(MixerChannel::mic)]) / sampleRate_;
}

void RecordingMixer::emitDue(std::vector<MixedFrame>& frames) {
    for (;;) {
        const std::int64_t end = emitted_ + frameLength_;
        const std::int64_t mic = cursor(MixerChannel::mic);
        // The microphone must cover the frame in either case; system audio alone releases nothing.
        // With frames of 960 and a lag of 9600, the first frame leaves at microphone sample 960 if
        // the system lane is there too, otherwise at 10560.
        const bool waitsForSystem = cursor(MixerChannel::system) < end && expectsSystem_;
        const bool due = waitsForSystem ? mic >= end + lagSamples_ : mic >= end;
        if (!due) return;
        frames.push_back(take());
    }
}

// Raising a short lane's cursor to the frame's end means its samples for that time, if they come
// later with a host time, are trimmed as overlap instead of shifting the lane.
MixedFrame RecordingMixer::take() {
    const std::int64_t end = emitted_ + frameLength_;
    const auto length = static_cast<std::size_t>(frameLength_);
    MixedFrame frame;
    frame.startSample = emitted_;
    for (MixerChannel channel : {MixerChannel::mic, MixerChannel::system}) {
        std::vector<float>& placed = lane(channel);
        std::size_t& head = heads_[static_cast<int>(channel)];
        const std::int64_t available = std::max<std::int64_t>(0, cursor(channel) - emitted_);
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(available, frameLength_));
        std::vector<float>& part = channel == MixerChannel::mic ? frame.mic : frame.system;
        const auto from = placed.begin() + static_cast<std::ptrdiff_t>(head);
        part.assign(from, from + static_cast<std::ptrdiff_t>(n));
        part.resize(length, 0.0f);
        head += n;
        // Each erase moves no more samples than were handed out since the last one, so the cost
        // per sample stays constant.
        if (2 * head >= placed.size()) {
            placed.erase(placed.begin(), placed.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
        // A lane short of the frame's end counts as having covered it with silence.
        if (cursor(channel) < end) cursor(channel) = end;
    }
    frame.stereo.resize(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        frame.stereo[2 * i] = frame.mic[i];
        frame.stereo[2 * i + 1] = frame.system[i];
    }
    emitted_ = end;
    return frame;
}

std::vector<MixedFrame> RecordingMixer::flush() {
    std::vector<MixedFrame> frames;
    const std::int64_t furthest = std::max(cursors_[0], cursors_[1]);
    if (emitted_ >= furthest) return frames;
    // Rounds up to whole frames: with 960 emitted, the furthest cursor at 2000 and frames of 960,
    // two frames remain and the target is 2880.
    const std::int64_t target = emitted_ + frameLength_ * ((furthest - emitted_ + frameLength_ - 1) / frameLength_);
    for (MixerChannel channel : {MixerChannel::mic, MixerChannel::system}) {
        if (cursor(channel) < target) {
            lane(channel).insert(lane(channel).end(), static_cast<std::size_t>(target - cursor(channel)), 0.0f);
            cursor(channel) = target;
        }
    }
    while (!(cursors_[0] < emitted_ + frameLength_ && cursors_[1] < emitted_ + frameLength_)) frames.push_back(take());
    return frames;
}

double RecordingMixer::elapsedSeconds() const {
    // Includes silence filled into gaps, and may run ahead of the frames emitted so far.
    return static_cast<double>(cursors_[0]) / sampleRate_;
}

}  // namespace quillbay
