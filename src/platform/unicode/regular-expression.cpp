/*
 * Compiles a pattern with ICU and searches UTF-8 text through a UText laid over the caller's
 * bytes. The constructor does the compiling; each search then makes its own matcher, so the shared
 * pattern carries no search state. allMatches, firstMatch and replacingMatches all run through
 * forEachMatch, which hands each match to a visitor that can end the walk, while matchesEntirely
 * asks ICU directly. A RegexMatch only views the searched text, which must outlive it.
 */
#include "platform/unicode/regular-expression.hpp"

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/utext.h>

namespace platform {
namespace {

using UTextPointer = std::unique_ptr<UText, decltype(&utext_close)>;

// ICU indexes a UTF-8 UText by byte offsets, so match positions slice the text directly.
UTextPointer openUtf8(std::string_view text, UErrorCode& status) {
    // The UText refers to the bytes without copying them, so they must stay in place while it is
    // in use.
    return UTextPointer(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
}

}  // namespace

// Defined here so that the header needs no ICU types.
struct RegularExpression::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

// Group 0 is the whole match.
std::optional<TextRange> RegexMatch::range(std::size_t group) const {
    if (group >= groups_.size()) return std::nullopt;
    return groups_[group];
}

// The view points into the searched text, not into this object, so it may outlive the match.
std::optional<std::string_view> RegexMatch::text(std::size_t group) const {
    const auto found = range(group);
    if (!found) return std::nullopt;
    return subject_.substr(found->begin, found->length());
}

RegularExpression::RegularExpression(std::string_view pattern, Options options) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    auto text = openUtf8(pattern, status);
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.anchorsMatchLines) flags |= UREGEX_MULTILINE;
    std::unique_ptr<icu::RegexPattern> compiled;
    // If the text could not be opened, compiling is skipped and the same status ends up in the
    // error below.
    if (U_SUCCESS(status)) compiled.reset(icu::RegexPattern::compile(text.get(), flags, where, status));
    if (U_FAILURE(status) || !compiled) {
        throw RegularExpressionError(fmt::format("invalid regular expression '{}': {}", pattern, u_errorName(status)));
    }
    compiled_ = std::make_unique<const Compiled>(Compiled{std::move(compiled)});
}

// The destructor and moves are defaulted here because unique_ptr needs the complete Compiled to
// delete it. A moved-from expression holds no pattern and must be assigned again before it
// searches.
RegularExpression::~RegularExpression() = default;
RegularExpression::RegularExpression(RegularExpression&&) noexcept = default;
RegularExpression& RegularExpression::operator=(RegularExpression&&) noexcept = default;

namespace {

// Walks the matches of a pattern over a text, handing each to the visitor until it says stop.
template <class Visitor>
void forEachMatch(const icu::RegexPattern& pattern, std::string_view text, Visitor&& visit) {
    UErrorCode status = U_ZERO_ERROR;
    auto subject = openUtf8(text, status);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
    if (U_FAILURE(status)) throw std::runtime_error(fmt::format("ICU regular expression matcher failed: {}", u_errorName(status)));
    matcher->reset(subject.get());
    const int32_t groupCount = matcher->groupCount();
    // A failure inside find also ends the loop, so the status check after it tells an error from
    // the end of the matches.
    while (matcher->find(status) && U_SUCCESS(status)) {
        std::vector<std::optional<TextRange>> groups;
        groups.reserve(static_cast<std::size_t>(groupCount) + 1);
        for (int32_t group = 0; group <= groupCount; ++group) {
            const int64_t begin = matcher->start64(group, status);
            const int64_t end = matcher->end64(group, status);
            // ICU reports -1 for a group that took no part. An empty entry keeps the later groups
            // at their own index: "(a)|(b)" on "b" gives [0,1), none, [0,1).
            if (begin < 0 || end < 0) {
                groups.emplace_back();
            } else {
                groups.push_back(TextRange{static_cast<std::size_t>(begin), static_cast<std::size_t>(end)});
            }
        }
        // Stopping here is no error and spares the rest of the search.
        if (!visit(RegexMatch(text, std::move(groups)))) return;
    }
    if (U_FAILURE(status)) throw std::runtime_error(fmt::format("ICU regular expression search failed: {}", u_errorName(status)));
}

}  // namespace

std::vector<RegexMatch> RegularExpression::allMatches(std::string_view text) const {
    std::vector<RegexMatch> matches;
    forEachMatch(*compiled_->pattern, text, [&](RegexMatch match) {
        matches.push_back(std::move(match));
        return true;
    });
    return matches;
}

std::optional<RegexMatch> RegularExpression::firstMatch(std::string_view text) const {
    std::optional<RegexMatch> first;
    forEachMatch(*compiled_->pattern, text, [&](RegexMatch match) {
        first = std::move(match);
        return false;
    });
    return first;
}

bool RegularExpression::matchesEntirely(std::string_view text) const {
    UErrorCode status = U_ZERO_ERROR;
    auto subject = openUtf8(text, status);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
    if (U_FAILURE(status)) throw std::runtime_error(fmt::format("ICU regular expression matcher failed: {}", u_errorName(status)));
    matcher->reset(subject.get());
    // This is more than testing whether the first match spans the text: "a|ab" matches "ab"
    // entirely, though a search finds just "a".
    const bool whole = matcher->matches(status);
    if (U_FAILURE(status)) throw std::runtime_error(fmt::format("ICU regular expression search failed: {}", u_errorName(status)));
    return whole;
}

// Matches come in order and do not overlap, so one position, the end of the last match, is enough
// to copy the text between them. With "[0-9]+" replaced by "#", "a1b22c" is built as "a", "#",
// "b", "#" and the final "c". The replacement goes in literally; "$1" has no meaning in it.
std::string RegularExpression::replacingMatches(std::string_view text,
                                                const std::function<std::string(const RegexMatch&)>& replacement) const {
    std::string out;
    std::size_t copied = 0;
    forEachMatch(*compiled_->pattern, text, [&](const RegexMatch& match) {
        const auto range = match.range();
        out.append(text.substr(copied, range.begin - copied));
        out += replacement(match);
        copied = range.end;
        return true;
    });
    // The tail after the last match, or the whole text when nothing matched.
    out.append(text.substr(copied));
    return out;
}

}  // namespace platform
