#pragma once
// Bytes from the kernel's random source.

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// Fills bytes from getrandom(2), retrying interrupted calls. Throws std::system_error when
// the kernel gives none.
void fillRandomBytes(std::span<std::byte> bytes);
// A seed for a generator that was given none: eight bytes of fillRandomBytes.
std::uint64_t randomUInt64();

}  // namespace platform
