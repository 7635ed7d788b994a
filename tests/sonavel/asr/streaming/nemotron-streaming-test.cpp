// The multilingual streaming recogniser end to end on scripted synthetic transducers:
// loading, sharing, the chunk pipeline, every decoding path, token timings and the
// streaming interface.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/concurrency/cancellation.hpp"
#include "platform/log/system-log.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/model-compiler.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-switches.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "streaming-test-support.hpp"
#include "support/environment.hpp"
#include "support/scripted-transducer.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using streamingtests::LogCapture;
using streamingtests::RescueOff;

using Manager = StreamingNemotronMultilingualAsrManager;
using testsupport::ScriptedToken;
using testsupport::ScriptedTransducer;
using testsupport::ScriptedTransducerOptions;

// A tone loud enough that every frame counts as sound.
std::vector<float> loudTone(std::size_t samples, float amplitude = 0.3f) {
    // Sized up front and zero-filled, so a count of 0 gives an empty vector and the loop below
    // does not run.
    std::vector<float> audio(samples);
    // 440 Hz sampled at 16 kHz. At the default amplitude the RMS is about 0.3 / √2 ≈ 0.21, far
    // above the 0.01 threshold that the silence gate test sets.
    for (std::size_t i = 0; i < samples; ++i) audio[i] = amplitude * std::sin(2 * M_PI * 440.0 * double(i) / 16000.0);
    return audio;
}

// <en> at frame 0, "hello" and "world" together at frame 3, "s" at 9, "again" and "." at 15, "!" at 24.
const std::vector<ScriptedToken> sentence = {{0, 4}, {3, 0}, {3, 1}, {9, 2}, {15, 6}, {15, 3}, {24, 7}};
// Token 4, the language tag, leaves no text. "s" joins "world" without a space, and "." and "!"
// also attach directly to what precedes them.
const std::string sentenceText = "hello worlds again.!";
// Pairs of token id and start time in seconds. A frame lasts 0.08 s, so frame 3 starts at 0.24,
// frame 9 at 0.72, frame 15 at 1.20 and frame 24 at 1.92. The script has seven tokens but only six
// appear here, because the language tag gets no timing.
const std::vector<std::pair<std::int64_t, double>> sentenceTimings = {{0, 0.24}, {1, 0.24}, {2, 0.72},
                                                                      {6, 1.20}, {3, 1.20}, {7, 1.92}};

// Compares timings with the table above, which is tied to `sentence`: changing the script means
// changing the text and the times as well.
void expectSentenceTimings(const std::vector<TokenTiming>& timings) {
    // The fatal check keeps the loop from indexing past the shorter list. ASSERT returns only from
    // this helper, so the calling test carries on after a mismatch.
    ASSERT_EQ(timings.size(), sentenceTimings.size());
    for (std::size_t i = 0; i < timings.size(); ++i) {
        EXPECT_EQ(timings[i].tokenId, sentenceTimings[i].first) << i;
        EXPECT_NEAR(timings[i].startTime, sentenceTimings[i].second, 1e-9) << i;
        // A token ends one 0.08 s frame after it starts, so tokens emitted on the same frame share
        // both times: "hello" and "world" both span 0.24 to 0.32.
        EXPECT_NEAR(timings[i].endTime, sentenceTimings[i].second + 0.08, 1e-9) << i;
        EXPECT_EQ(timings[i].confidence, 1.0f);
    }
    // The timing keeps the raw vocabulary piece with its U+2581 word mark, whereas the joined text
    // shows a plain space or nothing at the start.
    EXPECT_EQ(timings[0].token, "\xE2\x96\x81hello");
}

// One set of model files and the decoding path it should lead to. The path is chosen by which
// models lie in the folder, not by a setting on the manager.
struct PathCase {
    std::string name;
    std::set<std::string> models;
    std::string expectedModel;  // the decoding model that must have run
    bool stateful = false;
    bool float16 = false;
};

