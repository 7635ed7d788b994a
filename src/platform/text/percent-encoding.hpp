#pragma once
// Percent-encoding of bytes for URIs.

#include <string>
#include <string_view>

namespace platform {

// The bytes with ASCII letters, digits and the characters of plain kept, and every other
// byte written as "%" and two upper-case hexadecimal digits.
std::string percentEncoded(std::string_view bytes, std::string_view plain);

}  // namespace platform
