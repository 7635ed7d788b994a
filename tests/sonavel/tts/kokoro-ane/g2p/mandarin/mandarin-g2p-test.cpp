/*
 * Checks the whole way from Mandarin text to the phoneme string that the voices read. Text is
 * normalised with a record of replaced punctuation, then cut into segments by the custom lexicon
 * first and the dictionary after it. A character with several readings may be put to a polyphone
 * model, and syllables are then written as tokens with "/" between words. The tests use a small
 * dictionary and compare against MandarinBopomofoMap's tokens. The optional parts, an HMM for word
 * boundaries and a polyphone model, are passed to the constructor, while the lexicon is assigned
 * later.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-g2p.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-bopomofo-map.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-g2pw-model.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Segment = MandarinG2P::Segment;
using Syllable = MandarinPinyinNormalizer::Syllable;

// The voices' token of a syllable, the unit the driver writes.
std::string token(const char* base, int tone, bool erhua = false) { return *MandarinBopomofoMap::encode(base, tone, erhua); }

// Single readings are keyed by code point, not by string. The argument must not be empty, since
// front() needs an element.
std::uint32_t scalar(const char* character) { return platform::toScalars(character).front(); }

// Holds the edge cases that the tests rely on: 嗯 has a reading that yields no token, 空 has an
// empty list, 龘 is absent, and 行 and 着 have several readings. In 银行 the phrase gives háng,
// although the first single reading of 行 is xíng.
MandarinPinyinDict dictionary() {
    MandarinPinyinDict::Phrases phrases = {
        {"你好", {"nǐ", "hǎo"}}, {"银行", {"yín", "háng"}}, {"行人", {"xíng", "rén"}}, {"重庆", {"chóng", "qìng"}},
    };
    MandarinPinyinDict::Singles singles;
    const std::pair<const char*, std::vector<std::string>> readings[] = {
        {"他", {"tā"}},  {"说", {"shuō"}}, {"嗯", {"ng"}},           {"银", {"yín"}},  {"行", {"xíng", "háng"}},
        {"玩", {"wán"}}, {"儿", {"ér"}},   {"花", {"huā"}},         {"好", {"hǎo"}},  {"着", {"zhe", "zháo", "zhuó"}},
        {"人", {"rén"}}, {"你", {"nǐ"}},   {"空", {}},
    };
    for (const auto& [character, list] : readings) singles[scalar(character)] = list;
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

// Returns the error text, or a marker when phonemize succeeds. A wrong error case is reported
// without stopping the comparison of the text.
std::string failure(const MandarinG2P& g2p, std::string_view text) {
    try {
        g2p.phonemize(text);
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
        return error.description();
    }
    return "(phonemized)";
}


TEST(MandarinG2P, WritesTokensWordSeparatorsAndPunctuation) {
    const MandarinG2P g2p(dictionary());
    struct Case {
        const char* text;
        std::string phonemes;
    };
    // The expected strings are built with token(), so they test order, tones and separators and do
    // not repeat the symbols of the map.
    const Case cases[] = {
        {"你好。", token("ni", 2) + token("hao", 3) + "."},           // tone sandhi inside the word; 。 as "."
        {"他说", token("ta", 1) + "/" + token("shuo", 1)},
        {"他嗯说", token("ta", 1) + "/" + token("shuo", 1)},          // the "/" of a dropped syllable moves on
        {"嗯说", token("shuo", 1)},                                  // never at the start of a run
        {"abc你好 x", "abc" + token("ni", 2) + token("hao", 3) + " x"},
        {"（你好）", "(" + token("ni", 2) + token("hao", 3) + ")"},
        {"你好，  他", token("ni", 2) + token("hao", 3) + ", " + token("ta", 1)},
        {"玩儿", token("wan", 2, true)},                              // an erhua suffix merged
        {"花儿", token("hua", 1) + token("er", 2)},                   // a syllable of its own
        {"着", token("zhe", 5)},                                     // a polyphone keeps its first reading
        {"空龘", "空龘"},                                            // no reading: passed through
        {"行人", token("xing", 2) + token("ren", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(g2p.phonemize(c.text), c.phonemes);
    }
    // Sources are keyed by the offset of the mark in the finished phoneme string, counted in
    // Unicode scalars, not bytes. The opening bracket is at 0, and the full stop comes after the
    // bracket and both tokens.
    const auto traced = g2p.phonemizeTracingPunctuation("（你好。");
    const int afterWord = static_cast<int>(platform::scalarCount("(" + token("ni", 2) + token("hao", 3)));
    EXPECT_EQ(traced.punctuationSources, (std::map<int, std::string>{{0, "（"}, {afterWord, "。"}}));
    // A single Han character in mixed text is enough. The zero 〇 and characters beyond U+FFFF
    // count as well, but bopomofo does not.
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("abc中"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("〇"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("\U00020000"));
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi(""));
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi("ㄅㄆ abc"));
}

TEST(MandarinG2P, RefusesTextWithoutPhonemes) {
    // Has to exist before the calls, so that it sees the warning they log.
    testsupport::LogCapture log;
    const MandarinG2P g2p(dictionary());
    EXPECT_EQ(failure(g2p, " \n\t "), "KokoroAne input processing failed: (empty input)");
    // The reading has no tone mark and so becomes ng5, which has no token. Dropping it leaves
    // nothing to say, and that is an error, not an empty string.
    EXPECT_EQ(failure(g2p, "嗯"), "KokoroAne input processing failed: Mandarin G2P produced no phonemes for input '嗯'");
    EXPECT_EQ(log.messages("MandarinG2P"), std::vector<std::string>{"Mandarin G2P dropped untranslatable syllable 'ng5'"});
}

TEST(MandarinG2P, PutsTheCustomLexiconBeforeTheDictionary) {
    MandarinG2P g2p(dictionary());
    // Sets the baseline: without a lexicon the phrase gives hang, so the xing below can come from
    // nowhere but the lexicon.
    EXPECT_EQ(g2p.phonemize("银行"), token("yin", 2) + token("hang", 2));
    g2p.customLexicon = MandarinCustomLexicon::parse("银行 yin2 xing2\n重庆 chong2 @ㄑㄧㄥ4 @R\n他说 @ㄊㄚ1");
    EXPECT_EQ(g2p.phonemize("银行"), token("yin", 2) + token("xing", 2));
    EXPECT_EQ(g2p.phonemize("重庆"), token("chong", 2) + "ㄑㄧㄥ4R");
    // The lexicon's word is literal text, and no "/" is written between a literal and the word
    // after it.
    EXPECT_EQ(g2p.phonemize("他说好"), "ㄊㄚ1" + token("hao", 3));

    const auto made = MandarinG2P::lexiconSegments(g2p.customLexicon.entries.at("重庆"), "重庆");
    // Neighbouring bopomofo tokens are joined into one literal, so @ㄑㄧㄥ4 and @R become a single
    // segment after the syllable.
    EXPECT_EQ(made, (std::vector<Segment>{Segment::ofSyllables({{"chong", 2}}, "重庆"), Segment::literal("ㄑㄧㄥ4R")}));
    const auto result = g2p.segment({"重", "庆", "好"}, {});
    // There is one flag per segment. 重庆 gives two segments but starts one word, so the literal in
    // the middle is false.
    EXPECT_EQ(result.wordStarts, (std::vector<bool>{true, false, true}));
}

TEST(MandarinG2P, SegmentsAndTracesPunctuation) {
    using Traced = MandarinG2P::TracedCharacter;
    // A character that was replaced carries its original form, and one that was not carries
    // nothing. Spaces stay as entries of their own inside the text, while text of white space
    // alone gives an empty list.
    EXPECT_EQ(MandarinG2P::normalizeTracingPunctuation("（好， 好 》"),
              (std::vector<Traced>{{"(", "（"}, {"好", {}}, {",", "，"}, {" ", {}}, {"好", {}}, {" ", {}}, {"”", "》"}}));
    EXPECT_TRUE(MandarinG2P::normalizeTracingPunctuation("  \n ").empty());

    const MandarinG2P g2p(dictionary());
    const std::vector<std::string> chars = {"他", "行", "a", "着", "你", "好", ",", "空"};
    // The list of sources is one shorter than the eight characters, so 空 at index 7 has no entry
    // and must still be handled.
    const auto result = g2p.segment(chars, std::vector<std::optional<std::string>>(7, std::nullopt));
    EXPECT_EQ(result.segments, (std::vector<Segment>{
                                   Segment::pinyin({"tā"}, "他"), Segment::pinyin({"xíng"}, "行"), Segment::literal("a"),
                                   Segment::pinyin({"zhe"}, "着"), Segment::pinyin({"nǐ", "hǎo"}, "你好"),
                                   Segment::punctuation(",", std::nullopt), Segment::literal("空"),
                               }));
    // Targets are characters with several readings that were not settled by a phrase. 他 has one
    // reading and 你好 is a phrase, which leaves 行 and 着. Segment and character indexes agree up to
    // this point, so both numbers are the same.
    EXPECT_EQ(result.targets, (std::vector<MandarinG2P::PolyphoneTarget>{{1, 1}, {3, 3}}));
    EXPECT_EQ(result.wordStarts, (std::vector<bool>{true, true, false, true, true, false, false}));
    // A separator needs a word start and a pronounced word directly before it. 行 follows 他 and
    // gets one, while 着 starts a word but follows the literal "a" and gets none.
    EXPECT_EQ(MandarinG2P::wordSeparators(result.segments, result.wordStarts),
              (std::vector<bool>{false, true, false, false, true, false, false}));
}

TEST(MandarinG2P, TheHmmDecidesWhereWordsStartInARun) {
    using Row = MandarinJiebaHmmTables::Row;
    // Scores are log probabilities, so minus infinity rules out a start or a transition entirely.
    const double no = -std::numeric_limits<double>::infinity();
    const std::array<Row, 4> trans = {Row{no, -1, -0.1, no}, Row{no, -1, -0.5, no}, Row{-0.5, no, no, -0.5}, Row{-0.5, no, no, -0.5}};
    // The four columns are begin, middle, end and single. Reading 他说 as one word scores -0.1 - 0.1
    // - 0.1 - 0.1 = -0.4, against -2 - 3 - 0.5 - 3 = -8.5 for two single characters.
    MandarinJiebaHmm hmm{MandarinJiebaHmmTables(Row{-0.1, no, no, -2}, trans, {{"他", Row{-0.1, -9, -9, -3}}, {"说", Row{-9, -9, -0.1, -3}}})};
    ASSERT_EQ(hmm.segment("他说"), std::vector<std::string>{"他说"});
    const MandarinG2P withHmm(dictionary(), hmm, nullptr);
    // 他说 is not a dictionary phrase, so the HMM joins the two characters and the "/" goes. Without
    // it, as below, each character starts a word of its own.
    EXPECT_EQ(withHmm.phonemize("他说"), token("ta", 1) + token("shuo", 1));
    EXPECT_EQ(MandarinG2P(dictionary()).phonemize("他说"), token("ta", 1) + "/" + token("shuo", 1));
}

// A polyphone model scripted by test: labels by position, or a failure.
struct ScriptedDisambiguator : MandarinPolyphoneDisambiguator {
    std::map<int, std::string> labels;
    bool fails = false;
    // One entry per call, which lets a test show that the model was not asked at all.
    std::vector<std::vector<int>> asked;
    std::map<int, std::vector<Syllable>> lastReadings;
    std::map<int, std::string> disambiguate(const std::vector<std::string>&, const std::vector<int>& targets,
                                            const std::map<int, std::vector<Syllable>>& readings) override {
        // Recorded before the throw, so that a failing call is counted too.
        asked.push_back(targets);
        lastReadings = readings;
        if (fails) throw std::runtime_error("model exploded");
        return labels;
    }
};

TEST(MandarinG2P, TakesThePolyphoneModelsChoiceOrFallsBackToTheDictionary) {
    auto model = std::make_shared<ScriptedDisambiguator>();
    const MandarinG2P g2p(dictionary(), std::nullopt, model);
    // The key is the character's position in the text, and the label is bopomofo with a tone mark,
    // which has to be turned into hang with tone 2.
    model->labels = {{1, "ㄏㄤˊ"}};
    EXPECT_EQ(g2p.phonemize("银行"), token("yin", 2) + token("hang", 2));  // a phrase: never asked
    // This check matters because the result above would be the same if the model had been asked:
    // its label and the phrase both give hang.
    EXPECT_TRUE(model->asked.empty());
    EXPECT_EQ(g2p.phonemize("他行"), token("ta", 1) + "/" + token("hang", 2));
    EXPECT_EQ(model->asked, std::vector<std::vector<int>>{{1}});
    // The model is offered the dictionary's readings, in their order, as bases with tone numbers.
    EXPECT_EQ(model->lastReadings, (std::map<int, std::vector<Syllable>>{{1, {{"xing", 2}, {"hang", 2}}}}));

    testsupport::LogCapture log;
    // A label that cannot be read as a syllable is logged and ignored, so 着 keeps its first
    // reading, zhe.
    model->labels = {{0, "zz9"}};
    EXPECT_EQ(g2p.phonemize("着"), token("zhe", 5));
    // The exception must not leave phonemize: 行 falls back to xing, its first reading, and the
    // message of the exception goes to the log.
    model->fails = true;
    EXPECT_EQ(g2p.phonemize("他行"), token("ta", 1) + "/" + token("xing", 2));
    EXPECT_EQ(log.messages("MandarinG2P"), (std::vector<std::string>{"g2pW label 'zz9' for '着' is not a known syllable — keeping dict pick",
                                                        "g2pW disambiguation failed (model exploded) — falling back to dict pick"}));
}

TEST(MandarinG2P, RunsTheG2pwModelEndToEnd) {
    testsupport::TemporaryFolder folder;
    const MandarinPolyphoneCatalog catalog("行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n");
    platform::BuiltInModel classifier;
    // Declares the inputs by the names that the model class itself lists, so the two cannot drift
    // apart.
    for (const auto& input : MandarinG2pwModel::inputFeatures()) classifier.functions["main"].inputs[input] = {};
    classifier.functions["main"].outputs["probs"].multiArrayConstraint = platform::MultiArrayConstraint::fixed({1, 2});
    // Looks the index up in the catalog instead of assuming that labels keep the order of the
    // lines given.
    const int hang = static_cast<int>(std::find(catalog.labels.begin(), catalog.labels.end(), "ㄏㄤˊ") - catalog.labels.begin());
    classifier.functions["main"].run = [hang](const platform::FeatureProvider&, platform::ModelState*) {
        auto probs = platform::MultiArray::make({1, 2}, platform::MultiArrayDataType::float32);
        // One score for each of the two labels. The 0.9 puts háng ahead of xíng, the dictionary's
        // first choice, so the result shows that the model was used.
        std::vector<float> scores(2, 0.1f);
        scores[hang] = 0.9f;
        platform::writeFloats(*probs, scores);
        return platform::BuiltInModel::Outputs{{"probs", probs}};
    };
    // The bundle written next refers to the classifier by this name, so both come before the load.
    platform::registerBuiltInModel("mandarin-driver-g2pw", std::move(classifier));
    platform::writeBuiltInModelBundle(folder / "g2pw.mlmodelc", "mandarin-driver-g2pw");
    // The vocabulary has just the special tokens, so 他 and 行 are both encoded as [UNK]. That is
    // enough here, since the scripted classifier does not look at its inputs.
    auto model = std::make_shared<MandarinG2pwModel>(platform::Model::load(folder / "g2pw.mlmodelc"),
                                                     MandarinBertTokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}}),
                                                     catalog, MandarinBertTokenizer::defaultMaxLength);
    const MandarinG2P g2p(dictionary(), std::nullopt, model);
    EXPECT_EQ(g2p.phonemize("他行"), token("ta", 1) + "/" + token("hang", 2));
}

}  // namespace
}  // namespace sonavel