// The trailing flags are positional, stateful before float16, so the float16 row has to spell out
// `false` first. In the row with both `decoder_joint` and the bare pair beside the batched joint,
// the fused model is the one expected to drain the windows.
const std::vector<PathCase> pathCases = {
    {"bare", {"decoder", "joint"}, "joint"},
    {"B1", {"decoder_joint"}, "decoder_joint"},
    {"B2", {"decoder_joint_argmax"}, "decoder_joint_argmax"},
    {"B3+B1", {"decoder_joint_noencproj"}, "decoder_joint_noencproj"},
    {"speculative, bare drain", {"decoder", "joint", "joint_noencproj_batched"}, "joint_noencproj_batched"},
    {"speculative, B1 drain", {"decoder", "joint", "decoder_joint", "joint_noencproj_batched"}, "decoder_joint"},
    {"speculative, float16", {"decoder", "joint", "joint_noencproj_batched"}, "joint_noencproj_batched", false, true},
    {"stateful encoder", {"decoder_joint"}, "decoder_joint", true},
};

// For each chunk size and path, the audio is fed once in a single call and once in uneven blocks.
// Both runs must agree, so results may not depend on how callers slice their audio.
TEST(NemotronStreaming, EveryChunkSizeAndPathGivesTheScriptedTextWhateverTheBlocks) {
    // Declared first and so destroyed last, after the folders, transducers and managers created
    // below it.
    RescueOff switches;
    // The fixed seed makes the generator repeat the same sequence in every run, so a failing block
    // pattern can be reproduced with the same standard library.
    std::mt19937 random(7);
    for (std::int64_t chunkMelFrames : {56, 112, 224}) {
        for (const auto& path : pathCases) {
            SCOPED_TRACE(fmt::format("{} mel frames, {}", chunkMelFrames, path.name));
            // A new folder for each case, since a model left over from the previous case could
            // change which path is chosen. It is declared before the transducer that fills it, so
            // it also outlives it.
            testsupport::TemporaryFolder folder;
            ScriptedTransducer transducer(folder.path(), {.chunkMelFrames = chunkMelFrames,
                                                          .statefulEncoder = path.stateful,
                                                          .float16Projection = path.float16,
                                                          .models = path.models,
                                                          .script = sentence});
            // Longer than the few chunks a long buffer is taken in at a time.
            const auto audio = loudTone(100000);
            // Each run loads a fresh manager, so no buffered audio, caches or text pass from the
            // whole run to the streamed one.
            auto run = [&](const std::vector<std::size_t>& blocks) {
                Manager manager;
                manager.loadModels(folder.path());
                std::size_t offset = 0;
                for (auto block : blocks) {
                    manager.process(std::span<const float>(audio).subspan(offset, block));
                    offset += block;
                }
                // Whatever the blocks did not cover goes in here. With no blocks at all, this one
                // call delivers the entire recording.
                manager.process(std::span<const float>(audio).subspan(offset));
                auto result = manager.finishWithTokenTimings();
                EXPECT_EQ(manager.detectedLanguage(), "en");
                // Seven counts the language tag too, one more than the number of timings.
                EXPECT_EQ(manager.lastDecodeStats().tokenCount, 7);
                return result;
            };
            auto whole = run({});
            EXPECT_EQ(whole.text, sentenceText);
            expectSentenceTimings(whole.timings);
            EXPECT_GT(transducer.calls()[path.expectedModel], 0);
            // Blocks of random sizes, one sample and more than a chunk among them.
            std::vector<std::size_t> blocks = {1, static_cast<std::size_t>(transducer.chunkSamples() + 17)};
            std::uniform_int_distribution<std::size_t> size(1, 6000);
            // The total stays well inside the 100000 samples, as `subspan` requires: it stops at
            // 30000 and the last block adds at most 6000. With 224 mel frames the first two blocks
            // already come to 35840 + 18 = 35858 samples, so no random ones are added.
            for (std::size_t total = blocks[0] + blocks[1]; total < 30000;) {
                blocks.push_back(size(random));
                total += blocks.back();
            }
            auto streamed = run(blocks);
            EXPECT_EQ(streamed.text, whole.text);
            EXPECT_EQ(streamed.timings, whole.timings);
        }
    }
}

