/*
 * Turns written English into spoken words with one ordered table of taggers, in which the first to
 * accept a text decides its reading. tn_normalize offers the whole trimmed text to the entries
 * marked for expressions. Sentence mode rewrites backquote pairs, splits the text into tokens and
 * lets replaceSpans call tn_parse_span, which uses the full table, on ever shorter runs.
 */
#include "textnorm/lib/written-to-spoken.hpp"

#include "textnorm/lib/pretoken.hpp"
#include "textnorm/lib/span-search.hpp"
#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/address.hpp"
#include "textnorm/tn/en/cardinal.hpp"
#include "textnorm/tn/en/date.hpp"
#include "textnorm/tn/en/decimal.hpp"
#include "textnorm/tn/en/electronic.hpp"
#include "textnorm/tn/en/fraction.hpp"
#include "textnorm/tn/en/math.hpp"
#include "textnorm/tn/en/measure.hpp"
#include "textnorm/tn/en/money.hpp"
#include "textnorm/tn/en/ordinal.hpp"
#include "textnorm/tn/en/roman.hpp"
#include "textnorm/tn/en/telephone.hpp"
#include "textnorm/tn/en/time.hpp"
#include "textnorm/tn/en/whitelist.hpp"

#include <algorithm>

namespace textnorm {
namespace {

namespace tnEn = tn::en;

using Tagger = std::optional<std::string> (*)(std::string_view);

// An entry with inExpressions false (address, serial and word) is tried on sentence spans only.
struct Entry {
    Tagger tagger;
    std::uint8_t score;
    bool inExpressions;
};

// Order of trial; the scores are the sentence mode's and need not fall in that order.
constexpr Entry cascade[] = {
    {tnEn::whitelist::parse, 100, true}, {tnEn::math::parse, 96, true},       {tnEn::roman::parse, 94, true},
    {tnEn::money::parse, 95, true},      {tnEn::measure::parse, 90, true},    {tnEn::address::parse, 89, false},
    {tnEn::date::parse, 88, true},       {tnEn::time::parse, 85, true},       {tnEn::fraction::parse, 81, true},
    {tnEn::electronic::parse, 82, true}, {tnEn::range::parse, 79, true},      {tnEn::telephone::parse, 78, true},
    {tnEn::ordinal::parse, 75, true},    {tnEn::decimal::parse, 73, true},    {tnEn::cardinal::parse, 70, true},
    {tnEn::serial::parse, 65, false},    {tnEn::word::parse, 60, false},
};

// Pairs are taken from the left, so three backquotes become one double quote followed by one
// backquote. A single backquote stays as it is.
std::string replacedBackquotePairs(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '`' && i + 1 < text.size() && text[i + 1] == '`') {
            out += '"';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string tn_normalize(std::string_view input) {
    std::string_view trimmed = text::trim(input);
    for (const Entry& entry : cascade)
        if (entry.inExpressions)
            if (auto spoken = entry.tagger(trimmed)) return *spoken;
    // With no tagger accepting, the caller still gets the text, without its outer white space.
    return std::string(trimmed);
}

std::optional<std::pair<std::string, std::uint8_t>> tn_parse_span(std::string_view span) {
    if (span.empty()) return std::nullopt;
    // Table position decides, not the score: a span both roman (94) and money (95) accept is given
    // to roman, which stands first.
    for (const Entry& entry : cascade)
        if (auto spoken = entry.tagger(span)) return std::pair{std::move(*spoken), entry.score};
    return std::nullopt;
}

std::string tn_normalize_sentence_with_max_span(std::string_view input, std::uint32_t max_span) {
    std::string_view trimmed = text::trim(input);
    if (trimmed.empty()) return {};
    // The pairs are replaced before tokenising, so the tokenizer and the taggers see a plain
    // double quote.
    std::vector<Pretoken> tokens = pretokenize(replacedBackquotePairs(trimmed));
    // The score is dropped here because replaceSpans compares no scores. It also passes over blank
    // or unchanged readings and raises a limit of 0 to 1.
    return replaceSpans(tokens, max_span, [](std::string_view span) -> std::optional<std::string> {
        auto candidate = tn_parse_span(span);
        if (!candidate) return std::nullopt;
        return std::move(candidate->first);
    });
}

}  // namespace textnorm
