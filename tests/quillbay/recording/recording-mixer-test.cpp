#include "quillbay/recording/model/recording-mixer.hpp"

#include <malloc.h>

#include <algorithm>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

namespace quillbay {
namespace {

constexpr double rate = 48000;
constexpr double mixerOrigin = 1000.0;  // host seconds of timeline sample 0

double hostAt(std::int64_t position) {
    return mixerOrigin + static_cast<double>(position) / rate;
}

RecordingMixer makeMixer(bool expectsSystem) {
    return RecordingMixer(rate, 960, 0.5, expectsSystem);
}

// Distinct values, so that a test sees which samples were kept.
std::vector<float> ramp(std::size_t count, float first) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

struct Lanes {
    std::vector<float> mic;
    std::vector<float> system;
    std::vector<std::int64_t> starts;
};

void collect(Lanes& lanes, const std::vector<MixedFrame>& frames) {
    for (const MixedFrame& frame : frames) {
        lanes.starts.push_back(frame.startSample);
        lanes.mic.insert(lanes.mic.end(), frame.mic.begin(), frame.mic.end());
        lanes.system.insert(lanes.system.end(), frame.system.begin(), frame.system.end());
        ASSERT_EQ(frame.stereo.size(), 2 * frame.mic.size());
        for (std::size_t i = 0; i < frame.mic.size(); ++i) {
            ASSERT_EQ(frame.stereo[2 * i], frame.mic[i]);
            ASSERT_EQ(frame.stereo[2 * i + 1], frame.system[i]);
        }
    }
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<float> zeros(std::size_t count) {
    return std::vector<float>(count, 0.0f);
}

// The mixer's timeline, padded to whole frames as flush leaves it.
std::vector<float> padded(std::vector<float> samples, std::size_t length) {
    samples.resize(length, 0.0f);
    return samples;
}

TEST(RecordingMixer, FirstMicrophoneBufferWithHostTimeIsSampleZero) {
    auto mixer = makeMixer(false);
    EXPECT_EQ(mixer.lagSamples(), 24000);
    auto frames = mixer.push(MixerChannel::mic, ramp(960, 1), hostAt(0));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].startSample, 0);
    EXPECT_EQ(frames[0].mic, ramp(960, 1));
    EXPECT_EQ(frames[0].system, zeros(960));
    EXPECT_EQ(mixer.originHostSeconds(), mixerOrigin);

    // An empty buffer with a host time fixes the origin too.
    auto empty = makeMixer(false);
    EXPECT_TRUE(empty.push(MixerChannel::mic, {}, 5.0).empty());
    EXPECT_EQ(empty.originHostSeconds(), 5.0);

