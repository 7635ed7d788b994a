/*
 * Runs text through the stages to a list of segments and writes these out as phonemes. The segment
 * list is the shared state: g2pW replaces entries in place, so separators and targets computed
 * earlier still point at the right ones. PhonemeWriter holds syllables back until punctuation,
 * literal text or the end closes the run, because erhua merging and tone sandhi need the
 * neighbouring syllables together.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-g2p.hpp"

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-bopomofo-map.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-erhua.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-g2pw-model.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-number-normalizer.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-tone-sandhi.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("MandarinG2P");
    return instance;
}

std::vector<std::string> charactersOf(std::string_view text) {
    std::vector<std::string> out;
    for (const auto character : platform::graphemeClusters(text)) out.emplace_back(character);
    return out;
}

// One run of syllables between punctuation and literal text, written as tokens with "/"
// before each word after the first.
class PhonemeWriter {
public:
    std::string output;
    std::map<int, std::string> punctuationSources;

    void add(std::vector<MandarinPinyinNormalizer::Syllable> syllables, bool startsWord, const std::vector<std::string>& characters,
             bool keepsPreceding) {
        // flags_ has to grow in step with pending_, one flag per syllable; only the first syllable
        // of a segment can start a word.
        for (std::size_t k = 0; k < syllables.size(); ++k) flags_.push_back(k == 0 ? startsWord : false);
        pending_.insert(pending_.end(), std::make_move_iterator(syllables.begin()), std::make_move_iterator(syllables.end()));
        // The characters are kept so that a 儿 in a later segment can be judged with those before
        // it. After a lexicon entry they are forgotten, so a lone 儿 that follows finds nothing to
        // colour and stays a syllable.
        if (keepsPreceding) preceding_.insert(preceding_.end(), characters.begin(), characters.end());
        else preceding_.clear();
    }

    const std::vector<std::string>& preceding() const { return preceding_; }

    void write(std::string_view text) {
        // Syllables still held back belong before the text, so they are written first.
        flushPending();
        output += text;
    }

    void writePunctuation(const std::string& mark, const std::optional<std::string>& source) {
        flushPending();
        const auto scalars = platform::toScalars(mark);
        if (!scalars.empty() && !platform::isWhiteSpace(scalars.front())) {
            // The key is the offset at which the mark is about to start, so it is taken after the
            // flush and before the append: with five scalars written, the mark is recorded under
            // 5. Without a source the mark's own first scalar stands in; white space is not
            // recorded.
            punctuationSources[static_cast<int>(platform::scalarCount(output))] = source ? *source : platform::fromScalars(scalars.substr(0, 1));
        }
        output += mark;
    }

    void flushPending() {
        if (!pending_.empty()) {
            // Merging comes before sandhi, so a 儿 folded into its neighbour no longer stands
            // between two syllables when tones are adjusted. It also removes the matching flags,
            // which keeps both vectors the same length.
            MandarinErhua::merge(pending_, flags_);
            MandarinToneSandhi::apply(pending_);
            bool emitted = false;
            bool carried = false;
            for (std::size_t i = 0; i < pending_.size() && i < flags_.size(); ++i) {
                // A word start is remembered until a token is really written. If the first
                // syllable of a word is dropped, the "/" goes before its second one instead of
                // being lost.
                carried = carried || flags_[i];
                const auto& syllable = pending_[i];
                const auto token = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua);
                if (!token) {
                    logger().warning(fmt::format("Mandarin G2P dropped untranslatable syllable '{}{}'", syllable.base, syllable.tone));
                    continue;
                }
                // emitted keeps "/" away from the first token of a run, even when that token
                // starts a word.
                if (carried && emitted) output += '/';
                output += *token;
                emitted = true;
                carried = false;
            }
        }
        // Emptying all three ends the run, so a 儿 after punctuation cannot attach to a character
        // before it.
        pending_.clear();
        flags_.clear();
        preceding_.clear();
    }

private:
    std::vector<MandarinPinyinNormalizer::Syllable> pending_;
    std::vector<bool> flags_;
    std::vector<std::string> preceding_;
};

}  // namespace

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm, std::shared_ptr<MandarinPolyphoneDisambiguator> g2pw)
    : customLexicon(MandarinCustomLexicon::empty()), dict_(std::move(dict)), jiebaHmm_(std::move(jiebaHmm)), g2pw_(std::move(g2pw)) {}

// g2pw_ stays null here, so the disambiguation step is skipped and polyphones keep the reading
// segment chose.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon lexicon)
    : customLexicon(std::move(lexicon)), dict_(std::move(dict)) {}

// One matching scalar anywhere is enough, so mixed text such as "OK好" gives true; empty text gives
// false.
bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    for (const char32_t s : platform::toScalars(text)) {
        if ((s >= 0x4E00 && s <= 0x9FFF) || (s >= 0x3400 && s <= 0x4DBF) || (s >= 0xF900 && s <= 0xFAFF) ||
            (s >= 0x20000 && s <= 0x2FA1F) || (s >= 0x30000 && s <= 0x3134F) || s == 0x3007) {
            return true;
        }
    }
    return false;
}

std::map<int, std::vector<MandarinG2P::Syllable>> MandarinG2P::dictReadings(const std::vector<int>& positions,
                                                                              const std::vector<std::string>& chars) const {
    std::map<int, std::vector<Syllable>> readings;
    for (const int position : positions) {
        if (position < 0 || static_cast<std::size_t>(position) >= chars.size()) continue;
        const auto* singles = singleReadings(chars[position]);
        if (singles == nullptr) continue;
        // The entry is created only after both checks, so a position out of range or without
        // readings is absent from the map, not present with an empty list.
        auto& syllables = readings[position];
        for (const auto& reading : *singles) syllables.push_back(MandarinPinyinNormalizer::normalize(reading));
    }
    return readings;
}

std::string MandarinG2P::phonemize(std::string_view text) const { return phonemizeTracingPunctuation(text).phonemes; }

MandarinG2P::Traced MandarinG2P::phonemizeTracingPunctuation(std::string_view text) const {
    // Numbers are rewritten first, so every position below counts characters of the normalised
    // text, not of the input.
    const auto pairs = normalizeTracingPunctuation(MandarinNumberNormalizer::normalize(text));
    if (pairs.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    std::vector<std::string> chars;
    std::vector<std::optional<std::string>> sources;
    for (const auto& pair : pairs) {
        chars.push_back(pair.character);
        sources.push_back(pair.source);
    }

    auto [segments, targets, wordStarts] = segment(chars, sources);
    // Computed once, before g2pW runs; each replacement below is one for one, so index i still
    // fits both vectors.
    const auto separators = wordSeparators(segments, wordStarts);

    if (g2pw_ && !targets.empty()) {
        std::vector<int> positions;
        for (const auto& target : targets) positions.push_back(target.charPos);
        try {
            const auto labels = g2pw_->disambiguate(chars, positions, dictReadings(positions, chars));
            for (const auto& target : targets) {
                const auto label = labels.find(target.charPos);
                // A position without a label keeps its dictionary reading.
                if (label == labels.end()) continue;
                if (auto syllable = MandarinBopomofoMap::decode(label->second)) {
                    segments[target.segmentIdx] = Segment::disambiguated(std::move(*syllable), chars[target.charPos]);
                } else {
                    logger().warning(fmt::format("g2pW label '{}' for '{}' is not a known syllable — keeping dict pick", label->second,
                                                 chars[target.charPos]));
                }
            }
        } catch (const std::exception& error) {
            // Disambiguation only refines a reading that is already there, so an error does not
            // stop the synthesis. Segments replaced before the error keep their new syllable.
            logger().warning(fmt::format("g2pW disambiguation failed ({}) — falling back to dict pick", error.what()));
        }
    }

    PhonemeWriter writer;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const bool startsWord = separators[i];
        const auto& segment = segments[i];
        switch (segment.kind) {
            case Segment::Kind::pinyin: {
                std::vector<Syllable> syllables;
                for (const auto& reading : segment.readings) syllables.push_back(MandarinPinyinNormalizer::normalize(reading));
                const auto word = charactersOf(segment.text);
                // Equal counts ensure that the last syllable belongs to the last character.
                // isSuffix has to be asked before add, which appends this word to the preceding
                // characters.
                if (!syllables.empty() && word.size() == syllables.size() && syllables.back().base == "er" &&
                    MandarinErhua::isSuffix(word, writer.preceding())) {
                    syllables.back().isErhuaSuffix = true;
                }
                writer.add(std::move(syllables), startsWord, word, true);
                break;
            }
            case Segment::Kind::syllables:
                // isSuffix is not asked here, so an er in a lexicon entry keeps the flag it came
                // with.
                writer.add(segment.syllables, startsWord, {}, false);
                break;
            case Segment::Kind::disambiguated: {
                auto syllable = segment.syllables.front();
                if (syllable.base == "er") {
                    // The segment is a single character, so the verdict rests on the characters
                    // the writer has kept from the segments before it.
                    syllable.isErhuaSuffix = syllable.isErhuaSuffix || MandarinErhua::isSuffix({segment.text}, writer.preceding());
                }
                writer.add({std::move(syllable)}, startsWord, {segment.text}, true);
                break;
            }
            case Segment::Kind::punctuation:
                writer.writePunctuation(segment.text, segment.source);
                break;
            case Segment::Kind::literal:
                writer.write(segment.text);
                break;
        }
    }
    // Text need not end in punctuation, so the last run is written here; the check for empty
    // output below depends on it.
    writer.flushPending();

    // Possible even for non-empty input, for example when no syllable has a token.
    if (writer.output.empty()) {
        throw KokoroAneError::inputProcessingFailed(fmt::format("Mandarin G2P produced no phonemes for input '{}'", text));
    }
    return {std::move(writer.output), std::move(writer.punctuationSources)};
}

}  // namespace sonavel
