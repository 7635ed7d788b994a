/*
 * Runs whole chunked transcriptions against scripted models: a script places tokens on chosen
 * frames, scripted audio carries them, and the decoded ids and frames must come back unchanged
 * wherever the windows fall. The fixture's transcribe and expectScript form that round trip,
 * repeated over model versions, worker counts, token offsets and the ladder setting. Other tests
 * watch window reports, progress fractions and cancellation. A source that logs its reads shows
 * that windows are read once, in plan order, with few unfinished at a time.
 */
#include <cmath>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"
#include "support/support.hpp"
#include "tdt-scripted-models.hpp"

namespace sonavel {
namespace {

using testing::ScriptedToken;
using V = AsrModelVersion;

// The frames are what the models are to hear; ids and tokenFrames list the same tokens as the
// expected answer. The two views must stay in step, so script() fills them together.
struct Script {
    std::vector<std::optional<ScriptedToken>> frames;
    std::vector<int> ids;
    std::vector<std::int64_t> tokenFrames;
};

// A token every `every` frames from `offset`, ids cycling so that neighbours differ.
Script script(std::int64_t frameCount, std::int64_t offset, std::int64_t every = 6) {
    Script s;
    s.frames.resize(std::size_t(frameCount));
    int id = 1;
    // The last two frames stay without a token, so the last possible place is frameCount - 3. With
    // 625 frames from offset 3 the tokens stand on 3, 9, 15 and so on up to 621.
    for (std::int64_t f = offset; f < frameCount - 2; f += every) {
        s.frames[std::size_t(f)] = ScriptedToken{id, 0.9f, 1};
        s.ids.push_back(id);
        s.tokenFrames.push_back(f);
        id = id % 900 + 1;
    }
    return s;
}

class ChunkDriverTest : public ::testing::Test {
protected:
    ASRResult transcribe(V version, const Script& s, int workers, bool ladder = false) {
        ASRConfig config;
        config.parallelChunkConcurrency = workers;
        AsrManager manager(config, testing::scriptedModelSet(registry, {.version = version, .ladder = ladder}));
        auto audio = testing::scriptedAudio(s.frames);
        const auto total = std::int64_t(audio.size());
        const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), total);
        return processor.process(manager, std::chrono::steady_clock::now());
    }
    // Turns the timings back into frames and compares them with the script. The assertion at the
    // top leaves just this helper, so the calling test runs on after a failure.
    void expectScript(const ASRResult& result, const Script& s) {
        ASSERT_TRUE(result.tokenTimings);
        std::vector<int> ids;
        std::vector<std::int64_t> frames;
        for (const auto& timing : *result.tokenTimings) {
            ids.push_back(int(timing.tokenId));
            // Rounding absorbs the floating-point error of the division. A token scripted on frame
            // 3 is expected to start at 0.16 s, which gives 2 + 1 = 3.
            frames.push_back(std::llround(timing.startTime / 0.08) + 1);  // the emission delay of one frame
        }
        EXPECT_EQ(ids, s.ids);
        EXPECT_EQ(frames, s.tokenFrames);
        // Names the first mismatch, since two long vectors are hard to compare by eye. The walk
        // covers the common length; a missing or surplus token at the end shows in the comparisons
        // above.
        for (std::size_t i = 0; i < std::min(ids.size(), s.ids.size()); ++i) {
            if (ids[i] != s.ids[i] || frames[i] != s.tokenFrames[i]) {
                ADD_FAILURE() << "first difference at " << i << ": " << ids[i] << "@" << frames[i] << " vs " << s.ids[i] << "@" << s.tokenFrames[i];
                break;
            }
        }
    }

    // Must be declared before the registry, which takes its path when constructed and is destroyed
    // first.
    testsupport::TemporaryFolder folder;
    testing::ScriptedModelRegistry registry{folder.path()};
};

TEST_F(ChunkDriverTest, LongAudioDecodesToTheScript) {
    for (const V version : {V::v2, V::v3}) {
        for (const int workers : {1, 2, 4}) {
            SCOPED_TRACE(::testing::Message() << int(version) << " workers " << workers);
            const auto s = script(625, 3);  // 50 s
            const auto result = transcribe(version, s, workers);
            expectScript(result, s);
            // 625 frames of 1280 samples are 800000 samples, 50 s at 16 kHz.
            EXPECT_DOUBLE_EQ(result.duration, 50.0);
        }
    }
}

TEST_F(ChunkDriverTest, SeamsAtEveryPlaceAndLadders) {
    // Shifting a script with a token every 6 frames puts tokens at every place relative to
    // the seams; with a ladder the plan looks for late pauses.
    for (std::int64_t offset = 1; offset <= 6; ++offset) {  // from 1: a token at frame 0 has no earlier start to show its delay
        for (const auto& [version, ladder] : {std::pair{V::v2, false}, std::pair{V::v3, false}, std::pair{V::v3, true}}) {
            SCOPED_TRACE(::testing::Message() << "offset " << offset << " version " << int(version) << " ladder " << ladder);
            const auto s = script(1125, offset);  // 90 s
            expectScript(transcribe(version, s, 4, ladder), s);
        }
    }
}