// Twelve tokens are scripted on one frame and ten come out. The other two are dropped rather than
// moved to the next frame, which would show up as extra text or a later last timing. Both the
// plain and the speculative path must keep this limit.
TEST(NemotronStreaming, AFrameEmitsAtMostTenTokens) {
    RescueOff switches;
    std::vector<ScriptedToken> burst;
    for (int i = 0; i < 12; ++i) burst.push_back({2, 7});
    for (const auto& models : std::vector<std::set<std::string>>{{"decoder", "joint"}, {"decoder", "joint", "joint_noencproj_batched"}}) {
        testsupport::TemporaryFolder folder;
        ScriptedTransducer transducer(folder.path(), {.models = models, .script = burst});
        Manager manager;
        manager.loadModels(folder.path());
        // 6000 samples make two whole chunks of 2560 and a tail of 880. Frame 2 is the first frame
        // of the second chunk.
        manager.process(loudTone(6000));
        auto result = manager.finishWithTokenTimings();
        EXPECT_EQ(result.text, "!!!!!!!!!!") << models.size();
        ASSERT_EQ(result.timings.size(), 10u);
        // The tenth token still starts at 2 × 0.08 = 0.16 s, so the clock does not advance while
        // one frame emits several tokens.
        EXPECT_NEAR(result.timings.back().startTime, 0.16, 1e-9);
    }
}

TEST(NemotronStreaming, TheSpeculativePathSkipsBlankWindowsAndCountsThem) {
    RescueOff switches;
    testsupport::TemporaryFolder folder;
    // One chunk of 14 frames, K = 4: windows 0-3 (hit at 3), 4-7 (blank), 8-11 (blank), 12-13 (blank).
    ScriptedTransducer transducer(folder.path(), {.chunkMelFrames = 112,
                                                  .models = {"decoder", "joint", "joint_noencproj_batched"},
                                                  .script = {{3, 0}}});
    Manager manager;
    manager.loadModels(folder.path());
    // K is the number of frames the batched joint looks at in one call, here 4, so 14 frames need
    // four windows with the last one only two frames wide.
    EXPECT_EQ(manager.jointNoEncProjBatchedK(), 4);
    // Clears the counts from loading, so that the numbers below belong to this one chunk.
    transducer.resetCalls();
    manager.process(loudTone(17920));
    EXPECT_EQ(manager.specWindowsTotal(), 4);
    EXPECT_EQ(manager.specWindowsHitNonBlank(), 1);
    EXPECT_EQ(manager.specWindowsAllBlank(), 3);
    EXPECT_EQ(transducer.calls()["joint_noencproj_batched"], 4);
    EXPECT_EQ(transducer.calls()["joint"], 1);  // the drain of frame 3
    {
        // Set after the models were loaded, yet it takes effect on the next chunk, so this switch
        // is not fixed at load time. The variable lasts only for this block.
        testsupport::ScopedEnvironmentVariable off("SONAVEL_ENABLE_SMART_SPECULATIVE", "No");
        transducer.resetCalls();
        manager.process(loudTone(17920));
        EXPECT_EQ(transducer.calls()["joint_noencproj_batched"], 0);
        // Without windows the joint runs once for each of the 14 frames, all of them blank as the
        // script holds nothing after frame 3. The speculative pass needed four batched calls and
        // one single call for a chunk of the same length.
        EXPECT_EQ(transducer.calls()["joint"], 14);
    }
    EXPECT_EQ(manager.finish(), "hello");
}

TEST(NemotronStreaming, FinishDecodesEveryPendingChunkBeforeThePaddedTail) {
    RescueOff switches;
    testsupport::TemporaryFolder folder;
    ScriptedTransducer transducer(folder.path(), {.models = {"decoder_joint"}, .script = sentence});
    Manager manager;
    manager.loadModels(folder.path());
    platform::CancellationSource cancelled;
    // Cancelled before the call, so `process` meets the request without having consumed any chunk,
    // and all 100000 samples stay buffered.
    cancelled.cancel();
    // A cancelled call keeps its samples: many chunks wait for finish.
    EXPECT_THROW(manager.process(loudTone(100000), cancelled.token()), platform::CancellationError);
    EXPECT_EQ(manager.inspect().bufferedSamples, 100000u);
    EXPECT_EQ(manager.finish(), sentenceText);
    // 39 whole chunks take 99840 samples. The remaining 160 are padded into one more chunk, which
    // makes 40.
    EXPECT_EQ(manager.lastDecodeStats().processedChunks, 100000 / 2560 + 1);
    EXPECT_EQ(manager.finish(), "");  // nothing pending: no chunk runs
    EXPECT_TRUE(manager.getTokenTimings().empty());
    EXPECT_TRUE(manager.finishWithTokenTimings().timings.empty());
}

