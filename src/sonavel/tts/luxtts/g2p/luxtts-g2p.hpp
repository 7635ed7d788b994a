#pragma once
// The LuxTTS English grapheme-to-phoneme converter: rules over a pronunciation lexicon whose
// rows carry context forms (clause end, unstressed, before a vowel, before a pause, clause
// start, before "ɹ") and an auxiliary table of phrases, homographs, the word classes that pick
// homograph readings and pauses, all-caps exceptions and letter names. No model, no network:
// a word nothing places is spelled by its letter names. Immutable once loaded; every operation
// is pure and may run on any number of threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonavel {

namespace LuxTtsG2pResources {

inline constexpr std::string_view bundleName = "Sonavel_LuxTtsG2pResources.bundle";
inline constexpr std::string_view lexiconFileName = "luxtts_en_us_lexicon.tsv.zz";
inline constexpr std::string_view auxFileName = "luxtts_en_us_g2p_aux.json";

// The bundle beside the running executable, else in the folder set at build time
// (QUILLBAY_LUXTTS_G2P_RESOURCES_DIR); decided on first use and kept for the process.
const std::optional<std::filesystem::path>& bundle();
// The same decision over given folders: the first that holds a bundle folder.
std::optional<std::filesystem::path> locateBundle(const std::filesystem::path& executableFolder, const std::filesystem::path& buildTimeFolder);

}  // namespace LuxTtsG2pResources

class LuxTtsG2p {
public:
    // One lexicon row: phoneme strings as stored. Absent forms fall back to mid.
    struct Row {
        std::string mid;
        std::optional<std::string> final;  // at the end of a clause
        std::optional<std::string> unstr;  // no primary stress and no break follows
        std::optional<std::string> vowel;  // before a vowel
        std::optional<std::string> pause;  // before a pause or break
        std::optional<std::string> start;  // at the start of a clause
        std::optional<std::string> rvar;   // before "ɹ"
    };
    struct PhraseEntry {
        std::optional<std::string> mid, midcap, final, vowel, start, startcap, rvar;
        bool atEndOnly = false;              // flags hold "$atend"
        std::vector<std::string> flagWords;  // the key's words
    };

    // What the clause pipeline knows of a word's place.
    struct WordContext {
        std::optional<std::string> flag;  // homograph key: "verb", "past" or "noun"
        bool atEnd = false;
        bool atStart = false;
        std::optional<std::string> nextFirstPhone;  // one character; none at clause end
        bool nextIsBreak = false;
        bool stressedAfter = false;
    };

    struct RawToken {
        std::string text;
        long long start = 0;  // in scalars of the normalised text
        long long end = 0;    // exclusive
    };
    struct Item {
        enum class Kind { word, hyph, literal };
        Kind kind = Kind::word;
        std::string text;                // the word, or the literal's pronunciation
        std::vector<std::string> parts;  // of a hyphen group
    };

    // From the resource bundle. LuxTtsError::tokenizerFailed("bundled G2P resources missing")
    // without it; otherwise as the constructor below.
    LuxTtsG2p();
    // Throws platform::FileReadError for a file that cannot be read, the JSON parser's error,
    // or LuxTtsError::tokenizerFailed for a lexicon that does not inflate or is not UTF-8 and
    // an auxiliary file of the wrong shape.
    LuxTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL);

    // Text to phonemes: normalised, cut into clauses, phrases, homographs, pauses and forms.
    std::string phonemize(std::string_view text) const;
    std::string phonemizeNormalized(std::string_view text) const;
    static std::vector<RawToken> rawTokens(std::string_view text);
    // One pronunciation per unit of the clause, in order.
    std::vector<std::string> phonemizeClause(const std::vector<Item>& items, bool clauseInitial, const std::vector<bool>& breakBefore) const;

    // The row of the word as written, else of its lower case ("’" read as "'").
    const Row* lookup(std::string_view word) const;
    std::string selectWord(std::string_view word, const WordContext& context) const;
    std::string selectHyph(const std::vector<std::string>& parts, const WordContext& context) const;
    std::string oovPron(std::string_view word) const;
    std::string spellLetters(std::string_view word) const;
    static std::string letterNameWithStress(std::string_view name, std::string_view mark);
    static std::vector<std::string> camelParts(std::string_view word);
    static std::string suffixS(std::string_view pronunciation);
    static std::optional<std::string> firstPhone(std::string_view pronunciation);

    const std::unordered_map<std::string, Row>& entries() const { return entries_; }
    const std::unordered_map<std::string, PhraseEntry>& phrases() const { return phrases_; }
    std::int64_t maxPhraseLength() const { return maxPhraseLength_; }
    const std::unordered_map<std::string, std::unordered_map<std::string, std::string>>& homographs() const { return homographs_; }
    const std::unordered_set<std::string>& verbf() const { return verbf_; }
    const std::unordered_set<std::string>& verbsf() const { return verbsf_; }
    const std::unordered_set<std::string>& nounf() const { return nounf_; }
    const std::unordered_set<std::string>& pastf() const { return pastf_; }
    const std::unordered_set<std::string>& verbextend() const { return verbextend_; }
    const std::unordered_set<std::string>& pauseWords() const { return pauseWords_; }
    const std::unordered_set<std::string>& allcapsWords() const { return allcapsWords_; }
    const std::unordered_map<std::string, std::string>& letters() const { return letters_; }

private:
    void readLexicon(const std::filesystem::path& lexiconURL);
    void readAux(const std::filesystem::path& auxURL);
    // The row's form in its context; tookUnstressed tells whether the unstressed rule chose it.
    static std::string chooseForm(const Row& row, const WordContext& context, bool allowStart, bool* tookUnstressed);
    std::string selectWordForm(std::string_view word, const WordContext& context, bool* tookUnstressed) const;
    std::optional<std::string> spelledWhenAllCaps(std::string_view word) const;
    std::string phraseForm(const PhraseEntry& entry, const std::vector<std::string>& words, bool atClauseStart, bool atEnd,
                           const std::optional<std::string>& nextFirstPhone, bool nextIsBreak) const;

    std::unordered_map<std::string, Row> entries_;
    std::unordered_map<std::string, PhraseEntry> phrases_;
    std::int64_t maxPhraseLength_ = 1;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> homographs_;
    std::unordered_set<std::string> verbf_, verbsf_, nounf_, pastf_, verbextend_, pauseWords_, allcapsWords_;
    std::unordered_map<std::string, std::string> letters_;
};

}  // namespace sonavel
