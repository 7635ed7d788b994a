/*
 * Checks a token-and-duration transducer decoder from its smallest helpers up to whole decodes.
 * The first tests cover the duration table, the decoder state, the view that copies encoder
 * frames, the projection layout, the joint's outputs and the two language corrections, each on
 * hand-made arrays. The fixture then runs the real decoder over scripted models: a test names
 * which tokens sit at which encoder frames, and the joint and prediction network play them back.
 * What one decode leaves for the next travels in the decoder state that the caller passes in, so
 * tests of carried jumps or tokens reuse a state while the others start from a fresh one. Failures
 * are compared by their exact message.
 */
#include "sonavel/asr/parakeet/tdt/tdt-decoder.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <limits>

#include <gtest/gtest.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/ml-multi-array-extensions.hpp"
#include "support/support.hpp"
#include "tdt-scripted-models.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
using testing::EncoderLayout;
using testing::ScriptedFrame;
using testing::ScriptedToken;

// Turns an expected failure into a string that a table row can compare. Only ASRError is caught,
// so an exception of another type leaves the helper and fails the test. A call that throws nothing
// gives "no error", which matches none of the expected sentences.
template <class Call>
std::string processingFailure(Call&& call) {
    try {
        call();
    } catch (const ASRError& error) {
        // A non-fatal expectation, so a wrong error case is reported and the message is still
        // returned for the caller's own comparison.
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        return error.message();
    }
    return "no error";
}

std::vector<float> values(const MultiArray& array) { return platform::readFloats(array); }

TEST(TdtDecoderStateTest, DurationBins) {
    // The default table ends at index 4, so 5 is the first index past it. The two-entry table {7,
    // -2} shows that the result is the entry itself and not the index, and that a negative entry
    // passes through.
    const std::vector<int> bins = TdtConfig{}.durationBins;
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, bins), 4);
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(0, {7, -2}), 7);
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(1, {7, -2}), -2);
    EXPECT_EQ(processingFailure([&] { TdtDurationMapping::mapDurationBin(5, bins); }), "Duration bin index out of range: 5");
    EXPECT_EQ(processingFailure([&] { TdtDurationMapping::mapDurationBin(-1, bins); }), "Duration bin index out of range: -1");
}

TEST(TdtDecoderStateTest, FreshCopiedAndUpdatedStates) {
    TdtDecoderState state(2);
    // The constructor argument becomes the first dimension, so two layers of 640 give the 1280
    // values compared below.
    EXPECT_EQ(state.hiddenState->shape(), (MultiArray::Shape{2, 1, 640}));
    EXPECT_EQ(values(*state.hiddenState), std::vector<float>(1280, 0.0f));
    EXPECT_EQ(values(*state.cellState), std::vector<float>(1280, 0.0f));
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
    EXPECT_EQ(TdtDecoderState::make(1).hiddenState->shape(), (MultiArray::Shape{1, 1, 640}));

    // Every optional field is set before copying, so a field the copy leaves out can be told from
    // one that was empty to begin with. The projection is the one left out.
    state.lastToken = 17;
    state.timeJump = -3;
    state.predictorOutput = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
    platform::writeFloats(*state.hiddenState, std::vector<float>(1280, 2.5f));
    auto copy = TdtDecoderState::copyOf(state);
    EXPECT_EQ(copy.lastToken, 17);
    EXPECT_EQ(copy.timeJump, -3);
    EXPECT_FALSE(copy.predictorOutput);
    EXPECT_EQ(values(*copy.hiddenState), values(*state.hiddenState));
    // Writes into both arrays of the copy and then reads the source again: copyOf has to duplicate
    // the storage, because a shared array would show 9 instead of 2.5 here.
    platform::writeFloats(*copy.hiddenState, std::vector<float>(1280, 9.0f));
    resetData(*copy.cellState, 4);
    EXPECT_EQ(values(*state.hiddenState), std::vector<float>(1280, 2.5f));
    EXPECT_EQ(values(*state.cellState), std::vector<float>(1280, 0.0f));

    // Without "c_out" only the hidden state is replaced.
    auto hidden = MultiArray::make({2, 1, 640}, MultiArrayDataType::float32);
    // Keeps the pointer from before the update, so the last check compares identity and not merely
    // equal contents.
    const auto cell = state.cellState;
    state.update(platform::DictionaryFeatureProvider({{"h_out", hidden}}));
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(state.cellState, cell);
}

// The frame a naive index computation gives: element (0, i, t) or (0, t, i) by logical index.
std::vector<float> naiveFrame(const MultiArray& output, EncoderLayout layout, int hiddenSize, int t) {
    std::vector<float> frame(static_cast<std::size_t>(hiddenSize));
    // The number of frames is the last dimension when hidden comes first and the middle one
    // otherwise. With 48 hidden values and 7 frames, value 2 of frame 3 has logical index 2 * 7 +
    // 3 = 17 in the first layout and 3 * 48 + 2 = 146 in the second.
    const std::size_t frames = layout == EncoderLayout::hiddenFirst ? output.shape()[2] : output.shape()[1];
    for (int i = 0; i < hiddenSize; ++i) {
        const std::size_t index = layout == EncoderLayout::hiddenFirst ? std::size_t(i) * frames + std::size_t(t)
                                                                       : std::size_t(t) * std::size_t(hiddenSize) + std::size_t(i);
        // Reads by logical index, so strides play no part here. That makes the result an
        // independent reference for the view, which also has to get the non-contiguous arrays
        // right.
        frame[std::size_t(i)] = float(output.value(index));
    }
    return frame;
}