TEST_F(ChunkDriverTest, WindowReportsAndProgress) {
    ASRConfig config;
    config.parallelChunkConcurrency = 2;
    AsrManager manager(config, testing::scriptedModelSet(registry, {.version = V::v2}));
    std::mutex lock;
    std::vector<AsrManager::WindowProgress> reports;
    manager.setWindowHandler([&](const AsrManager::WindowProgress& progress) {
        // Two workers may report at the same time, and the vector is not thread-safe.
        std::lock_guard guard(lock);
        reports.push_back(progress);
    });
    const auto s = script(750, 2);  // 60 s: windows every 206080 samples, five of them
    auto audio = testing::scriptedAudio(s.frames);
    const auto total = std::int64_t(audio.size());
    const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), total);
    std::vector<double> fractions;
    processor.process(manager, std::chrono::steady_clock::now(), [&](double fraction) { fractions.push_back(fraction); });
    ASSERT_EQ(reports.size(), 5u);
    // A set, because windows may finish in any order; comparing it with 0 to 4, together with the
    // count of five reports, rules out duplicates.
    std::set<std::int64_t> indices;
    for (const auto& report : reports) {
        indices.insert(report.index);
        EXPECT_EQ(report.windowCount, 5);
        EXPECT_FALSE(report.text.empty());
    }
    EXPECT_EQ(indices, (std::set<std::int64_t>{0, 1, 2, 3, 4}));
    // One report per dispatched window but the last, each its nominal end over the length.
    EXPECT_EQ(fractions, (std::vector<double>{238080.0 / 960000.0, 444160.0 / 960000.0, 650240.0 / 960000.0, 856320.0 / 960000.0}));

    // A cancelled call ends with the cancellation.
    platform::CancellationSource cancel;
    cancel.cancel();
    EXPECT_THROW(processor.process(manager, std::chrono::steady_clock::now(), {}, std::nullopt, cancel.token()), platform::CancellationError);
}

// Records every read of the samples.
class RecordingSource final : public AudioSampleSource {
public:
    explicit RecordingSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    std::int64_t sampleCount() const override { return samples_.sampleCount(); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        {
            // The lock covers the records but not the copy below, so reads from several threads
            // can copy side by side.
            std::lock_guard guard(lock_);
            reads_.emplace_back(offset, count);
            // Windows read and not yet reported finished: their buffers may still be alive.
            mostUnfinished_ = std::max(mostUnfinished_, std::int64_t(reads_.size()) - finished);
        }
        samples_.copySamples(destination, offset, count);
    }
    std::int64_t mostUnfinished() const {
        std::lock_guard guard(lock_);
        return mostUnfinished_;
    }
    // Raised by the test's window handler, possibly on another thread than the one reading, hence
    // atomic.
    std::atomic<std::int64_t> finished{0};
    std::vector<std::pair<std::int64_t, std::int64_t>> reads() const {
        std::lock_guard guard(lock_);
        return reads_;
    }

private:
    ArrayAudioSampleSource samples_;
    mutable std::mutex lock_;
    mutable std::vector<std::pair<std::int64_t, std::int64_t>> reads_;
    mutable std::int64_t mostUnfinished_ = 0;
};

TEST_F(ChunkDriverTest, EachWindowIsReadOnceInPlanOrderJustBeforeDispatch) {
    ASRConfig config;
    config.parallelChunkConcurrency = 3;
    config.seamGapRepair = false;  // its speech measure reads the audio again, after the windows
    AsrManager manager(config, testing::scriptedModelSet(registry, {.version = V::v2}));
    const auto s = script(750, 2);
    auto audio = testing::scriptedAudio(s.frames);
    const auto total = std::int64_t(audio.size());
    auto source = std::make_shared<RecordingSource>(std::move(audio));
    const ChunkProcessor processor(source, total);
    const auto windows = processor.plan(true, V::v2, false);  // v2 plans without reading the audio
    EXPECT_TRUE(source->reads().empty());
    // A report marks its window as done, which lowers the number of unfinished reads the source
    // works out at its next read.
    manager.setWindowHandler([&](const AsrManager::WindowProgress&) { ++source->finished; });
    expectScript(processor.process(manager, std::chrono::steady_clock::now()), s);
    // At most one buffer per worker plus the one being dispatched.
    EXPECT_LE(source->mostUnfinished(), 3 + 1);
    EXPECT_EQ(source->finished.load(), std::int64_t(windows.size()));
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    // The planned range of each window, in plan order. Comparing the full list catches a second
    // read, a changed order and a wrong range at once.
    for (const auto& window : windows) expected.emplace_back(window.readStart(), window.audioEnd - window.readStart());
    EXPECT_EQ(source->reads(), expected);
}

}  // namespace
}  // namespace sonavel
