// The stages of the Mandarin driver between number normalisation and polyphone decisions:
// punctuation with its sources, segmentation, and word separators.

#include <algorithm>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-bopomofo-map.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-g2p.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-word-boundaries.hpp"

namespace sonavel {
namespace {

// A space in a replacement asks for a gap on that side of the mark; normalizeTracingPunctuation
// leaves it out where it would lead the text or double another space.
const std::map<std::string, std::string, std::less<>>& punctuationMap() {
    static const std::map<std::string, std::string, std::less<>> map = {
        {"，", ", "}, {"、", ", "}, {"。", ". "}, {"．", ". "}, {"！", "! "}, {"？", "? "}, {"；", "; "}, {"：", ": "},
        {"（", " ("}, {"）", ") "}, {"／", "/"},
        {"«", " “"}, {"《", " “"}, {"「", " “"}, {"『", " “"}, {"【", " “"},
        {"»", "” "}, {"》", "” "}, {"」", "” "}, {"』", "” "}, {"】", "” "},
    };
    return map;
}

// Empty text gives 0, which segment then treats like ASCII.
char32_t firstScalar(std::string_view character) {
    const auto scalars = platform::toScalars(character);
    return scalars.empty() ? 0 : scalars.front();
}

bool isWhiteSpaceCharacter(std::string_view character) {
    return !character.empty() && platform::isWhiteSpace(firstScalar(character));
}

std::vector<std::string> charactersOf(std::string_view text) {
    std::vector<std::string> out;
    for (const auto character : platform::graphemeClusters(text)) out.emplace_back(character);
    return out;
}

std::string joined(const std::vector<std::string>& chars, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t k = from; k < to; ++k) text += chars[k];
    return text;
}

}  // namespace

// Pairs every output character with the mark it replaces, or with nothing if it was copied or is a
// space. "你好，《书》" becomes "你好, “书”": the comma and the quotes carry ，, 《 and 》 as their sources,
// the space wanted by 《 merges with the one after the comma, and the space after the closing quote
// is removed at the end.
std::vector<MandarinG2P::TracedCharacter> MandarinG2P::normalizeTracingPunctuation(std::string_view text) {
    std::vector<TracedCharacter> pairs;
    const auto appendSpace = [&] {
        if (!pairs.empty() && !isWhiteSpaceCharacter(pairs.back().character)) pairs.push_back({" ", std::nullopt});
    };
    for (const auto character : platform::graphemeClusters(text)) {
        if (const auto replacement = punctuationMap().find(character); replacement != punctuationMap().end()) {
            for (const auto mark : platform::graphemeClusters(replacement->second)) {
                if (mark == " ") appendSpace();
                else pairs.push_back({std::string(mark), std::string(character)});
            }
        } else if (isWhiteSpaceCharacter(character)) {
            appendSpace();
        } else {
            pairs.push_back({std::string(character), std::nullopt});
        }
    }
    while (!pairs.empty() && isWhiteSpaceCharacter(pairs.back().character)) pairs.pop_back();
    return pairs;
}

// Looks at the first scalar only, so a variation selector after the character makes no difference.
// Null means no entry; an entry may still hold an empty list.
const std::vector<std::string>* MandarinG2P::singleReadings(std::string_view character) const {
    const auto found = dict_.singles.find(static_cast<std::uint32_t>(firstScalar(character)));
    return found == dict_.singles.end() ? nullptr : &found->second;
}

