#pragma once
// The user's custom vocabulary as the boosting code carries it: terms with their other
// spellings and token ids, the matching thresholds, and the two vocabulary file formats
// (a JSON document and one term per line), told apart by their first byte.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json-value.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/context-biasing-constants.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-models.hpp"

namespace sonavel {

struct CustomVocabularyTerm {
    // Clamps minSimilarity into [0, 1] (NaN becomes 0) and derives textLowercased.
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<int>> tokenIds = std::nullopt,
                                  std::optional<std::vector<int>> ctcTokenIds = std::nullopt,
                                  std::optional<float> minSimilarity = std::nullopt);

    std::string text;  // the spelling written into transcripts
    std::optional<float> weight;  // carried with the term; 10.0 from the line format
    std::optional<std::vector<std::string>> aliases;  // other spellings; absent rather than empty once loaded
    std::optional<std::vector<int>> tokenIds;  // used where ctcTokenIds are absent
    std::optional<std::vector<int>> ctcTokenIds;  // the text in the CTC tokenizer's ids
    std::optional<float> minSimilarity;  // per-term threshold of the rescorer's searches, in [0, 1]
    std::string textLowercased;  // derived from text; never read from or written to JSON

    bool operator==(const CustomVocabularyTerm&) const = default;

    // The keys in field order, absent optional values left out.
    platform::JsonValue toJson() const;
    // Throws platform::JsonError for a missing "text" or a value of the wrong type.
    static CustomVocabularyTerm fromJson(const platform::JsonValue& json);
};

struct CustomVocabularyWithModels;

struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;  // in file order
    float alpha = ContextBiasingConstants::defaultAlpha;  // carried, not read by the boosting code
    float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;  // carried, not read by the boosting code
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;  // the boosting session's floor for similarity thresholds
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;  // carried, not read by the boosting code
    int minTermLength = 3;  // characters below which a term is skipped by spotter and searches

    bool operator==(const CustomVocabularyContext&) const = default;

    // A JSON vocabulary file. Throws platform::FileReadError or platform::JsonError.
    static CustomVocabularyContext load(const std::filesystem::path& file);
    // A line-format vocabulary file. Throws platform::FileReadError, also for text that
    // is not UTF-8.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
    // JSON when the first byte after spaces, tabs and line breaks is "{", else the line format.
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& file);

    // A vocabulary file with the variant's CTC models from their default folder: every term
    // gets its text's CTC token ids (token ids cleared); terms without any are dropped.
    static CustomVocabularyWithModels loadWithCtcTokens(const std::filesystem::path& path, CtcModelVariant ctcVariant,
                                                        const TransferContext& context = {});

    // The line format from text already read.
    static CustomVocabularyContext parseSimpleFormat(std::string_view text);
};

struct CustomVocabularyWithModels {
    CustomVocabularyContext vocab;
    CtcModels models;
};

// The cleaning rule of every term read from a file. White space other than the plain
// space, and format characters, are removed when the text holds control or format
// characters; the warnings say what else looks unusual.
struct SanitizedVocabularyTerm {
    std::string sanitized;
    std::vector<std::string> warnings;
};
SanitizedVocabularyTerm sanitizeVocabularyTerm(std::string_view text);

}  // namespace sonavel
