#pragma once
// Regular expressions in ICU's syntax over UTF-8 text. Positions are byte offsets into
// the searched text, always on scalar boundaries. A compiled expression is immutable and
// may be shared between threads.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A pattern ICU refuses; the message names the pattern and ICU's reason.
class RegularExpressionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A half-open range of bytes [begin, end).
struct TextRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t length() const { return end - begin; }
    bool operator==(const TextRange&) const = default;
};

class RegexMatch {
public:
    RegexMatch(std::string_view subject, std::vector<std::optional<TextRange>> groups)
        : subject_(subject), groups_(std::move(groups)) {}

    // The whole match.
    TextRange range() const { return *groups_[0]; }
    std::string_view text() const { return text(0).value_or(std::string_view()); }
    // Capture groups, 1 and up; none when the group took no part in the match or does not exist.
    std::optional<TextRange> range(std::size_t group) const;
    std::optional<std::string_view> text(std::size_t group) const;
    std::size_t groupCount() const { return groups_.size() - 1; }

private:
    std::string_view subject_;
    std::vector<std::optional<TextRange>> groups_;
};

struct RegexOptions {
    bool caseInsensitive = false;
    bool anchorsMatchLines = false;  // "^" and "$" also match at the start and end of every line
};

class RegularExpression {
public:
    using Options = RegexOptions;

    // Throws RegularExpressionError when the pattern does not compile.
    explicit RegularExpression(std::string_view pattern, Options options = {});
    ~RegularExpression();
    RegularExpression(RegularExpression&&) noexcept;
    RegularExpression& operator=(RegularExpression&&) noexcept;

    // Matches never overlap; an empty match advances the search by one scalar. The matches
    // view the text passed in.
    std::vector<RegexMatch> allMatches(std::string_view text) const;
    std::optional<RegexMatch> firstMatch(std::string_view text) const;
    // Whether the pattern matches the whole text.
    bool matchesEntirely(std::string_view text) const;
    // The text with every match replaced by what the function makes of it.
    std::string replacingMatches(std::string_view text, const std::function<std::string(const RegexMatch&)>& replacement) const;

private:
    struct Compiled;
    std::unique_ptr<const Compiled> compiled_;
};

}  // namespace platform
