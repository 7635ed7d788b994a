/*
 * Compares texts by user-perceived character through the generic edit-distance template, and
 * splits texts into views that are valid only as long as the text they point into.
 */
#include "sonavel/shared/string-utils.hpp"

#include <string>

#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> result;
    // Normalised so that a precomposed é and an e with a combining accent compare equal and cost
    // no edit.
    for (auto cluster : platform::graphemeClusters(text)) result.push_back(platform::normalizedNfc(cluster));
    return result;
}

}  // namespace

int StringUtils::levenshteinDistance(std::string_view first, std::string_view second) {
    return levenshteinDistance(characters(first), characters(second));
}

std::vector<std::string_view> StringUtils::splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // A start equal to the size is allowed: after a trailing separator it yields one empty piece,
    // which is dropped. "a,,b," gives "a" and "b".
    while (start <= text.size()) {
        const auto end = text.find(separator, start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

}  // namespace sonavel
