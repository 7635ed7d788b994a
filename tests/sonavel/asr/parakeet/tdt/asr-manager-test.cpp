/*
 * Runs AsrManager against scripted models, whose audio encodes the tokens they should emit, so
 * every expected id and frame follows from the script. Most tests go from tokenScript() through
 * scriptedAudio() and run() to executeMLInferenceWithTimings(), then inspect the hypothesis, the
 * caller's decoder state and the count of encoder runs. Those runs reveal which encoder function
 * was picked and how often an empty decode was retried. The rest call the policy, timing, text and
 * seam helpers directly. The array cache is shared by all managers, so checks on it depend on
 * cleanup().
 */
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/ml-array-cache.hpp"
#include "support/environment.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"
#include "tdt-scripted-models.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
using testing::ScriptedToken;
using V = AsrModelVersion;
using Frames = std::vector<std::optional<ScriptedToken>>;

using testsupport::LogCapture;

// The window padded to 15 s, as the single-window path hands it over.
std::vector<float> padded(std::vector<float> audio) {
    // Zeros fill the window up to 240000 samples. The real length has to be passed separately,
    // since it can no longer be read from the vector.
    audio.resize(std::size_t(AsrManager::maximumWindowSamples), 0.0f);
    return audio;
}

// Tokens every fourth frame from frame 2, ids 10, 11, ...
Frames tokenScript(int frames, int tokens, int firstId = 10) {
    // The last token sits at frame 2 + 4 * (tokens - 1), which must be below frames because the
    // index is unchecked: 12 tokens in 60 frames end at 46.
    Frames script(static_cast<std::size_t>(frames));
    for (int i = 0; i < tokens; ++i) script[std::size_t(2 + 4 * i)] = ScriptedToken{firstId + i, 0.9f, 1};
    return script;
}

// The folder is declared before the registry because members are built in that order and the
// registry is given the folder's path.
class AsrManagerTest : public ::testing::Test {
protected:
    AsrManager manager(const testing::ScriptedSetOptions& options = {}, ASRConfig config = {}) {
        return AsrManager(std::move(config), testing::scriptedModelSet(registry, options));
    }
    // Hands over the padded window together with the unpadded sample count, the way the
    // single-window path does. The state is the caller's and is changed by the call, so each
    // decode that should start fresh needs a new one.
    AsrManager::InferenceResult run(const AsrManager& recogniser, const std::vector<float>& audio, TdtDecoderState& state,
                                    TdtDecodeWindow window = {}) {
        const auto window15 = padded(audio);
        return recogniser.executeMLInferenceWithTimings(window15, std::int64_t(audio.size()), std::nullopt, state, window);
    }

    testsupport::TemporaryFolder folder;
    testing::ScriptedModelRegistry registry{folder.path()};
};

TEST_F(AsrManagerTest, OnePaddedWindowDecodesTheScript) {
    for (const V version : {V::v3, V::v2, V::tdtCtc110m, V::tdtJa}) {
        SCOPED_TRACE(int(version));
        auto recogniser = manager({.version = version});
        ASSERT_TRUE(recogniser.isAvailable());
        // The state must have as many layers as the version's decoder, which is not the same for
        // all four: the fused one has a single layer.
        TdtDecoderState state(decoderLayers(version));
        const auto result = run(recogniser, testing::scriptedAudio(tokenScript(60, 12)), state);
        std::vector<int> ids;
        std::vector<int> frames;
        for (int i = 0; i < 12; ++i) {
            ids.push_back(10 + i);
            frames.push_back(2 + 4 * i);
        }
        EXPECT_EQ(result.hypothesis.ySequence, ids);
        EXPECT_EQ(result.hypothesis.timestamps, frames);
        EXPECT_EQ(result.encoderSequenceLength, 61);  // 4.8 s: 481 valid mel frames, 8 to an encoder frame
        // Twelve tokens from id 10 end at 21, which the state keeps for the next window.
        EXPECT_EQ(state.lastToken, 21);
        EXPECT_EQ(recogniser.convertTokensToText({10, 11, 12}), "t10 t11 t12");
    }
}

