#pragma once
// Words that English synthesis always spells by the names of their letters.

#include <set>
#include <string>

namespace sonavel::EnglishInitialisms {

// Exactly "AI" and "US", matched with case.
const std::set<std::string, std::less<>>& letterNameOverrides();

}  // namespace sonavel::EnglishInitialisms