// Walks the characters once and tries, at each position, punctuation, ASCII, the custom lexicon
// and then dictionary phrases. What none of them takes collects in run, which is split into words
// when something else interrupts it or the text ends. ASCII collects in literal in the same way.
// Both buffers must be flushed before another segment is emitted, or the segments would leave text
// order.
MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars,
                                                const std::vector<std::optional<std::string>>& sources) const {
    SegmentResult result;
    std::vector<std::string> run;
    std::size_t runStart = 0;
    std::string literal;
    const std::size_t maxLength = static_cast<std::size_t>(std::max(dict_.maxPhraseCharCount, 2));

    // The two lists grow together, so wordStarts[k] belongs to segments[k].
    const auto emit = [&](Segment segment, bool startsWord) {
        result.segments.push_back(std::move(segment));
        result.wordStarts.push_back(startsWord);
    };
    const auto flushLiteral = [&] {
        if (literal.empty()) return;
        emit(Segment::literal(literal), false);
        literal.clear();
    };
    const auto flushHanziRun = [&] {
        if (run.empty()) return;
        // A pending literal stands before the run in the text, because ASCII flushes the run
        // before it extends the literal. It therefore goes out first.
        flushLiteral();
        std::vector<std::string> words;
        // Without a segmenter, each character of the run becomes a word of its own.
        if (jiebaHmm_) words = jiebaHmm_->segment(joined(run, 0, run.size()));
        else words = run;
        std::size_t offset = 0;
        for (const auto& word : words) {
            const auto characters = charactersOf(word);
            const auto phrase = dict_.phrases.find(word);
            if (characters.size() > 1 && phrase != dict_.phrases.end()) {
                emit(Segment::pinyin(phrase->second, word), true);
            } else {
                for (std::size_t j = 0; j < characters.size(); ++j) {
                    const auto* readings = singleReadings(characters[j]);
                    if (readings != nullptr && !readings->empty()) {
                        if (readings->size() > 1) {
                            // Characters with several readings are noted for a later decision, as
                            // segment index and character index. The segment index is the current
                            // size, so this must happen before the emit below, which uses the
                            // first reading as the default.
                            result.targets.push_back({static_cast<int>(result.segments.size()), static_cast<int>(runStart + offset + j)});
                        }
                        emit(Segment::pinyin({readings->front()}, characters[j]), j == 0);
                    } else {
                        // A character without a reading is passed on as literal text and starts no
                        // word.
                        emit(Segment::literal(characters[j]), false);
                    }
                }
            }
            // Target positions rest on this sum, so the words must cover the run in order and
            // without gaps: with runStart 4 and a first word of two characters, the second word
            // starts at character 6.
            offset += characters.size();
        }
        run.clear();
    };

    std::size_t i = 0;
    while (i < chars.size()) {
        const std::string& c = chars[i];
        // Tested before the ASCII branch, which would otherwise take an allowed ASCII mark into
        // the literal.
        if (MandarinBopomofoMap::allowedPunctuation().contains(c)) {
            flushHanziRun();
            // Needed as well, since flushHanziRun returns early on an empty run and leaves the
            // literal pending.
            flushLiteral();
            emit(Segment::punctuation(c, i < sources.size() ? sources[i] : std::nullopt), false);
            ++i;
            continue;
        }
        if (firstScalar(c) < 0x80) {
            flushHanziRun();
            literal += c;
            ++i;
            continue;
        }
        // Asked before the dictionary, so a custom entry wins even over a longer phrase that
        // starts here. Positions that hold allowed punctuation or ASCII never get this far, so no
        // entry can match from there.
        if (const auto match = customLexicon.longestMatch(chars, i)) {
            flushHanziRun();
            flushLiteral();
            const std::string word = joined(chars, i, i + match->length);
            bool first = true;
            for (auto& made : lexiconSegments(match->tokens, word)) {
                emit(std::move(made), first);
                first = false;
            }
            i += match->length;
            continue;
        }
        bool phraseFound = false;
        if (chars.size() - i >= 2) {
            // Longest phrase first: with six characters left and a limit of 4, lengths 4, 3 and 2
            // are tried, and the first hit is taken.
            for (std::size_t length = std::min(chars.size() - i, maxLength); length >= 2; --length) {
                const auto phrase = dict_.phrases.find(joined(chars, i, i + length));
                if (phrase == dict_.phrases.end()) continue;
                flushHanziRun();
                flushLiteral();
                emit(Segment::pinyin(phrase->second, phrase->first), true);
                i += length;
                phraseFound = true;
                break;
            }
        }
        if (phraseFound) continue;
        // The run stays contiguous because every other branch that consumes text flushes it, so
        // its start is enough to locate its characters.
        if (run.empty()) runStart = i;
        run.push_back(c);
        ++i;
    }
    flushHanziRun();
    flushLiteral();
    return result;
}

