// Greedy RNN-T decoding with the end-of-utterance token, on the reference and fused paths.

#include <gtest/gtest.h>

#include "eou-test-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/streaming/rnnt-decoder.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using eoutests::eou;
using Frames = std::vector<std::vector<std::int64_t>>;

// Runs the greedy RNN-T decoder over scripted encoder outputs and checks the tokens, their frames,
// the recurrent state and which models were called. The parameterised tests run twice, once with
// the separate decoder and joint models and once with the fused one. A script lists the tokens of
// every encoder frame of one chunk. The decoder carries its last token and state from one
// decodeWithEOU call to the next until resetState, so the order of calls inside a test matters.
// The last test covers a model that leaves out an output.
class RnntDecoderTest : public ::testing::TestWithParam<bool> {
protected:
    RnntDecoder decoder() {
        auto load = [&](const char* stem) { return platform::Model::load(models.folder() / stem); };
        std::optional<platform::Model> fused;
        // Without this model the decoder takes the reference path. The two reference models are
        // passed in both cases, so that OnlyTheChosenPathIsCalled can show the fused path leaves
        // them alone.
        if (GetParam()) fused = load("decoder_joint_decision_fused.mlmodelc");
        return RnntDecoder(load("decoder.mlmodelc"), load("joint_decision.mlmodelc"), std::move(fused));
    }
    // A symbol step costs one fused call, or one joint call on the reference path.
    int stepCalls() { return GetParam() ? models.calls().fused.load() : models.calls().joint.load(); }

    testsupport::TemporaryFolder folder;
    // Must stay declared after folder: its initialiser builds a path from it, and it is destroyed
    // before the folder is.
    eoutests::EouTestModels models{folder / "eou", 2, {}, true};
};

TEST_P(RnntDecoderTest, DecodesTheFramesTheLimitsAllow) {
    struct Case {
        std::int64_t skipFrames;
        std::optional<std::int64_t> validOutLen;
        std::vector<std::int64_t> tokens, frames;
    };
    const Frames script = {{0}, {}, {1, 2}, {3}};
    // The skip and the valid length bound the decoded range, and a length beyond the four scripted
    // frames counts as four. Skip 1 with length 3 decodes frames 1 and 2; token frames still count
    // from the chunk's start, hence {2, 2}.
    for (const auto& c : std::vector<Case>{
             {0, std::nullopt, {0, 1, 2, 3}, {0, 2, 2, 3}},
             {0, 9, {0, 1, 2, 3}, {0, 2, 2, 3}},
             {0, 2, {0}, {0}},
             {1, 3, {1, 2}, {2, 2}},
             {4, std::nullopt, {}, {}},
             {5, 2, {}, {}},
         }) {
        SCOPED_TRACE(::testing::Message() << "skip " << c.skipFrames << ", valid " << c.validOutLen.value_or(-1));
        auto rnnt = decoder();
        // The counter runs on over the cases, so only the difference tells whether this decode
        // called a model.
        const int before = stepCalls();
        auto result = rnnt.decodeWithEOU(*eoutests::scriptedEncoderOutput(script), 0, c.skipFrames, c.validOutLen);
        EXPECT_EQ(result.tokenIds, c.tokens);
        EXPECT_EQ(result.tokenFrames, c.frames);
        EXPECT_FALSE(result.eouDetected);
        if (c.tokens.empty()) {
            EXPECT_EQ(stepCalls(), before);
        }
    }
}

