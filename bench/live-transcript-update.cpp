// One live transcript update over a long recording, as the recorder runs it after every
// processed audio array: word segments from the growing token list, the merge of both
// channels, the bridging speaker assignment per channel, the rendered panel text and the
// transcript lines. Synthetic words at 2.5 per second per channel, diarizer turns of 5 to
// 40 s over four slots per channel. The brute-force variant assigns speakers by scanning
// every turn for every segment, to show what the turn index saves. pageFaults counts the
// minor faults per update: memory the allocator gave back to the kernel between updates
// and takes again; on a virtual machine each costs tens of microseconds.

#include <random>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "transcription/live-panel.hpp"
#include "transcription/live-transcript.hpp"
#include "transcription/nemotron-segments.hpp"
#include "transcription/transcript-lines.hpp"
#include "transcription/transcript-merge.hpp"

namespace {

const int described = benchreport::describe("assigning speakers by scanning every turn (bruteForceAssignment)",
                                              "mean time per iteration over Google Benchmark's automatic iteration count",
                                              "1");

using namespace transcription;

struct Recording {
    std::vector<sonavel::TokenTiming> micTokens;
    std::vector<Segment> mic, system;
    std::vector<SpeakerTurn> micTurns, systemTurns;
};

Recording synthetic(double seconds) {
    std::mt19937 random(42);
    Recording recording;
    const char* pieces[] = {"\u2581the", "\u2581meet", "ing", "\u2581is", "\u2581over.", "\u2581yes", "\u2581we", "\u2581can"};
    for (int channel = 0; channel < 2; ++channel) {
        std::vector<sonavel::TokenTiming> tokens;
        for (double clock = channel * 0.2; clock < seconds; clock += 0.3 + (random() % 10 == 0 ? 1.5 : 0.0)) {
            tokens.push_back({pieces[random() % 8], 0, clock, clock + 0.25, 0.9f});
        }
        auto& turns = channel == 0 ? recording.micTurns : recording.systemTurns;
        const std::string prefix = channel == 0 ? "mic:" : "sys:";
        for (double clock = 0; clock < seconds;) {
            const double length = 5 + double(random() % 35);
            turns.push_back({prefix + std::to_string(random() % 4), clock, clock + length});
            clock += length + 0.3;
        }
        (channel == 0 ? recording.mic : recording.system) = NemotronSegments::segments(tokens);
        if (channel == 0) recording.micTokens = std::move(tokens);
    }
    return recording;
}

const Recording& recordingOf(double hours) {
    static const Recording one = synthetic(3600);
    static const Recording three = synthetic(3 * 3600);
    return hours < 2 ? one : three;
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

SpeakerList bruteForce(const std::vector<AttributedSegment>& merged, const std::vector<SpeakerTurn>& micTurns,
                       const std::vector<SpeakerTurn>& systemTurns) {
    SpeakerList out(merged.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const auto& turns = merged[i].channel == Channel::mic ? micTurns : systemTurns;
        const Segment& s = merged[i].segment;
        const SpeakerTurn* best = nullptr;
        double bestOverlap = 0;
        const SpeakerTurn* before = nullptr;
        const SpeakerTurn* after = nullptr;
        for (const SpeakerTurn& turn : turns) {
            const double overlap = std::min(turn.end, s.end) - std::max(turn.start, s.start);
            if (overlap > bestOverlap) best = &turn, bestOverlap = overlap;
            if (turn.end <= s.start && (!before || turn.end > before->end)) before = &turn;
            if (turn.start >= s.end && (!after || turn.start < after->start)) after = &turn;
        }
        if (best) out[i] = best->speaker;
        else if (before && after) {
            const double mid = (s.start + s.end) * 0.5;
            out[i] = mid - before->end <= after->start - mid ? before->speaker : after->speaker;
        }
    }
    return out;
}

void liveUpdate(benchmark::State& state, bool brute) {
    const Recording& recording = recordingOf(double(state.range(0)));
    NemotronSegmentBuilder builder;
    builder.update(recording.micTokens);  // the recording so far; each update adds one array's words
    const LiveTranscript transcript(recording.mic, recording.system, recording.micTurns, recording.systemTurns);
    const long faultsBefore = minorFaults();
    for (auto _ : state) {
        auto words = builder.update(recording.micTokens);
        const auto merged = TranscriptMerge::merge(words, recording.system);
        const SpeakerList speakers = brute ? bruteForce(merged, recording.micTurns, recording.systemTurns)
                                           : LiveSpeakerLabels::speakers(merged, recording.micTurns, recording.systemTurns);
        const std::string text = TranscriptMerge::render(merged, speakers, false, false);
        const auto lines = TranscriptLines::live(transcript);
        benchmark::DoNotOptimize(text.data());
        benchmark::DoNotOptimize(lines.data());
    }
    state.counters["pageFaults"] = double(minorFaults() - faultsBefore) / double(state.iterations());
    state.counters["words"] = double(recording.mic.size() + recording.system.size());
    state.counters["turns"] = double(recording.micTurns.size() + recording.systemTurns.size());
}

void indexed(benchmark::State& state) { liveUpdate(state, false); }
void bruteForceAssignment(benchmark::State& state) { liveUpdate(state, true); }

}  // namespace

BENCHMARK(indexed)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(bruteForceAssignment)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
