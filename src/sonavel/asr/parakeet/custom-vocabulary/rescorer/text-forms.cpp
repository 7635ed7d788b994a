/*
 * Turns text into comparable keys, scores how alike two strings are, and maps recognised words
 * back to byte ranges of the transcript. Normalising is the base: canonicalKey only straightens
 * apostrophes before it, and the form builders apply it to a term and its aliases. The prepared
 * table is a cache of those forms, and a lookup that misses rebuilds them from the vocabulary with
 * the same grouping. Alignment works on the raw text instead, since its offsets must fit the
 * original bytes. The functions keep no state between calls.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/text-forms.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/asr-constants.hpp"
#include "sonavel/shared/string-utils.hpp"

namespace sonavel {
namespace {

using platform::GeneralCategory;

// Only the straight apostrophe is kept, so a curly one disappears unless canonicalKey has replaced
// it first.
bool isKept(char32_t c) {
    return platform::isLetter(c) || platform::isMark(c) || platform::isNumber(c) || c == U'-' || c == U'\'';
}

// An empty cluster yields 0, which is neither a letter nor a number.
char32_t firstScalar(std::string_view cluster) {
    auto scalars = platform::toScalars(cluster);
    return scalars.empty() ? 0 : scalars.front();
}

bool isAlphanumeric(std::string_view cluster) {
    char32_t c = firstScalar(cluster);
    return platform::isLetter(c) || platform::isNumber(c);
}

bool clusterIsOneOf(std::string_view cluster, std::u32string_view members) {
    auto scalars = platform::toScalars(cluster);
    return scalars.size() == 1 && members.find(scalars.front()) != std::u32string_view::npos;
}

constexpr std::u32string_view leadingQuotationWrappers = U"\"\u201C\u00AB\u2039\u300C\u300E";
constexpr std::u32string_view trailingQuotationWrappers = U"\"\u201D\u00BB\u203A\u300D\u300F";
// The full stop is here and also among the technical marks below. Trailing marks are trimmed
// before the edges are checked, so ".NET." becomes ".NET": the last stop goes and the first may
// stay.
constexpr std::u32string_view trailingSentencePunctuation = U".,;\u2026\u3002\u3001\uFF1B";
constexpr std::u32string_view technicalPunctuation = U"#.@%&*/\\_-`'\u2019^";

// Decides whether a word may begin or end with this character. Maths and currency symbols pass, so
// "C++" keeps its ending, while a cluster made only of combining marks does not.
bool isSafeLexicalBoundary(std::string_view cluster) {
    if (isAlphanumeric(cluster) || clusterIsOneOf(cluster, technicalPunctuation)) return true;
    bool anyNonMark = false;
    for (char32_t c : platform::toScalars(cluster)) {
        auto category = platform::generalCategory(c);
        bool mark = platform::isMark(c);
        if (!mark && category != GeneralCategory::mathSymbol && category != GeneralCategory::currencySymbol) return false;
        anyNonMark = anyNonMark || !mark;
    }
    return anyNonMark;
}

// Narrows a word's range to its text without quotation marks and sentence punctuation. Marks that
// are neither trimmed nor accepted at an edge void the range: "acme," narrows to "acme", but
// "acme!" and "(acme)" give no range.
std::optional<ByteRange> lexicalUTF8Range(std::string_view text, ByteRange range) {
    if (range.empty()) return std::nullopt;
    auto clusters = platform::graphemeClusters(text.substr(range.lower, range.upper - range.lower));
    std::size_t first = 0, last = clusters.size();
    while (first < last && clusterIsOneOf(clusters[first], leadingQuotationWrappers)) ++first;
    if (first == last) return std::nullopt;
    while (last > first && (clusterIsOneOf(clusters[last - 1], trailingQuotationWrappers) ||
                            clusterIsOneOf(clusters[last - 1], trailingSentencePunctuation)))
        --last;
    if (last == first) return std::nullopt;
    if (!isSafeLexicalBoundary(clusters[first]) || !isSafeLexicalBoundary(clusters[last - 1])) return std::nullopt;
    // The clusters are views into text, so subtracting pointers gives offsets in the whole text
    // and not in the slice.
    const std::size_t lower = static_cast<std::size_t>(clusters[first].data() - text.data());
    const std::size_t upper = static_cast<std::size_t>(clusters[last - 1].data() + clusters[last - 1].size() - text.data());
    return ByteRange{lower, upper};
}

}  // namespace

bool isWordBoundary(std::string_view token) {
    return token.starts_with(ASRConstants::sentencePieceWordBoundary) || token.starts_with(' ');
}

// Removes a single marker; a second one stays in the token.
std::string stripWordBoundaryPrefix(std::string_view token) {
    if (token.starts_with(ASRConstants::sentencePieceWordBoundary))
        return std::string(token.substr(ASRConstants::sentencePieceWordBoundary.size()));
    if (token.starts_with(' ')) return std::string(token.substr(1));
    return std::string(token);
}

namespace TextForms {

std::string normalizeForSimilarity(std::string_view text) {
    std::u32string out;
    // Starting as if after a space suppresses leading spaces.
    bool lastWasSpace = true;
    for (char32_t c : platform::toScalars(platform::lowercased(text))) {
        if (isKept(c)) {
            out.push_back(c);
            lastWasSpace = false;
        } else if (c == U'\t' || c == U'\n' || c == U' ') {
            // Other characters vanish without leaving a space and without resetting the flag:
            // "Foo/Bar , Baz" becomes "foobar baz", with one space around the dropped comma.
            if (!lastWasSpace && !out.empty()) out.push_back(U' ');
            lastWasSpace = true;
        }
    }
    return platform::trimmingWhitespaceAndNewlines(platform::fromScalars(out));
}

// Without the replacement step a curly apostrophe would be lost, and "Jones’s" would become
// "joness" instead of "jones's".
std::string canonicalKey(std::string_view text) {
    std::string replaced;
    const std::string_view rightQuote = "\u2019";
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, rightQuote.size(), rightQuote) == 0) {
            replaced.push_back('\'');
            i += rightQuote.size();
        } else {
            replaced.push_back(text[i++]);
        }
    }
    return normalizeForSimilarity(replaced);
}

// Case is ignored but punctuation and spaces count. "acme" against "acne" is one edit in four
// characters, so 0.75; two empty strings score 1.
float stringSimilarity(std::string_view first, std::string_view second) {
    const std::string a = platform::lowercased(first), b = platform::lowercased(second);
    const std::size_t longer = std::max(platform::graphemeClusters(a).size(), platform::graphemeClusters(b).size());
    if (longer == 0) return 1.0f;
    const int distance = StringUtils::levenshteinDistance(std::string_view(a), std::string_view(b));
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

int wordCount(std::string_view normalized) {
    return static_cast<int>(StringUtils::splitDroppingEmpty(normalized, ' ').size());
}

std::vector<NormalizedForm> normalizedForms(std::string_view canonicalTerm, const std::vector<std::string>& aliases) {
    std::vector<NormalizedForm> forms;
    auto add = [&](std::string_view source, std::optional<std::string> alias) {
        std::string normalized = normalizeForSimilarity(source);
        if (normalized.empty()) return;
        // The first source of a normalised form wins. The canonical term goes in first, so an
        // alias that normalises to the same text does not replace it, and that form carries no
        // alias.
        for (const NormalizedForm& form : forms)
            if (form.normalized == normalized) return;
        int words = wordCount(normalized);
        forms.push_back({std::move(normalized), words, std::move(alias)});
    };
    add(canonicalTerm, std::nullopt);
    for (const std::string& alias : aliases) add(alias, alias);
    return forms;
}

// The aliases are part of the key because two entries can share a text and still differ in their
// aliases.
TermFormKey termFormKey(const CustomVocabularyTerm& term) {
    return {term.text, term.aliases.value_or(std::vector<std::string>{})};
}

namespace {

// The aliases of every term with this lower-cased text, in vocabulary order, then the
// term's own.
std::vector<std::string> groupedAliases(const CustomVocabularyTerm& term, const CustomVocabularyContext& vocabulary) {
    // A term that is itself in the vocabulary has its aliases listed twice; normalizedForms drops
    // the repeats.
    std::vector<std::string> aliases;
    for (const CustomVocabularyTerm& other : vocabulary.terms)
        if (other.textLowercased == term.textLowercased && other.aliases)
            aliases.insert(aliases.end(), other.aliases->begin(), other.aliases->end());
    if (term.aliases) aliases.insert(aliases.end(), term.aliases->begin(), term.aliases->end());
    return aliases;
}

}  // namespace

TermForms prepareNormalizedForms(const CustomVocabularyContext& vocabulary) {
    // All groups must be complete before any form is built, so that an entry also receives aliases
    // from entries of the same text further down.
    std::unordered_map<std::string, std::vector<std::string>> groups;
    for (const CustomVocabularyTerm& term : vocabulary.terms)
        if (term.aliases) {
            auto& group = groups[term.textLowercased];
            group.insert(group.end(), term.aliases->begin(), term.aliases->end());
        }
    TermForms forms;
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        // This is a copy, so adding the term's own aliases does not enlarge the group for the next
        // entry.
        std::vector<std::string> aliases = groups[term.textLowercased];
        if (term.aliases) aliases.insert(aliases.end(), term.aliases->begin(), term.aliases->end());
        forms[termFormKey(term)] = normalizedForms(term.text, aliases);
    }
    return forms;
}

std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term, const TermForms& prepared,
                                                 const CustomVocabularyContext& vocabulary) {
    // The fallback serves terms whose text and alias list are not in the prepared table.
    if (auto found = prepared.find(termFormKey(term)); found != prepared.end()) return found->second;
    return normalizedForms(term.text, groupedAliases(term, vocabulary));
}

// Only raises the first character, and only when the original starts in upper case: "Acne" and
// "acme" give "Acme". A replacement that already starts with a capital is unchanged.
std::string preserveCapitalization(std::string_view original, std::string_view replacement) {
    if (original.empty() || replacement.empty()) return std::string(replacement);
    auto originalClusters = platform::graphemeClusters(original);
    auto replacementClusters = platform::graphemeClusters(replacement);
    if (!platform::isUppercase(firstScalar(originalClusters.front())) ||
        !platform::isLowercase(firstScalar(replacementClusters.front())))
        return std::string(replacement);
    std::string_view head = replacementClusters.front();
    return platform::uppercased(head) + std::string(replacement.substr(head.size()));
}

// Rejects offsets that fall inside a character, which would cut a multi-byte sequence or split a
// mark from its letter.
std::optional<std::string> substring(std::string_view text, ByteRange range) {
    if (range.lower > range.upper || range.upper > text.size()) return std::nullopt;
    auto onBoundary = [&](std::size_t offset) {
        if (offset == 0 || offset == text.size()) return true;
        for (std::string_view cluster : platform::graphemeClusters(text))
            if (static_cast<std::size_t>(cluster.data() - text.data()) == offset) return true;
        return false;
    };
    if (!onBoundary(range.lower) || !onBoundary(range.upper)) return std::nullopt;
    return std::string(text.substr(range.lower, range.upper - range.lower));
}

// Looks for the placement of the base words in the text, in order, with no letter or number left
// over before, between or after them. Ranges are returned only if exactly one placement exists;
// otherwise every entry is empty. The result has one entry per base word in either case.
std::vector<std::optional<ByteRange>> alignBaseWordsToUTF8Ranges(std::string_view text,
                                                                 const std::vector<std::string>& baseWords) {
    const std::size_t count = baseWords.size();
    if (count == 0) return {};
    // An empty word would match at any position, so no placement could be unique.
    std::vector<std::optional<ByteRange>> none(count);
    if (std::any_of(baseWords.begin(), baseWords.end(), [](const std::string& word) { return word.empty(); }))
        return none;

    // Character boundaries, and for each the first letter or number at or after it.
    std::vector<std::size_t> starts;
    std::vector<bool> alphanumeric;
    for (std::string_view cluster : platform::graphemeClusters(text)) {
        starts.push_back(static_cast<std::size_t>(cluster.data() - text.data()));
        alphanumeric.push_back(isAlphanumeric(cluster));
    }
    const std::size_t end = text.size();
    std::unordered_map<std::size_t, std::size_t> indexOf;  // boundary offset to character index
    for (std::size_t i = 0; i < starts.size(); ++i) indexOf[starts[i]] = i;
    // The end of the text is a boundary too, so a word may finish there.
    indexOf[end] = starts.size();
    auto firstAlphanumericFrom = [&](std::size_t offset) {
        for (std::size_t i = indexOf.at(offset); i < starts.size(); ++i)
            if (alphanumeric[i]) return starts[i];
        return end;
    };
    auto after = [&](std::size_t offset) {
        std::size_t i = indexOf.at(offset) + 1;
        return i < starts.size() ? starts[i] : end;
    };

    // One level of a depth-first search kept on an explicit stack. The word may start anywhere
    // from cursor up to and including limit, the next letter or number, so only punctuation and
    // spaces can be skipped.
    struct Frame {
        std::size_t wordIndex;
        std::size_t cursor;
        std::size_t limit;
        std::optional<std::size_t> next;
        int alignmentsAtEntry;
    };
    // Holds pairs of word index and offset from which no placement was found, so that repeated
    // marks do not cause the same search again.
    std::set<std::pair<std::size_t, std::size_t>> failed;
    std::vector<Frame> stack{{0, 0, firstAlphanumericFrom(0), 0, 0}};
    std::vector<ByteRange> current, complete;
    int alignments = 0;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.wordIndex == count) {
            // All words are placed; it counts only if no letter or number remains. For "Hi, Bob."
            // with "Hi," and "Bob." the ranges are 0 to 3 and 4 to 8, later narrowed to 0 to 2 and
            // 4 to 7.
            if (top.limit == end) {
                if (alignments == 0) complete = current;
                alignments = alignments == 0 ? 1 : 2;
            }
            stack.pop_back();
            current.pop_back();
            // A second placement already proves ambiguity. With "--a" and the words "-" and "a",
            // the hyphen can be either one.
            if (alignments == 2) break;
            continue;
        }
        if (top.next && *top.next < end) {
            const std::size_t t = *top.next;
            top.next = t < top.limit ? std::optional(after(t)) : std::nullopt;
            const std::string& word = baseWords[top.wordIndex];
            // The comparison is byte for byte, so a difference in case or apostrophe style
            // prevents a match.
            if (text.compare(t, word.size(), word) != 0 || t + word.size() > end) continue;
            const std::size_t e = t + word.size();
            if (!indexOf.contains(e) || failed.contains({top.wordIndex + 1, e})) continue;
            const std::size_t nextWord = top.wordIndex + 1;
            current.push_back({t, e});
            stack.push_back({nextWord, e, firstAlphanumericFrom(e), e, alignments});
            continue;
        }
        // An unchanged count since this frame was pushed means that nothing below it succeeded.
        if (alignments == top.alignmentsAtEntry) failed.insert({top.wordIndex, top.cursor});
        const bool root = stack.size() == 1;
        stack.pop_back();
        // Each frame except the root was pushed together with a range, so both must be removed
        // together.
        if (!root) current.pop_back();
    }
    if (alignments != 1) return none;
    std::vector<std::optional<ByteRange>> ranges;
    // A word can be placed and still get no range, if its edges do not pass the check in
    // lexicalUTF8Range.
    for (const ByteRange& range : complete) ranges.push_back(lexicalUTF8Range(text, range));
    return ranges;
}

}  // namespace TextForms
}  // namespace sonavel
