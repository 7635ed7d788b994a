/*
 * Replaces spoken or misheard aliases with their vocabulary terms, in timed segments or in plain
 * text. Vocabulary terms become alias and replacement pairs, and applying them compares normalised
 * word keys, so case and outer punctuation do not matter. The plain text form cuts its input into
 * words and runs them through the segment form, which does all the matching.
 */
#include "transcription/vocabulary-aliases.hpp"

#include <algorithm>

#include "platform/unicode/unicode.hpp"

namespace transcription {
namespace {

bool isLetterOrNumber(char32_t c) { return platform::isLetter(c) || platform::isNumber(c); }
bool isKeyCharacter(char32_t c) { return isLetterOrNumber(c) || platform::isMark(c); }
bool isNotKeyCharacter(char32_t c) { return !isKeyCharacter(c); }

// replacement points into the caller's list, which must outlive the rule.
struct Rule {
    std::vector<std::string> words;
    const std::string* replacement;
};

}  // namespace

// Only the ends are trimmed: "Don't," becomes "don't". Text without any key character gives an
// empty key.
std::string VocabularyAliases::wordKey(std::string_view text) {
    return platform::lowercased(platform::trimmedView(text, isNotKeyCharacter));
}

// Everything before the first letter or number, or the whole text when it has none.
std::string VocabularyAliases::leadingRun(std::string_view text) {
    const std::u32string scalars = platform::toScalars(text);
    auto first = std::find_if(scalars.begin(), scalars.end(), isLetterOrNumber);
    return platform::fromScalars(std::u32string_view(scalars.data(), static_cast<std::size_t>(first - scalars.begin())));
}

std::vector<std::string> VocabularyAliases::ruleWords(std::string_view original) {
    std::vector<std::string> words;
    std::size_t from = 0;
    while (from <= original.size()) {
        std::size_t blank = original.find(' ', from);
        if (blank == std::string_view::npos) blank = original.size();
        // Words with an empty key are dropped, so "foo - bar" gives the two words "foo" and "bar".
        if (std::string key = wordKey(original.substr(from, blank - from)); !key.empty()) words.push_back(std::move(key));
        from = blank + 1;
    }
    return words;
}

std::vector<VocabularyRescoring::Replacement> VocabularyRescoring::aliasReplacements(
    const std::vector<tarnwick::VocabularyTerm>& terms) {
    std::vector<Replacement> rules;
    for (const tarnwick::VocabularyTerm& term : terms)
        for (const std::string& alias : term.aliases) rules.push_back({alias, term.text});
    return rules;
}

std::string VocabularyRescoring::trailingPunctuation(std::string_view text) {
    const std::u32string scalars = platform::toScalars(text);
    auto last = std::find_if(scalars.rbegin(), scalars.rend(), isLetterOrNumber);
    // Counting from the reverse end gives the offset just after the last letter or number: in
    // "(foo)." that is 4, which leaves ").".
    const std::size_t from = static_cast<std::size_t>(scalars.rend() - last);
    return platform::fromScalars(std::u32string_view(scalars).substr(from));
}

VocabularyAliases::Applied VocabularyAliases::apply(const std::vector<VocabularyRescoring::Replacement>& replacements,
                                                    std::span<const Segment> segments) {
    std::vector<Rule> rules;
    for (const auto& replacement : replacements) {
        Rule rule{ruleWords(replacement.original), &replacement.replacement};
        // A rule without words would match everywhere and consume no segment, so the loop below
        // would never advance.
        if (!rule.words.empty()) rules.push_back(std::move(rule));
    }
    Applied out;
    if (rules.empty()) {
        out.segments.assign(segments.begin(), segments.end());
        return out;
    }
    // Longer rules come first, so "new york city" is tried before "new york". The stable sort lets
    // the earlier rule win among those of equal length.
    std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) { return a.words.size() > b.words.size(); });

    std::vector<std::string> keys;
    keys.reserve(segments.size());
    for (const Segment& segment : segments) keys.push_back(wordKey(segment.text));
    for (std::size_t i = 0; i < segments.size();) {
        const Rule* match = nullptr;
        for (const Rule& rule : rules) {
            const std::size_t n = rule.words.size();
            // The size check must come first, as std::equal would otherwise read past the end of
            // keys. Each segment is compared as one word, and one with an empty key matches no
            // rule word.
            if (segments.size() - i >= n && std::equal(rule.words.begin(), rule.words.end(), keys.begin() + static_cast<std::ptrdiff_t>(i))) {
                match = &rule;
                break;
            }
        }
        if (!match) {
            out.segments.push_back(segments[i]);
            ++i;
            continue;
        }
        const Segment& first = segments[i];
        const Segment& last = segments[i + match->words.size() - 1];
        // The merged segment keeps the outer punctuation and the full time span. With "new york"
        // replaced by "NYC", "(New" at 1.0 to 1.4 and "York)," at 1.4 to 1.9 become "(NYC)," at
        // 1.0 to 1.9.
        out.segments.push_back({leadingRun(first.text) + *match->replacement + VocabularyRescoring::trailingPunctuation(last.text),
                                first.start, last.end});
        if (std::find(out.applied.begin(), out.applied.end(), *match->replacement) == out.applied.end()) {
            out.applied.push_back(*match->replacement);
        }
        // Continues after the matched segments, so matches never overlap and a replacement is not
        // matched again.
        i += match->words.size();
    }
    return out;
}

std::string VocabularyAliases::apply(const std::vector<VocabularyRescoring::Replacement>& rules, std::string_view text) {
    if (rules.empty()) return std::string(text);
    std::vector<Segment> words;
    const std::u32string scalars = platform::toScalars(text);
    std::u32string word;
    for (char32_t c : scalars) {
        if (platform::isWhiteSpace(c)) {
            // The times are zero because only the texts are read back.
            if (!word.empty()) words.push_back({platform::fromScalars(word), 0, 0});
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back({platform::fromScalars(word), 0, 0});
    Applied result = VocabularyAliases::apply(rules, std::span<const Segment>(words));
    // Without a match the text is returned with its own spacing; after one, each run of white
    // space between words becomes a single blank.
    if (result.applied.empty()) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        if (i > 0) out += ' ';
        out += result.segments[i].text;
    }
    return out;
}

}  // namespace transcription