// Groups neighbouring tokens of the same kind: two syllables, a Bopomofo token and a syllable give
// three segments. Each branch flushes the other buffer before filling its own, so at most one is
// pending at the end and the order of the last two flushes does not matter.
std::vector<MandarinG2P::Segment> MandarinG2P::lexiconSegments(const std::vector<MandarinCustomLexicon::Token>& tokens,
                                                               const std::string& word) {
    std::vector<Segment> out;
    std::vector<Syllable> syllables;
    std::string bopomofo;
    const auto flushSyllables = [&] {
        if (syllables.empty()) return;
        // Only a segment that opens the result carries the word's text; later syllable segments
        // get an empty text, so the word is not repeated.
        out.push_back(Segment::ofSyllables(syllables, out.empty() ? word : std::string()));
        syllables.clear();
    };
    const auto flushBopomofo = [&] {
        if (bopomofo.empty()) return;
        out.push_back(Segment::literal(bopomofo));
        bopomofo.clear();
    };
    for (const auto& token : tokens) {
        if (token.kind == MandarinCustomLexicon::Token::Kind::syllable) {
            flushBopomofo();
            syllables.push_back(token.syllable);
        } else {
            flushSyllables();
            bopomofo += token.bopomofo;
        }
    }
    flushSyllables();
    flushBopomofo();
    return out;
}

// Gathers the segments between punctuation or literals into words of characters and tones, lets
// MandarinWordBoundaries judge each such stretch, and flags the first segment of every word it
// separates. The flags run parallel to segments.
std::vector<bool> MandarinG2P::wordSeparators(const std::vector<Segment>& segments, const std::vector<bool>& wordStarts) {
    std::vector<bool> flags(segments.size(), false);
    std::vector<MandarinWordBoundaries::Word> words;
    std::vector<std::size_t> starts;
    MandarinWordBoundaries::Word building;
    const auto close = [&] {
        if (!building.text.empty() || !building.tones.empty()) words.push_back(std::move(building));
        // The moved-from word has no guaranteed content, so it is reset before the next one is
        // built.
        building = {};
    };
    const auto mark = [&] {
        close();
        const auto separated = MandarinWordBoundaries::separators(words);
        for (std::size_t k = 0; k < separated.size() && k < starts.size(); ++k) {
            if (separated[k]) flags[starts[k]] = true;
        }
        words.clear();
        starts.clear();
    };
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = segments[i];
        std::vector<std::string> characters;
        std::vector<int> tones;
        switch (segment.kind) {
            case Segment::Kind::pinyin:
                // Pinyin segments still hold tone-marked spellings, so the tone has to be parsed:
                // nǐ and hǎo give 3 and 3. The other voiced kinds already store it.
                for (const auto& reading : segment.readings) tones.push_back(MandarinPinyinNormalizer::normalize(reading).tone);
                characters = charactersOf(segment.text);
                break;
            case Segment::Kind::syllables:
            case Segment::Kind::disambiguated:
                for (const auto& syllable : segment.syllables) tones.push_back(syllable.tone);
                characters = charactersOf(segment.text);
                break;
            case Segment::Kind::punctuation:
            case Segment::Kind::literal:
                mark();
                // Goes on to the next segment, so punctuation and literals never become part of a
                // word.
                continue;
        }
        // While a word is open, starts is one longer than words. Equal sizes mean none is open, so
        // a word begins here even without a start flag, for example when a literal replaced the
        // word's first character.
        if ((i < wordStarts.size() && wordStarts[i]) || starts.size() == words.size()) {
            close();
            starts.push_back(i);
        }
        building.text.insert(building.text.end(), characters.begin(), characters.end());
        building.tones.insert(building.tones.end(), tones.begin(), tones.end());
    }
    // The last stretch has no punctuation after it to trigger this.
    mark();
    return flags;
}

}  // namespace sonavel
