#pragma once
// Random identifiers.

#include <string>

namespace platform {

// A version 4 UUID from the kernel's random source, in its standard upper-case text form
// ("0F8FAD5B-D9CB-469F-A165-70867728950E"). Throws std::runtime_error when no random
// bytes can be had.
std::string randomUuid();

}  // namespace platform
