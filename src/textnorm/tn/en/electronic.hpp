#pragma once
// Written electronic addresses read aloud piece by piece ("john.doe@example.com" is "john dot
// doe at example dot com"): e-mail and web addresses, bare domains, IPv4 addresses and
// slash-separated words. Pieces a synthesiser should spell are written in capitals.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::electronic {

std::optional<std::string> parse(std::string_view text);
std::optional<std::string> parse_email(std::string_view text);
bool is_bare_domain(std::string_view text);
std::string render_domain_path(std::string_view text, bool domainMode);
std::string render_remainder(std::string_view text, bool domainMode);
std::string render_label(std::string_view label, bool domainMode, bool isLast);
std::string case_word(std::string_view word, bool domainMode, bool isLast);

// Membership in the word sets (lower-case words).
bool is_protocol_upper(std::string_view word);
bool is_gtld(std::string_view word);
bool is_cctld(std::string_view word);
bool is_brand(std::string_view word);
bool is_ext_upper(std::string_view word);
bool is_word(std::string_view word);

// "zero" to "nine" for an ASCII digit, the empty word for anything else.
std::string_view digit_word(char c);

}  // namespace textnorm::tn::en::electronic

namespace textnorm::tn::en::word {

// One token mixing letters, digits and symbols ("abc123" is "abc one two three", "C#" "C hash").
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::word
