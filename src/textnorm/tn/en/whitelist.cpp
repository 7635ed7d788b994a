/*
 * Turns a written abbreviation into its spoken form, or joins initials into one word. parse looks
 * the trimmed text up in a hash table first and tries merge_initials when no row matches.
 */
#include "textnorm/tn/en/whitelist.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/word-tables.hpp"

#include <iterator>
#include <unordered_map>

namespace textnorm::tn::en::whitelist {
namespace {

const std::unordered_map<std::string_view, std::string_view>& table() {
    // Built once, on the first call. The keys are views of the constant rows, so no text is
    // copied.
    static const std::unordered_map<std::string_view, std::string_view> whitelist(std::begin(tables::whitelist),
                                                                                  std::end(tables::whitelist));
    return whitelist;
}

}  // namespace

std::optional<std::string> merge_initials(std::string_view text) {
    if (text.find('.') == std::string_view::npos) return std::nullopt;
    std::string letters;
    std::size_t pieces = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // Spaces part initials as well, so "U. S. A." is "USA" too. Empty pieces are skipped, and
        // one piece that is not a single capital refuses the whole text.
        if (i < text.size() && text[i] != '.' && text[i] != ' ') continue;
        std::string_view piece = text.substr(start, i - start);
        start = i + 1;
        if (piece.empty()) continue;
        if (piece.size() != 1 || piece[0] < 'A' || piece[0] > 'Z') return std::nullopt;
        letters += piece;
        ++pieces;
    }
    if (pieces < 2) return std::nullopt;
    return letters;
}

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    auto found = table().find(t);
    if (found != table().end()) return std::string(found->second);
    return merge_initials(t);
}

}  // namespace textnorm::tn::en::whitelist
