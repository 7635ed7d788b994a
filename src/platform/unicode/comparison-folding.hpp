#pragma once
// Case, diacritic and width folding without a locale, for comparing words: full case
// folding, then decomposed with the nonspacing marks removed, then NFKC ("Ｃａｆé" and
// "CAFE" both fold to "cafe").

#include <string>
#include <string_view>

namespace platform {

std::string foldingForComparison(std::string_view utf8);

}  // namespace platform
