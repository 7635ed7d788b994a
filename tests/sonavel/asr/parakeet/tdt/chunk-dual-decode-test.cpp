/*
 * Checks how ChunkProcessor chooses between decoding plans A, B and C, and that a recording comes
 * out complete after that choice. The arbitration test feeds token counts and confidence sums
 * straight to arbitrate. The fixture tests cover the whole path: a script of tokens by frame
 * becomes audio, a processor decodes it through an AsrManager with scripted models, and the
 * returned timings are compared with the same script. The route taken shows only in the log, so a
 * LogCapture has to exist before run is called.
 */
#include <algorithm>
#include <cmath>
#include <mutex>

#include <gtest/gtest.h>

#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"
#include "tdt-scripted-models.hpp"

namespace sonavel {
namespace {

using testing::ScriptedToken;
using V = AsrModelVersion;
using Plan = ChunkProcessor::DualDecodePlan;

TEST(DualDecodeArbitrationTest, ThePlanChosen) {
    // The probe holds the token counts of A, B and C, then their summed confidences, then the
    // number of agreeing tokens. Sums are divided by counts, so 4.0 over 5 tokens is 0.8.
    // Agreement is measured against A's count: 15 of 20 gives 0.75.
    struct Row {
        const char* name;
        ChunkProcessor::DualDecodeProbe probe;
        Plan plan;
    };
    // Both ends of B's range count, but B must beat A's mean: 6.4 / 8 merely ties 8.0 / 10 and
    // loses. C may tie, as 18.4 / 23 does with 16 / 20. In the last row B qualifies too, with 14 /
    // 20 = 0.7 and a mean of 0.9, which shows that C takes precedence.
    const Row rows[] = {
        {"nothing from A", {0, 7, 9, 0, 6.3f, 8.1f, 0}, Plan::A},
        {"B at exactly 0.6 and better", {5, 3, 5, 4.0f, 2.7f, 4.0f, 0}, Plan::B},
        {"B at exactly 0.9 and better", {10, 9, 10, 8.0f, 8.1f, 8.0f, 0}, Plan::B},
        {"B above 0.9", {10, 10, 10, 8.0f, 9.0f, 8.0f, 0}, Plan::A},
        {"B below 0.6", {10, 5, 10, 8.0f, 4.5f, 8.0f, 0}, Plan::A},
        {"B as confident as A", {10, 8, 10, 8.0f, 6.4f, 8.0f, 0}, Plan::A},
        {"C at exactly 1.15, agreeing 0.75", {20, 20, 23, 16.0f, 16.0f, 18.4f, 15}, Plan::C},
        {"C agreeing too little", {20, 20, 23, 16.0f, 16.0f, 18.4f, 14}, Plan::A},
        {"C too few", {20, 20, 22, 16.0f, 16.0f, 17.6f, 20}, Plan::A},
        {"C less confident", {20, 20, 23, 16.0f, 16.0f, 17.0f, 20}, Plan::A},
        {"C before B", {20, 14, 23, 16.0f, 12.6f, 18.4f, 20}, Plan::C},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChunkProcessor::arbitrate(row.probe).first, row.plan);
    }
    // The 0.90000004 is 2.7f / 3 in float, so computing in double or formatting numbers
    // differently would change this text.
    EXPECT_EQ(ChunkProcessor::arbitrate({5, 3, 5, 4.0f, 2.7f, 4.0f, 4}).second,
              "[dual-decode probe] A=(n=5, conf=0.8) B=(n=3, conf=0.90000004) C=(n=5, conf=0.8) B/A=0.6 C/A=1.0 C-agree=0.8 -> B");
}

class DualDecodeTest : public ::testing::Test {
protected:
    // frames has one slot per frame, empty where no token falls; ids and tokenFrames run in
    // parallel, one entry per token.
    struct Script {
        std::vector<std::optional<ScriptedToken>> frames;
        std::vector<int> ids;
        std::vector<std::int64_t> tokenFrames;
    };
    // Tokens every 6 frames with a pause of 1 s every 10 s, so that the plans differ.
    static Script script(std::int64_t frameCount) {
        Script s;
        s.frames.resize(std::size_t(frameCount));
        int id = 1;
        for (std::int64_t f = 3; f < frameCount - 3; f += 6) {
            // 125 frames of 0.08 s make 10 s. With 150 frames this drops 111, 117 and 123 and
            // leaves 21 tokens.
            if (f % 125 > 110) continue;
            s.frames[std::size_t(f)] = ScriptedToken{id, 0.9f, 1};
            s.ids.push_back(id);
            s.tokenFrames.push_back(f);
            // Ids stay within 1 to 900. The longest script here, 2000 frames, has fewer than 334
            // tokens, so no id repeats.
            id = id % 900 + 1;
        }
        return s;
    }
    struct Run {
        ASRResult result;
        std::vector<double> progress;
        std::vector<AsrManager::WindowProgress> windows;
    };
    Run run(V version, const Script& s, bool dual) {
        ASRConfig config;
        config.dualDecodeArbitration = dual;
        AsrManager manager(config, testing::scriptedModelSet(registry, {.version = version}));
        Run out;
        std::mutex lock;
        manager.setWindowHandler([&](const AsrManager::WindowProgress& window) {
            std::lock_guard guard(lock);
            out.windows.push_back(window);
        });
        auto audio = testing::scriptedAudio(s.frames);
        // The size must be read before the samples are moved into the source below.
        const auto total = std::int64_t(audio.size());
        const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), total);
        out.result = processor.process(manager, std::chrono::steady_clock::now(),
                                       [&](double fraction) { out.progress.push_back(fraction); });
        return out;
    }
    static void expectScript(const ASRResult& result, const Script& s) {
        ASSERT_TRUE(result.tokenTimings);
        std::vector<int> ids;
        std::vector<std::int64_t> frames;
        for (const auto& timing : *result.tokenTimings) {
            ids.push_back(int(timing.tokenId));
            // A token scripted on frame f is expected to start at (f - 1) * 0.08 s: 0.16 s gives
            // 2, plus 1 is frame 3. Rounding absorbs floating-point error.
            frames.push_back(std::llround(timing.startTime / 0.08) + 1);
        }
        EXPECT_EQ(ids, s.ids);
        EXPECT_EQ(frames, s.tokenFrames);
        // Running to the longer length makes a missing or extra tail count as a difference,
        // printed as "(none)".
        for (std::size_t i = 0; i < std::max(ids.size(), s.ids.size()); ++i) {
            if (i < ids.size() && i < s.ids.size() && ids[i] == s.ids[i] && frames[i] == s.tokenFrames[i]) continue;
            ADD_FAILURE() << "first difference at " << i << ": "
                          << (i < ids.size() ? std::to_string(ids[i]) + "@" + std::to_string(frames[i]) : "(none)") << " instead of "
                          << (i < s.ids.size() ? std::to_string(s.ids[i]) + "@" + std::to_string(s.tokenFrames[i]) : "(none)");
            break;
        }
    }

    // Must stay declared before registry, whose initializer uses its path.
    testsupport::TemporaryFolder folder;
    testing::ScriptedModelRegistry registry{folder.path()};
};