// A failure part-way through a chunk must leave the stream as it was before that chunk. If tokens
// emitted before the failure were kept, the retry would repeat them in the final text; if the
// samples were dropped, words would go missing.
TEST(NemotronStreaming, AFailedChunkIsDecodedOnceWhenRetried) {
    RescueOff switches;
    struct Case {
        std::string failing;
        int call;
        bool prefetch;
    };
    // Decoding fails after "hello" was emitted; the encoder fails in a chunk's own call
    // (no look-ahead) or in the look-ahead of the next chunk, which that chunk then redoes.
    const std::vector<Case> cases = {{"decoder_joint", 5, true}, {"encoder", 2, false}, {"encoder", 2, true}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.failing + (testCase.prefetch ? " with look-ahead" : ""));
        // The optional lets only the case without look-ahead set the variable. It is declared
        // ahead of the manager, so it stays set for the manager's whole life and is undone before
        // the next case.
        std::optional<testsupport::ScopedEnvironmentVariable> noPrefetch;
        if (!testCase.prefetch) noPrefetch.emplace("SONAVEL_DISABLE_TRIPLE_STAGE", "");
        testsupport::TemporaryFolder folder;
        ScriptedTransducer transducer(folder.path(), {.models = {"decoder_joint"}, .script = sentence});
        Manager manager;
        manager.loadModels(folder.path());
        // 15 whole chunks and a tail of 1600 samples, about 31 frames, enough to reach the last
        // scripted token at frame 24.
        const auto audio = loudTone(40000);
        transducer.failOnce(testCase.failing, testCase.call);
        // A failed look-ahead is not reported to the caller: the chunk being decoded is
        // unaffected, and the next one runs the encoder again itself. The other two cases surface
        // as an exception.
        if (testCase.failing == "encoder" && testCase.prefetch) {
            manager.process(audio);
        } else {
            EXPECT_THROW(manager.process(audio), std::runtime_error);
            // An empty block is enough to retry, because the failed chunk and everything after it
            // are still in the buffer.
            manager.process({});  // the retry goes on from the failed chunk
        }
        EXPECT_EQ(manager.finish(), sentenceText);
    }
}

// In contrast to the cached encoder above, a chunk that fails here cannot simply be retried.
// Further calls are refused with an `ASRError` until `reset`, after which the audio must be sent
// again from the start.
TEST(NemotronStreaming, AStatefulEncoderThatFailsStopsTheStreamUntilReset) {
    RescueOff switches;
    testsupport::TemporaryFolder folder;
    ScriptedTransducer transducer(folder.path(), {.statefulEncoder = true, .models = {"decoder_joint"}, .script = sentence});
    Manager manager;
    manager.loadModels(folder.path());
    transducer.failOnce("decoder_joint", 3);
    EXPECT_THROW(manager.process(loudTone(40000)), std::runtime_error);
    EXPECT_THROW(manager.process({}), ASRError);
    manager.reset();
    // The full script comes out of the replay, which shows that `reset` also puts the frame clock
    // and the encoder state back to the beginning.
    manager.process(loudTone(40000));
    EXPECT_EQ(manager.finish(), sentenceText);
}