TEST(EncoderFrameViewTest, EveryLayoutCopiesTheFramesTheShapeNames) {
    std::vector<ScriptedFrame> script;
    // Token ids run from 100 to 106 and the other values vary with the frame too, so a copy taken
    // from a neighbouring frame does not pass unnoticed.
    for (int t = 0; t < 7; ++t) script.push_back({{{100 + t, 0.1f * float(t), t % 5}}, t % 3, {{t, -1.5f * float(t)}}});
    for (const auto layout : {EncoderLayout::hiddenFirst, EncoderLayout::timeFirst}) {
        for (const bool nonContiguous : {false, true}) {
            SCOPED_TRACE(::testing::Message() << int(layout) << " " << nonContiguous);
            const auto output = testing::scriptedEncoderOutput(script, 48, layout, nonContiguous);
            // The valid length 100 is larger than the 7 frames in the array, and the count is the
            // smaller of the two. The opposite case, a valid length of 3, is checked after the
            // frames.
            const EncoderFrameView view(output, 100, 48);
            EXPECT_EQ(view.count(), 7);  // the time dimension, below the valid length
            EXPECT_EQ(view.hiddenAxis(), layout == EncoderLayout::hiddenFirst ? 1 : 2);
            for (int t = 0; t < 7; ++t) {
                // Into a padded destination 16 apart: the gaps stay as they were.
                std::vector<float> destination(48 * 16, -1.0f);
                // The stride counts floats, not bytes: hidden value i lands at i * 16, so the last
                // one, i = 47, is at 752 of 768. The slot right after each value is checked for
                // the -1 it was filled with.
                view.copyFrame(t, destination.data(), 16);
                for (int i = 0; i < 48; ++i) {
                    EXPECT_EQ(destination[std::size_t(i) * 16], naiveFrame(*output, layout, 48, t)[std::size_t(i)]);
                    EXPECT_EQ(destination[std::size_t(i) * 16 + 1], -1.0f);
                }
            }
            EXPECT_EQ(EncoderFrameView(output, 3, 48).count(), 3);
        }
    }
    // A square output is read as [1, H, T].
    EXPECT_EQ(EncoderFrameView(MultiArray::make({1, 16, 16}, MultiArrayDataType::float32), 16, 16).hiddenAxis(), 1);
}

TEST(EncoderFrameViewTest, FailureSentences) {
    const auto make = [](MultiArray::Shape shape, MultiArrayDataType type = MultiArrayDataType::float32) {
        return MultiArray::make(std::move(shape), type);
    };
    // Each row spoils one property of an otherwise acceptable 32 by 4 output. The calls are
    // wrapped in functions so that the view is built inside processingFailure and not while the
    // table is being filled.
    const std::vector<std::pair<std::function<void()>, std::string>> rows{
        {[&] { EncoderFrameView(make({1, 32}), 4, 32); }, "Invalid encoder output shape: [1, 32]"},
        {[&] { EncoderFrameView(make({2, 32, 4}), 4, 32); }, "Unsupported batch dimension: 2"},
        {[&] { EncoderFrameView(make({1, 31, 4}), 4, 32); }, "Encoder hidden size mismatch: [1, 31, 4], expected 32"},
        {[&] { EncoderFrameView(make({1, 32, 4}), 0, 32); }, "Encoder output has no frames"},
        {[&] { EncoderFrameView(make({1, 32, 4}, MultiArrayDataType::float16), 4, 32); }, "Unsupported encoder output type: float16"},
    };
    for (const auto& [call, sentence] : rows) EXPECT_EQ(processingFailure(call), sentence);

    // Four frames make 0 to 3 the valid indices, so 4 and -1 are the nearest wrong ones on either
    // side.
    const EncoderFrameView view(make({1, 32, 4}), 4, 32);
    std::vector<float> destination(32);
    EXPECT_EQ(processingFailure([&] { view.copyFrame(4, destination.data(), 1); }), "Encoder frame index out of range: 4");
    EXPECT_EQ(processingFailure([&] { view.copyFrame(-1, destination.data(), 1); }), "Encoder frame index out of range: -1");
    // A stride of 2^31 is one more than a signed 32-bit integer can hold. The destination has only
    // 32 floats, so the refusal must come before anything is written.
    EXPECT_EQ(processingFailure([&] { view.copyFrame(0, destination.data(), std::size_t(1) << 31); }),
              "Destination stride exceeds supported range");
    // Every frame of a hidden stride 0 would read one value.
    std::vector<float> storage(8, 1.0f);
    // The array borrows the vector's memory, which therefore has to outlive it. With strides {4,
    // 0, 1} the hidden index adds nothing to the offset: the 128 logical elements fall on offsets
    // 0 to 3, well inside the 8 floats, and what is left to refuse is the stride itself.
    const auto flat = MultiArray::borrowing(storage.data(), storage.size() * sizeof(float), {1, 32, 4},
                                            MultiArrayDataType::float32, {4, 0, 1});
    EXPECT_EQ(processingFailure([&] { EncoderFrameView(flat, 4, 32).copyFrame(0, destination.data(), 1); }), "Invalid hidden stride: 0");
}

