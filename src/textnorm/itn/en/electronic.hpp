#pragma once
// Spelled-out e-mail addresses, web addresses and domains in written form
// ("john dot smith at alpha dot beta" is "john.smith@alpha.beta").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::electronic {

std::optional<std::string> parse(std::string_view text);

// Domain words (letter case as written) as a domain; a stop word ends it, and the words from
// there on follow after a space.
std::string parse_domain_part_with_case(std::string_view text);

}  // namespace textnorm::itn::en::electronic
