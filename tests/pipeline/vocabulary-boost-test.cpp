// The vocabulary boost over a synthetic CTC model whose audio says exactly the tokens the
// test spells, with a letter-by-letter tokenizer.

#include "pipeline/vocabulary-boost.hpp"

#include <gtest/gtest.h>

#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-test-models.hpp"
#include "support/support.hpp"

namespace pipeline {
namespace {

using transcription::VocabularyRescoring::Replacement;

constexpr int wordBoundary = 26;  // "▁"; letters a–z are 0–25

// The CTC ids of a text: "▁" in front and between words, then the letters.
std::vector<int> letters(const std::string& text) {
    std::vector<int> ids{wordBoundary};
    for (char c : text) ids.push_back(c == ' ' ? wordBoundary : c - 'a');
    return ids;
}

// Frames of 0.1 s: the ids of `spoken` from frame 20 on, each followed by a blank frame,
// silence elsewhere, 60 frames in all.
std::vector<float> sayingAtTwoSeconds(const std::string& spoken) {
    std::vector<int> frames(20, -1);
    for (int id : letters(spoken)) {
        frames.push_back(id);
        frames.push_back(-1);
    }
    frames.resize(60, -1);
    return sonavel::testing::spell(frames);
}

sonavel::TokenTiming word(const std::string& text, double start, double end) {
    return {"\u2581" + text, 0, start, end, 0.5f};
}

// "we use cubectal daily", the third word from 2.0 to 4.0 s, and a language tag.
const std::vector<sonavel::TokenTiming> heard = {{"<en>", 0, 0, 0, 1}, word("we", 0.0, 0.8), word("use", 1.0, 1.8),
                                                 word("cubectal", 2.0, 4.0), word("daily", 4.2, 5.2)};

class VocabularyBoostTest : public ::testing::Test {
protected:
    void SetUp() override {
        options.vocabularySize = VocabularyBoost::blankId + 1;
        sonavel::testing::writeSyntheticCtcFolder(folder.path(), options);
        std::string vocab = R"({"model": {"type": "BPE", "merges": [], "vocab": {"\u2581": 26)";
        for (int i = 0; i < 26; ++i) vocab += ", \"" + std::string(1, char('a' + i)) + "\": " + std::to_string(i);
        testsupport::writeFile(folder / "tokenizer.json", vocab + "}}}");
    }
    std::vector<Replacement> boost(const std::vector<float>& samples, const std::vector<tarnwick::VocabularyTerm>& terms,
                                   const platform::CancellationToken& token = {}) {
        return VocabularyBoost::replacements(heard, samples, terms, token, loader);
    }

    testsupport::TemporaryFolder folder;
    sonavel::testing::SyntheticCtcOptions options;
    int loads = 0;
    CtcModelLoader loader{folder.path(), [this] {
                              ++loads;
                              return sonavel::CtcModels::loadDirect(folder.path(), sonavel::CtcModelVariant::ctc110m);
                          }};
};

// Of two terms, the one the sound says comes in where a word resembles it, as the user
// wrote it; language tags do not count as words.
TEST_F(VocabularyBoostTest, ATermReplacesTheWordsWhereTheAudioSaysIt) {
    const std::vector<tarnwick::VocabularyTerm> terms = {{"Zebrafish", {}}, {"Kubectl", {}}};
    EXPECT_EQ(boost(sayingAtTwoSeconds("kubectl"), terms), (std::vector<Replacement>{{"cubectal", "Kubectl"}}));
    EXPECT_EQ(loads, 1);

    platform::CancellationSource source;
    source.cancel();
    EXPECT_TRUE(boost(sayingAtTwoSeconds("kubectl"), terms, source.token()).empty());
}

// Twelve minutes with a misheard term in each five-minute stretch: three windows, each
// spotted on its own audio with its times made relative to it, their rules in window order.
TEST_F(VocabularyBoostTest, LongRecordingsAreHeardInWindows) {
    const std::vector<std::pair<std::string, double>> misheard = {{"cubectal", 10}, {"kubectal", 320}, {"kubectel", 640}};
    std::vector<int> frames(7200, -1);  // 720 s of 0.1 s frames
    std::vector<sonavel::TokenTiming> timings;
    for (const auto& [text, start] : misheard) {
        int frame = int(start * 10);
        for (int id : letters("kubectl")) {
            frames[std::size_t(frame)] = id;
            frame += 2;
        }
        timings.push_back(word(text, start, start + 2.0));
    }
    const auto samples = sonavel::testing::spell(frames);
    const auto rules = VocabularyBoost::replacements(timings, samples, {{"Kubectl", {}}}, {}, loader);
    EXPECT_EQ(rules, (std::vector<Replacement>{{"cubectal", "Kubectl"}, {"kubectal", "Kubectl"}, {"kubectel", "Kubectl"}}));
    // Only the windows' audio reached the model: a few seconds each, not the whole recording.
    EXPECT_EQ(options.melRuns->load(), 3);
}

TEST_F(VocabularyBoostTest, NothingToDoTouchesNoModel) {
    const auto samples = sayingAtTwoSeconds("kubectl");
    const std::vector<tarnwick::VocabularyTerm> terms = {{"Kubectl", {}}};
    EXPECT_TRUE(VocabularyBoost::replacements(heard, samples, {}, {}, loader).empty());
    EXPECT_TRUE(VocabularyBoost::replacements({}, samples, terms, {}, loader).empty());
    EXPECT_TRUE(VocabularyBoost::replacements(heard, {}, terms, {}, loader).empty());
    EXPECT_EQ(loads, 0);

    // Terms too short to sound out: the models are loaded, nothing is proposed.
    EXPECT_TRUE(boost(samples, {{"AI", {"cubectal"}}, {"k8", {}}}).empty());
    EXPECT_EQ(loads, 1);
}

TEST_F(VocabularyBoostTest, AFailedLoadIsNoRulesAndIsTriedAgain) {
    bool broken = true;
    CtcModelLoader flaky(folder.path(), [&] {
        if (broken) throw std::runtime_error("no CTC model here");
        return sonavel::CtcModels::loadDirect(folder.path(), sonavel::CtcModelVariant::ctc110m);
    });
    const std::vector<tarnwick::VocabularyTerm> terms = {{"Kubectl", {}}};
    EXPECT_TRUE(VocabularyBoost::replacements(heard, sayingAtTwoSeconds("kubectl"), terms, {}, flaky).empty());
    EXPECT_THROW(VocabularyBoost::warm({}, flaky), std::runtime_error);
    broken = false;
    EXPECT_NO_THROW(VocabularyBoost::warm({}, flaky));
    EXPECT_EQ(VocabularyBoost::replacements(heard, sayingAtTwoSeconds("kubectl"), terms, {}, flaky).size(), 1u);
}

}  // namespace
}  // namespace pipeline
