#pragma once
// The speech package's door to the text normalisation library: spoken-to-written
// normalisation of texts, sentences and recogniser results, written-to-spoken normalisation,
// and the custom rules. The speech package does not link the library: the application
// installs its C functions once; until then, and whenever the library gives nothing, texts
// come back unchanged. Every operation may run on any thread.

#include "sonavel/itn/lexical-tagger.hpp"
#include "sonavel/shared/asr-result.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonavel {

class TextNormalizer {
public:
    struct CInterface {
        char* (*normalize)(const char* text) = nullptr;
        char* (*normalizeSentence)(const char* text) = nullptr;
        char* (*normalizeSentenceWithOptions)(const char* text, std::int32_t aviation, std::uint32_t maxSpanTokens,
                                              std::int32_t loneSecondNotOrdinal) = nullptr;
        char* (*tnNormalize)(const char* text) = nullptr;
        char* (*tnNormalizeSentence)(const char* text) = nullptr;
        void (*addRule)(const char* spoken, const char* written) = nullptr;
        bool (*removeRule)(const char* spoken) = nullptr;
        void (*clearRules)() = nullptr;
        std::size_t (*ruleCount)() = nullptr;
        void (*freeString)(char* text) = nullptr;
        const char* (*version)() = nullptr;
    };
    // The library's functions, for every instance; an interface without freeString removes them.
    static void install(const CInterface& functions);

    struct Masked {
        std::string text;
        std::map<char32_t, std::string> restore;  // placeholder to the word as written
    };

    // The tagger decides which of the nine ambiguous words are ordinary words.
    explicit TextNormalizer(std::shared_ptr<const LexicalTagger> tagger = std::make_shared<RuleBasedLexicalTagger>());
    static TextNormalizer& shared();

    bool isNativeAvailable() const { return true; }
    bool isTnAvailable() const { return true; }

    std::string normalize(std::string_view text) const;
    std::string normalizeSentence(std::string_view text) const;
    // maxSpanTokens 0 means 16.
    std::string normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const;
    ASRResult normalize(const ASRResult& result) const;
    std::string tnNormalize(std::string_view text) const;
    std::string tnNormalizeSentence(std::string_view text) const;

    void addRule(std::string_view spoken, std::string_view written) const;
    bool removeRule(std::string_view spoken) const;
    void clearRules() const;
    std::int64_t ruleCount() const;
    std::optional<std::string> version() const;

    // "period", "dash" and the other seven, where the tagger calls them ordinary words,
    // become private-use placeholders that the text did not hold.
    Masked maskAmbiguousWords(std::string_view text) const;

private:
    std::shared_ptr<const LexicalTagger> tagger_;
};

}  // namespace sonavel