TEST_F(DualDecodeTest, ARecordingOfOneWindow) {
    const auto s = script(150);  // 12 s: shorter than the stride, so plan A has one window
    testsupport::LogCapture log;
    const auto out = run(V::v3, s, true);
    // The probe is logged even here, with zero counts, ratios of 1.0 and A as the outcome.
    EXPECT_EQ(log.count("[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
                        "C-agree=1.0 -> A"),
              1u);
    EXPECT_EQ(out.progress, std::vector<double>{1.0});
    ASSERT_EQ(out.windows.size(), 1u);
    EXPECT_EQ(out.windows[0].index, 0);
    EXPECT_EQ(out.windows[0].windowCount, 1);
    expectScript(out.result, s);
}

TEST_F(DualDecodeTest, LongRecordingsEqualTheScriptWhicheverPlanWins) {
    for (const std::int64_t frames : {std::int64_t(800), std::int64_t(2000)}) {
        SCOPED_TRACE(frames);
        const auto s = script(frames);
        testsupport::LogCapture log;
        const auto out = run(V::v3, s, true);
        EXPECT_EQ(log.count("[dual-decode probe] "), 1u);
        expectScript(out.result, s);
        ASSERT_FALSE(out.progress.empty());
        for (const double fraction : out.progress) EXPECT_LE(fraction, 1.0);
        // Equal neighbours pass, so progress may repeat a value but not fall.
        EXPECT_TRUE(std::ranges::is_sorted(out.progress));
        // Every window reported once, in order, one worker.
        for (std::size_t i = 0; i < out.windows.size(); ++i) {
            EXPECT_EQ(out.windows[i].index, std::int64_t(i));
            EXPECT_EQ(out.windows[i].windowCount, std::int64_t(out.windows.size()));
        }
    }
}

TEST_F(DualDecodeTest, TheRouteTakenByVersion) {
    const auto s = script(800);
    // Only v3 with the flag set is probed; the flag alone does nothing for v2 or tdtJa.
    for (const auto& [version, dual, probed] : {std::tuple{V::v2, true, false}, std::tuple{V::v3, false, false},
                                                std::tuple{V::v3, true, true}, std::tuple{V::tdtJa, true, false}}) {
        SCOPED_TRACE(::testing::Message() << int(version) << dual);
        testsupport::LogCapture log;
        run(version, s, dual);
        EXPECT_EQ(log.count("[dual-decode probe] "), probed ? 1u : 0u);
    }
}

}  // namespace
}  // namespace sonavel