TEST(TdtModelInferenceTest, ProjectionsNormaliseIntoTheJointLayout) {
    std::vector<float> ramp(640);
    // All 640 values differ, so one that ends up in the wrong place shows in the comparison.
    for (std::size_t i = 0; i < 640; ++i) ramp[i] = float(i) * 0.5f;
    auto hiddenLast = MultiArray::make({1, 1, 640}, MultiArrayDataType::float32);
    auto hiddenFirst = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
    platform::writeFloats(*hiddenLast, ramp);
    platform::writeFloats(*hiddenFirst, ramp);
    // Without a destination the call supplies an array of its own; with one, as below, it fills
    // that array and returns the same pointer. Both input layouts must come out as [1, 640, 1]
    // with the values in the same order.
    const auto fromLast = TdtModelInference::normalizeDecoderProjection(*hiddenLast);
    auto destination = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
    const auto fromFirst = TdtModelInference::normalizeDecoderProjection(*hiddenFirst, destination);
    EXPECT_EQ(fromFirst, destination);
    EXPECT_EQ(fromLast->shape(), (MultiArray::Shape{1, 640, 1}));
    EXPECT_EQ(values(*fromLast), ramp);
    EXPECT_EQ(values(*fromFirst), ramp);

    const auto make = [](MultiArray::Shape shape, MultiArrayDataType type = MultiArrayDataType::float32) {
        return MultiArray::make(std::move(shape), type);
    };
    // One fault per row, in the projection except for the last row. There the projection is fine
    // and the prepared destination has two steps, which is why that message has its own wording
    // and prints the shape as 1x640x2.
    const std::vector<std::pair<std::function<void()>, std::string>> rows{
        {[&] { TdtModelInference::normalizeDecoderProjection(*make({640})); }, "Invalid decoder projection rank: [640]"},
        {[&] { TdtModelInference::normalizeDecoderProjection(*make({2, 640, 1})); }, "Unsupported decoder batch dimension: 2"},
        {[&] { TdtModelInference::normalizeDecoderProjection(*make({1, 640, 1}, MultiArrayDataType::float16)); },
         "Unsupported decoder projection type: float16"},
        {[&] { TdtModelInference::normalizeDecoderProjection(*make({1, 512, 1})); }, "Decoder projection hidden size mismatch: [1, 512, 1]"},
        {[&] { TdtModelInference::normalizeDecoderProjection(*make({1, 640, 2})); }, "Decoder projection time axis must be 1: [1, 640, 2]"},
        {[&] { TdtModelInference::normalizeDecoderProjection(*make({1, 640, 1}), make({1, 640, 2})); },
         "Prepared decoder step shape mismatch: 1x640x2"},
    };
    for (const auto& [call, sentence] : rows) EXPECT_EQ(processingFailure(call), sentence);
}

// A joint giving exactly the outputs a test names.
platform::BuiltInModel fixedJoint(platform::BuiltInModel::Outputs outputs) {
    platform::BuiltInModel model;
    // Ignores its inputs and returns the captured outputs on each run, so what the decoder reads
    // depends on the test's table alone.
    model.functions["main"].run = [outputs](const platform::FeatureProvider&, platform::ModelState*) { return outputs; };
    return model;
}