TEST(NemotronStreaming, ChunksCarryTheMelCacheAndThePrefetchSavesTheEncoderCall) {
    RescueOff switches;
    testsupport::TemporaryFolder folder;
    ScriptedTransducer transducer(folder.path(), {.models = {"decoder_joint"}, .script = sentence});
    Manager manager;
    manager.loadModels(folder.path());
    auto after = manager.inspect();
    EXPECT_EQ(after.cacheLen->value(0), 1);  // warm-up changed nothing
    EXPECT_FALSE(after.melCache);
    transducer.resetCalls();
    manager.process(loudTone(2560 * 2));  // two chunks: the first is given the second as look-ahead
    auto view = manager.inspect();
    // Two calls for two chunks: the second chunk was encoded while the first was being decoded,
    // and that result was used instead of being computed again.
    EXPECT_EQ(transducer.calls()["encoder"], 2);
    EXPECT_EQ(view.processedChunks, 2);
    // A default chunk of 2560 samples gives two encoder frames of 1280 samples, so two chunks move
    // the base to 4.
    EXPECT_EQ(view.absoluteFrameBase, 4);
    ASSERT_TRUE(view.melCache);
    EXPECT_EQ(view.melCache->shape(), (platform::MultiArray::Shape{1, 8, 2}));
    // The cache length grows by the two frames of each chunk: 1 + 2 × 2 = 5.
    EXPECT_EQ(view.cacheLen->value(0), 5);
    EXPECT_EQ(view.cacheChannel->value(0), 2);  // two chunks encoded
    // The look-ahead result was consumed by the second chunk, and there was no third chunk to
    // prepare.
    EXPECT_FALSE(view.hasPrefetchedEncoded);
    {
        testsupport::ScopedEnvironmentVariable noPrefetch("SONAVEL_DISABLE_TRIPLE_STAGE", "0");
        manager.process(loudTone(2560 * 2));
        EXPECT_FALSE(manager.inspect().hasPrefetchedEncoded);
    }
    transducer.resetCalls();
    manager.process(loudTone(2560 * 3 + 100));  // each chunk is encoded once, two of them ahead
    // The first chunk runs its own encoder call and the other two use results made ahead, so three
    // chunks cost three calls, not five.
    EXPECT_EQ(transducer.calls()["encoder"], 3);
    EXPECT_EQ(manager.inspect().bufferedSamples, 100u);
    // Seven chunks so far, 2 + 2 + 3, at two frames each. The 100 leftover samples do not move the
    // base until they are part of a chunk.
    EXPECT_EQ(manager.inspect().absoluteFrameBase, 14);
}

// One loud chunk is followed by three quiet ones. The hang-over decides how many quiet chunks are
// still encoded before skipping starts: one in the first case, none in the second.
TEST(NemotronStreaming, TheSilenceGateSkipsQuietChunksAfterItsHangOver) {
    struct Case {
        const char* hangover;
        std::int64_t skipped;
    };
    for (const auto& testCase : {Case{"", 2}, Case{"1", 3}}) {
        SCOPED_TRACE(testCase.hangover);
        // Rebuilt on each pass so that the hang-over of one case does not reach the next. It
        // stands in for the fixture the other tests use and therefore sets the blank-rescue switch
        // itself.
        streamingtests::OnceReadSwitches switches({{"SONAVEL_DISABLE_BLANK_RESCUE", "1"},
                                                   {"SONAVEL_VAD_RMS_THRESHOLD", "0.01"},
                                                   {"SONAVEL_VAD_HANGOVER_CHUNKS", testCase.hangover}});
        testsupport::TemporaryFolder folder;
        ScriptedTransducer transducer(folder.path(), {.chunkMelFrames = 112, .models = {"decoder_joint"}, .script = {}});
        Manager manager;
        manager.loadModels(folder.path());
        transducer.resetCalls();
        manager.process(loudTone(17920));
        // Each call delivers exactly one chunk, so there is never a following chunk to encode
        // ahead, and the encoder count below matches the chunks that were not skipped.
        for (int chunk = 0; chunk < 3; ++chunk) manager.process(std::vector<float>(17920, 0.001f));
        EXPECT_EQ(manager.vadSkipCount(), testCase.skipped);
        // `chunkCount` includes skipped chunks while `processedChunks` leaves them out: 4 against
        // 2 in the first case, 4 against 1 in the second.
        EXPECT_EQ(manager.chunkCount(), 4);
        EXPECT_EQ(manager.inspect().processedChunks, 4 - testCase.skipped);
        EXPECT_EQ(manager.inspect().absoluteFrameBase, 4 * 14);  // skipped chunks keep the clock
        // The low-chunk counter goes on counting through skipped chunks, so it is 3 in both cases.
        EXPECT_EQ(manager.inspect().vadConsecutiveLowChunks, 3);
        EXPECT_EQ(transducer.calls()["encoder"], 4 - testCase.skipped);
    }
}

