#pragma once
// How much RAM the on-device models need, and the sentence shown when a device has too
// little.

#include <cstdint>
#include <string>
#include <string_view>

#include "transcription/device-kind.hpp"

namespace transcription::MemoryBudget {

inline constexpr std::uint64_t liveModels = 1'258'291'200;  // bytes (1200 MiB) the live models need
inline constexpr std::uint64_t enhance = 1'048'576'000;  // bytes (1000 MiB) the enhanced transcription needs

// A reading of 0 bytes available never blocks.
bool allows(std::uint64_t available, std::uint64_t needed);
std::string shortage(DeviceKind kind);
bool isShortage(std::string_view message);

}  // namespace transcription::MemoryBudget
