/*
 * Checks how the g2pW model picks a reading for polyphonic Mandarin characters, without running a
 * real network. A scripted classifier registers itself as a built-in platform model, writes a
 * bundle for it and loads it through the normal path, so the class under test builds its usual
 * inputs and reads back scores chosen by the test. The fixture ties one small catalogue to that
 * script, so label and character indices agree on both sides. Set the scores before calling
 * disambiguate, because the script looks them up during the run. The recorded runs then show which
 * characters reached the classifier and with what mask, position and length.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-g2pw-model.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-bopomofo-map.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::BuiltInModel;
using platform::FeatureDescription;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;
using Syllable = MandarinPinyinNormalizer::Syllable;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The catalogue sorts its labels by code point, so these seven lines give ㄉㄜ2, ㄉㄞ3, ㄉㄟ3, ㄌㄜ5,
// ㄌㄧㄠ3, ㄏㄤ2, ㄒㄧㄥ2 as labels 0 to 6. Tests therefore look indices up by text instead of relying on
// line order.
const char* catalogText = "得 ㄉㄜ2\n得 ㄉㄞ3\n得 ㄉㄟ3\n行 ㄒㄧㄥ2\n行 ㄏㄤ2\n了 ㄌㄜ5\n了 ㄌㄧㄠ3\n";

// Other characters used in the tests, such as 我 and 好, are left out of this vocabulary on purpose
// or by need: they still take a place in the sentence.
MandarinBertTokenizer tokenizer() {
    return MandarinBertTokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"得", 4}, {"行", 5}, {"了", 6}});
}

// A scripted classifier: the probabilities of each catalogue character (by its char id) come
// from a table, one score per label. Every run is recorded.
struct ScriptedG2pw {
    // Filled by the test, one score per catalogue label. A run for a character with no entry
    // throws from at(), so an unplanned run can't pass unnoticed.
    std::map<int, std::vector<float>> probsByChar;
    struct Run {
        int charId, position;
        std::vector<float> mask;
        std::size_t sequence;
    };
    std::vector<Run> runs;
    // Makes a run return no outputs although the model still declares probs, which separates a
    // failing run from a refused signature.
    bool omitProbs = false;

    // Builds a model whose declared signature can be bent one way at a time: the type of probs, a
    // fixed shape for input_ids, or features named in `without`, which covers both inputs and the
    // output. The run function keeps a pointer to this object, so the script must stay in place
    // and outlive the loaded model.
    platform::Model load(const testsupport::TemporaryFolder& folder, const std::string& name, std::size_t labels,
                         MultiArrayDataType probsType = MultiArrayDataType::float32,
                         std::optional<MultiArray::Shape> idsShape = std::nullopt, std::vector<std::string> without = {}) {
        BuiltInModel model;
        auto& main = model.functions["main"];
        for (const auto& input : MandarinG2pwModel::inputFeatures()) {
            if (std::find(without.begin(), without.end(), input) != without.end()) continue;
            main.inputs[input] = FeatureDescription{};
        }
        if (idsShape) main.inputs["input_ids"].multiArrayConstraint = MultiArrayConstraint::fixed(*idsShape, MultiArrayDataType::int32);
        if (std::find(without.begin(), without.end(), "probs") == without.end()) {
            main.outputs["probs"].multiArrayConstraint = MultiArrayConstraint::fixed({1, labels}, probsType);
        }
        main.run = [this](const platform::FeatureProvider& inputs, platform::ModelState*) {
            const int charId = platform::readInt32s(*inputs.requiredFeature("char_ids")).at(0);
            const int position = platform::readInt32s(*inputs.requiredFeature("position_ids")).at(0);
            // Recorded before the omitProbs check, so a run that returns nothing still counts. The
            // last dimension of input_ids is the sequence length the model was given.
            runs.push_back({charId, position, platform::readFloats(*inputs.requiredFeature("phoneme_mask")),
                            inputs.requiredFeature("input_ids")->shape().back()});
            // Both returns name Outputs explicitly because the lambda's return type is deduced and
            // the two must agree.
            if (omitProbs) return BuiltInModel::Outputs{};
            const auto& scores = probsByChar.at(charId);
            auto probs = MultiArray::make({1, scores.size()}, MultiArrayDataType::float32);
            platform::writeFloats(*probs, scores);
            return BuiltInModel::Outputs{{"probs", probs}};
        };
        // The registration and the bundle share one name, which links the folder being loaded to
        // this run function.
        platform::registerBuiltInModel(name, std::move(model));
        platform::writeBuiltInModelBundle(folder / (name + ".mlmodelc"), name);
        return platform::Model::load(folder / (name + ".mlmodelc"), {.computeUnits = platform::ComputeUnits::cpuOnly});
    }
};

// Models made here point back at `script`, so declare the fixture before them and don't move it
// while they are in use.
struct Fixture {
    testsupport::TemporaryFolder folder;
    MandarinPolyphoneCatalog catalog{catalogText};
    ScriptedG2pw script;

    // A text that isn't in the catalogue gives labels.size(), one past the end, so pass only
    // catalogue readings here and to scores().
    int label(const std::string& text) const {
        return static_cast<int>(std::find(catalog.labels.begin(), catalog.labels.end(), text) - catalog.labels.begin());
    }
    int charId(const std::string& character) const { return catalog.charIndex.at(character); }
    // Scores by label text; the rest 0.
    std::vector<float> scores(std::initializer_list<std::pair<const char*, float>> given) const {
        std::vector<float> out(catalog.labels.size(), 0.0f);
        for (const auto& [text, score] : given) out[label(text)] = score;
        return out;
    }
    // With no declared input_ids shape, maxLength sets the sequence length, hence the 16 slots
    // that the first test expects.
    MandarinG2pwModel model(const std::string& name, MultiArrayDataType probsType = MultiArrayDataType::float32,
                            std::optional<MultiArray::Shape> idsShape = std::nullopt, int maxLength = 16) {
        return MandarinG2pwModel(script.load(folder, name, catalog.labels.size(), probsType, idsShape), tokenizer(), catalog, maxLength);
    }
};

std::vector<std::string> chars(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(MandarinG2pwModel, PoolsProbabilitiesIntoMainlandReadings) {
    // The tie cases below depend on the encoded de2 sorting before dei3. Checking it first keeps a
    // change in the encoding from showing up as a puzzling tie failure.
    ASSERT_LT(*MandarinBopomofoMap::encode("de", 2, false), *MandarinBopomofoMap::encode("dei", 3, false));
    for (const auto type : {MultiArrayDataType::float32, MultiArrayDataType::float16, MultiArrayDataType::float64}) {
        SCOPED_TRACE(platform::dataTypeName(type));
        Fixture f;
        auto model = f.model(std::string("g2pw-bins-") + std::string(platform::dataTypeName(type)), type);
        const auto sentence = chars({"我", "得", "行", "了"});
        // The first reading is the dictionary's default, so the two orders hold the same readings
        // but differ in what counts as no change.
        const std::vector<Syllable> deFirst{{"de", 2}, {"dei", 3}};
        const std::vector<Syllable> deiFirst{{"dei", 3}, {"de", 2}};
        struct Case {
            std::vector<float> probs;
            std::vector<Syllable> readings;
            std::map<int, std::string> decided;
        };
        // Scores are summed per mainland reading: in the first case dei gets 0.5 + 0.125 = 0.625
        // against 0.25 for de. The tie cases use binary fractions, so 0.25 + 0.25 equals 0.5
        // exactly and the tie is real.
        const Case cases[] = {
            // The Taiwan reading ㄉㄞ3 counts for dei; its bin wins and ㄉㄟ3 is returned.
            {f.scores({{"ㄉㄜ2", 0.25f}, {"ㄉㄞ3", 0.5f}, {"ㄉㄟ3", 0.125f}}), deFirst, {{1, "ㄉㄟ3"}}},
            // The dictionary's default wins: nothing to say.
            {f.scores({{"ㄉㄜ2", 0.5f}, {"ㄉㄞ3", 0.25f}}), deFirst, {}},
            // Equal bins: the smaller text wins, which is the default here, and not there.
            {f.scores({{"ㄉㄜ2", 0.5f}, {"ㄉㄞ3", 0.25f}, {"ㄉㄟ3", 0.25f}}), deFirst, {}},
            {f.scores({{"ㄉㄜ2", 0.5f}, {"ㄉㄞ3", 0.25f}, {"ㄉㄟ3", 0.25f}}), deiFirst, {{1, "ㄉㄜ2"}}},
            // NaN scores count for nothing; with none left nothing is decided.
            {f.scores({{"ㄉㄜ2", nan}, {"ㄉㄞ3", 0.1f}}), deFirst, {{1, "ㄉㄟ3"}}},
            {f.scores({{"ㄉㄜ2", nan}, {"ㄉㄞ3", nan}, {"ㄉㄟ3", nan}}), deFirst, {}},
        };
        for (const auto& c : cases) {
            f.script.probsByChar[f.charId("得")] = c.probs;
            // Targets and readings are keyed by index in the sentence, where 得 is 1. An empty
            // result means that the dictionary's default stands.
            EXPECT_EQ(model.disambiguate(sentence, {1}, {{1, c.readings}}), c.decided);
        }
        // The mask marks the character's three candidates; the position is its token's slot.
        ASSERT_FALSE(f.script.runs.empty());
        const auto& run = f.script.runs.back();
        EXPECT_EQ(run.charId, f.charId("得"));
        // [CLS] takes slot 0 and 我 slot 1, so the character at index 1 sits in slot 2.
        EXPECT_EQ(run.position, 2);
        EXPECT_EQ(run.sequence, 16u);
        EXPECT_EQ(std::count(run.mask.begin(), run.mask.end(), 1.0f), 3);
        EXPECT_EQ(run.mask[f.label("ㄉㄞ3")], 1.0f);
        EXPECT_EQ(run.mask[f.label("ㄒㄧㄥ2")], 0.0f);
    }
}

TEST(MandarinG2pwModel, WithoutDictionaryReadingsTakesTheBestCandidate) {
    Fixture f;
    auto model = f.model("g2pw-best");
    // ㄉㄜ2 has the highest score of all but belongs to 得, so ㄏㄤ2 at 0.7 must win.
    f.script.probsByChar[f.charId("行")] = f.scores({{"ㄒㄧㄥ2", 0.2f}, {"ㄏㄤ2", 0.7f}, {"ㄉㄜ2", 0.9f}});
    f.script.probsByChar[f.charId("了")] = f.scores({{"ㄌㄜ5", nan}, {"ㄌㄧㄠ3", nan}});
    // 行's candidates only; 了 all NaN: its first candidate.
    const auto decided = model.disambiguate(chars({"行", "了", "好"}), {0, 1, 2, -1, 7}, {});
    // Candidates keep the order of the catalogue lines, so this is ㄌㄜ5. Unlike the case with
    // dictionary readings, a character whose scores are all NaN still gets an answer here.
    const std::string firstOfLe = f.catalog.labels[f.catalog.candidates("了")->front()];
    EXPECT_EQ(decided, (std::map<int, std::string>{{0, "ㄏㄤ2"}, {1, firstOfLe}}));
    EXPECT_EQ(f.script.runs.size(), 2u);  // 好 is not in the catalogue; -1 and 7 are outside

    f.script.runs.clear();
    EXPECT_TRUE(model.disambiguate(chars({"行"}), {}, {}).empty());
    // A dictionary reading that leaves one bin: no run.
    EXPECT_TRUE(model.disambiguate(chars({"行"}), {0}, {{0, {{"xing", 2}}}}).empty());
    EXPECT_TRUE(f.script.runs.empty());
}

TEST(MandarinG2pwModel, TakesTheDeclaredSequenceLengthAndSkipsCutOffTargets) {
    Fixture f;
    // The shape declared by the model, 4, takes precedence over the 512 passed in.
    auto declared = f.model("g2pw-declared", MultiArrayDataType::float32, MultiArray::Shape{1, 4}, 512);
    EXPECT_EQ(declared.maxLength(), 4);
    f.script.probsByChar[f.charId("行")] = f.scores({{"ㄏㄤ2", 1.0f}});
    // Four slots: [CLS], two characters, [SEP]; the third 行 has no slot.
    const auto decided = declared.disambiguate(chars({"行", "行", "行"}), {2, 1}, {});
    // Index 1 goes to slot 2, while index 2 would need slot 3, which [SEP] holds. The skipped
    // target comes first in the list, so this also shows that it doesn't stop the later one.
    EXPECT_EQ(decided, (std::map<int, std::string>{{1, "ㄏㄤ2"}}));
    ASSERT_EQ(f.script.runs.size(), 1u);
    EXPECT_EQ(f.script.runs[0].sequence, 4u);

    auto open = f.model("g2pw-128", MultiArrayDataType::float32, MultiArray::Shape{1, 128}, 512);
    EXPECT_EQ(open.maxLength(), 128);
}

TEST(MandarinG2pwModel, RefusesModelsOfAnotherSignature) {
    Fixture f;
    const std::string prefix = "g2pW model signature mismatch: ";
    // The checks happen in the constructor, so building a temporary is enough. If nothing is
    // thrown, "(made)" comes back and the comparison fails with a readable text.
    const auto refusal = [&](platform::Model model, const MandarinPolyphoneCatalog& catalog) {
        try {
            MandarinG2pwModel(std::move(model), tokenizer(), catalog, 16);
        } catch (const MandarinG2pwModel::InferenceError& error) {
            EXPECT_EQ(error.errorCase(), MandarinG2pwModel::InferenceError::Case::signatureMismatch);
            return error.description();
        }
        return std::string("(made)");
    };
    const std::size_t n = f.catalog.labels.size();
    EXPECT_EQ(refusal(f.script.load(f.folder, "g2pw-no-char-ids", n, MultiArrayDataType::float32, std::nullopt, {"char_ids"}), f.catalog),
              prefix + "missing input 'char_ids'");
    EXPECT_EQ(refusal(f.script.load(f.folder, "g2pw-no-probs", n, MultiArrayDataType::float32, std::nullopt, {"probs"}), f.catalog),
              prefix + "missing output 'probs'");
    EXPECT_EQ(refusal(f.script.load(f.folder, "g2pw-short", n, MultiArrayDataType::float32, MultiArray::Shape{1, 1}), f.catalog),
              prefix + "input 'input_ids' declares sequence length 1, fewer than 2");

    std::string many;
    // The readings r0 to r875 are all distinct, so a single character yields 876 labels.
    for (int k = 0; k < 876; ++k) many += "字 r" + std::to_string(k) + "\n";
    const MandarinPolyphoneCatalog large(many);
    ASSERT_EQ(large.labels.size(), 876u);
    EXPECT_EQ(refusal(f.script.load(f.folder, "g2pw-900", 900), large), prefix + "model emits 900 labels but POLYPHONIC_CHARS.txt defines 876");
}

TEST(MandarinG2pwModel, AModelWithoutProbabilitiesEndsTheCall) {
    Fixture f;
    auto model = f.model("g2pw-silent");
    // Set after loading: probs is still declared, so construction succeeds and only the run lacks
    // it.
    f.script.omitProbs = true;
    try {
        model.disambiguate(chars({"行"}), {0}, {});
        ADD_FAILURE() << "no error";
    } catch (const MandarinG2pwModel::InferenceError& error) {
        EXPECT_EQ(error.description(), "g2pW model output 'probs' is missing");
    }
}

}  // namespace
}  // namespace sonavel
