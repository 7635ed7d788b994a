#include "sonavel/shared/string-utils.hpp"

#include <string>

#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> result;
    for (auto cluster : platform::graphemeClusters(text)) result.push_back(platform::normalizedNfc(cluster));
    return result;
}

}  // namespace

int StringUtils::levenshteinDistance(std::string_view first, std::string_view second) {
    return levenshteinDistance(characters(first), characters(second));
}

}  // namespace sonavel
