#pragma once
// Bytes from the kernel's random source.

#include <cstddef>
#include <span>

namespace platform {

// Fills bytes from getrandom(2), retrying interrupted calls. Throws std::system_error when
// the kernel gives none.
void fillRandomBytes(std::span<std::byte> bytes);

}  // namespace platform
