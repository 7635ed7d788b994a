#pragma once
// Vocabulary correction of a finished Canary transcript: the CTC keyword spotter listens to
// the same audio, and each user term it heard confidently enough takes the place of the run
// of words spelled most like it, or, optionally, is inserted where in time it was heard.
// Matching works on whole words and spelling similarity; no timings are needed.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-keyword-spotter.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-tokenizer.hpp"

namespace sonavel {

struct CanaryKeywordBooster {
    struct Result {
        std::string text;  // the corrected transcript
        std::vector<std::string> detected;  // term texts heard at or above minScore, sorted
        std::vector<std::string> applied;  // term texts put into the text, once per application
        bool operator==(const Result&) const = default;
    };

    std::shared_ptr<const CtcKeywordSpotter> spotter;
    std::shared_ptr<const CtcTokenizer> tokenizer;  // CTC ids of term texts
    float minScore = 0;  // lowest spotter score of a detection that counts
    float minSimilarity = 0;  // lowest spelling similarity of a replaced window
    float maxSimilarity = 0;  // a window at least this similar already spells the term
    bool insertOnMiss = false;  // whether a heard term that replaced nothing is inserted
    float insertScoreFloor = 0;  // lowest spotter score of an insertion

    // The 110M CTC pair and tokenizer from their default folder (blank id 1024), with
    // maxSimilarity 0.97. Their errors pass through.
    static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor);

    // Spots the vocabulary in the audio (16 kHz mono) and applies what it heard; the
    // spotter's errors pass through.
    Result boost(const std::string& transcript, std::span<const float> audioSamples, const CustomVocabularyContext& vocabulary) const;
    // The terms without CTC ids given the tokenizer's encoding of their text.
    CustomVocabularyContext prepared(const CustomVocabularyContext& vocabulary) const;
    // What boost does with the spotter's detections over audio of sampleCount samples.
    Result apply(const std::string& transcript, const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
                 std::size_t sampleCount) const;
};

}  // namespace sonavel
