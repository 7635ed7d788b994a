#pragma once
// The working state of one rescoring run, shared by the searches, the candidate pipeline
// and the arbitration (internal to the rescorer).

#include <set>
#include <string>
#include <vector>

#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/vocabulary-rescorer.hpp"

namespace sonavel {

struct VocabularyRescorer::Run {
    struct ModifiedWord {
        std::string word;
        double startTime = 0;
        double endTime = 0;
    };

    Run(const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
        double frameDuration, float cbw, double marginSeconds, float minSimilarity)
        : transcript(transcript),
          wordTimings(wordTimings),
          logProbs(logProbs),
          frameDuration(frameDuration),
          cbw(cbw),
          marginSeconds(marginSeconds),
          minSimilarity(minSimilarity) {}

    const std::string& transcript;
    const std::vector<WordTiming>& wordTimings;
    const CtcLogProbMatrix& logProbs;
    double frameDuration = 0;
    float cbw = 0;
    double marginSeconds = 0;
    float minSimilarity = 0;
    CandidateEvidenceOutput* evidence = nullptr;  // the collector, when evidence is asked for
    std::vector<std::optional<ByteRange>> baseWordUTF8Ranges;
    bool* candidateFound = nullptr;  // present in probe mode
    bool stopped = false;  // probe mode found a candidate

    std::vector<ModifiedWord> modifiedWords;
    std::set<int> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    RecognizedVocabularySpans recognizedSpans;

    std::vector<std::string> words() const {
        std::vector<std::string> texts;
        for (const WordTiming& timing : wordTimings) texts.push_back(timing.word);
        return texts;
    }
};

}  // namespace sonavel
