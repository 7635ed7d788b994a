/*
 * Checks how a boosting session prepares a vocabulary, settles its thresholds and reports terms
 * heard in audio. The fixture writes a small synthetic CTC model and tokenizer to a temporary
 * folder and loads them; each session is then built from those models and a vocabulary, and its
 * effect is read from its accessors, its rescoring result or the captured log. Detection filtering
 * and the preset are checked through static calls.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/vocabulary-boosting-session.hpp"

#include <gtest/gtest.h>

#include "word-spotting/ctc-test-models.hpp"
#include "sonavel/shared/captured-log.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testing::spell;
using Session = VocabularyBoostingSession;

// Ids 0–6 of the synthetic model spelled by a BPE model: "abc" is ▁a b c (2, 3, 4).
constexpr const char* tokenizerJson = R"({"model": {"type": "BPE",
    "vocab": {"x": 0, "y": 1, "\u2581a": 2, "b": 3, "c": 4, "\u2581d": 5, "e": 6},
    "merges": ["\u2581 a", "\u2581 d"]}})";

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::writeSyntheticCtcFolder(folder_.path(), options_);
        testsupport::writeFile(folder_ / "tokenizer.json", tokenizerJson);
        // Loaded last, once the folder holds the model files and the tokenizer. The optional lets
        // the fixture exist before there is anything to load.
        models_.emplace(CtcModels::loadDirect(folder_.path(), CtcModelVariant::ctc110m));
    }
    std::vector<std::string> logged() const { return log_.messages("VocabBoosting"); }
    // Leaves the text comparison as the only source of replacements, so a term that is heard but
    // unlike the words stays unreplaced.
    static VocabularyRescorer::Config withoutRescue() {
        VocabularyRescorer::Config config;
        config.spotterRescueEnabled = false;
        return config;
    }

    testing::CapturedLog log_;
    testsupport::TemporaryFolder folder_;
    testing::SyntheticCtcOptions options_;
    // Members are destroyed in reverse order, so the models go before the folder they were loaded
    // from. Keep this below folder_.
    std::optional<CtcModels> models_;
};

TEST_F(SessionTest, TokenisesTermsWithoutCtcIds) {
    CustomVocabularyContext vocabulary{{CustomVocabularyTerm("Abc"),
                                        CustomVocabularyTerm("Dee", std::nullopt, std::nullopt, std::nullopt,
                                                             std::vector<int>{5, 6, 6})}};
    Session session(vocabulary, *models_, std::nullopt, {});
    ASSERT_EQ(session.vocabulary().terms.size(), 2u);
    // The tokenizer knows only a lower-case "a", so these ids show that "Abc" is lower-cased
    // before lookup. "Dee" brings its own ids, hence the count of one in the log.
    EXPECT_EQ(session.vocabulary().terms[0].ctcTokenIds, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(logged(), (std::vector<std::string>{"Tokenized 1 vocabulary term(s) with the CTC tokenizer"}));

    log_.clear();
    // The first session's vocabulary already carries the ids it worked out, so building from it
    // tokenizes nothing and logs nothing.
    Session tokenised(session.vocabulary(), *models_, std::nullopt, {});
    EXPECT_TRUE(logged().empty());
    log_.clear();
    Session empty(CustomVocabularyContext{}, *models_, std::nullopt, {});
    EXPECT_EQ(logged(),
              (std::vector<std::string>{"Vocabulary boosting configured with no usable terms; rescoring will be a no-op"}));
}

TEST_F(SessionTest, ThresholdsFollowTheVocabularySizeAndNeverUndercutIt) {
    // Ready-made ids keep the tokenizer out of this test, as only the number of terms matters.
    auto termsOf = [](int count) {
        CustomVocabularyContext vocabulary;
        for (int i = 0; i < count; ++i)
            vocabulary.terms.emplace_back("term" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt,
                                          std::vector<int>{2});
        return vocabulary;
    };
    struct Case {
        int terms;
        std::optional<float> given;
        float vocabularyFloor;
        float expected;
    };
    // The result is the larger of two values: the vocabulary's floor, and the given threshold or
    // else a default by size (0.5 at 10 terms, 0.55 at 11, 0.6 at 101). So a given 0.4 under a
    // floor of 0.52 yields 0.52, while 0.7 stands.
    const Case cases[] = {{10, std::nullopt, 0.3f, 0.5f}, {10, std::nullopt, 0.52f, 0.52f}, {11, std::nullopt, 0.3f, 0.55f},
                          {101, std::nullopt, 0.3f, 0.6f}, {10, 0.4f, 0.52f, 0.52f},         {10, 0.7f, 0.52f, 0.7f}};
    for (const Case& c : cases) {
        auto vocabulary = termsOf(c.terms);
        vocabulary.minSimilarity = c.vocabularyFloor;
        Session::Thresholds thresholds;
        thresholds.minSimilarity = c.given;
        Session session(vocabulary, *models_, std::nullopt, thresholds);
        EXPECT_FLOAT_EQ(session.effectiveMinSimilarity(), c.expected) << c.terms;
        EXPECT_FLOAT_EQ(session.effectiveCbw(), 4.5f);
    }
    Session::Thresholds weighted;
    weighted.cbw = 2.0f;
    EXPECT_FLOAT_EQ(Session(termsOf(1), *models_, std::nullopt, weighted).effectiveCbw(), 2.0f);
}

TEST_F(SessionTest, ReportsHeardTermsWhenNothingIsReplaced) {
    CustomVocabularyContext vocabulary{{CustomVocabularyTerm("Abc")}};
    Session session(vocabulary, *models_, withoutRescue(), {});
    std::vector<int> ids(30, -1);
    // Frames 10 to 12 carry the ids of "Abc"; the -1 elsewhere is silence.
    ids[10] = 2, ids[11] = 3, ids[12] = 4;
    const std::vector<TokenTiming> tokens = {{"\u2581zz", 0, 1.0, 1.3, 0.5f}};
    auto output = session.rescore("zz", tokens, spell(ids));
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->text, "zz");
    // A result can be present with nothing changed, so callers must look at wasModified and not
    // just at whether there is a value.
    EXPECT_FALSE(output->wasModified);
    EXPECT_EQ(output->detectedTerms, (std::vector<std::string>{"Abc"}));

    *options_.melRuns = 0;
    EXPECT_EQ(session.rescore("zz", {}, spell(ids)), std::nullopt);
    EXPECT_EQ(session.rescore("zz", tokens, {}), std::nullopt);
    // The counter was zeroed just before the two calls, so zero here shows that missing tokens or
    // audio end the call before the mel model runs.
    EXPECT_EQ(*options_.melRuns, 0);
    // Silence: nothing heard, nothing changed.
    EXPECT_EQ(session.rescore("zz", tokens, spell(std::vector<int>(30, -1))), std::nullopt);
}

TEST_F(SessionTest, DetectedTermsAreTheEarliestSpellingOfEachTerm) {
    using D = CtcKeywordSpotter::KeywordDetection;
    auto detection = [](const char* text, float score, double start) {
        return D{CustomVocabularyTerm(text), score, 10, 0, 1, start, start + 0.1};
    };
    struct Case {
        std::vector<D> detections;
        std::vector<std::string> expected;
    };
    // The score floor applies before spellings are merged: in the second row the earlier
    // "Kubernetes" at -9 is dropped, so the later spelling is used. The floor is inclusive, as
    // -6.5 stays and -6.6 goes. The survivors come out by start time, not in input order.
    const Case cases[] = {
        {{detection("kubernetes", -1, 2.0), detection("Kubernetes", -1, 1.0)}, {"Kubernetes"}},
        {{detection("Kubernetes", -9, 1.0), detection("kubernetes", -1, 2.0)}, {"kubernetes"}},
        {{detection("Beta", -1, 3.0), detection("Alpha", -6.5, 1.0), detection("Gamma", -6.6, 0.5)}, {"Alpha", "Beta"}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Session::detectedTermTexts(c.detections, -6.5f), c.expected);
}

TEST(SessionPresetTest, TheRecognisersPresetFixesTheRescueFloorsAndDropsTheGate) {
    const auto& preset = Session::itnDefaultConfig();
    EXPECT_EQ(preset.spotterRescueMinSimilarity, 0.3f);
    EXPECT_EQ(preset.spotterRescueMultiWordMinSimilarity, 0.5f);
    EXPECT_FALSE(preset.confidentWordBiasGate);
    EXPECT_TRUE(preset.useAdaptiveThresholds);
    EXPECT_EQ(preset.referenceTokenCount, 3);
    // The two empty values leave the similarity and the weight to the session's own defaults, as
    // the threshold cases above show.
    EXPECT_EQ(Session::Thresholds::defaultThresholds(), (Session::Thresholds{std::nullopt, std::nullopt, 0.5, -6.5f}));
}

}  // namespace
}  // namespace sonavel