TEST(NemotronStreaming, ProcessWaitsForWholeChunksAndNeedsModels) {
    RescueOff switches;
    Manager empty;
    // Without models both `process` and `finish` throw, while asking for the partial transcript is
    // allowed and gives an empty string.
    EXPECT_THROW(empty.process(loudTone(100)), ASRError);
    EXPECT_THROW(empty.finish(), ASRError);
    EXPECT_EQ(empty.getPartialTranscript(), "");

    testsupport::TemporaryFolder folder;
    ScriptedTransducer transducer(folder.path(), {.models = {"decoder_joint"}, .script = sentence});
    Manager manager;
    manager.loadModels(folder.path());
    std::vector<std::string> partials;
    manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    EXPECT_EQ(manager.process(loudTone(2000)), "");
    EXPECT_EQ(manager.inspect().processedChunks, 0);
    // 2000 + 560 = 2560 samples, exactly one chunk, so decoding starts with this call and not
    // before.
    manager.process(loudTone(560));
    EXPECT_EQ(manager.inspect().processedChunks, 1);
    manager.process(loudTone(2560 * 2));
    // Three chunks cover frames 0 to 5, which include "hello" and "world" on frame 3 but not the
    // "s" on frame 9.
    EXPECT_EQ(manager.getPartialTranscript(), "hello world");
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back(), "hello world");
    manager.setAppendTerminalPunctuation(true);
    manager.process(loudTone(30000));
    // The option was switched on in mid-stream and still applies to the whole text. Only the first
    // letter changes, since the text already ends in "!".
    EXPECT_EQ(manager.finish(), "Hello worlds again.!");
    manager.reset();
    EXPECT_EQ(manager.finish(), "");
    EXPECT_EQ(manager.lastDecodeStats().tokenCount, 0);
}

TEST(NemotronStreaming, TerminalPunctuation) {
    // Text, language and expected result. Existing end marks, the ellipsis included, are kept.
    // Chinese text under "zh-CN" gets the ideographic full stop, but Latin letters under "ZH" get
    // a plain one. "ß" becomes "SS" when capitalised; its literal is split because the "e" would
    // otherwise be read as part of the hex escape. Blank text is returned untouched, spaces and
    // all.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
        {"hello world", std::nullopt, "Hello world."},
        {"  is it?  ", std::nullopt, "Is it?"},
        {"wait\xE2\x80\xA6", std::nullopt, "Wait\xE2\x80\xA6"},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", "zh-CN", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82"},
        {"ni hao", "ZH", "Ni hao."},
        {"\xC3\x9F" "e", std::nullopt, "SSe."},
        {"  ", std::nullopt, "  "},
    };
    for (const auto& [text, language, expected] : cases) {
        EXPECT_EQ(Manager::tidyTerminalPunctuation(text, language), expected) << text;
    }
}

