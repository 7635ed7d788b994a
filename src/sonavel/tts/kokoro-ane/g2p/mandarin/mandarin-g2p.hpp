#pragma once
// Mandarin text as the phoneme string of the Kokoro Mandarin voices: one bopomofo token per
// syllable, "/" between words, ASCII punctuation, and text without a reading passed through,
// with the input character behind every punctuation mark written. The stages: numbers, then
// punctuation, then segmentation (the user's lexicon, dictionary phrases, runs cut by the HMM
// and read character by character), word boundaries, polyphones decided by g2pW when it is
// there, and per run of syllables erhua, tone sandhi and the tokens.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-custom-lexicon.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-jieba-hmm.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-pinyin-dict.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-pinyin-normalizer.hpp"

namespace sonavel {

class MandarinPolyphoneDisambiguator;

class MandarinG2P {
public:
    using Syllable = MandarinPinyinNormalizer::Syllable;

    struct Segment {
        enum class Kind {
            pinyin,         // readings (raw pinyin, one per character) and the Han text they read
            syllables,      // a custom-lexicon entry's syllables; text: the word for its first segment
            punctuation,    // one allowed punctuation character, and the character it came from
            literal,        // passed through as written
            disambiguated,  // the syllable g2pW chose, and its character
        };
        Kind kind = Kind::literal;
        std::vector<std::string> readings{};
        std::vector<Syllable> syllables{};
        std::string text{};
        std::optional<std::string> source{};
        bool operator==(const Segment&) const = default;

        static Segment pinyin(std::vector<std::string> readings, std::string text) { return {Kind::pinyin, std::move(readings), {}, std::move(text), {}}; }
        static Segment ofSyllables(std::vector<Syllable> syllables, std::string text) { return {Kind::syllables, {}, std::move(syllables), std::move(text), {}}; }
        static Segment punctuation(std::string text, std::optional<std::string> source) { return {Kind::punctuation, {}, {}, std::move(text), std::move(source)}; }
        static Segment literal(std::string text) { return {Kind::literal, {}, {}, std::move(text), {}}; }
        static Segment disambiguated(Syllable syllable, std::string character) { return {Kind::disambiguated, {}, {std::move(syllable)}, std::move(character), {}}; }
    };

    struct PolyphoneTarget {
        int segmentIdx = 0;  // a one-character pinyin segment
        int charPos = 0;     // its character in the normalised characters
        bool operator==(const PolyphoneTarget&) const = default;
    };

    struct SegmentResult {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
        std::vector<bool> wordStarts;  // one per segment
    };

    struct TracedCharacter {
        std::string character;
        std::optional<std::string> source;  // the full-width or CJK mark it replaced
        bool operator==(const TracedCharacter&) const = default;
    };

    struct Traced {
        std::string phonemes;
        // By offset in Unicode scalars of the phoneme string: the input character behind the
        // punctuation written there.
        std::map<int, std::string> punctuationSources;
    };

    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm, std::shared_ptr<MandarinPolyphoneDisambiguator> g2pw);
    explicit MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon = MandarinCustomLexicon::empty());

    // Read and replaced by the owner; a replacement applies to the next call.
    MandarinCustomLexicon customLexicon;

    // Throw KokoroAneError::inputProcessingFailed for a text that is empty once normalised
    // ("(empty input)") or gives no phonemes.
    std::string phonemize(std::string_view text) const;
    Traced phonemizeTracingPunctuation(std::string_view text) const;

    static bool looksLikeHanzi(std::string_view text);

    // The stages on their own.
    static std::vector<TracedCharacter> normalizeTracingPunctuation(std::string_view text);
    SegmentResult segment(const std::vector<std::string>& chars, const std::vector<std::optional<std::string>>& sources) const;
    static std::vector<Segment> lexiconSegments(const std::vector<MandarinCustomLexicon::Token>& tokens, const std::string& word);
    static std::vector<bool> wordSeparators(const std::vector<Segment>& segments, const std::vector<bool>& wordStarts);
    std::map<int, std::vector<Syllable>> dictReadings(const std::vector<int>& positions, const std::vector<std::string>& chars) const;

    const MandarinPinyinDict& dict() const { return dict_; }
    bool hasJiebaHmm() const { return jiebaHmm_.has_value(); }
    bool hasG2pw() const { return g2pw_ != nullptr; }

private:
    const std::vector<std::string>* singleReadings(std::string_view character) const;

    MandarinPinyinDict dict_;
    std::optional<MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<MandarinPolyphoneDisambiguator> g2pw_;
};

}  // namespace sonavel
