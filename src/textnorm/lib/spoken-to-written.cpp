/*
 * Turns spoken English into written form by offering text to a fixed order of taggers and taking
 * the first answer. normalize_inner offers the whole trimmed text once; normalize_sentence_inner
 * cuts it into tokens and offers joined runs of them to sentenceCascade, longest first. The two
 * modes keep separate tagger lists that differ in order and members, so a change to one leaves the
 * other as it was. Custom rules come first in both.
 */
#include "textnorm/lib/spoken-to-written.hpp"

#include "textnorm/custom-rules/custom-rules.hpp"
#include "textnorm/itn/en/cardinal.hpp"
#include "textnorm/itn/en/date.hpp"
#include "textnorm/itn/en/decimal.hpp"
#include "textnorm/itn/en/electronic.hpp"
#include "textnorm/itn/en/measure.hpp"
#include "textnorm/itn/en/money.hpp"
#include "textnorm/itn/en/ordinal.hpp"
#include "textnorm/itn/en/punctuation.hpp"
#include "textnorm/itn/en/telephone.hpp"
#include "textnorm/itn/en/time.hpp"
#include "textnorm/itn/en/whitelist.hpp"
#include "textnorm/itn/en/word.hpp"
#include "textnorm/lib/pretoken.hpp"
#include "textnorm/lib/text.hpp"

#include <algorithm>
#include <optional>

namespace textnorm {
namespace {

namespace en = itn::en;

using Tagger = std::optional<std::string> (*)(std::string_view);

std::optional<std::string> ordinaryCardinal(std::string_view text) {
    return en::cardinal::parse_with_reading(text, en::cardinal::words_to_number);
}

std::optional<std::string> aviationCardinal(std::string_view text) {
    return en::cardinal::parse_with_reading(text, en::cardinal::words_to_number_aviation);
}

// Trims and ignores ASCII case, so " Second " counts too, but "seconds" does not.
bool isSecond(std::string_view text) { return text::equalsIgnoringAsciiCase(text::trim(text), "second"); }

struct Candidate {
    std::string written;
    std::uint8_t score;
};

// The first tagger of the sentence cascade that accepts the span.
std::optional<Candidate> sentenceCascade(std::string_view span, const SentenceOptions& options) {
    struct Entry {
        Tagger tagger;
        std::uint8_t score;
    };
    static constexpr Entry head[] = {
        {custom_rules::parse, 110}, {en::whitelist::parse, 100}, {en::punctuation::parse, 98},
        {en::money::parse, 95},     {en::measure::parse, 90},
    };
    static constexpr Entry middle[] = {
        {en::date::parse, 88}, {en::time::parse, 85},     {en::electronic::parse, 82},
        {en::decimal::parse, 80}, {en::fraction::parse, 78},
    };
    for (const Entry& entry : head)
        if (auto written = entry.tagger(span)) return Candidate{std::move(*written), entry.score};
    // Tried before the date, time and decimal taggers, so in aviation mode a span this reading
    // accepts never reaches them. A refusal falls through to the taggers below.
    if (options.aviation)
        if (auto written = aviationCardinal(span)) return Candidate{std::move(*written), 89};
    for (const Entry& entry : middle)
        if (auto written = entry.tagger(span)) return Candidate{std::move(*written), entry.score};
    std::size_t words = text::countWords(span);
    // Only the ordinal tagger is skipped for a lone "second"; custom rules and the whitelist have
    // already had their turn, and "twenty second" still gets here as two words.
    if (!(options.second_as_unit && words == 1 && isSecond(span)))
        if (auto written = en::ordinal::parse(span)) return Candidate{std::move(*written), 75};
    // Spans above four words are not offered to the plain cardinal: "one hundred twenty three" is,
    // "one hundred and twenty three" with its five words is not.
    if (!options.aviation && words <= 4)
        if (auto written = ordinaryCardinal(span)) return Candidate{std::move(*written), 70};
    return std::nullopt;
}

}  // namespace

std::string normalize_inner(std::string_view input, bool second_as_unit) {
    std::string_view trimmed = text::trim(input);
    static constexpr Tagger beforeOrdinal[] = {
        custom_rules::parse,   en::whitelist::parse, en::punctuation::parse, en::word::parse,
        en::time::parse,       en::date::parse,      en::money::parse,       en::measure::parse,
        en::decimal::parse,    en::telephone::parse, en::electronic::parse,  en::decimal::parse,
        en::fraction::parse,
    };
    // The first answer is returned even when it equals the input, where sentence mode passes over
    // such an answer.
    for (Tagger tagger : beforeOrdinal)
        if (auto written = tagger(trimmed)) return *written;
    if (!(second_as_unit && isSecond(trimmed)))
        if (auto written = en::ordinal::parse(trimmed)) return *written;
    if (auto written = ordinaryCardinal(trimmed)) return *written;
    return std::string(trimmed);
}

std::string normalize_sentence_inner(std::string_view input, const SentenceOptions& options) {
    std::string_view trimmed = text::trim(input);
    if (trimmed.empty()) return {};
    std::vector<Pretoken> tokens = pretokenize(trimmed);
    std::size_t n = tokens.size();
    // With a limit of 0 the window would be empty and no token would be offered to a tagger.
    std::size_t limit = std::max<std::uint32_t>(options.max_span, 1);
    std::string output;
    for (std::size_t h = 0; h < n;) {
        std::size_t windowEnd = std::min(h + limit, n);
        std::optional<std::pair<std::string, std::size_t>> best;
        // Spans are tried longest first and each gives at most one candidate, so the first
        // that survives is the best one; shorter spans cannot overturn it.
        for (std::size_t e = windowEnd; e > h && !best; --e) {
            std::string span = tokens[h].text;
            for (std::size_t k = h + 1; k < e; ++k) (span += tokens[k].separator) += tokens[k].text;
            std::optional<Candidate> candidate = sentenceCascade(span, options);
            if (!candidate) continue;
            std::string_view written = text::trim(candidate->written);
            // An unchanged or blank answer moves the search to the next shorter span; the later
            // taggers are not asked about this one.
            if (written.empty() || written == span) continue;
            best.emplace(std::move(candidate->written), e);
        }
        if (best) {
            // Only the separator before the first token is written, as the inner ones were part of
            // the span. If h is 2 and the match ends at 5, tokens 2 to 4 are used up and the
            // search goes on at 5, so replaced text is not read again.
            push_detokenized(output, tokens[h].separator, best->first);
            h = best->second;
        } else {
            push_detokenized(output, tokens[h].separator, tokens[h].text);
            ++h;
        }
    }
    return output;
}

}  // namespace textnorm