TEST(TdtModelInferenceTest, JointOutputSentences) {
    testsupport::TemporaryFolder folder;
    testing::ScriptedModelRegistry registry(folder.path());
    const auto int32 = [](std::vector<std::size_t> shape, double value = 1) {
        auto array = MultiArray::make(std::move(shape), MultiArrayDataType::int32);
        for (std::size_t i = 0; i < array->count(); ++i) array->setValue(i, value);
        return array;
    };
    const auto float32 = [](std::vector<std::size_t> shape) { return MultiArray::make(std::move(shape), MultiArrayDataType::float32); };
    const EncoderFrameView view(testing::scriptedEncoderOutput({ScriptedFrame{}}, 32), 1, 32);
    const auto encoderStep = MultiArray::make({1, 32, 1}, MultiArrayDataType::float32);
    const ReusableJointInputProvider inputs(encoderStep, MultiArray::make({1, 640, 1}, MultiArrayDataType::float32));
    // The provider hands back the very array it was given, so values written into that array later
    // are what the joint sees. A name it does not know gives null and no exception.
    EXPECT_EQ(inputs.featureValue("encoder_step"), encoderStep);
    EXPECT_EQ(inputs.featureValue("other"), nullptr);
    // Numbers the joints so that each one is loaded under a file name of its own.
    int joints = 0;
    const auto run = [&](platform::BuiltInModel::Outputs outputs, bool needsTopK) {
        const auto joint = registry.load(fixedJoint(std::move(outputs)), "Joint" + std::to_string(++joints) + ".mlmodelc");
        TdtModelInference inference;
        // The int32 arrays passed in here are filled with 1, while the joint returns 12 and 2. The
        // decision checked at the end can therefore only have come from the joint's outputs.
        return inference.runJointPrepared({view, joint, encoderStep, inputs, int32({1, 1, 1}), float32({1, 1, 1}), int32({1, 1, 1})},
                                          0, needsTopK);
    };
    // A complete decision without top-K outputs. It is built anew on each call, so a row that
    // removes or adds an output does not affect the next row.
    const auto base = [&] {
        return platform::BuiltInModel::Outputs{{"token_id", int32({1, 1, 1}, 12)}, {"token_prob", float32({1, 1, 1})},
                                               {"duration", int32({1, 1, 1}, 2)}};
    };
    const auto without = [&](std::initializer_list<const char*> names) {
        auto outputs = base();
        for (const auto* name : names) outputs.erase(name);
        return outputs;
    };
    const auto with = [&](platform::BuiltInModel::Outputs extra) {
        auto outputs = base();
        outputs.merge(extra);
        return outputs;
    };
    // The second row lacks two outputs and reports token_prob, which fixes the order of the
    // checks: the probability is looked for before the duration. The number in the last two
    // messages is the raw value of the array's actual type, 65568 for float32 and 131104 for
    // int32.
    const std::vector<std::pair<std::function<void()>, std::string>> rows{
        {[&] { run(without({"token_id"}), false); }, "Joint decision output missing token_id"},
        {[&] { run(without({"token_prob", "duration"}), false); }, "Joint decision output missing token_prob"},
        {[&] { run(without({"duration"}), false); }, "Joint decision output missing duration"},
        {[&] { run(with({{"top_k_ids", int32({1, 1, 5})}}), true); },
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {[&] { run(with({{"top_k_ids", int32({1, 1, 5})}, {"top_k_logits", float32({1, 1, 4})}}), true); },
         "Joint decision top-K length mismatch: 5 vs 4"},
        {[&] { run(with({{"top_k_ids", float32({1, 1, 5})}, {"top_k_logits", float32({1, 1, 5})}}), true); },
         "Expected Int32 for top_k_ids, got 65568"},
        {[&] { run(with({{"top_k_ids", int32({1, 1, 5})}, {"top_k_logits", int32({1, 1, 5})}}), true); },
         "Expected Float32 for top_k_logits, got 131104"},
    };
    for (const auto& [call, sentence] : rows) EXPECT_EQ(processingFailure(call), sentence);
    // A joint without top-K outputs gives none, also when they are asked for; unasked ones are not read.
    const auto plain = run(base(), true);
    EXPECT_EQ(plain.token, 12);
    EXPECT_EQ(plain.durationBin, 2);
    EXPECT_FALSE(plain.topKIds || plain.topKLogits);
    // The same lone top_k_ids output fails in the table above when top-K is asked for. Here it is
    // not asked for, so the missing partner does not matter.
    EXPECT_FALSE(run(with({{"top_k_ids", int32({1, 1, 5})}}), false).topKIds);
}

// The corrections' pieces: Latin, Cyrillic, markers only.
const TokenVocabulary pieces{{1, "\u2581hello"}, {2, "\u2581привет"}, {3, "\u2581"},   {4, "мир"},
                             {5, "\u2581bonjour"}, {506, "\u2581the"}, {575, "\u2581and"}, {6, "\u2581été"}};

TEST(TdtLanguageCorrectionsTest, TokenLanguageFilter) {
    struct Row {
        const char* name;
        int label;
        // An absent list and an empty one are different inputs with rows of their own; both must
        // leave the label alone.
        std::optional<std::vector<int>> ids;
        std::optional<std::vector<float>> logits;
        std::optional<Language> language;
        bool withVocabulary;
        int expectedLabel;
        float expectedScore;  // NaN: the softmax share computed here
    };
    // 0.25 is exactly representable in binary, so an untouched score can be compared with plain
    // equality.
    const float unchanged = 0.25f;
    // All but two rows end with the label and score untouched, one for each reason to do nothing.
    // In "Latin under Cyrillic", candidates 1 and 5 are Latin, so 2 is taken although its logit is
    // only third. Its share is exp(-2) / (1 + exp(-1) + exp(-2) + exp(-2.5)), about 0.085. In the
    // tie, 4 and 2 both have logit 2 and 4 comes first.
    const std::vector<Row> rows{
        {"blank", 8192, std::vector<int>{2}, std::vector<float>{1}, Language::russian, true, 8192, unchanged},
        {"no language", 1, std::vector<int>{2}, std::vector<float>{1}, std::nullopt, true, 1, unchanged},
        {"no top-K", 1, std::nullopt, std::nullopt, Language::russian, true, 1, unchanged},
        {"no vocabulary", 1, std::vector<int>{2}, std::vector<float>{1}, Language::russian, false, 1, unchanged},
        {"empty ids", 1, std::vector<int>{}, std::vector<float>{}, Language::russian, true, 1, unchanged},
        {"unknown token", 99, std::vector<int>{2}, std::vector<float>{1}, Language::russian, true, 99, unchanged},
        {"marker only", 3, std::vector<int>{2}, std::vector<float>{1}, Language::russian, true, 3, unchanged},
        {"right script", 4, std::vector<int>{1}, std::vector<float>{5}, Language::ukrainian, true, 4, unchanged},
        {"Latin under Cyrillic", 1, std::vector<int>{1, 5, 2, 4}, std::vector<float>{3, 2, 1, 0.5f}, Language::russian, true, 2,
         std::numeric_limits<float>::quiet_NaN()},
        {"no Cyrillic candidate", 1, std::vector<int>{1, 5, 77}, std::vector<float>{3, 2, 1}, Language::russian, true, 1, unchanged},
        {"tie: the earlier", 1, std::vector<int>{1, 4, 2, 5, 9}, std::vector<float>{3, 2, 2, 1, 0}, Language::bulgarian, true, 4,
         std::numeric_limits<float>::quiet_NaN()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int label = row.label;
        float score = unchanged;
        // Label and score are passed by reference and changed in place. A null vocabulary pointer
        // stands for having none, which switches the filter off.
        TdtDecoderV3::tokenLanguageFilter(label, score, row.ids, row.logits, row.language, row.withVocabulary ? &pieces : nullptr, 8192);
        EXPECT_EQ(label, row.expectedLabel);
        // NaN does not compare equal to itself, so the marker has to be tested with isnan. The
        // rows that carry it have both lists, which makes the dereferences below valid.
        if (std::isnan(row.expectedScore)) {
            // The oracle: the candidate's softmax share over the whole list.
            double sum = 0;
            // Subtracting the largest logit keeps each exponential at or below 1 and leaves the
            // shares unchanged, because the factor cancels between numerator and sum.
            const float top = *std::ranges::max_element(*row.logits);
            for (const float logit : *row.logits) sum += std::exp(double(logit - top));
            const auto at = std::ranges::find(*row.ids, row.expectedLabel) - row.ids->begin();
            EXPECT_NEAR(score, std::exp(double((*row.logits)[std::size_t(at)] - top)) / sum, 1e-6);
        } else {
            EXPECT_EQ(score, row.expectedScore);
        }
    }
}

TEST(TdtLanguageCorrectionsTest, EnglishBlocklist) {
    EXPECT_EQ(TdtDecoderV3::englishBlocklistIds().size(), 44u);
    struct Row {
        const char* name;
        int label;
        std::vector<int> ids;
        std::vector<float> logits;
        int expectedLabel;
        std::optional<std::size_t> chosen;  // the candidate whose share is the score; none: unchanged
    };
    // A replacement has to be in the vocabulary, Latin, not blank and not itself listed. In the
    // third row blank and 575 are passed over, so 5 wins with logit 1 against 9 and 8. "Share over
    // every logit" has two ids but three logits: the unmatched 7 still counts, so the score is
    // exp(-6) / (1 + exp(-5) + exp(-6)), about 0.0025.
    const std::vector<Row> rows{
        {"blank", 8192, {5}, {1}, 8192, std::nullopt},
        {"not listed", 1, {5}, {1}, 1, std::nullopt},
        {"blank, listed, then Latin", 506, {8192, 575, 5}, {9, 8, 1}, 5, 2},
        {"no pieces", 506, {70, 71}, {2, 1}, 506, std::nullopt},
        {"Cyrillic is not eligible", 506, {2, 6}, {5, 1}, 6, 1},
        {"tie: the earlier", 575, {506, 5, 6, 2, 1}, {4, 3, 3, 2, 1}, 5, 1},
        {"share over every logit", 506, {5, 8192}, {1, 2, 7}, 5, 0},
        {"empty lists", 506, {}, {}, 506, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int label = row.label;
        float score = 0.25f;
        TdtDecoderV3::applyEnglishBlocklist(label, score, row.ids, row.logits, pieces, 8192);
        EXPECT_EQ(label, row.expectedLabel);
        // Rows without a replacement stop here. This also keeps the empty lists away from
        // max_element below, whose result must not be dereferenced for an empty range.
        if (!row.chosen) {
            EXPECT_EQ(score, 0.25f);
            continue;
        }
        double sum = 0;
        const float top = *std::ranges::max_element(row.logits);
        for (const float logit : row.logits) sum += std::exp(double(logit - top));
        EXPECT_NEAR(score, std::exp(double(row.logits[*row.chosen] - top)) / sum, 1e-6);
    }
}

// The scripted prediction network and joint, decoded through the real decoder.
class TdtDecodeTest : public ::testing::Test {
protected:
    static constexpr int hiddenSize = 64;

    TdtDecodeTest() {
        // The scripted encoder output is built with the same width; the decoder checks the hidden
        // size, so the two must agree.
        config.encoderHiddenSize = hiddenSize;
        config.tdtConfig.blankId = 8192;
    }

    struct Outcome {
        TdtHypothesis hypothesis;
        int jointRuns;
        int predictionRuns;
    };
    // Runs one window through the real decoder. Sequence length and actual frames both default to
    // the length of the script, so a test names them only when it wants them to differ. The state
    // is changed in place and can be passed to a second call to play the next window.
    Outcome decode(const std::vector<ScriptedFrame>& script, TdtDecoderState& state, const TdtDecodeWindow& window = {},
                   std::optional<int> actualFrames = std::nullopt, std::optional<int> sequenceLength = std::nullopt,
                   EncoderLayout layout = EncoderLayout::hiddenFirst, bool nonContiguous = false) {
        // The models keep counting for the life of the fixture, so the runs of one decode are the
        // difference between the counters before and after it.
        const int before = *jointRuns;
        const int predictionsBefore = *predictionRuns;
        // A new decoder for each call takes the configuration as it stands now, which lets a test
        // change config between decodes.
        TdtDecoderV3 decoder(AppLogger("TDT"), config);
        const auto output = testing::scriptedEncoderOutput(script, hiddenSize, layout, nonContiguous);
        const int frames = int(script.size());
        auto hypothesis = decoder.decodeWithTimings(output, sequenceLength.value_or(frames), actualFrames.value_or(frames), decoderModel,
                                                    jointModel, state, window);
        return {std::move(hypothesis), *jointRuns - before, *predictionRuns - predictionsBefore};
    }

    ASRConfig config;
    // The order of these members matters, as they are initialised from top to bottom: the registry
    // needs the folder's path, and the two models at the end need the registry and the counters.
    testsupport::TemporaryFolder folder;
    testing::ScriptedModelRegistry registry{folder.path()};
    std::shared_ptr<std::atomic<int>> jointRuns = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> predictionRuns = std::make_shared<std::atomic<int>>(0);
    platform::Model decoderModel = registry.load(testing::scriptedPredictionNetwork({.runs = predictionRuns}), "Decoder.mlmodelc");
    platform::Model jointModel = registry.load(testing::scriptedJoint({.runs = jointRuns}), "JointDecisionv3.mlmodelc");
};

// Frames of blanks with tokens at the given frames (duration class 1 unless given).
std::vector<ScriptedFrame> script(int frames, std::vector<std::pair<int, ScriptedToken>> tokens) {
    std::vector<ScriptedFrame> result(static_cast<std::size_t>(frames));
    // Tokens named for the same frame are appended in the order given, which is how a test scripts
    // several symbols at one frame. A frame number must be below the number of frames.
    for (const auto& [frame, token] : tokens) result[std::size_t(frame)].tokens.push_back(token);
    return result;
}

TEST_F(TdtDecodeTest, TheScriptComesBackWithFramesDurationsAndConfidences) {
    TdtDecoderState state(2);
    const auto hiddenArray = state.hiddenState;
    // A plain copy shares the arrays, unlike copyOf. It is used further down to show that the
    // decode wrote into the original storage.
    const auto plainCopy = state;
    const auto frames = script(20, {{2, {11, 0.5f, 2}}, {4, {12, 1.5f, 0}}, {9, {13, std::nanf(""), 4}}, {15, {14, -0.2f, 1}}});
    const auto outcome = decode(frames, state, {.globalFrameOffset = 100});
    const auto& h = outcome.hypothesis;
    EXPECT_EQ(h.ySequence, (std::vector<int>{11, 12, 13, 14}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{102, 104, 109, 115}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int>{2, 0, 4, 1}));
    // Confidences are limited to 0 to 1 and NaN counts as 0, so 0.5, 1.5, NaN and -0.2 become 0.5,
    // 1, 0 and 0. The score is the sum of the limited values, 1.5.
    EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.5f, 1.0f, 0.0f, 0.0f}));
    EXPECT_FLOAT_EQ(h.score, 1.5f);
    EXPECT_EQ(h.lastToken, 14);
    EXPECT_EQ(state.lastToken, 14);
    EXPECT_EQ(state.timeJump, 0);  // blanks ran out exactly at the window's end
    // One priming run and one per token, written into the state's own arrays.
    EXPECT_EQ(outcome.predictionRuns, 5);
    EXPECT_EQ(state.hiddenState, hiddenArray);
    // The arrays started at zero and hold 5 after the five prediction runs, which shows that each
    // run continued from the state the previous one left.
    EXPECT_EQ(values(*plainCopy.hiddenState), std::vector<float>(1280, 5.0f));
    EXPECT_EQ(values(*state.cellState), std::vector<float>(1280, 5.0f));
    EXPECT_FALSE(state.predictorOutput);  // projections cached in the call stay in it
    ASSERT_TRUE(h.decState);
    // The state inside the hypothesis shares the arrays of the caller's state but carries neither
    // the last token nor the jump; those two are found only in the state that was passed in.
    EXPECT_FALSE(h.decState->lastToken);
    EXPECT_FALSE(h.decState->timeJump);
    EXPECT_EQ(h.decState->hiddenState, hiddenArray);

    // The other layouts of the same frames decode alike.
    for (const auto layout : {EncoderLayout::hiddenFirst, EncoderLayout::timeFirst}) {
        TdtDecoderState other(2);
        const auto again = decode(frames, other, {.globalFrameOffset = 100}, std::nullopt, std::nullopt, layout, true);
        EXPECT_EQ(again.hypothesis.ySequence, h.ySequence);
        EXPECT_EQ(again.hypothesis.timestamps, h.timestamps);
    }
    // The next window starts from the carried jump and first feeds the carried token.
    const auto next = decode(script(10, {{0, {21, 0.9f, 1}}, {5, {22, 0.9f, 1}}}), state, {.contextFrameAdjustment = 4});
    EXPECT_EQ(next.hypothesis.ySequence, (std::vector<int>{22}));  // from frame 0 + 4
    EXPECT_EQ(next.predictionRuns, 2);  // the carried token, then the new one; no priming
}

