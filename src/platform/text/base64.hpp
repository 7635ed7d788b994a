#pragma once
// Standard Base64 (RFC 4648 alphabet with = padding).

#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string encodeBase64(std::string_view bytes);

// Strict: whole groups of four, padding only at the end; none for anything else.
std::optional<std::string> decodeBase64(std::string_view text);

// Lenient: characters outside the alphabet, padding included, are skipped, so line breaks and
// blanks may sit anywhere. None when the letters left over after the last whole group of four
// are a single one.
std::optional<std::string> decodeBase64IgnoringUnknownCharacters(std::string_view text);

}  // namespace platform
