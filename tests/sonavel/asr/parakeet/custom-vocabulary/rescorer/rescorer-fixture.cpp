/*
 * Builds the small synthetic world in which the rescorer tests run: a tokenizer of single letters,
 * log-probability rows that spell chosen tokens, word timings and a rescorer over them. Token ids,
 * row width and frame length are shared, so audio, timings and vocabulary terms line up.
 */
#include "rescorer-fixture.hpp"

#include <cctype>

#include "../word-spotting/ctc-test-models.hpp"

namespace sonavel::testing {

// A peaked model: what the frame does not say is far less likely than anything the cbw
// boost could make up for in one token.
constexpr float offToken = -60.0f;

// With an empty merge list the tokenizer has no rule for joining letters, so a word stays a
// sequence of single-letter tokens.
std::shared_ptr<const CtcTokenizer> letterTokenizer() {
    std::unordered_map<std::string, int> vocab;
    for (int i = 0; i < 26; ++i) vocab[std::string(1, static_cast<char>('a' + i))] = i;
    vocab["\u2581"] = 26;
    auto bpe = std::make_shared<const BpeTokenizer>(vocab, std::vector<std::pair<std::string, std::string>>{},
                                                    std::unordered_map<std::string, int>{});
    return std::make_shared<const CtcTokenizer>(bpe);
}

// "New York" gives 26, 13, 4, 22, 26, 24, 14, 17, 10. Digits and punctuation are left out. The
// casts matter because the character functions are undefined for negative values.
std::vector<int> letterTokens(const std::string& text) {
    std::vector<int> ids{26};
    for (char c : text)
        if (std::isalpha(static_cast<unsigned char>(c))) ids.push_back(std::tolower(static_cast<unsigned char>(c)) - 'a');
        else if (c == ' ') ids.push_back(26);
    return ids;
}

LetterAudio::LetterAudio(int frames) : rows_(static_cast<std::size_t>(frames)) {
    for (auto& row : rows_) {
        row.assign(letterWidth, offToken);
        row[letterBlank] = -0.01f;
    }
}

int LetterAudio::spell(int frame, const std::vector<int>& tokens) {
    for (int token : tokens) {
        // `at` throws when the tokens run past the last frame, so a test with too little audio
        // fails at once.
        auto& row = rows_.at(static_cast<std::size_t>(frame));
        // Clears the blank's high score too, leaving the token as the only likely reading of this
        // frame.
        row.assign(letterWidth, offToken);
        row[static_cast<std::size_t>(token)] = -0.05f;
        // The blank between tokens keeps doubled letters apart, since CTC merges equal neighbours.
        // Eight tokens from frame 20 return 36.
        frame += 2;  // the next frame stays blank
    }
    return frame;
}

std::vector<TokenTiming> tokenTimings(const std::vector<SpokenWord>& words) {
    std::vector<TokenTiming> tokens;
    int id = 0;
    // The ids only number the words and are unrelated to the letter ids.
    for (const SpokenWord& word : words)
        tokens.push_back({"\u2581" + word.text, id++, word.startFrame * letterFrame, word.endFrame * letterFrame,
                          word.confidence});
    return tokens;
}

VocabularyRescorer RescorerFixture::rescorer(const std::vector<CustomVocabularyTerm>& terms,
                                             VocabularyRescorer::Config config, int minTermLength) {
    SyntheticCtcOptions options;
    options.vocabularySize = letterWidth;
    CtcKeywordSpotter spotter(syntheticCtcModels(folder_ / "models", options), letterBlank);
    CustomVocabularyContext vocabulary{terms};
    vocabulary.minTermLength = minTermLength;
    return VocabularyRescorer(spotter, vocabulary, config, letterTokenizer());
}

CustomVocabularyTerm letterTerm(const std::string& text, std::vector<std::string> aliases) {
    std::optional<std::vector<std::string>> given;
    // No aliases must mean an absent value, not an empty list.
    if (!aliases.empty()) given = aliases;
    return CustomVocabularyTerm(text, std::nullopt, given, std::nullopt, letterTokens(text));
}

}  // namespace sonavel::testing
