#pragma once
// The key to press with Control to paste: the one that types a lowercase "v" in the
// current layout. Key codes are X key codes.

#include <cstdint>
#include <map>
#include <string>

namespace dictation::PasteKey {

inline constexpr std::uint32_t ansiV = 55;  // the V key of a US keyboard

// layout: key code to the character (UTF-8) it types with Control held. The smallest key
// code typing exactly "v" ("V" does not count); ansiV when none does.
std::uint32_t keyCode(const std::map<std::uint32_t, std::string>& layout);

}  // namespace dictation::PasteKey
