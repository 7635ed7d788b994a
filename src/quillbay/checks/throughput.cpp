/*
 * Measures how much faster than real time two channel analyzers take in looped audio. throughput
 * reads and checks the samples, starts a Worker that runs feed, and pumps the main queue until the
 * Box reports done or the deadline passes. feed pushes the chunks, pauses on backlog and prints
 * progress, while one watcher thread per analyzer rebuilds the panel text and adds the time to the
 * Box. The Box is jointly owned because the feeder may still be running when throughput stops
 * waiting.
 */
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "pipeline/channel-analyzer.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "quillbay/checks/handoff.hpp"
#include "quillbay/checks/self-test.hpp"
#include "transcription/live-transcript.hpp"

namespace quillbay::SelfTest {

using platform::JsonValue;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Shared by the feeder, the two watchers and the main thread; every field under lock.
struct Box {
    std::mutex lock;
    // Both watchers add to the count and the time, so these cover updates of either channel.
    std::int64_t updates = 0;
    double deriveSeconds = 0;
    double lastDerive = 0;
    // Set in the same locked section as the final figures, so whoever sees it true also sees
    // those.
    bool done = false;
    double finishSeconds = 0;
    std::int64_t words = 0;
    std::int64_t turns = 0;
};

// Rebuilds the panel's text from both analyzers on every update of one of them, timed.
void watch(pipeline::ChannelAnalyzer& watched, pipeline::ChannelAnalyzer& mic, pipeline::ChannelAnalyzer& system, Box& box,
           std::stop_token stop) {
    while (watched.waitForUpdate(stop)) {
        const Clock::time_point start = Clock::now();
        transcription::LiveTranscript transcript(mic.segments(), system.segments(), mic.turns(), system.turns());
        transcript.labelsLoneSpeaker = false;
        const transcription::LiveTranscriptDerived derived(std::move(transcript), false, true);
        // Taken before the lock, so waiting for the other watcher is not counted as derivation
        // time.
        const double dt = secondsSince(start);
        std::lock_guard guard(box.lock);
        ++box.updates;
        box.deriveSeconds += dt;
        box.lastDerive = dt;
    }
}

// With a positive limit both sample vectors must be non-empty, since their sizes are divisors
// below; throughput checks this beforehand.
void feed(const AnalysisEffects& effects, const std::vector<float>& micSamples, const std::vector<float>& systemSamples,
          std::int64_t limit, Box& box) {
    const std::unique_ptr<pipeline::ChannelAnalyzer> mic = effects.makeAnalyzer("mic:");
    const std::unique_ptr<pipeline::ChannelAnalyzer> system = effects.makeAnalyzer("sys:");
    {
        // The analyzers prepare side by side, and both are ready before the interval clock starts,
        // which keeps the preparation out of the real-time factor.
        auto systemReady = std::async(std::launch::async, [&] { system->prepare(); });
        mic->prepare();
        systemReady.get();
    }
    // Declared after the analyzers so that, if an exception leaves this function, the watchers are
    // stopped and joined before the analyzers they refer to are destroyed.
    std::jthread micWatcher([&](std::stop_token stop) { watch(*mic, *mic, *system, box, stop); });
    std::jthread systemWatcher([&](std::stop_token stop) { watch(*system, *mic, *system, box, stop); });
    // The slower analyzer sets the pace for both.
    auto backlog = [&] { return std::max(mic->backlogSeconds(), system->backlogSeconds()); };

    Clock::time_point previousTime = Clock::now();
    std::int64_t previousPosition = 0, previousUpdates = 0;
    double previousDerive = 0;
    const auto chunk = static_cast<std::int64_t>(throughputChunk);
    const auto micCount = static_cast<std::int64_t>(micSamples.size());
    const auto systemCount = static_cast<std::int64_t>(systemSamples.size());
    for (std::int64_t position = 0; limit > 0;) {
        // A chunk is 1600 samples, a tenth of a second at 16 kHz; the last one is cut to the
        // limit.
        const std::int64_t end = std::min(position + chunk, limit);
        std::vector<float> micChunk, systemChunk;
        micChunk.reserve(static_cast<std::size_t>(end - position));
        systemChunk.reserve(static_cast<std::size_t>(end - position));
        for (std::int64_t i = position; i < end; ++i) {
            // Each channel wraps at its own length: with 48000 samples, position 48000 reads
            // sample 0 again.
            micChunk.push_back(micSamples[static_cast<std::size_t>(i % micCount)]);
            systemChunk.push_back(systemSamples[static_cast<std::size_t>(i % systemCount)]);
        }
        mic->ingest(std::move(micChunk));
        system->ingest(std::move(systemChunk));
        while (backlog() > throughputMaxBacklog) effects.sleep(std::chrono::milliseconds(10));

        const bool last = position + chunk >= limit;
        // The interval is exactly 6000 chunks, so end lands on it. A chunk size that does not
        // divide it would miss reports.
        if (end % throughputReportInterval == 0 || last) {
            const double interval = secondsSince(previousTime);
            std::int64_t updates;
            double deriveSeconds, lastDerive;
            {
                // Copied out so that the console is not written to while the watchers wait for the
                // lock.
                std::lock_guard guard(box.lock);
                updates = box.updates;
                deriveSeconds = box.deriveSeconds;
                lastDerive = box.lastDerive;
            }
            const std::int64_t intervalUpdates = updates - previousUpdates;
            // Milliseconds per update in this interval: 3 updates taking 0.012 seconds give 4.
            // Without updates the average is 0 instead of a division by zero.
            const double average = intervalUpdates > 0 ? (deriveSeconds - previousDerive) / double(intervalUpdates) * 1000 : 0;
            effects.console.write(fmt::format(
                "{:4.0f} min  x_realtime {:6.2f}  updates {:5d}  derive avg {:6.2f} ms  last {:6.2f} ms  backlog {:4.1f} s\n",
                double(end) / throughputSampleRate / 60, double(end - previousPosition) / throughputSampleRate / interval,
                intervalUpdates, average, lastDerive * 1000, backlog()));
            // Read after the write, so printing is not charged to the next interval.
            previousTime = Clock::now();
            previousPosition = end;
            previousUpdates = updates;
            previousDerive = deriveSeconds;
        }
        if (last) break;
        position = end;
    }

    const Clock::time_point finishing = Clock::now();
    auto systemFinal = std::async(std::launch::async, [&] { return system->finish(); });
    const pipeline::ChannelAnalyzer::Final micFinal = mic->finish();
    const pipeline::ChannelAnalyzer::Final systemDone = systemFinal.get();
    // Requested after both analyzers have finished, so updates made while finishing can still be
    // timed. The joins must come before the lock below: a watcher needs that lock to end its
    // round, and holding it here would deadlock.
    micWatcher.request_stop();
    systemWatcher.request_stop();
    micWatcher.join();
    systemWatcher.join();
    std::lock_guard guard(box.lock);
    box.finishSeconds = secondsSince(finishing);
    box.words = static_cast<std::int64_t>(micFinal.segments.size() + systemDone.segments.size());
    box.turns = static_cast<std::int64_t>(micFinal.turns.size() + systemDone.turns.size());
    box.done = true;
}

}  // namespace

