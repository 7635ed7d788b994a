#pragma once
// The caller's own spoken-to-written phrases: one process-wide ordered list of (spoken key,
// written form), the key stored lower-cased. Every operation may run on any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::custom_rules {

// Replaces the written form of an existing key, else appends the rule.
void add_rule(std::string_view spoken, std::string_view written);
// True when at least one rule went.
bool remove_rule(std::string_view spoken);
void clear_rules();
std::size_t rule_count();

// The written form of the first rule whose key is the text lower-cased and trimmed.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::custom_rules