TEST_F(AsrManagerTest, TheLadderFunctionThatFitsRunsOnASlicedMel) {
    // The counters are shared between the test and the models it creates, one per encoder function
    // name. Atomics allow counting from whichever thread runs the model.
    auto runs = std::make_shared<std::map<std::string, std::atomic<int>>>();
    const auto audio = testing::scriptedAudio(tokenScript(40, 8));  // 3.2 s: 321 mel frames
    for (const bool melLength : {true, false}) {
        SCOPED_TRACE(melLength);
        auto recogniser = manager({.melLengthOutput = melLength, .ladder = true, .encoderRuns = runs});
        EXPECT_EQ(recogniser.encoderLadderSeconds(), (std::vector<double>{4.0, 8.0}));
        // Both passes of the loop count into the same map, so it is emptied before each decode.
        runs->clear();
        TdtDecoderState state(2);
        const auto result = run(recogniser, audio, state);
        EXPECT_EQ(result.hypothesis.ySequence.size(), 8u);
        // Without "mel_length" nothing says how long the audio is: the full encoder runs.
        EXPECT_EQ((*runs)[melLength ? "enc_4000ms" : "main"].load(), 1);
        // Looking up a name above would have added it with a count of zero, so a size of 1 also
        // proves that no other function ran.
        EXPECT_EQ(runs->size(), 1u);
        // 321 mel frames at 8 to an encoder frame round up to 41; the full window's 1501 round up
        // to 188.
        EXPECT_EQ(result.encoderSequenceLength, melLength ? 41 : 188);
    }
    // 6 s need the 8 s function; 10 s the full encoder.
    auto recogniser = manager({.ladder = true, .encoderRuns = runs});
    // 75 frames of 0.08 s are 6 s and 125 are 10 s. Both scripts hold just four tokens near the
    // start, so it is the length of the audio that picks the function, not where speech ends.
    for (const auto& [frames, function] : {std::pair{75, "enc_8000ms"}, std::pair{125, "main"}}) {
        runs->clear();
        TdtDecoderState state(2);
        run(recogniser, testing::scriptedAudio(tokenScript(frames, 4)), state);
        EXPECT_EQ((*runs)[function].load(), 1) << function;
    }
}

// 3 s of speech-level audio: tokens in the first 2 s, the tail loud too.
std::vector<float> recoveryAudio() {
    // Frames 2 to 22 carry six different tokens, which leaves a gap before the tail below.
    auto script = tokenScript(38, 6, 800);  // tokens up to frame 22, loud enough to count as speech
    for (std::size_t f = 30; f < 38; ++f) script[f] = ScriptedToken{900, 0.9f, 1};  // a tail: one token, then its repeats
    auto audio = testing::scriptedAudio(script);
    // 38 frames of 1280 samples are 48640, so this cuts the audio to exactly 3 s, halfway through
    // the last frame.
    audio.resize(48000, audio.back());
    return audio;
}

// Lengths each policy shows the encoder for recoveryAudio(): actual 48000, trim 44800.
bool tailIsSilent(const std::vector<float>& mel) { return mel[281] == 0.0f && mel[299] == 0.0f; }
// Each predicate lets the encoder answer for one policy's lengths and stay silent for the others.
// Full mel is 240000 / 160 + 1 = 1501 frames, trimmed 44800 / 160 + 1 = 281. With the preprocessor
// at full length both variants show 240000 samples, so the mel itself decides: index 281 is the
// first past the trim and 299 still lies inside the 3 s. The entries must stay in the order in
// which the policies are tried, since the run counts below depend on it.
const std::vector<std::pair<std::string, std::function<bool(std::int64_t, std::int64_t, const std::vector<float>&)>>> policyLengths{
    {"encoderFull", [](std::int64_t audio, std::int64_t mel, const auto&) { return audio == 48000 && mel == 1501; }},
    {"preprocessorFull", [](std::int64_t audio, std::int64_t, const auto& m) { return audio == 240000 && !tailIsSilent(m); }},
    {"trimmedTail", [](std::int64_t audio, std::int64_t mel, const auto&) { return audio == 44800 && mel == 281; }},
    {"encoderFull+trimmedTail", [](std::int64_t audio, std::int64_t mel, const auto&) { return audio == 44800 && mel == 1501; }},
    {"preprocessorFull+trimmedTail", [](std::int64_t audio, std::int64_t, const auto& m) { return audio == 240000 && tailIsSilent(m); }},
};