int throughput(const std::string& path, double minutes, const AnalysisEffects& effects) {
    Verdict verdict;
    auto refuse = [&](const std::string& text) { return effects.console.fail(verdict, text); };
    auto micSamples = effects.readChannel(0, path);
    if (!micSamples) return refuse("could not read " + path);
    auto systemSamples = effects.readChannel(1, path);
    // A file without a readable second channel feeds the first one to both analyzers.
    if (!systemSamples) systemSamples = micSamples;

    // A length the feed cannot count, or audio to loop that has no samples, would divide
    // by zero or overflow: refused before anything is fed.
    const double samples = minutes * 60 * throughputSampleRate;
    // 2 to the 63rd is the first value too large for int64_t, hence >=; its negative still fits,
    // hence the plain <.
    if (!std::isfinite(samples) || samples >= 0x1p63 || samples < -0x1p63)
        return refuse(fmt::format("cannot feed {} minutes", minutes));
    const auto limit = static_cast<std::int64_t>(samples);
    if (limit > 0 && (micSamples->empty() || systemSamples->empty())) return refuse(path + " holds no samples");

    // Twice the length of the audio: ten minutes may take twenty, preparation and finishing
    // included.
    const double deadline = minutes * 60 * 2;
    auto box = std::make_shared<Box>();
    std::optional<Worker> feeder;
    // Past a deadline that has already gone the feed could never count: nothing is started.
    if (deadline > 0) {
        // The worker owns the samples, a copy of the effects and a share of the Box, so it depends
        // on no local of this function after a timeout.
        feeder.emplace([box, effects, mic = std::move(*micSamples), system = std::move(*systemSamples), limit] {
            feed(effects, mic, system, limit, *box);
        });
        const Clock::time_point until = secondsFromNow(deadline);
        runLoopWait(*effects.mainQueue, [&] {
            std::lock_guard guard(box->lock);
            return !box->done;
        }, until);
    }
    bool done;
    {
        std::lock_guard guard(box->lock);
        // Stays false when no feeder was started, so zero or negative minutes end with status 1.
        // After a timeout the figures below are still 0.
        done = box->done;
        verdict.set("ok", JsonValue::boolean(done));
        verdict.set("minutes", JsonValue::number(minutes));
        verdict.set("finish_seconds", JsonValue::number(box->finishSeconds));
        verdict.set("words", JsonValue::integer(box->words));
        verdict.set("turns", JsonValue::integer(box->turns));
    }
    // Joining a feeder that is not done would hold the verdict back past the deadline.
    if (done && feeder) feeder->join();
    return effects.console.finish(verdict, done);
}

}  // namespace quillbay::SelfTest
