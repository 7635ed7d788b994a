#pragma once
// Standard Base64 (RFC 4648 alphabet) read leniently: characters outside the alphabet,
// padding included, are skipped, so line breaks and blanks may sit anywhere.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// None when the letters left over after the last whole group of four are a single one.
std::optional<std::string> decodeBase64IgnoringUnknownCharacters(std::string_view text);

}  // namespace platform
