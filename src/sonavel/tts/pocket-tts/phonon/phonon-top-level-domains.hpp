#pragma once
// The set of top-level domains that decides whether a dotted word is a host name.

#include <string_view>
#include <unordered_set>
#include <vector>

namespace sonavel::PhononTopLevelDomains {

// The pinned snapshot, upper case, internationalised domains in their "XN--" form.
const std::vector<std::string_view>& snapshot();
const std::unordered_set<std::string_view>& all();

// Ignores ASCII case; a label that is not ASCII once upper-cased is no member.
bool contains(std::u32string_view label);

}  // namespace sonavel::PhononTopLevelDomains
