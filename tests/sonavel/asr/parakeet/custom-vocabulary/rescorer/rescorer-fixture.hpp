#pragma once
// A rescorer over a letter-by-letter CTC vocabulary: ids 0–25 are a–z, 26 is "▁", 27 the
// blank. Test audio is given directly as log-probabilities that spell token sequences, one
// frame per token followed by one blank frame, so that the tests know every score.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/vocabulary-rescorer.hpp"
#include "support/support.hpp"

namespace sonavel::testing {

inline constexpr int letterBlank = 27;
inline constexpr int letterWidth = 28;
inline constexpr double letterFrame = 0.04;  // seconds per CTC frame

std::shared_ptr<const CtcTokenizer> letterTokenizer();
// "▁" then the letters of each word (lower-cased, letters only).
std::vector<int> letterTokens(const std::string& text);

// Frames of silence (blank), to which spell() writes token sequences.
class LetterAudio {
public:
    explicit LetterAudio(int frames);
    // Writes the tokens from the frame on, each followed by a blank frame; gives the frame
    // after the last one written.
    int spell(int frame, const std::vector<int>& tokens);
    const CtcLogProbMatrix& rows() const { return rows_; }

private:
    CtcLogProbMatrix rows_;
};

// One recogniser token per word, at the given frames, with the given confidence.
struct SpokenWord {
    std::string text;
    int startFrame;
    int endFrame;
    float confidence = 0.5f;
};
std::vector<TokenTiming> tokenTimings(const std::vector<SpokenWord>& words);

class RescorerFixture : public ::testing::Test {
protected:
    VocabularyRescorer rescorer(const std::vector<CustomVocabularyTerm>& terms, VocabularyRescorer::Config config = {},
                                int minTermLength = 3);
    testsupport::TemporaryFolder folder_;
};

// A term with letter tokens of its text.
CustomVocabularyTerm letterTerm(const std::string& text, std::vector<std::string> aliases = {});

}  // namespace sonavel::testing