TEST_F(AsrManagerTest, AnEmptyDecodeRecoversWithThePolicyThatShowsTheLengths) {
    const auto audio = recoveryAudio();
    for (std::size_t n = 0; n < policyLengths.size(); ++n) {
        const auto& [description, accepts] = policyLengths[n];
        SCOPED_TRACE(description);
        auto runs = std::make_shared<std::map<std::string, std::atomic<int>>>();
        auto recogniser = manager({.encoderAccepts = accepts, .encoderRuns = runs});
        TdtDecoderState state(2);
        // Kept for comparison: a recovery is decoded into a copy of the state, so a changed
        // pointer shows that the copy was adopted.
        const auto hidden = state.hiddenState;
        const LogCapture log;
        const auto result = run(recogniser, audio, state);
        EXPECT_EQ(result.hypothesis.ySequence, (std::vector<int>{800, 801, 802, 803, 804, 805, 900}));
        // The first policy needs 2 runs in all and the fifth needs 6, which shows that retries go
        // in order and stop at the first success.
        EXPECT_EQ((*runs)["main"].load(), int(n) + 2);  // the first pass and n + 1 retries
        EXPECT_EQ(log.count("Empty decode of 3.0 s of speech recovered with the " + description + " length policy: "), 1u);
        // The shorter text would match a message for any policy, so this rules out a second
        // recovery report.
        EXPECT_EQ(log.count("Empty decode of"), 1u);
        EXPECT_NE(state.hiddenState, hidden);  // the caller's state is the recovered copy's
        EXPECT_EQ(state.lastToken, result.hypothesis.ySequence.back());
    }
}

TEST_F(AsrManagerTest, WindowsThatAreNeverRetried) {
    const auto never = [](std::int64_t, std::int64_t, const std::vector<float>&) { return false; };
    // With this predicate the very first retry would succeed. An empty result after one run
    // therefore shows that no retry was made, not that retries failed.
    const auto encoderFullOnly = policyLengths[0].second;
    struct Row {
        const char* name;
        V version;
        std::vector<float> audio;
        bool acceptsEncoderFull;
        int expectedRuns;
    };
    auto quiet = recoveryAudio();
    // Scaling keeps the script's shape but takes the level below the speech threshold, so loudness
    // alone has to stop the retry.
    for (auto& sample : quiet) sample *= 0.001f;  // far below 0.003 RMS
    auto shortAudio = recoveryAudio();
    // One sample short of 32000, which is 2 s at 16 kHz.
    shortAudio.resize(31999);
    // The last row does qualify for recovery, but its encoder answers nothing: one first pass and
    // five policies make 6 runs, and the result is still empty.
    const std::vector<Row> rows{
        {"v2", V::v2, recoveryAudio(), true, 1},
        {"tdtJa", V::tdtJa, recoveryAudio(), true, 1},
        {"31,999 samples", V::v3, shortAudio, true, 1},
        {"quiet", V::v3, quiet, true, 1},
        {"nothing credible", V::v3, recoveryAudio(), false, 6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto runs = std::make_shared<std::map<std::string, std::atomic<int>>>();
        auto recogniser = manager({.version = row.version, .encoderAccepts = row.acceptsEncoderFull ? encoderFullOnly : never,
                                   .encoderRuns = runs});
        TdtDecoderState state(2);
        const auto hidden = state.hiddenState;
        const auto result = run(recogniser, row.audio, state);
        EXPECT_TRUE(result.hypothesis.ySequence.empty());
        EXPECT_EQ((*runs)["main"].load(), row.expectedRuns);
        EXPECT_EQ(state.hiddenState, hidden);  // the first pass's state stays
    }
    // The fused version has no encoder to be shown the lengths, and is never retried either.
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(40000, 0.0029f), 40000));
    // A constant signal has an RMS equal to its value, so 0.0029 and 0.0031 lie on either side of
    // the 0.003 limit. The next call is loud but declares 31999 samples: the declared length
    // counts, not the size of the buffer.
    EXPECT_TRUE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(40000, 0.0031f), 40000));
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(40000, 0.5f), 31999));
}