TEST(NemotronStreaming, TwoRecognisersShareOneModelSetAndKeepTheirOwnState) {
    RescueOff switches;
    testsupport::TemporaryFolder folder;
    ScriptedTransducer transducer(folder.path(),
                                  {.chunkMelFrames = 112, .models = {"decoder", "joint", "decoder_joint"}, .script = sentence});
    auto shared = Manager::preloadShared(folder.path(), std::nullopt);
    // The second stream is silent until frame 12: its script stops where the first word was due.
    auto loud = loudTone(40000);
    auto quiet = loudTone(40000);
    // 12 frames of 1280 samples are silenced, 15360 in all, which covers frame 3 where the first
    // words would come.
    std::fill(quiet.begin(), quiet.begin() + 12 * 1280, 0.0f);
    // Reference results, each from a manager working by itself on the same shared models. The
    // threads below are compared with these.
    auto alone = [&](const std::vector<float>& audio) {
        Manager manager;
        manager.loadFromShared(shared);
        manager.process(audio);
        return manager.finishWithTokenTimings();
    };
    auto loudAlone = alone(loud), quietAlone = alone(quiet);
    EXPECT_EQ(loudAlone.text, sentenceText);
    EXPECT_NE(quietAlone.text, loudAlone.text);

    Manager first, second;
    first.loadFromShared(shared);
    second.loadFromShared(shared);
    // Both managers point to the same encoder, but the caches and the encoder step buffer are
    // written while streaming, so each manager must have its own.
    EXPECT_EQ(first.inspect().encoder, second.inspect().encoder);
    EXPECT_NE(first.inspect().cacheChannel, second.inspect().cacheChannel);
    EXPECT_NE(first.inspect().encoderStepBuf, second.inspect().encoderStepBuf);
    NemotronFinishResult firstResult, secondResult;
    std::thread one([&] {
        for (std::size_t offset = 0; offset < loud.size(); offset += 3000) {
            // The block length is capped because `subspan` must not reach past the end: 40000 is
            // not a multiple of 3000, and the last block holds 1000 samples.
            first.process(std::span<const float>(loud).subspan(offset, std::min<std::size_t>(3000, loud.size() - offset)));
        }
        firstResult = first.finishWithTokenTimings();
    });
    std::thread two([&] {
        for (std::size_t offset = 0; offset < quiet.size(); offset += 5000) {
            second.process(std::span<const float>(quiet).subspan(offset, std::min<std::size_t>(5000, quiet.size() - offset)));
        }
        secondResult = second.finishWithTokenTimings();
    });
    // Each thread writes only its own result, and both are joined before the results are read, so
    // no lock is needed.
    one.join();
    two.join();
    EXPECT_EQ(firstResult.text, loudAlone.text);
    EXPECT_EQ(firstResult.timings, loudAlone.timings);
    EXPECT_EQ(secondResult.text, quietAlone.text);
    EXPECT_EQ(secondResult.timings, quietAlone.timings);
}

TEST(NemotronLoading, TheFolderDecidesThePathAndCompilesPackagesOnce) {
    RescueOff switches;
    testsupport::TemporaryFolder folder;
    ScriptedTransducer transducer(folder.path(), {.models = {"decoder_joint", "decoder_joint_noencproj", "decoder_joint_argmax"},
                                                  .script = sentence});
    // The encoder and the B1 model as packages only.
    for (std::string stem : {"encoder", "decoder_joint"}) {
        // Turns a compiled bundle into a package by moving its manifest. The manifest has to be
        // read before the bundle is removed.
        auto bundle = folder / (stem + ".mlmodelc");
        auto manifest = testsupport::readFile(bundle / platform::builtInModelManifest);
        std::filesystem::remove_all(bundle);
        std::filesystem::create_directories(folder / (stem + ".mlpackage"));
        testsupport::writeFile(folder / (stem + ".mlpackage") / platform::builtInModelManifest, manifest);
    }
    {
        LogCapture logs;
        Manager manager;
        manager.loadModels(folder.path());
        EXPECT_TRUE(logs.contains("Compiling encoder.mlpackage to .mlmodelc (first run only)..."));
        EXPECT_TRUE(logs.contains("Loaded decoder_joint_argmax — using triple-fusion inner-loop path"));
        // The argmax model wins although the other fused models are there too, and the
        // lower-ranked one is not even loaded.
        EXPECT_FALSE(logs.contains("Loaded decoder_joint_noencproj"));
        EXPECT_TRUE(logs.contains("Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop"));
        EXPECT_TRUE(logs.contains("Model warm-up complete"));
        // The marker shows that the compiled copy was written in full, and it is left in the model
        // folder for later loads.
        EXPECT_TRUE(std::filesystem::exists(folder / "encoder.mlmodelc" / platform::Model::completenessMarker));
        transducer.resetCalls();
        manager.process(loudTone(6000));
        EXPECT_GT(transducer.calls()["decoder_joint_argmax"], 0);
    }
    // The first capture ended with the block above, so this one holds only the second load, which
    // finds the compiled bundles and has nothing to compile.
    LogCapture again;
    Manager second;
    second.loadModels(folder.path());
    EXPECT_FALSE(again.contains("Compiling"));
}