TEST_P(RnntDecoderTest, TheEndOfUtteranceEndsTheChunkAndLeavesTheState) {
    auto rnnt = decoder();
    auto result = rnnt.decodeWithEOU(*eoutests::scriptedEncoderOutput({{eou}, {0}}), 0, 0, std::nullopt);
    EXPECT_TRUE(result.tokenIds.empty());
    EXPECT_TRUE(result.eouDetected);
    // The end token is neither stored as the last token nor allowed to advance the state, so the
    // next chunk starts as from a new decoder.
    EXPECT_EQ(rnnt.lastToken(), RnntDecoder::blankId);
    EXPECT_EQ(platform::readFloats(rnnt.hState()), std::vector<float>(640, 0.0f));

    // Tokens before the end of utterance come back with it; frames after it are not decoded.
    result = rnnt.decodeWithEOU(*eoutests::scriptedEncoderOutput({{0}, {1, eou}, {2}}), 0, 0, std::nullopt);
    EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(result.tokenFrames, (std::vector<std::int64_t>{0, 1}));
    EXPECT_TRUE(result.eouDetected);
    EXPECT_EQ(rnnt.lastToken(), 1);
}

TEST_P(RnntDecoderTest, TwoSymbolsAFrameAtMostAndBlanksKeepTheState) {
    auto rnnt = decoder();
    auto result = rnnt.decodeWithEOU(*eoutests::scriptedEncoderOutput({{0, 1, 2}}), 0, 0, std::nullopt);
    EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(result.tokenFrames, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(stepCalls(), 2);  // no third symbol asked for
    // Two emissions advanced the state twice; blanks since then left it.
    EXPECT_EQ(platform::readFloats(rnnt.hState()), std::vector<float>(640, 2.0f));
    EXPECT_EQ(platform::readFloats(rnnt.cState()), std::vector<float>(640, 2.0f));
    rnnt.decodeWithEOU(*eoutests::scriptedEncoderOutput({{}, {}}), 0, 0, std::nullopt);
    EXPECT_EQ(rnnt.lastToken(), 1);
    EXPECT_EQ(platform::readFloats(rnnt.hState()), std::vector<float>(640, 2.0f));
    rnnt.resetState();
    EXPECT_EQ(rnnt.lastToken(), RnntDecoder::blankId);
    EXPECT_EQ(platform::readFloats(rnnt.cState()), std::vector<float>(640, 0.0f));
}

TEST_P(RnntDecoderTest, OnlyTheChosenPathIsCalled) {
    auto rnnt = decoder();
    rnnt.decodeWithEOU(*eoutests::scriptedEncoderOutput({{0}, {1}}), 0, 0, std::nullopt);
    if (GetParam()) {
        EXPECT_GT(models.calls().fused.load(), 0);
        EXPECT_EQ(models.calls().decoder.load() + models.calls().joint.load(), 0);
    } else {
        EXPECT_EQ(models.calls().fused.load(), 0);
        // A reference step runs the decoder and the joint once each, so their counts agree.
        EXPECT_EQ(models.calls().decoder.load(), models.calls().joint.load());
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RnntDecoderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "fused" : "reference"; });

TEST(RnntDecoderErrors, AMissingOutputIsNamedAndEarlierStepsStay) {
    testsupport::TemporaryFolder folder;
    eoutests::EouTestModels models(folder / "eou", 2, {});
    RnntDecoder rnnt(platform::Model::load(models.folder() / "decoder.mlmodelc"),
                     platform::Model::load(models.folder() / "joint_decision.mlmodelc"));
    rnnt.decodeWithEOU(*eoutests::scriptedEncoderOutput({{0}}), 0, 0, std::nullopt);
    // Set only after the first chunk has succeeded, so that token 0 is the last one; the failing
    // step must not replace it.
    models.calls().decoderOmitsHOut = true;
    try {
        rnnt.decodeWithEOU(*eoutests::scriptedEncoderOutput({{1}}), 0, 0, std::nullopt);
        FAIL() << "no error";
    } catch (const RnntDecoderError& error) {
        EXPECT_EQ(error.outputName(), "h_out");
        EXPECT_STREQ(error.what(), "RNNT decoder missing expected output: h_out");
    }
    EXPECT_EQ(rnnt.lastToken(), 0);
}

}  // namespace
}  // namespace sonavel