TEST_F(AsrManagerTest, SuppressedTokensAndSingleTokensAreNotRecovered) {
    auto runs = std::make_shared<std::map<std::string, std::atomic<int>>>();
    auto recogniser = manager({.encoderRuns = runs});
    TdtDecoderState state(2);
    // Every token before the threshold: suppressed, not empty, so no retry.
    const auto result = run(recogniser, recoveryAudio(), state, {.emitTokensAfterGlobalFrame = 1000});
    EXPECT_TRUE(result.hypothesis.ySequence.empty());
    // The tokens are all before frame 1000, so they land in suppressedTokens. That list is what
    // tells this window from one where the decoder found nothing.
    EXPECT_FALSE(result.hypothesis.suppressedTokens.empty());
    EXPECT_EQ((*runs)["main"].load(), 1);

    // One token is not enough even at full confidence. Two pass at 0.7 each, but not at 0.7 and
    // 0.69, whose mean is 0.695, and missing confidences count as not credible.
    TdtHypothesis one;
    one.ySequence = {5};
    one.tokenConfidences = {1.0f};
    EXPECT_FALSE(AsrManager::recoveryIsCredible(one));
    one.ySequence = {5, 6};
    one.tokenConfidences = {0.7f, 0.7f};
    EXPECT_TRUE(AsrManager::recoveryIsCredible(one));
    one.tokenConfidences = {0.7f, 0.69f};
    EXPECT_FALSE(AsrManager::recoveryIsCredible(one));
    one.tokenConfidences.clear();
    EXPECT_FALSE(AsrManager::recoveryIsCredible(one));
}

TEST(AsrManagerPolicyTest, DescriptionsAndFrameAlignment) {
    using P = AsrManager::InferenceLengthPolicy;
    EXPECT_EQ(P{}.description(), "actual");
    EXPECT_EQ(P{P::encoderFull | P::preprocessorFull | P::trimmedTail}.description(), "encoderFull+preprocessorFull+trimmedTail");
    std::vector<int> raw;
    for (const auto& policy : AsrManager::emptyDecodeRecoveryPolicies()) raw.push_back(policy.rawValue);
    // The single flags 1, 2 and 4 are tried first, then trimmedTail joined with each of the other
    // two: 1 + 4 = 5 and 2 + 4 = 6.
    EXPECT_EQ(raw, (std::vector<int>{1, 2, 4, 5, 6}));

    // Lengths round up to whole frames of 1280 samples, so 1000 becomes 1280. 239360 is 187 frames
    // exactly; one sample more would round up to 240640, past the 240000-sample window, so from
    // there on the length is left as it is. Empty audio stays empty.
    for (const auto& [count, aligned] : {std::pair{1000, 1280}, std::pair{2560, 2560}, std::pair{239360, 239360},
                                         std::pair{239361, 239361}, std::pair{239500, 239500}, std::pair{239999, 239999},
                                         std::pair{240000, 240000}, std::pair{0, 0}}) {
        const std::vector<float> samples(std::size_t(count), 0.5f);
        const auto [audio, length] = AsrManager::frameAlignedAudio(samples, true);
        EXPECT_EQ(length, aligned) << count;
        EXPECT_EQ(audio.size(), std::size_t(aligned)) << count;
        // The padding is zero while the samples are 0.5. Without padding the last value would be
        // 0.5, and for an empty vector back() would be undefined.
        if (aligned > count) {
            EXPECT_EQ(audio.back(), 0.0f);
        }
        EXPECT_EQ(AsrManager::frameAlignedAudio(samples, false).second, count);
    }
}

