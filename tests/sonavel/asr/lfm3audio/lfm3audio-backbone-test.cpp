/*
 * Drives the LFM3 audio backbone with synthetic two-stage models and a scripted head, and checks
 * how rows are cut into calls, what each call is fed and which failures are reported. A feed goes
 * from rows through a chunk plan to one function call per chunk in both stages, and then, when a
 * token is wanted, to the head. The recorder shared by the models keeps the calls' inputs and the
 * slots written before them, so a test clears it when it wants to look at later calls alone.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-backbone.hpp"

#include <cmath>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "lfm3audio-test-models.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testing::LFM3AudioRecorder;

// Gives "no error" when the body returns, so a missing refusal shows up as a mismatch; exceptions
// of other types escape.
template <class Body>
std::string failure(Body body) {
    try {
        body();
    } catch (const LFM3AudioError& error) {
        return error.description();
    }
    return "no error";
}

TEST(LFM3AudioPrefillTest, PlansCutRowsIntoBucketsRemainderFirstWhenPadded) {
    using Chunks = std::vector<LFM3AudioChunk>;
    struct Case {
        std::int64_t n;
        bool padFirst;
        std::int64_t start;
        Chunks plan;
    };
    // Out of order and with 16 twice: the plan must not depend on a tidy list.
    const std::vector<std::int64_t> buckets{1, 16, 64, 16};
    // Chunks are start, rows, padding. With padding, 100 rows are a full 64 and a remainder of 36,
    // which goes first in a 64 bucket with 28 padding rows. Without it, the largest bucket that
    // fits is taken each time: 64, 16, 16 and four single rows. The fifth case asks for padding at
    // slot 10 and still gets the unpadded plan.
    const Case cases[] = {
        {100, true, 0, {{0, 64, 28}, {64, 64, 0}}},
        {128, true, 0, {{0, 64, 0}, {64, 64, 0}}},
        {5, true, 0, {{0, 16, 11}}},
        {100, false, 10, {{10, 64, 0}, {74, 16, 0}, {90, 16, 0}, {106, 1, 0}, {107, 1, 0}, {108, 1, 0}, {109, 1, 0}}},
        {100, true, 10, {{10, 64, 0}, {74, 16, 0}, {90, 16, 0}, {106, 1, 0}, {107, 1, 0}, {108, 1, 0}, {109, 1, 0}}},
        {0, true, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(LFM3AudioPrefill::plan(c.n, buckets, c.padFirst, c.start), c.plan);
    }
    // No buckets give an empty plan. With a bucket of 4 and no padding, 3 rows fall back to single
    // rows although 1 is not listed.
    EXPECT_TRUE(LFM3AudioPrefill::plan(5, {}, true, 0).empty());
    EXPECT_EQ(LFM3AudioPrefill::plan(3, {4}, false, 0), (Chunks{{0, 1, 0}, {1, 1, 0}, {2, 1, 0}}));
}

// Holds what the synthetic models share: the folder with their bundles, the recorder, the head
// script and the load counter. backbone() builds a complete set from a config; tests that need odd
// models call stageModels() and head() themselves. head() passes the script on when it is called,
// so tests change the script first.
class LFM3AudioBackboneTest : public ::testing::Test {
protected:
    LFM3AudioBackboneTest() { testing::writeEmbeddingTable(folder / "embed.bin", 300, ids()); }

    static std::vector<std::int64_t> ids() {
        std::vector<std::int64_t> all;
        for (std::int64_t id = 0; id < 300; ++id) all.push_back(id);
        return all;
    }

    // Keys are "stage:function", such as "1:p16". Each stage is one bundle, from which each call
    // plan loads its own function. deferPrefill leaves the 16-row functions of both stages
    // unloaded.
    std::map<std::string, LFM3AudioStageModel> stageModels(const LFM3AudioPackConfig& config, bool deferPrefill = false) {
        std::map<std::string, LFM3AudioStageModel> models;
        for (std::size_t stage = 0; stage < 2; ++stage) {
            const auto bundle = folder / fmt::format("Stage{}.mlmodelc", stage);
            registry.write(testing::syntheticStageModel(config, stage, recorder), bundle);
            for (const auto& plan : config.callPlans()) {
                const auto function = plan.calls.at(stage);
                // Captures bundle and function by value because a deferred load runs after this
                // loop is over. The fixture must still be alive then, since the load counts in it.
                const auto load = [bundle, function, this] {
                    ++loads;
                    return platform::Model::load(bundle, {.functionName = function});
                };
                models.emplace(fmt::format("{}:{}", stage, function),
                               deferPrefill && plan.q == 16 ? LFM3AudioStageModel::deferred(load)
                                                            : LFM3AudioStageModel::loaded(load()));
            }
        }
        return models;
    }

    platform::Model head(const LFM3AudioPackConfig& config) {
        return registry.add(testing::syntheticHeadModel(config, script, recorder), folder / "Head.mlmodelc");
    }

    LFM3AudioEmbeddingTable embedding() const {
        // A row is 2048 halves, so 4096 bytes; the size must match the file exactly.
        return {300, 2048, LFM3AudioTables::mapped(folder / "embed.bin", 300 * 4096)};
    }

    std::unique_ptr<LFM3AudioCoreMLBackbone> backbone(const LFM3AudioPackConfig& config = testing::testPackConfig()) {
        return std::make_unique<LFM3AudioCoreMLBackbone>(config, embedding(), stageModels(config), head(config));
    }

    testsupport::TemporaryFolder folder;
    testing::LFM3AudioModelRegistry registry;
    std::shared_ptr<LFM3AudioRecorder> recorder = std::make_shared<LFM3AudioRecorder>();
    int loads = 0;
    // By default every id proposes id + 1 (score 2) and id + 2 (score 1).
    testing::LFM3AudioHeadScript script = [](std::int64_t id) {
        return std::vector<std::pair<std::int64_t, float>>{{id + 1, 2.0f}, {id + 2, 1.0f}};
    };
};

// The keys a mask row leaves visible.
std::vector<int> visibleKeys(const std::vector<float>& mask, std::size_t row, std::size_t keys) {
    std::vector<int> visible;
    for (std::size_t k = 0; k < keys; ++k) {
        if (mask[row * keys + k] == 0.0f) {
            visible.push_back(int(k));
        } else {
            // A mask holds just two values; anything but 0 or -30000 fails here.
            EXPECT_EQ(mask[row * keys + k], -30000.0f);
        }
    }
    return visible;
}

std::vector<int> range(int first, int last) {
    std::vector<int> values;
    for (int v = first; v <= last; ++v) values.push_back(v);
    return values;
}

TEST_F(LFM3AudioBackboneTest, APaddedPrefillAndADecodeStepWriteTheirPositionsAndMasks) {
    const auto config = testing::testPackConfig();
    auto model = backbone(config);
    // Five rows in a bucket of 16 leave 11 padding rows in front; the slot still moves by 16.
    const auto result = model->feed(LFM3AudioRows::tokenIds({10, 11, 12, 13, 14}), LFM3AudioWant::lastHidden());
    EXPECT_EQ(result.nextToken, -1);
    ASSERT_EQ(result.lastHidden.size(), 2048u);
    EXPECT_EQ(result.lastHidden, testing::rowOfId(14));
    EXPECT_EQ(model->slot(), 16);
    EXPECT_EQ(model->padding(), 11);

    auto calls = recorder->calls(0);
    ASSERT_EQ(calls.size(), 1u);
    auto& prefill = calls[0];
    EXPECT_EQ(prefill.function, "p16");
    // Eleven zero rows, then the five embedding rows.
    const auto& x = prefill.inputs.at("x");
    for (std::size_t row = 0; row < 16; ++row) {
        // Value 1 of these embedding rows is the id: row 11 holds id 10, hence row - 1.
        EXPECT_EQ(x[row * 2048 + 1], row < 11 ? 0.0f : float(row - 1)) << row;
    }
    EXPECT_EQ(prefill.inputs.at("write_pos"), std::vector<float>{0});
    EXPECT_EQ(prefill.inputs.at("onehot")[0], 1.0f);
    EXPECT_EQ(std::count(prefill.inputs.at("onehot").begin(), prefill.inputs.at("onehot").end(), 0.0f), 127);

    // Positions run from -11, so the first real row is at 0; "sliding" rotates 2 of 4 pairs.
    const LFM3AudioRope full(10000, 4, 8), sliding(100, 2, 8);
    // The first padding row, the first real row and the last one, at positions -11, 0 and 4.
    for (std::size_t row : {0u, 11u, 15u}) {
        const float position = float(int(row) - 11);
        for (std::size_t j = 0; j < 4; ++j) {
            SCOPED_TRACE(::testing::Message() << "row " << row << " pair " << j);
            const float cosFull = prefill.inputs.at("cos_g")[row * 8 + j];
            EXPECT_NEAR(cosFull, std::cos(full.invFreq[j] * position), 1e-3);
            // The 8 values are the cosines of 4 pairs followed by the same 4 again.
            EXPECT_EQ(prefill.inputs.at("cos_g")[row * 8 + 4 + j], cosFull);
            EXPECT_NEAR(prefill.inputs.at("sin_s")[row * 8 + j], std::sin(sliding.invFreq[j] * position), 1e-3);
            // The sliding rope covers 2 pairs; the others must stay unrotated, with cosine 1 and
            // sine 0.
            if (j >= 2) {
                EXPECT_EQ(prefill.inputs.at("cos_s")[row * 8 + j], 1.0f);
                EXPECT_EQ(prefill.inputs.at("sin_s")[row * 8 + j], 0.0f);
            }
        }
    }
    EXPECT_EQ(prefill.inputs.at("cos_g")[11 * 8 + 1], 1.0f);

    // Real rows never see the padding; padding rows see the padding before them.
    const auto& global = prefill.inputs.at("mask_g");
    EXPECT_EQ(visibleKeys(global, 3, 128), range(0, 3));
    EXPECT_EQ(visibleKeys(global, 11, 128), range(11, 11));
    EXPECT_EQ(visibleKeys(global, 15, 128), range(11, 15));
    const auto& local = prefill.inputs.at("mask_s");  // 4 history keys, then the 16 rows
    // Row r is key r + 4, and a row sees itself and at most the two before it: row 15 sees keys 17
    // to 19, which are rows 13 to 15. Row 11 is the first real row and sees only itself.
    EXPECT_EQ(visibleKeys(local, 2, 20), range(4, 6));
    EXPECT_EQ(visibleKeys(local, 11, 20), range(15, 15));
    EXPECT_EQ(visibleKeys(local, 15, 20), range(17, 19));

    // The decode step uses the smallest span that holds slot 16.
    recorder->clear();
    const auto next = model->feed(LFM3AudioRows::tokenIds({20}), LFM3AudioWant::nextToken({}));
    EXPECT_EQ(next.nextToken, 21);
    EXPECT_TRUE(next.lastHidden.empty());
    calls = recorder->calls(0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "d32");
    EXPECT_EQ(calls[0].inputs.at("write_pos"), std::vector<float>{16});
    EXPECT_EQ(calls[0].inputs.at("onehot")[16], 1.0f);
    // The padding slots 0 to 10 stay hidden in this later call as well. In the sliding mask, keys
    // 2 to 4 are slots 14 and 15 from the history and the new row itself.
    EXPECT_EQ(visibleKeys(calls[0].inputs.at("mask_g"), 0, 32), range(11, 16));
    EXPECT_EQ(visibleKeys(calls[0].inputs.at("mask_s"), 0, 5), range(2, 4));
    // The position is the slot minus the padding, 16 - 11 = 5.
    EXPECT_NEAR(calls[0].inputs.at("sin_g")[0], std::sin(full.invFreq[0] * 5.0f), 1e-3);
    // Both stages write into the same per-stage state, whichever function runs.
    EXPECT_EQ(calls[0].writtenBefore[15], 1.0f);
    EXPECT_EQ(calls[0].writtenBefore[16], 0.0f);
    EXPECT_EQ(recorder->calls(1).at(0).writtenBefore[15], 1.0f);
    EXPECT_EQ(recorder->headIds, std::vector<std::int64_t>{20});
}

TEST_F(LFM3AudioBackboneTest, AFullContextFailsUntilReset) {
    auto model = backbone();
    model->feed(LFM3AudioRows::tokenIds({1, 2, 3, 4, 5}), LFM3AudioWant::lastHidden());
    model->feed(LFM3AudioRows::tokenIds({6}), LFM3AudioWant::lastHidden());
    // The feeds above end at slot 17, so 112 more rows need 129. Room is checked per call: six
    // calls of 16 rows reach slot 113 and the seventh fails.
    const std::vector<std::int32_t> many(112, 7);
    EXPECT_EQ(failure([&] { model->feed(LFM3AudioRows::tokenIds(many), LFM3AudioWant::lastHidden()); }),
              "LFM3-Audio context full: 129 positions needed, 128 available");
    EXPECT_EQ(model->slot(), 113);  // the calls that completed stay
    model->reset();
    EXPECT_EQ(model->slot(), 0);
    EXPECT_EQ(model->padding(), 0);
    // Cleared so that front() is the first call after the reset. From slot 0 the 112 rows fill
    // seven calls of 16 exactly, with no padding.
    recorder->clear();
    model->feed(LFM3AudioRows::tokenIds(many), LFM3AudioWant::lastHidden());
    EXPECT_EQ(model->slot(), 112);
    EXPECT_EQ(recorder->calls(0).front().writtenBefore, std::vector<float>(128, 0.0f));  // fresh states
}

TEST_F(LFM3AudioBackboneTest, TheHeadChoosesTheBestUnsuppressedCandidateEarlierOnTies) {
    auto model = backbone();
    script = [](std::int64_t) { return std::vector<std::pair<std::int64_t, float>>{}; };
    struct Case {
        std::vector<std::pair<std::int64_t, float>> candidates;
        std::set<std::int32_t> suppress;
        std::int32_t expected;  // -1: no candidate
    };
    // Suppressing 700 lets the second best, 6, win. When all candidates are suppressed, or the
    // head proposes none, the feed fails instead of returning -1.
    const Case cases[] = {
        {{{5, 1.0f}, {700, 3.0f}, {6, 2.0f}}, {}, 700},
        {{{5, 1.0f}, {700, 3.0f}, {6, 2.0f}}, {700}, 6},
        {{{9, 2.0f}, {600, 2.0f}, {8, 2.0f}}, {}, 9},  // ties: the earlier chunk, then position
        {{{600, 2.0f}, {601, 2.0f}}, {}, 600},
        {{{5, 1.0f}, {6, 1.0f}}, {5, 6}, -1},
        {{}, {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        script = [&](std::int64_t) { return c.candidates; };
        // Built after script is set, so that its head uses this case's candidates.
        auto fresh = backbone();
        if (c.expected < 0) {
            EXPECT_EQ(failure([&] { fresh->feed(LFM3AudioRows::tokenIds({1}), LFM3AudioWant::nextToken(c.suppress)); }),
                      "LFM3-Audio processing failed: head returned no candidate");
        } else {
            EXPECT_EQ(fresh->feed(LFM3AudioRows::tokenIds({1}), LFM3AudioWant::nextToken(c.suppress)).nextToken,
                      c.expected);
        }
    }
}

TEST_F(LFM3AudioBackboneTest, FeedsOfNothingOrWithoutBucketsAreRefused) {
    auto model = backbone();
    EXPECT_EQ(failure([&] { model->feed(LFM3AudioRows::tokenIds({}), LFM3AudioWant::lastHidden()); }),
              "LFM3-Audio processing failed: empty feed");
    // 2047 halves are one short of a row, so they count as no rows at all.
    EXPECT_EQ(failure([&] { model->feed(LFM3AudioRows::embeddingRows(std::vector<std::uint16_t>(2047)), LFM3AudioWant::lastHidden()); }),
              "LFM3-Audio processing failed: empty feed");
    EXPECT_EQ(failure([&] { model->feed(LFM3AudioRows::tokenIds({300}), LFM3AudioWant::lastHidden()); }),
              "LFM3-Audio processing failed: token id 300 out of range");
    auto config = testing::testPackConfig();
    // Without buckets the plan is empty. The backbone can still be built; the feed is what fails.
    config.prefill.buckets.clear();
    auto unbucketed = backbone(config);
    EXPECT_EQ(failure([&] { unbucketed->feed(LFM3AudioRows::tokenIds({1}), LFM3AudioWant::lastHidden()); }),
              "LFM3-Audio processing failed: no backbone call");
}

TEST_F(LFM3AudioBackboneTest, DeferredFunctionsLoadOnFirstUseOrWhenPrepared) {
    const auto config = testing::testPackConfig();
    auto models = stageModels(config, true);
    EXPECT_EQ(loads, 6);  // two stages of the decode and 4-row functions
    LFM3AudioCoreMLBackbone model(config, embedding(), models, head(config));
    EXPECT_EQ(loads, 6);
    // Loads the 16-row function of both stages, 6 + 2 = 8; a second prepare finds them loaded.
    model.prepare(16);
    EXPECT_EQ(loads, 8);
    model.prepare(16);
    model.prepare(7);  // no such functions
    EXPECT_EQ(loads, 8);

    auto failing = stageModels(config, false);
    // emplace would keep the loaded model already under this key, so it is replaced.
    failing.insert_or_assign("1:p16", LFM3AudioStageModel::deferred([]() -> platform::Model {
                                 throw LFM3AudioError::modelNotFound("coreml/StageB.mlmodelc");
                             }));
    LFM3AudioCoreMLBackbone broken(config, embedding(), failing, head(config));
    EXPECT_EQ(failure([&] { broken.prepare(16); }), "LFM3-Audio model not found: coreml/StageB.mlmodelc");
    // 16 rows fill the 16-row bucket exactly, so this feed reaches the failing function.
    EXPECT_EQ(failure([&] { broken.feed(LFM3AudioRows::tokenIds(std::vector<std::int32_t>(16, 1)), LFM3AudioWant::lastHidden()); }),
              "LFM3-Audio model not found: coreml/StageB.mlmodelc");
}

TEST_F(LFM3AudioBackboneTest, PacksAndModelsThatDoNotFitAreRefusedAtConstruction) {
    const auto config = testing::testPackConfig();
    auto models = stageModels(config);
    const auto build = [&](LFM3AudioPackConfig pack, std::map<std::string, LFM3AudioStageModel> stages,
                           platform::Model headModel) {
        return failure([&] { LFM3AudioCoreMLBackbone(pack, embedding(), stages, headModel); });
    };
    auto noRope = config;
    noRope.rope.erase("sliding");
    EXPECT_EQ(build(noRope, models, head(config)), "Invalid LFM3-Audio model: pack config has no RoPE tables");
    auto missing = models;
    missing.erase("1:p4");
    EXPECT_EQ(build(config, missing, head(config)), "LFM3-Audio model not found: backbone stage 1 function p4");
    auto noDecode = config;
    // Dropping the decode functions from one stage is enough to leave the pack without a decode
    // call.
    std::erase_if(noDecode.stages[1].functions, [](const auto& f) { return f.role == "decode"; });
    EXPECT_EQ(build(noDecode, models, head(config)), "Invalid LFM3-Audio model: pack has no decode function");

    // A pack whose history is longer than the models' sliding masks would write past them.
    auto longer = config;
    // One decode row needs 5 history keys and its own, so 6; the models were made for 4 + 1.
    longer.fifoLen = 5;
    EXPECT_EQ(build(longer, models, head(config)), "Invalid LFM3-Audio model: tensor mask_s holds 5 values, 6 needed");
    auto wider = config;
    wider.headDim = 16;
    EXPECT_EQ(build(wider, models, head(config)), "Invalid LFM3-Audio model: tensor cos_g holds 8 values, 16 needed");

    auto headOf = [&](platform::BuiltInModel model) { return registry.add(std::move(model), folder / "Other.mlmodelc"); };
    auto noHidden = testing::syntheticHeadModel(config, script, recorder);
    // Puts the same description under another name, so that h is missing while its shape is right.
    noHidden.functions["main"].inputs = {{"hidden", noHidden.functions["main"].inputs.at("h")}};
    EXPECT_EQ(build(config, models, headOf(noHidden)), "Invalid LFM3-Audio model: missing tensor h");
    auto shortIndices = testing::syntheticHeadModel(config, script, recorder);
    shortIndices.functions["main"].outputs["topk_i"] = {
        .multiArrayConstraint = platform::MultiArrayConstraint::fixed({1, 2, 3}, platform::MultiArrayDataType::int32)};
    EXPECT_EQ(build(config, models, headOf(shortIndices)), "Invalid LFM3-Audio model: tensor topk_i holds 6 values, 8 needed");
    auto noScores = testing::syntheticHeadModel(config, script, recorder);
    noScores.functions["main"].outputs.erase("topk_v");
    // Unlike the cases above, a missing topk_v passes construction and is found when a token is
    // asked for.
    LFM3AudioCoreMLBackbone scoreless(config, embedding(), models, headOf(noScores));
    EXPECT_EQ(failure([&] { scoreless.feed(LFM3AudioRows::tokenIds({1}), LFM3AudioWant::nextToken({})); }),
              "Invalid LFM3-Audio model: missing tensor topk_v");
}

TEST_F(LFM3AudioBackboneTest, AudioRowsTakeThePlaceholdersAcrossTheCallsOfOneFeed) {
    auto model = backbone();
    const std::int32_t P = 125031;
    std::vector<std::uint16_t> audio;
    // Ids past the table's 300 rows: these values can come from the audio alone.
    for (std::int64_t row : {500, 501, 502}) {
        const auto values = testing::rowOfId(row);
        audio.insert(audio.end(), values.begin(), values.end());
    }
    // 20 rows from slot 0: the remainder of 4 first, then 16.
    std::vector<std::int32_t> ids{1, 2, P, 3, P};
    // 5 + 14 + 1 = 20 ids, with placeholders at rows 2, 4 and 19.
    for (int i = 0; i < 14; ++i) ids.push_back(9);
    ids.push_back(P);
    const auto result = model->feed(LFM3AudioRows::tokenIdsWithAudio(ids, audio, P), LFM3AudioWant::nextToken({}));
    EXPECT_EQ(recorder->headIds, std::vector<std::int64_t>{502});
    EXPECT_EQ(result.nextToken, 503);
    const auto calls = recorder->calls(0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "p4");
    // Row 2 of the first call is the first placeholder. Row 4 of the feed is row 0 of the second
    // call, so the audio cursor must carry over between calls. The last placeholder, row 19, takes
    // 502, which is what the head sees.
    EXPECT_EQ(calls[0].inputs.at("x")[2 * 2048 + 1], float(500 % 1024));
    EXPECT_EQ(calls[1].inputs.at("x")[0 * 2048 + 1], float(501 % 1024));
}

}  // namespace
}  // namespace sonavel
