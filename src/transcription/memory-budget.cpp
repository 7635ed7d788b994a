/*
 * Compares available with needed bytes, and writes and recognises the shortage sentence;
 * isShortage compares whole strings with both device versions, so the wording lives in shortage
 * alone.
 */
#include "transcription/memory-budget.hpp"

namespace transcription::MemoryBudget {

bool allows(std::uint64_t available, std::uint64_t needed) { return available == 0 || available >= needed; }

std::string shortage(DeviceKind kind) {
    const std::string_view device = kind == DeviceKind::iPhone ? "iPhone" : "iPad";
    return "This " + std::string(device) + " doesn't have enough memory for the on-device speech models.";
}

bool isShortage(std::string_view message) {
    return message == shortage(DeviceKind::iPhone) || message == shortage(DeviceKind::iPad);
}

}  // namespace transcription::MemoryBudget