TEST(AsrManagerPolicyTest, MelSlicingAndFullLength) {
    auto mel = MultiArray::make({1, 3, 10}, MultiArrayDataType::float32);
    std::vector<float> values(30);
    // The value at row r and frame c is 10 * r + c, so the expected list shows directly which
    // frames of each row were kept.
    for (std::size_t i = 0; i < 30; ++i) values[i] = float(i);
    platform::writeFloats(*mel, values);
    auto length = MultiArray::make({1}, MultiArrayDataType::int32);
    length->setValue(0, 7);
    const platform::DictionaryFeatureProvider provider({{"mel", mel}, {"mel_length", length}});
    // Frames are the last dimension, so the cut must take the first four of every row; taking the
    // first 12 values in a run would mix in frames 4 to 9 of the first row.
    const auto sliced = AsrManager::slicingMel(provider, 4);
    EXPECT_EQ(platform::readFloats(*sliced.requiredFeature("mel")),
              (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));
    EXPECT_EQ(sliced.requiredFeature("mel_length"), length);
    // The same array comes back, not an equal copy, so no slicing work is done when the length
    // already fits.
    EXPECT_EQ(AsrManager::slicingMel(provider, 10).requiredFeature("mel"), mel);  // already that long
    try {
        AsrManager::slicingMel(provider, 11);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Cannot slice mel [1, 3, 10] of type 65568 to 11 frames");
    }
    const auto flat = platform::DictionaryFeatureProvider({{"mel", MultiArray::make({30}, MultiArrayDataType::float32)}});
    // A mel without the three dimensions passes through instead of raising the error above.
    EXPECT_EQ(AsrManager::slicingMel(flat, 4).featureNames(), flat.featureNames());
    // The length becomes the mel's own frame count, 10, in place of the 7 valid frames, and it is
    // written to a new array because the provider's one may be in use elsewhere.
    EXPECT_EQ(AsrManager::declaringFullMelLength(provider).requiredFeature("mel_length")->value(0), 10);
    EXPECT_EQ(length->value(0), 7);  // the given array is left alone
    EXPECT_FALSE(AsrManager::declaringFullMelLength(flat).featureValue("mel_length"));
}

TEST_F(AsrManagerTest, TokenTimings) {
    auto recogniser = manager({.version = V::v2});
    // Starts are (frame - delay) * 0.08 s, not below zero, with a delay of one frame by default:
    // frame 10 starts at 0.72. An end is start plus duration when the duration is positive, so 3
    // frames from 1.52 end at 1.76. Otherwise it is the next token's start, and one frame is used
    // for the last token or when the next starts at the same time.
    struct Row {
        std::optional<std::string> delay;
        std::vector<int> frames;
        std::vector<int> durations;
        std::vector<double> starts;
        std::vector<double> ends;
    };
    // "+2" and "-1" are read as numbers, while "abc", an empty value and " 2" with its leading
    // blank fall back to one frame. A delay of -1 moves frame 0 to 0.08 s.
    const std::vector<Row> rows{
        {std::nullopt, {10, 12, 20}, {}, {0.72, 0.88, 1.52}, {0.88, 1.52, 1.60}},
        {std::nullopt, {10, 12, 20}, {1, 0, 3}, {0.72, 0.88, 1.52}, {0.80, 1.52, 1.76}},
        {"0", {10, 12, 20}, {}, {0.80, 0.96, 1.60}, {0.96, 1.60, 1.68}},
        {"+2", {10, 12, 20}, {}, {0.64, 0.80, 1.44}, {0.80, 1.44, 1.52}},
        {"abc", {0, 12, 12}, {}, {0.0, 0.88, 0.88}, {0.88, 0.96, 0.96}},
        {"", {10}, {}, {0.72}, {0.80}},
        {" 2", {10}, {}, {0.72}, {0.80}},
        {"-1", {0}, {}, {0.08}, {0.16}},
    };
    for (const auto& row : rows) {
        // The variable has to stay set until createTokenTimings() has run, hence the named local.
        // The manager was made before the loop, so the value is read at the call and not at
        // construction.
        SCOPED_TRACE(row.delay.value_or("(unset)"));
        const auto delay = row.delay ? testsupport::ScopedEnvironmentVariable("TDT_EMISSION_DELAY_FRAMES", *row.delay)
                                     : testsupport::ScopedEnvironmentVariable("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
        std::vector<int> ids;
        for (std::size_t i = 0; i < row.frames.size(); ++i) ids.push_back(int(i) + 1);
        const auto timings = recogniser.createTokenTimings(ids, row.frames, std::vector<float>(ids.size(), 0.5f), row.durations);
        ASSERT_EQ(timings.size(), row.starts.size());
        for (std::size_t i = 0; i < timings.size(); ++i) {
            EXPECT_NEAR(timings[i].startTime, row.starts[i], 1e-9);
            EXPECT_NEAR(timings[i].endTime, row.ends[i], 1e-9);
            EXPECT_EQ(timings[i].token, " t" + std::to_string(i + 1));
        }
    }
    // Sorted by frame, equal frames in their order; unknown ids named; mismatched lists give nothing.
    const auto sorted = recogniser.createTokenTimings({1, 2, 5000}, {20, 10, 10}, {0.1f, 0.2f, 0.3f}, {});
    // Frame 10 comes first, with ids 2 and 5000 in the order given, then frame 20. Confidences
    // move with their tokens, so 0.1 ends up last.
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].tokenId, 2);
    EXPECT_EQ(sorted[1].token, "token_5000");
    EXPECT_EQ(sorted[2].confidence, 0.1f);
    EXPECT_TRUE(recogniser.createTokenTimings({1, 2}, {1}, {0.5f, 0.5f}, {}).empty());
    EXPECT_TRUE(recogniser.createTokenTimings({}, {}, {}, {}).empty());
    // A list of durations that is too short limits the result to its own length, unlike a short
    // list of frames, which gives nothing.
    EXPECT_EQ(recogniser.createTokenTimings({1, 2, 3}, {1, 2, 3}, {1, 1, 1}, {1, 1}).size(), 2u);
}