    EXPECT_EQ(mixerChannel(0), MixerChannel::mic);
    EXPECT_EQ(mixerChannel(1), MixerChannel::system);
    EXPECT_FALSE(mixerChannel(2));
    EXPECT_FALSE(mixerChannel(-1));
}

TEST(RecordingMixer, SystemAudioBeforeTheOriginIsDiscarded) {
    auto mixer = makeMixer(true);
    EXPECT_TRUE(mixer.push(MixerChannel::system, ramp(4800, 1), hostAt(0)).empty());
    // A microphone buffer without host time leaves the origin absent: system audio still goes.
    EXPECT_TRUE(mixer.push(MixerChannel::mic, ramp(480, 1), std::nullopt).empty());
    EXPECT_FALSE(mixer.originHostSeconds());
    EXPECT_TRUE(mixer.push(MixerChannel::system, ramp(4800, 1), hostAt(0)).empty());
    Lanes lanes;
    collect(lanes, mixer.flush());
    EXPECT_EQ(lanes.system, zeros(960));
    EXPECT_EQ(lanes.mic, padded(ramp(480, 1), 960));
}

TEST(RecordingMixer, PlacementWithinAndBeyondTheTolerance) {
    struct Case {
        const char* name;
        std::int64_t offset;  // expected position of the second buffer minus the cursor (960)
        std::size_t length;
        std::vector<float> timeline;  // the microphone lane after both buffers
    };
    const auto second = [](std::size_t length) { return ramp(length, 10000); };
    const auto secondFrom = [](std::size_t from, std::size_t length) { return ramp(length - from, float(10000 + from)); };
    const std::vector<Case> cases = {
        {"96 late: appended whole", 96, 480, concat({ramp(960, 1), second(480)})},
        {"97 late: 97 zeros first", 97, 480, concat({ramp(960, 1), zeros(97), second(480)})},
        {"96 early: appended whole", -96, 480, concat({ramp(960, 1), second(480)})},
        {"97 early: first 97 dropped", -97, 480,
         concat({ramp(960, 1), secondFrom(97, 480)})},
        {"97 early, 97 long: dropped", -97, 97, ramp(960, 1)},
        {"97 early, 98 long: one kept", -97, 98, concat({ramp(960, 1), {10097}})},
        {"exactly on time", 0, 480, concat({ramp(960, 1), second(480)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (MixerChannel channel : {MixerChannel::mic, MixerChannel::system}) {
            auto mixer = makeMixer(false);
            Lanes lanes;
            collect(lanes, mixer.push(MixerChannel::mic, channel == MixerChannel::mic ? ramp(960, 1) : zeros(960),
                                      hostAt(0)));
            if (channel == MixerChannel::system) {
                // The system lane holds the same first stretch, starting at the origin.
                auto held = makeMixer(true);
                lanes = {};
                collect(lanes, held.push(MixerChannel::mic, zeros(960), hostAt(0)));
                collect(lanes, held.push(MixerChannel::system, ramp(960, 1), hostAt(0)));
                collect(lanes, held.push(MixerChannel::system, second(c.length), hostAt(960 + c.offset)));
                collect(lanes, held.flush());
                EXPECT_EQ(lanes.system, padded(c.timeline, lanes.system.size()));
                EXPECT_EQ(lanes.system.size(), (c.timeline.size() + 959) / 960 * 960);
                continue;
            }
            collect(lanes, mixer.push(channel, second(c.length), hostAt(960 + c.offset)));
            collect(lanes, mixer.flush());
            EXPECT_EQ(lanes.mic, padded(c.timeline, lanes.mic.size()));
            EXPECT_EQ(lanes.mic.size(), (c.timeline.size() + 959) / 960 * 960);
        }
    }
}

TEST(RecordingMixer, MicrophoneWithoutHostTimeThenTheOriginOverlapsIt) {
    auto mixer = makeMixer(false);
    EXPECT_TRUE(mixer.push(MixerChannel::mic, ramp(500, 1), std::nullopt).empty());
    // This buffer becomes sample 0, so it overlaps the 500 samples already placed.
    Lanes lanes;
    collect(lanes, mixer.push(MixerChannel::mic, ramp(1000, 5000), hostAt(0)));
    collect(lanes, mixer.flush());
    EXPECT_EQ(lanes.mic, padded(concat({ramp(500, 1), ramp(500, 5500)}), 1920));
}

TEST(RecordingMixer, FramesWaitForTheSystemLaneUpToTheLag) {
    auto mixer = makeMixer(true);
    std::int64_t position = 0;
    std::vector<MixedFrame> first;
    while (first.empty()) {
        first = mixer.push(MixerChannel::mic, zeros(960), hostAt(position));
        position += 960;
        ASSERT_LE(position, 30000);
    }
    EXPECT_EQ(position, 24960);  // the frame ending at 960 waited until the microphone reached 24960
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].startSample, 0);
    EXPECT_EQ(first[0].system, zeros(960));

    // Given up while frames wait: they go at the next push, which may be empty.
    mixer.setExpectsSystem(false);
    const auto released = mixer.push(MixerChannel::mic, {}, std::nullopt);
    ASSERT_EQ(released.size(), 25u);
    EXPECT_EQ(released.front().startSample, 960);
    EXPECT_EQ(released.back().startSample, 24000);
}

TEST(RecordingMixer, SystemLanesThatStartLateOrEarly) {
    const std::int64_t total = 96000;  // two seconds of microphone
    struct Case {
        const char* name;
        std::int64_t systemStart;  // timeline position of the system lane's first sample
        std::int64_t micBeforeSystem;  // microphone samples pushed before the system lane starts
        std::vector<float> (*expected)(const std::vector<float>& system);
    };
    const Case cases[] = {
        // Within the lag: the gap before the first buffer is silence, then every sample.
        {"late within the lag", 14400, 24000,
         [](const std::vector<float>& s) { return concat({zeros(14400), s}); }},
        // Later than the lag: the stretch already emitted (to 72000) stays silent and the
        // system samples that fall in it are gone.
        {"late beyond the lag", 48000, total,
         [](const std::vector<float>& s) {
             return concat({zeros(72000), std::vector<float>(s.begin() + 24000, s.end())});
         }},
        // Ahead of the microphone: accumulates until the microphone covers it.
        {"early", 0, 960, [](const std::vector<float>& s) { return s; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mixer = makeMixer(true);
        const auto mic = ramp(static_cast<std::size_t>(total), 1);
        const auto system = ramp(static_cast<std::size_t>(total - c.systemStart), -100000);
        Lanes lanes;
        std::int64_t micAt = 0;
        auto pushMic = [&](std::int64_t until) {
            for (; micAt < until; micAt += 960)
                collect(lanes, mixer.push(MixerChannel::mic,
                                          std::span(mic).subspan(static_cast<std::size_t>(micAt), 960), hostAt(micAt)));
        };
        pushMic(c.micBeforeSystem);
        collect(lanes, mixer.push(MixerChannel::system, system, hostAt(c.systemStart)));
        pushMic(total);
        collect(lanes, mixer.flush());
        EXPECT_EQ(lanes.mic, mic);
        EXPECT_EQ(lanes.system, c.expected(system));
        ASSERT_FALSE(lanes.starts.empty());
        for (std::size_t i = 0; i < lanes.starts.size(); ++i) ASSERT_EQ(lanes.starts[i], std::int64_t(i) * 960);
    }
}

TEST(RecordingMixer, FlushPadsToWholeFrames) {
    auto mixer = makeMixer(true);
    EXPECT_TRUE(mixer.flush().empty());
    EXPECT_TRUE(mixer.push(MixerChannel::mic, ramp(500, 1), hostAt(0)).empty());
    EXPECT_TRUE(mixer.push(MixerChannel::system, ramp(2000, 1), hostAt(0)).empty());
    Lanes lanes;
    collect(lanes, mixer.flush());
    EXPECT_EQ(lanes.starts, (std::vector<std::int64_t>{0, 960, 1920}));
    EXPECT_EQ(lanes.mic, concat({ramp(500, 1), zeros(2380)}));
    EXPECT_EQ(lanes.system, concat({ramp(2000, 1), zeros(880)}));
    EXPECT_TRUE(mixer.flush().empty());
    // The timeline goes on after a flush.
    mixer.setExpectsSystem(false);
    const auto next = mixer.push(MixerChannel::mic, ramp(960, 1), hostAt(2880));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].startSample, 2880);
}

TEST(RecordingMixer, ElapsedSecondsFollowsTheMicrophone) {
    auto mixer = makeMixer(true);
    mixer.push(MixerChannel::mic, zeros(24000), hostAt(0));
    mixer.push(MixerChannel::system, zeros(96000), hostAt(0));
    mixer.push(MixerChannel::mic, zeros(24000), hostAt(24000));
    EXPECT_DOUBLE_EQ(mixer.elapsedSeconds(), 1.0);
}

TEST(RecordingMixer, NonFiniteHostTimesContinueTheLane) {
    auto mixer = makeMixer(false);
    mixer.push(MixerChannel::mic, ramp(960, 1), hostAt(0));
    Lanes lanes;
    collect(lanes, mixer.push(MixerChannel::mic, ramp(960, 2000), NAN));
    collect(lanes, mixer.push(MixerChannel::mic, ramp(960, 4000), INFINITY));
    EXPECT_EQ(lanes.mic, concat({ramp(960, 2000), ramp(960, 4000)}));
}

// Where the microphone and the system value first appear on the timeline.
std::pair<std::int64_t, std::int64_t> positionsOf(const Lanes& lanes, float micValue, float systemValue) {
    const auto micAt = std::find(lanes.mic.begin(), lanes.mic.end(), micValue) - lanes.mic.begin();
    const auto systemAt = std::find(lanes.system.begin(), lanes.system.end(), systemValue) - lanes.system.begin();
    return {micAt, systemAt};
}

TEST(RecordingMixer, AGapTheOtherLaneCoversIsSilenceWhateverItsLength) {
    // A microphone that stops for four seconds while the system lane plays on.
    auto mixer = makeMixer(true);
    Lanes lanes;
    collect(lanes, mixer.push(MixerChannel::mic, ramp(960, 1), hostAt(0)));
    collect(lanes, mixer.push(MixerChannel::system, ramp(4 * 48000, -1e6f), hostAt(0)));
    collect(lanes, mixer.push(MixerChannel::mic, ramp(48000, 1e6f), hostAt(4 * 48000)));
    collect(lanes, mixer.flush());
    EXPECT_EQ(lanes.mic, padded(concat({ramp(960, 1), zeros(4 * 48000 - 960), ramp(48000, 1e6f)}), lanes.mic.size()));
    EXPECT_EQ(lanes.system, padded(ramp(4 * 48000, -1e6f), lanes.system.size()));
    EXPECT_EQ(mixer.originHostSeconds(), mixerOrigin);
}

TEST(RecordingMixer, AClockJumpOfBothLanesKeepsThemAligned) {
    const std::int64_t jump = 3600 * 48000;
    for (const bool micFirst : {true, false}) {
        SCOPED_TRACE(micFirst ? "the microphone comes back first" : "the system lane comes back first");
        auto mixer = makeMixer(true);
        Lanes lanes;
        collect(lanes, mixer.push(MixerChannel::mic, ramp(9600, 1), hostAt(0)));
        collect(lanes, mixer.push(MixerChannel::system, ramp(9600, -1e6f), hostAt(0)));
        const auto mic = [&] { collect(lanes, mixer.push(MixerChannel::mic, ramp(9600, 1e6f), hostAt(9600 + jump))); };
        const auto system = [&] {
            collect(lanes, mixer.push(MixerChannel::system, ramp(9600, -2e6f), hostAt(9600 + jump)));
        };
        if (micFirst) {
            mic();
            system();
        } else {
            system();
            mic();
        }
        collect(lanes, mixer.flush());
        const auto [micAt, systemAt] = positionsOf(lanes, 1e6f, -2e6f);
        // Both come back at one place, at most the lag and a frame past where they left.
        EXPECT_EQ(micAt, systemAt);
        EXPECT_GE(micAt, 9600);
        EXPECT_LE(micAt, 9600 + mixer.lagSamples() + mixer.frameLength());
        EXPECT_LT(lanes.mic.size(), std::size_t(micAt + 9600 + 2 * 960));
        // The screen, placed by the same host clock, follows the microphone.
        ASSERT_TRUE(mixer.originHostSeconds());
        EXPECT_NEAR(*mixer.originHostSeconds(), hostAt(9600 + jump) - double(micAt) / rate, 0.5 / rate);
    }
}

TEST(RecordingMixer, AJumpOfTheSystemClockAloneLeavesTheMicrophoneAsItWas) {
    auto mixer = makeMixer(true);
    Lanes lanes;
    const auto mic = ramp(96000, 1);
    collect(lanes, mixer.push(MixerChannel::mic, std::span(mic).first(960), hostAt(0)));
    collect(lanes, mixer.push(MixerChannel::system, ramp(9600, -1e6f), hostAt(0)));
    collect(lanes, mixer.push(MixerChannel::system, ramp(9600, -2e6f), hostAt(9600 + 3600 * 48000)));
    collect(lanes, mixer.push(MixerChannel::mic, std::span(mic).subspan(960), hostAt(960)));
    collect(lanes, mixer.flush());
    EXPECT_EQ(lanes.mic, padded(mic, lanes.mic.size()));
    const auto [micAt, systemAt] = positionsOf(lanes, 1, -2e6f);
    EXPECT_EQ(micAt, 0);
    EXPECT_EQ(systemAt, 9600 + mixer.lagSamples() + mixer.frameLength());
    EXPECT_EQ(mixer.originHostSeconds(), mixerOrigin);
}

// A small rate keeps the cost of the old unbounded fill bearable, should it come back; the
// full size is bench-recording-mixer.
TEST(RecordingMixer, MemoryStaysFlatAcrossAnHourLongClockJump) {
    constexpr double smallRate = 1000;
    RecordingMixer mixer(smallRate, 20, 0.5, true);
    const auto heapBefore = mallinfo2().uordblks;
    std::size_t frames = 0;
    const auto push = [&](MixerChannel channel, double seconds) {
        frames += mixer.push(channel, zeros(1000), mixerOrigin + seconds).size();
    };
    push(MixerChannel::mic, 0);
    push(MixerChannel::system, 0);
    for (int second = 3600; second < 3603; ++second) {
        push(MixerChannel::mic, second);
        push(MixerChannel::system, second);
    }
    frames += mixer.flush().size();
    const auto heapAfter = mallinfo2().uordblks;
    // Four seconds of sound, the lag and a frame: not an hour of silence.
    EXPECT_LE(frames, std::size_t((4000 + 500 + 20) / 20 + 1));
    EXPECT_LT(heapAfter, heapBefore + 2'000'000);
    EXPECT_LT(mixer.elapsedSeconds(), 5.0);
}

// Two continuous lanes with exact host times, cut into buffers of random sizes and pushed
// in random order, come out as contiguous frames that hold both inputs sample for sample.
TEST(RecordingMixer, ContinuousLanesComeOutWhole) {
    std::mt19937 random(20261217);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::size_t length = 20000 + random() % 60000;
        const auto mic = ramp(length, 1);
        const auto system = ramp(length, -1e6f);
        auto mixer = makeMixer(true);
        std::size_t at[2] = {0, 0};
        Lanes lanes;
        std::uniform_int_distribution<std::size_t> sizes(1, 3000);
        while (at[0] < length || at[1] < length) {
            // The microphone first, and neither lane more than half the lag ahead of the other.
            int lane = at[0] == 0 ? 0 : static_cast<int>(random() % 2);
            if (at[lane] >= length || at[lane] > at[1 - lane] + 12000) lane = 1 - lane;
            const std::size_t count = std::min(sizes(random), length - at[lane]);
            const auto& source = lane == 0 ? mic : system;
            collect(lanes, mixer.push(lane == 0 ? MixerChannel::mic : MixerChannel::system,
                                      std::span(source).subspan(at[lane], count), hostAt(std::int64_t(at[lane]))));
            at[lane] += count;
        }
        collect(lanes, mixer.flush());
        const std::size_t frames = (length + 959) / 960;
        ASSERT_EQ(lanes.starts.size(), frames);
        for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(lanes.starts[i], std::int64_t(i * 960));
        EXPECT_EQ(lanes.mic, padded(mic, frames * 960));
        EXPECT_EQ(lanes.system, padded(system, frames * 960));
    }
}

}  // namespace
}  // namespace quillbay