TEST_F(TdtDecodeTest, TheRulesOfTheLoop) {
    struct Row {
        const char* name;
        std::vector<ScriptedFrame> frames;
        // Edits the state, the window and the decoder settings before the decode, so one table can
        // cover rules that depend on any of them.
        std::function<void(TdtDecoderState&, TdtDecodeWindow&, TdtConfig&)> setup;
        std::optional<int> actualFrames;
        std::optional<int> sequenceLength;
        std::vector<int> tokens;
        std::vector<int> timestamps;
        std::vector<int> durations;
        std::optional<int> timeJump;
        std::vector<int> suppressed = {};
        // Left out where the number is not of interest. The value 0 also marks a row that returns
        // early, which brings extra checks in the loop below.
        std::optional<int> jointRuns = std::nullopt;
    };
    const auto none = [](TdtDecoderState&, TdtDecodeWindow&, TdtConfig&) {};
    std::vector<ScriptedFrame> many(200);
    // Neighbouring frames alternate between two ids, so a skipped or repeated token breaks the
    // sequence.
    for (int t = 0; t < 200; ++t) many[std::size_t(t)].tokens.push_back({1000 + t % 2, 0.9f, 1});
    std::vector<int> first150(150);
    std::vector<int> frames150(150);
    for (int i = 0; i < 150; ++i) {
        first150[std::size_t(i)] = 1000 + i % 2;
        frames150[std::size_t(i)] = i;
    }
    // The flush's frames A = 11 (past L = 9), B = 9 and D = 8 each hold a token the main loop never records.
    auto flushing = script(12, {{8, {31, 0.9f, 3}}, {9, {32, 0.9f, 2}}, {11, {33, 0.9f, 1}}});
    // The jump is the loop's final frame minus the window length. A token of duration 3 at frame 8
    // of 10 leads to 11, so it is not recorded and the jump is 1. The 151st token is read at frame
    // 150 and moves the loop to 151 before the limit stops it, giving 151 - 200 = -49. A start
    // that would be negative, as with -3 + 1, becomes frame 0. After a last chunk no jump is left.
    const std::vector<Row> rows{
        {"override", script(10, {{3, {5}}, {6, {6}}}), [](auto&, auto& w, auto&) { w.initialTimeIndexOverride = 5; },
         std::nullopt, std::nullopt, {6}, {6}, {1}, 0},
        {"no jump: the adjustment", script(10, {{3, {5}}, {4, {6}}}), [](auto&, auto& w, auto&) { w.contextFrameAdjustment = 4; },
         std::nullopt, std::nullopt, {6}, {4}, {1}, 0},
        {"jump 0, adjustment 0: frame 25", script(30, {{24, {5}}, {25, {6}}}), [](auto& s, auto&, auto&) { s.timeJump = 0; },
         std::nullopt, std::nullopt, {6}, {25}, {1}, 0},
        {"jump -3, adjustment 1: frame 0", script(10, {{0, {5}}}),
         [](auto& s, auto& w, auto&) { s.timeJump = -3; w.contextFrameAdjustment = 1; }, std::nullopt, std::nullopt, {5}, {0}, {1}, 0},
        {"start at F", script(12, {{0, {5}}}), [](auto& s, auto&, auto&) { s.timeJump = 12; }, std::nullopt, std::nullopt, {}, {}, {}, 12,
         {}, 0},
        {"one frame", script(1, {{0, {5}}}), none, std::nullopt, std::nullopt, {}, {}, {}, std::nullopt, {}, 0},
        {"two zero-duration tokens at one frame", [] {
             auto f = script(10, {{3, {5, 0.9f, 0}}, {3, {6, 0.9f, 0}}, {4, {7, 0.9f, 1}}});
             return f;
         }(), none, std::nullopt, std::nullopt, {5, 6, 7}, {3, 3, 4}, {0, 1, 1}, 0},
        {"one symbol per step forces a step", script(10, {{3, {5, 0.9f, 0}}, {3, {6, 0.9f, 0}}}),
         [](auto&, auto&, auto& c) { c.maxSymbolsPerStep = 1; }, std::nullopt, std::nullopt, {5}, {3}, {0}, 0},
        {"duration 3 at F - 2", script(10, {{8, {5, 0.9f, 3}}}), none, std::nullopt, std::nullopt, {}, {}, {}, 1},
        {"the 151st token", many, none, std::nullopt, std::nullopt, first150, frames150, std::vector<int>(150, 1), 151 - 200},
        {"emission threshold", script(10, {{4, {5}}, {5, {6}}}),
         [](auto&, auto& w, auto&) { w.globalFrameOffset = 100; w.emitTokensAfterGlobalFrame = 105; }, std::nullopt, std::nullopt, {6},
         {105}, {1}, 0, {5}},
        // A token at the last usable frame would carry past it: left to the next window.
        {"actual audio frames end the loop", script(10, {{6, {5}}, {7, {6}}, {8, {7}}}), none, 8, std::nullopt, {5}, {6}, {1}, 0},
        {"flush: three frames, ten steps", flushing, [](auto&, auto& w, auto&) { w.isLastChunk = true; }, 10, std::nullopt,
         {33, 32, 31, 33, 32, 31, 33, 32, 31, 33}, std::vector<int>(10, 9), {1, 2, 3, 1, 2, 3, 1, 2, 3, 1}, std::nullopt, {}, 9 + 10},
        {"flush: five blanks", script(12, {}), [](auto&, auto& w, auto&) { w.isLastChunk = true; }, 10, std::nullopt, {}, {}, {},
         std::nullopt, {}, 10 + 5},
        {"no flush without symbols", script(12, {}),
         [](auto&, auto& w, auto& c) { w.isLastChunk = true; c.maxSymbolsPerStep = 0; }, 10, std::nullopt, {}, {}, {}, std::nullopt, {}, 10},
        {"no flush without a blank limit", script(12, {}),
         [](auto&, auto& w, auto& c) { w.isLastChunk = true; c.consecutiveBlankLimit = 0; }, 10, std::nullopt, {}, {}, {}, std::nullopt, {},
         10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TdtDecoderState state(2);
        TdtDecodeWindow window;
        // The setup edits the fixture's own settings, so they are put back after the decode;
        // otherwise a limit from one row would hold for the rows after it.
        const TdtConfig saved = config.tdtConfig;
        row.setup(state, window, config.tdtConfig);
        // Taken after the setup, because the setup may itself place a jump in the state.
        const auto jumpBefore = state.timeJump;
        const auto outcome = decode(row.frames, state, window, row.actualFrames, row.sequenceLength);
        config.tdtConfig = saved;
        const auto& h = outcome.hypothesis;
        EXPECT_EQ(h.ySequence, row.tokens);
        EXPECT_EQ(h.timestamps, row.timestamps);
        EXPECT_EQ(h.tokenDurations, row.durations);
        EXPECT_EQ(h.suppressedTokens, row.suppressed);
        EXPECT_EQ(state.timeJump, row.timeJump);
        if (row.jointRuns) {
            EXPECT_EQ(outcome.jointRuns, *row.jointRuns);
        }
        // An empty optional does not equal 0, so rows that leave the count out skip this block.
        if (row.jointRuns == 0) {
            // The early returns leave the state as it was.
            EXPECT_EQ(state.timeJump, jumpBefore);
            EXPECT_EQ(outcome.predictionRuns, 0);
        }
    }
}

TEST_F(TdtDecodeTest, SuppressedTokensAreFedAndCount) {
    TdtDecoderState state(2);
    // Frame 4 is global frame 104, one below the threshold of 105, so the token is held back from
    // the emitted sequence. It still becomes the last token and goes through the prediction
    // network, so the context of later tokens is the same as if it had been emitted.
    const auto outcome = decode(script(10, {{4, {5}}}), state, {.globalFrameOffset = 100, .emitTokensAfterGlobalFrame = 105});
    EXPECT_TRUE(outcome.hypothesis.ySequence.empty());
    EXPECT_EQ(outcome.hypothesis.suppressedTokens, std::vector<int>{5});
    EXPECT_EQ(outcome.hypothesis.suppressedTimestamps, std::vector<int>{104});
    EXPECT_EQ(outcome.hypothesis.lastToken, 5);
    EXPECT_EQ(state.lastToken, 5);
    EXPECT_EQ(outcome.predictionRuns, 2);  // priming and the suppressed token

    // Suppressed tokens count towards the limit.
    config.tdtConfig.maxTokensPerChunk = 2;
    TdtDecoderState other(2);
    // The threshold is inclusive: frame 1 is suppressed and frame 2 is emitted. Together they use
    // up the limit of two, so the token at frame 3 moves the loop to frame 4 but is not recorded.
    const auto limited = decode(script(10, {{1, {5}}, {2, {6}}, {3, {7}}}), other, {.emitTokensAfterGlobalFrame = 2});
    EXPECT_EQ(limited.hypothesis.suppressedTokens, std::vector<int>{5});
    EXPECT_EQ(limited.hypothesis.ySequence, std::vector<int>{6});
    EXPECT_EQ(other.timeJump, 4 - 10);
}

TEST_F(TdtDecodeTest, PunctuationEndsTheCachedProjection) {
    const auto cached = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
    // Without a set of its own the decoder treats 7883 as punctuation. A given set replaces that
    // default and does not add to it, so with {12} the token 12 clears the projection and 7883 no
    // longer does.
    for (const auto& [token, punctuation, kept] :
         {std::tuple{7883, std::optional<std::set<int>>{}, false}, std::tuple{12, std::optional<std::set<int>>{}, true},
          std::tuple{12, std::optional<std::set<int>>{{12}}, false}, std::tuple{7883, std::optional<std::set<int>>{{12}}, true}}) {
        SCOPED_TRACE(token);
        TdtDecoderState state(2);
        state.lastToken = 3;
        // Stands for a projection left by an earlier window. The decode either clears it or leaves
        // this same pointer in place, so comparing pointers is enough.
        state.predictorOutput = cached;
        decode(script(10, {{2, {token}}}), state, {.punctuationTokenIds = punctuation});
        EXPECT_EQ(state.lastToken, token);
        EXPECT_EQ(state.predictorOutput, kept ? cached : nullptr);
    }
}

TEST_F(TdtDecodeTest, LanguageCorrectionsApplyInTheLoopOnly) {
    // Frame 2 scripts a Latin token with a Cyrillic candidate; frame 6 a blocklisted one.
    auto frames = script(10, {{2, {1, 0.9f, 1}}, {6, {506, 0.9f, 1}}});
    // In both frames the scripted token differs from the wanted replacement, which appears only
    // among the candidates. In frame 6 blank and another listed token rank above it, so the
    // correction has to pass over both.
    frames[2].topK = {{1, 4.0f}, {2, 3.0f}};
    frames[6].topK = {{8192, 5.0f}, {575, 4.0f}, {5, 1.0f}};
    // Starts from a fresh state each time, so the runs differ only in the language.
    const auto run = [&](std::optional<Language> language) {
        TdtDecoderState state(2);
        return decode(frames, state, {.language = language, .vocabulary = &pieces}).hypothesis.ySequence;
    };
    EXPECT_EQ(run(std::nullopt), (std::vector<int>{1, 506}));
    // Russian replaces the Latin token at frame 2 but leaves 506, since frame 6 offers no Cyrillic
    // candidate and the blocklist is not applied. French, below, does the reverse: the Latin token
    // stays and 506 gives way to 5.
    EXPECT_EQ(run(Language::russian), (std::vector<int>{2, 506}));
    EXPECT_EQ(run(Language::french), (std::vector<int>{1, 5}));

    // A joint without top-K outputs decodes without corrections and without failure.
    jointModel = registry.load(testing::scriptedJoint({.withTopK = false}), "JointNoTopK.mlmodelc");
    EXPECT_EQ(run(Language::french), (std::vector<int>{1, 506}));
}

TEST_F(TdtDecodeTest, FailuresOfTheDecode) {
    TdtDecoderState state(2);
    // An override is used as it is. Unlike a negative carried jump, which is raised to frame 0, it
    // reaches the frame view and fails there.
    EXPECT_EQ(processingFailure([&] { decode(script(10, {}), state, {.initialTimeIndexOverride = -1}); }),
              "Encoder frame index out of range: -1");
    auto frames = script(10, {{2, {5, 0.9f, 9}}});
    EXPECT_EQ(processingFailure([&] { decode(frames, state); }), "Duration bin index out of range: 9");
    platform::BuiltInModel silent = testing::scriptedPredictionNetwork();
    // Copies the original function before it is replaced. The new one calls this copy; looking the
    // entry up again at run time would make it call itself.
    auto run = silent.functions["main"].run;
    // The output is removed from the model's declaration as well as from what it returns, so the
    // two agree that it does not exist.
    silent.functions["main"].outputs.erase("decoder");
    silent.functions["main"].run = [run](const platform::FeatureProvider& inputs, platform::ModelState* s) {
        auto outputs = run(inputs, s);
        outputs.erase("decoder");
        return outputs;
    };
    decoderModel = registry.load(std::move(silent), "Silent.mlmodelc");
    // A fresh state has no last token, so the decode begins with the priming run and meets the
    // missing output there, before any token is needed.
    TdtDecoderState fresh(2);
    EXPECT_EQ(processingFailure([&] { decode(script(10, {}), fresh); }), "Invalid decoder output");

    // Puts a working prediction network back, so that the missing output cannot fail first and
    // hide the cancellation.
    decoderModel = registry.load(testing::scriptedPredictionNetwork(), "Decoder2.mlmodelc");
    platform::CancellationSource cancel;
    cancel.cancel();
    // Built by hand because the fixture's decode takes no cancellation token. The token is already
    // cancelled when the call starts, and the failure has a type of its own, not ASRError, hence
    // the plain EXPECT_THROW.
    TdtDecoderV3 decoder(AppLogger("TDT"), config);
    EXPECT_THROW(decoder.decodeWithTimings(testing::scriptedEncoderOutput(script(10, {}), hiddenSize), 10, 10, decoderModel, jointModel,
                                           fresh, {}, cancel.token()),
                 platform::CancellationError);
}

TEST(TdtDecoderV2Test, TheBlankOfV2) {
    ASRConfig config;
    config.parallelChunkConcurrency = 0;  // set past the initialiser's rule
    const auto adapted = TdtDecoderV2::adaptConfigForV2(config);
    EXPECT_EQ(adapted.tdtConfig.blankId, 1024);
    // The 0 set above comes back as 1, which shows that adapting passes the settings through the
    // initialiser again. When the blank is already 1024, as below, the configuration is returned
    // as it came and the 0 survives.
    EXPECT_EQ(adapted.parallelChunkConcurrency, 1);
    config.tdtConfig.blankId = 1024;
    EXPECT_EQ(TdtDecoderV2::adaptConfigForV2(config).parallelChunkConcurrency, 0);  // unchanged
}

}  // namespace
}  // namespace sonavel