TEST_F(AsrManagerTest, ConfidencesUnknownTokensAndText) {
    auto recogniser = manager({.version = V::v2});
    const LogCapture log;
    // The mean is clamped to the range 0.1 to 1.0: 0.02 rises to 0.1 and 1.5 falls to 1.0. The sum
    // is written in list order so that exact float equality can hold.
    EXPECT_EQ(recogniser.calculateConfidence(3, false, {0.9f, 0.95f, 1.0f}), (0.9f + 0.95f + 1.0f) / 3.0f);
    EXPECT_EQ(recogniser.calculateConfidence(3, false, {0.02f, 0.02f, 0.02f}), 0.1f);
    EXPECT_EQ(recogniser.calculateConfidence(2, false, {1.5f, 1.5f}), 1.0f);
    // With the flag set the result is the floor, however good the confidences are.
    EXPECT_EQ(recogniser.calculateConfidence(3, true, {0.9f, 0.9f, 0.9f}), 0.1f);
    EXPECT_EQ(log.count("Expected token confidences but got none - this should not happen"), 0u);
    // Two confidences for three tokens cannot be matched up, so a neutral 0.5 is returned and the
    // mismatch is logged.
    EXPECT_EQ(recogniser.calculateConfidence(3, false, {0.9f, 0.9f}), 0.5f);
    EXPECT_EQ(log.count("Expected token confidences but got none - this should not happen"), 1u);

    // Covers the awkward entries: an unknown-token marker, an empty piece and one with a tab and a
    // line break. Id 99 is absent altogether. None of 5, 6 and 99 adds text, so "Hello" and "ld"
    // meet directly below.
    recogniser.setVocabulary({{1, "\u2581Hello"}, {2, "\u2581wor"}, {3, "ld"}, {4, "."}, {5, "<unk>"}, {6, ""}, {7, "\t\u2581x\n"}});
    EXPECT_EQ(recogniser.convertTokensToText({1, 2, 3, 4}), "Hello world.");
    EXPECT_EQ(recogniser.convertTokensToText({1, 5, 99, 6, 3}), "Hellold");
    EXPECT_EQ(recogniser.convertTokensToText({}), "");
    EXPECT_EQ(recogniser.convertTokensToText({7}), "x\n");  // line breaks stay

    // The lists are ids, frames, confidences and durations. Id 5 is "<unk>", so positions 1 and 3
    // are removed from every list as long as the ids; an empty list of durations stays empty.
    const auto kept = recogniser.droppingUnknownTokens({{1, 5, 2, 5}, {0, 1, 2, 3}, {0.1f, 0.2f, 0.3f, 0.4f}, {}});
    EXPECT_EQ(kept.tokenIds, (std::vector<int>{1, 2}));
    EXPECT_EQ(kept.timestamps, (std::vector<int>{0, 2}));
    EXPECT_EQ(kept.confidences, (std::vector<float>{0.1f, 0.3f}));
    EXPECT_TRUE(kept.tokenDurations.empty());
    const auto uneven = recogniser.droppingUnknownTokens({{1, 5}, {0}, {0.1f, 0.2f}, {1, 1}});
    EXPECT_EQ(uneven.timestamps, std::vector<int>{0});  // another length: left alone
    EXPECT_EQ(uneven.tokenDurations, std::vector<int>{1});
}