TEST(NemotronLoading, FailuresNameWhatIsMissingOrWrong) {
    RescueOff switches;
    testsupport::TemporaryFolder folder;
    // Returns the message of an `ASRError`, or a fixed text when nothing is thrown so that the
    // comparison fails readably. Other exception types pass through and fail the test.
    auto message = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const ASRError& error) {
            return error.message();
        }
        return std::string("(no ASRError)");
    };
    Manager manager;
    EXPECT_EQ(message([&] { manager.loadModels(folder.path()); }),
              "metadata.json not found at " + (folder / "metadata.json").string() +
                  ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
    // A failed load leaves the configuration at its defaults.
    EXPECT_EQ(manager.config(), NemotronMultilingualStreamingConfig{});

    ScriptedTransducer transducer(folder.path(), {.encoderDim = 6, .models = {"decoder_joint"}, .script = sentence});
    // The models give 6-wide frames; the metadata claims 4.
    auto metadata = testsupport::readFile(folder / "metadata.json");
    // Edits a copy, because the correct metadata is written back further down. The replaced text
    // is exactly 16 characters; if it were not found, `replace` would throw instead of leaving the
    // file unchanged.
    testsupport::writeFile(folder / "metadata.json",
                           std::string(metadata).replace(metadata.find("\"encoder_dim\": 6"), 16, "\"encoder_dim\": 4"));
    // The same mismatch is reported differently by the two entry points: `loadModels` names the
    // "encoded" array, the preload names the metadata field.
    EXPECT_NE(message([&] { Manager().loadModels(folder.path()); }).find("\"encoded\""), std::string::npos);
    EXPECT_NE(message([&] { Manager::preloadShared(folder.path(), std::nullopt); }).find("encoder_dim"), std::string::npos);

    testsupport::writeFile(folder / "metadata.json", "{\"chunk_mel_frames\": -16}");
    EXPECT_NE(message([&] { Manager().loadModels(folder.path()); }).find("chunk_mel_frames"), std::string::npos);
    std::filesystem::remove_all(folder / "encoder.mlmodelc");
    // The valid metadata must be back in place first, since it is read before the models are
    // looked up; otherwise the error would again be about `chunk_mel_frames`.
    testsupport::writeFile(folder / "metadata.json", metadata);
    EXPECT_EQ(message([&] { Manager().loadModels(folder.path()); }),
              "Could not find encoder.mlmodelc or encoder.mlpackage in " + folder.path().string());
}

TEST(NemotronLoading, ThePreloadChecksTheDecodingPaths) {
    RescueOff switches;
    struct Case {
        std::set<std::string> models;
        std::string error;  // a part of the message, empty when it loads
        std::string log;
    };
    // A decoder without a joint gives no path. The batched joint without the bare `joint` is
    // refused even though `decoder_joint` could decode alone. The last two sets load.
    const std::vector<Case> cases = {
        {{"decoder"}, "No decode path in ", ""},
        {{"decoder_joint", "joint_noencproj_batched", "decoder"}, "Smart-spec asset joint_noencproj_batched present", ""},
        {{"decoder_joint"}, "", "Lean B1 ship: bare decoder/joint omitted; using fused decode path only."},
        {{"decoder_joint", "decoder_joint_noencproj"}, "", "Loaded shared decoder_joint_noencproj.mlmodelc"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.error + testCase.log);
        testsupport::TemporaryFolder folder;
        ScriptedTransducer transducer(folder.path(), {.models = testCase.models, .script = sentence});
        LogCapture logs;
        if (!testCase.error.empty()) {
            try {
                Manager::preloadShared(folder.path(), std::nullopt);
                ADD_FAILURE() << "loaded";
            } catch (const ASRError& error) {
                EXPECT_NE(error.message().find(testCase.error), std::string::npos) << error.message();
            }
            // Sets that must be refused end here; their empty `log` is not checked.
            continue;
        }
        auto shared = Manager::preloadShared(folder.path(), std::nullopt);
        EXPECT_TRUE(logs.contains(testCase.log));
        EXPECT_TRUE(logs.contains("Shared models preload complete — ready for N consumers"));
        // The two fused models are alternatives. In the last case both are in the folder, and as
        // the log shows the variant without encoder projection being loaded, `decoderJoint` must
        // be the one left out.
        EXPECT_FALSE(shared.decoderJoint && shared.decoderJointNoEncProj);
    }
}

}  // namespace
}  // namespace sonavel