TEST_F(AsrManagerTest, SeamDuplicates) {
    auto recogniser = manager({.version = V::v2});
    struct Row {
        std::vector<int> previous;
        std::vector<int> current;
        std::optional<std::vector<int>> previousFrames;
        std::optional<std::vector<int>> currentFrames;
        int tolerance;
        std::vector<int> deduped;
        std::size_t removed;
    };
    // A repeated pair at the seam is removed, and so is anything before it in the new window, such
    // as the stray 8. A single token counts only if it is punctuation: 7883 goes, 4 stays. Frames
    // can veto a match: 2 and 9 are 7 apart, over the tolerance of 2, while 2 and 4 just fit.
    const std::vector<Row> rows{
        {{5, 9, 7883}, {7883, 9, 4}, std::nullopt, std::nullopt, 0, {9, 4}, 1},
        {{1, 2, 3, 4}, {3, 4, 5}, std::nullopt, std::nullopt, 0, {5}, 2},
        {{1, 2, 3, 4}, {8, 3, 4, 5}, std::nullopt, std::nullopt, 0, {5}, 3},
        {{1, 2, 3, 4}, {3, 4, 5}, std::vector<int>{0, 1, 2, 3}, std::vector<int>{2, 3, 4}, 0, {5}, 2},
        {{1, 2, 3, 4}, {3, 4, 5}, std::vector<int>{0, 1, 2, 3}, std::vector<int>{9, 10, 11}, 2, {3, 4, 5}, 0},
        {{1, 2, 3, 4}, {3, 4, 5}, std::vector<int>{0, 1, 2, 3}, std::vector<int>{4, 5, 6}, 2, {5}, 2},
        {{1, 2, 3, 4}, {3, 4, 5}, std::vector<int>{0, 1}, std::vector<int>{40, 50, 60}, 0, {5}, 2},  // a short list counts as unknown
        {{4}, {4, 5}, std::nullopt, std::nullopt, 0, {4, 5}, 0},
    };
    for (const auto& row : rows) {
        const auto result = recogniser.removeDuplicateTokenSequence(row.previous, row.current, 12, row.previousFrames,
                                                                    row.currentFrames, row.tolerance);
        EXPECT_EQ(result.deduped, row.deduped);
        EXPECT_EQ(result.removedCount, row.removed);
    }
}

TEST_F(AsrManagerTest, AttachingCloningAndCleanup) {
    // Without models the manager still answers with defaults, two decoder layers among them, but
    // has nothing to clone.
    AsrManager empty;
    EXPECT_FALSE(empty.isAvailable());
    EXPECT_EQ(empty.decoderLayerCount(), 2);
    EXPECT_TRUE(empty.melChunkContext());
    EXPECT_FALSE(empty.makeWorkerClone());
    EXPECT_EQ(empty.punctuationTokenIds(), (std::set<int>{7883, 7956, 8020}));
    // At least one, not exactly one, because the cache is shared and other managers may have left
    // arrays in it.
    EXPECT_GE(sharedMLArrayCache().cachedArrayCount({1, 240000}, MultiArrayDataType::float32), 1u);

    auto fused = testing::scriptedModelSet(registry, {.version = V::tdtCtc110m});
    AsrManager small({}, fused);
    EXPECT_TRUE(small.isAvailable());
    EXPECT_EQ(small.decoderLayerCount(), 1);
    EXPECT_TRUE(small.melChunkContext());
    auto v3 = testing::scriptedModelSet(registry, {.version = V::v3});
    // v3 needs its separate encoder, so a set without one must not count as available, whereas the
    // fused set above is.
    auto withoutEncoder = v3;
    withoutEncoder.encoder.reset();
    EXPECT_FALSE(AsrManager({}, withoutEncoder).isAvailable());

    AsrManager recogniser;
    std::vector<AsrManager::WindowProgress> reports;
    recogniser.reportWindow(0, 1, 0, 10, {1});  // no handler: nothing
    recogniser.loadModels(v3);
    EXPECT_FALSE(recogniser.melChunkContext());
    // The configuration overrides the version's own choice, which for v3 is to go without context,
    // as the line above shows.
    EXPECT_EQ(AsrManager(ASRConfig(16000, {}, 1024, 4, true, 480000, true, false, true, 0.5, true), v3).melChunkContext(), true);
    recogniser.setWindowHandler([&](const AsrManager::WindowProgress& progress) { reports.push_back(progress); });
    recogniser.reportWindow(2, 5, 25, 50, {10, 11});
    ASSERT_EQ(reports.size(), 1u);
    // Frames are reported as seconds, 25 * 0.08 = 2.0 and 50 * 0.08 = 4.0, and token ids as text
    // from the loaded vocabulary.
    EXPECT_EQ(reports[0], (AsrManager::WindowProgress{2, 5, 25 * 0.08, 50 * 0.08, "t10 t11"}));

    const auto clone = recogniser.makeWorkerClone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->modelVersion(), V::v3);
    // The clone uses the same decoder bundle, not a second load of it.
    EXPECT_EQ(clone->decoderModel()->bundle(), v3.decoder.bundle());

    // Drops the models and version and empties the shared cache of window arrays. The manager
    // itself stays usable: decoding raises notInitialized until loadModels() is called again, as
    // at the end of this test.
    recogniser.cleanup();
    EXPECT_FALSE(recogniser.isAvailable());
    EXPECT_FALSE(recogniser.modelVersion());
    EXPECT_EQ(recogniser.vocabulary().size(), 8192u);
    EXPECT_EQ(sharedMLArrayCache().cachedArrayCount({1, 240000}, MultiArrayDataType::float32), 0u);
    TdtDecoderState state(2);
    try {
        recogniser.executeMLInferenceWithTimings(padded({}), 0, std::nullopt, state, {});
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
    recogniser.loadModels(v3);
    EXPECT_TRUE(recogniser.isAvailable());
    EXPECT_TRUE(clone->isAvailable());  // clones keep their own set
}

TEST_F(AsrManagerTest, MissingEncoderInputsAndOutputs) {
    auto set = testing::scriptedModelSet(registry);
    platform::BuiltInModel picky;
    // Asks for an input that the preprocessor does not produce. The error has to name it and list
    // what was on offer, in both the features and the fallbacks.
    picky.functions["main"].inputs["speaker"] = {.multiArrayConstraint = platform::MultiArrayConstraint::fixed({1})};
    // Would return no outputs if it ran. The message expected below is about the input, so inputs
    // are checked before the encoder is called.
    picky.functions["main"].run = [](const platform::FeatureProvider&, platform::ModelState*) { return platform::BuiltInModel::Outputs{}; };
    set.encoder = registry.load(std::move(picky), "Picky.mlmodelc");
    AsrManager recogniser({}, set);
    TdtDecoderState state(2);
    try {
        recogniser.executeMLInferenceWithTimings(padded({}), 0, std::nullopt, state, {});
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(),
                  "Missing required encoder input: speaker. Available inputs: mel, mel_length, fallback inputs: audio_length, audio_signal");
    }
    platform::BuiltInModel silent;
    // Declares no inputs, so nothing can be missing, and returns nothing, which moves the failure
    // to the reading of the encoder's output.
    silent.functions["main"].run = [](const platform::FeatureProvider&, platform::ModelState*) { return platform::BuiltInModel::Outputs{}; };
    set.encoder = registry.load(std::move(silent), "Silent.mlmodelc");
    AsrManager mute({}, set);
    try {
        mute.executeMLInferenceWithTimings(padded({}), 0, std::nullopt, state, {});
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Invalid encoder output");
    }
    // The window's array went back to the cache on both failures.
    EXPECT_GE(sharedMLArrayCache().cachedArrayCount({1, 240000}, MultiArrayDataType::float32), 1u);
}

}  // namespace
}  // namespace sonavel
